// "orvane.tasks.respondUi" over the real engine: a Bash call in a manual task waits for the
// user's answer, which is recorded, persisted and delivered, and the Run goes on.
#include "app/commands/respond_command.h"

#include "app/commands/cancel_command.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "app/base/known_secrets.h"
#include "app/commands/commands_road_test.h"
#include "app/snapshot/snapshot_document.h"
#include "app/stores/budget.h"
#include "app/tasks/documents/host_request.h"
#include "app/tasks/runtime/session_release.h"
#include "app/tasks/runtime/session_slot.h"
#include "platform/json/parse.h"

namespace app::commands::road_test {
namespace {

class RespondRoad : public CommandRoad {
 protected:
  // A manual task whose Run 1 waits on the permission request of a Bash "touch x" (or of the
  // arguments given).
  TaskSlot* waitingTask(const std::string& arguments = R"({"command":"touch x"})") {
    provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({}, {{"Bash", arguments}})));
    provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"Touched."})));
    TaskSlot* task = createTask(0);
    if (task == nullptr) return nullptr;
    EXPECT_EQ(router_.call(kRunMethod, runPayload(1, 1, "make x")),
              router_.ok(R"({"accepted":true,"taskId":"1","runId":"1","reason":null})"));
    EXPECT_TRUE(stepUntil([&] { return task->pendingRequestId != 0; }, "the pending permission request"));
    return task;
  }
  // The task's object of the Workbench snapshot.
  platform::json::Value snapshotTask() {
    snapshot::SnapshotState state;
    state.workbench = wb_.get();
    std::vector<char> buffer(4u << 20);
    auto text = snapshot::buildWorkbenchSnapshot(state, buffer.data(), buffer.size());
    EXPECT_TRUE(text.has_value()) << (text ? "" : errorName(text.error()));
    if (!text) return {};
    auto doc = platform::json::parse(*text);
    EXPECT_TRUE(doc.has_value());
    if (!doc) return {};
    const auto* tasks = doc->find("tasks")->asArray();
    return tasks != nullptr && !tasks->empty() ? (*tasks)[0] : platform::json::Value{};
  }
  // A waiting task whose request's arguments hold `captured` (a remembered secret) starting a
  // few bytes before the detail's 512-byte cut and ending after it; masked, they are still
  // longer than the cut.
  TaskSlot* waitingTaskWithSecretAcrossTheCut(std::string_view captured) {
    EXPECT_TRUE(rememberKnownSecret("respond-test", captured));
    const std::string prefix = R"({"command":"echo )";
    const std::string padding(kCutAt - 20 - prefix.size(), 'a');
    TaskSlot* task = waitingTask(prefix + padding + " " + std::string(captured) + " " + std::string(40, 'b') +
                                 R"( > x"})");
    if (task == nullptr) return nullptr;
    // The request's own arguments place the secret across the cut.
    TaskSessionSlot& slot = *task->session.slot;
    lockTaskSessionSlot(slot);
    const std::string document(slot.requestDocument, slot.requestDocumentLength);
    unlockTaskSessionSlot(slot);
    HostRequest parsed = parseHostRequest(*wb_->allocator, document);
    EXPECT_EQ(parsed.error, 0);
    const std::size_t at = parsed.permission.argumentsJson.view().find(captured);
    freeHostRequest(parsed);
    EXPECT_LT(at, kCutAt);
    EXPECT_GT(at + captured.size(), kCutAt);
    return task;
  }
  // After the request of a task from waitingTaskWithSecretAcrossTheCut has ended: its one row, in
  // `state`, holds none of the secret but its mask, keeps the bound and says it was cut and masked.
  void expectRecordedMaskedAcrossTheCut(TaskSlot& task, std::uint8_t state) {
    forgetKnownSecret("respond-test");
    ASSERT_EQ(task.uiHistory.count, 1);
    const UiHistoryEntry& row = task.uiHistory.entries[0];
    EXPECT_EQ(row.state, state);
    EXPECT_EQ(row.detail.view().find("mcp-tok"), std::string_view::npos) << row.detail.view();
    EXPECT_NE(row.detail.view().find("a *** bbb"), std::string_view::npos) << row.detail.view();
    EXPECT_LE(row.detail.size, kCutAt);
    EXPECT_EQ(row.detailTruncated, 1);
    EXPECT_EQ(row.redacted, 1);
    ASSERT_TRUE(runFolded(task, 1));
    keys_.freedInClear = 0;
  }
  // The page's answer to request 1 of Run 1 of task 1, accepted as answered.
  ::testing::AssertionResult answered(std::string_view permission) {
    const auto reply = router_.call(kRespondUiMethod, answer("1", "\"" + std::string(permission) + "\""));
    const auto expected = router_.ok(R"({"taskId":"1","runId":"1","requestId":"1","answered":true})");
    if (reply == expected) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the answer " << permission << " was not taken";
  }
  // Answered as above, the Run then folded, and the request's command ran (it made the
  // workspace's file "x") or did not.
  ::testing::AssertionResult answeredAndFolded(TaskSlot& task, std::string_view permission, bool commandRan) {
    if (auto taken = answered(permission); !taken) return taken;
    if (!runFolded(task, 1)) return ::testing::AssertionFailure() << "the Run was not folded after " << permission;
    if (std::filesystem::exists(workspace_ + "/x") != commandRan)
      return ::testing::AssertionFailure() << "after " << permission << " the command " << (commandRan ? "did not run" : "ran");
    return ::testing::AssertionSuccess();
  }
  static constexpr std::size_t kCutAt = 512;
  static std::string answer(std::string_view requestId, std::string_view permission,
                            std::string_view kind = "permission") {
    return "{\"taskId\":\"1\",\"runId\":\"1\",\"requestId\":\"" + std::string(requestId) + "\",\"kind\":\"" +
           std::string(kind) + "\",\"permission\":" + std::string(permission) + "}";
  }
};

TEST_F(RespondRoad, AnAllowOnceIsRecordedDeliveredAndTheRunCompletes) {
  TaskSlot* task = waitingTask();
  ASSERT_NE(task, nullptr);
  ASSERT_EQ(task->pendingRequestId, 1u);
  EXPECT_FALSE(std::filesystem::exists(workspace_ + "/x"));

  // Faults first, none of which records anything.
  EXPECT_EQ(router_.call(kRespondUiMethod, answer("1", "\"allow_once\"", "ask_question")),
            router_.failed("InvalidUiResponse"));
  EXPECT_EQ(router_.call(kRespondUiMethod, answer("1", "null")), router_.failed("InvalidUiResponse"));
  EXPECT_EQ(router_.call(kRespondUiMethod, answer("1", "\"allow\"")), router_.failed("InvalidUiResponse"));
  EXPECT_EQ(router_.call(kRespondUiMethod, answer("01", "\"allow_once\"")), router_.failed("InvalidBridgeId"));
  EXPECT_EQ(router_.call(kRespondUiMethod, answer("2", "\"allow_once\"")), router_.failed("StaleUiResponse"));
  EXPECT_EQ(task->uiHistory.count, 0);

  // The page sees the request with its id and a place among the Run's activity of its own.
  const std::uint64_t order = task->pendingRequestOrder;
  ASSERT_NE(order, 0u);
  for (const ToolRow& tool : findRun(*task, 1)->tools) EXPECT_NE(tool.order, order);
  platform::json::Value shown = snapshotTask();
  const platform::json::Value* pending = shown.find("pendingUi");
  ASSERT_NE(pending, nullptr);
  ASSERT_TRUE(pending->isObject()) << "no pending request shown";
  EXPECT_EQ(*pending->find("requestId"), platform::json::Value("1"));
  EXPECT_EQ(*pending->find("runId"), platform::json::Value("1"));
  EXPECT_EQ(*pending->find("order"), platform::json::Value(std::to_string(order)));
  EXPECT_EQ(*pending->find("tool"), platform::json::Value("Bash"));

  EXPECT_TRUE(answered("allow_once"));
  ASSERT_EQ(task->uiHistory.count, 1);
  const UiHistoryEntry& row = task->uiHistory.entries[0];
  // The answered request keeps the order it was shown with, and is no longer pending.
  EXPECT_EQ(row.order, order);
  shown = snapshotTask();
  EXPECT_TRUE(shown.find("pendingUi")->isNull());
  EXPECT_EQ(*(*shown.find("uiHistory")->asArray())[0].find("order"), platform::json::Value(std::to_string(order)));
  EXPECT_EQ(row.state, 0);  // allowed_once
  EXPECT_EQ(row.hasAnsweredBy, 1);
  EXPECT_EQ(row.answeredBy, 0);  // user
  EXPECT_EQ(row.requestId, 1u);
  EXPECT_NE(row.detail.view().find("touch x"), std::string_view::npos);
  // Persisted before it was delivered.
  EXPECT_NE(historyBytes().find("allowed_once"), std::string::npos);

  // The engine ran the allowed command and the Run completed: its provenance names the
  // decision the answer took.
  ASSERT_TRUE(runFolded(*task, 1));
  EXPECT_TRUE(std::filesystem::exists(workspace_ + "/x"));
  EXPECT_EQ(findRun(*task, 1)->completion.phase, 4);
}

// The user's stop of a Run that waits on a permission ends the request: it is recorded as
// cancelled in the place it was shown, persisted, and no longer pending; the command never ran.
TEST_F(RespondRoad, StoppingARunThatWaitsOnAPermissionRecordsTheRequestAsCancelled) {
  TaskSlot* task = waitingTask();
  ASSERT_NE(task, nullptr);
  const std::uint64_t order = task->pendingRequestOrder;
  ASSERT_NE(order, 0u);
  EXPECT_EQ(router_.call(kCancelMethod, R"({"taskId":"1","runId":"1"})"),
            router_.ok(R"({"taskId":"1","runId":"1","cancelRequested":true})"));
  ASSERT_EQ(task->uiHistory.count, 1);
  const UiHistoryEntry& row = task->uiHistory.entries[0];
  EXPECT_EQ(row.requestId, 1u);
  EXPECT_EQ(row.runId, 1u);
  EXPECT_EQ(row.order, order);
  EXPECT_EQ(row.state, 4);  // cancelled
  EXPECT_EQ(row.hasAnsweredBy, 0);
  EXPECT_NE(row.detail.view().find("touch x"), std::string_view::npos);
  EXPECT_EQ(task->pendingRequestId, 0u);
  ASSERT_TRUE(runFolded(*task, 1));
  EXPECT_NE(historyBytes().find("cancelled"), std::string::npos);
  platform::json::Value shown = snapshotTask();
  EXPECT_TRUE(shown.find("pendingUi")->isNull());
  EXPECT_FALSE(std::filesystem::exists(workspace_ + "/x"));
}

// The task's history already holds the stopped request's id under another Run: the history and
// the engine session no longer agree on the request, so the stop is not recorded as a row of its
// own and the Run is cancelled through its session, which is to be replaced.
TEST_F(RespondRoad, AStoppedRequestWhoseIdAnotherRunHoldsRestartsTheSession) {
  TaskSlot* task = waitingTask();
  ASSERT_NE(task, nullptr);
  ASSERT_EQ(task->pendingRequestId, 1u);
  UiHistoryEntry other;
  other.requestId = 1;
  other.runId = 9;
  other.state = 2;  // denied
  task->uiHistory.entries[0] = other;
  task->uiHistory.head = 0;
  task->uiHistory.count = 1;
  const StopResult stop = stopTaskRun(runtime_, 1, 1);
  EXPECT_EQ(stop.error, 0);
  EXPECT_TRUE(stop.changed);
  EXPECT_EQ(task->uiHistory.count, 1);
  EXPECT_EQ(task->uiHistory.entries[0].runId, 9u);
  EXPECT_EQ(task->pendingRequestId, 0u);
  EXPECT_EQ(task->stopRequested, 1);
  EXPECT_EQ(task->restartSession, 1);
  ASSERT_TRUE(runFolded(*task, 1));
  EXPECT_EQ(findRun(*task, 1)->completion.phase, 6);  // cancelled
  EXPECT_FALSE(std::filesystem::exists(workspace_ + "/x"));
}

// A stopped request whose arguments hold a captured secret is recorded with the secret masked,
// and its row says something was masked.
TEST_F(RespondRoad, AStoppedRequestHoldingACapturedSecretIsMarkedRedacted) {
  constexpr std::string_view kCaptured = "mcp-token-fedcba9876543210";
  ASSERT_TRUE(rememberKnownSecret("respond-test", kCaptured));
  TaskSlot* task = waitingTask(R"({"command":"echo )" + std::string(kCaptured) + R"( > x"})");
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(router_.call(kCancelMethod, R"({"taskId":"1","runId":"1"})"),
            router_.ok(R"({"taskId":"1","runId":"1","cancelRequested":true})"));
  forgetKnownSecret("respond-test");
  ASSERT_EQ(task->uiHistory.count, 1);
  const UiHistoryEntry& row = task->uiHistory.entries[0];
  EXPECT_EQ(row.state, 4);  // cancelled
  EXPECT_EQ(row.detail.view().find(kCaptured), std::string_view::npos) << row.detail.view();
  EXPECT_NE(row.detail.view().find("echo *"), std::string_view::npos) << row.detail.view();
  EXPECT_EQ(row.redacted, 1);
  ASSERT_TRUE(runFolded(*task, 1));
  keys_.freedInClear = 0;
}

TEST_F(RespondRoad, ASaveThatRunsOutOfMemoryUndoesTheAnswerAndDeliversNothing) {
  TaskSlot* task = waitingTask();
  ASSERT_NE(task, nullptr);
  const std::uint64_t order = task->recentOrder;
  PreparedUiAnswer prepared = prepareUiAnswer(runtime_, 1, 1, 1, PermissionAnswer::allow_once);
  ASSERT_EQ(prepared.error, 0);
  EXPECT_EQ(task->uiHistory.count, 1);
  abandonUiAnswer(runtime_, prepared);
  EXPECT_EQ(task->uiHistory.count, 0);
  EXPECT_EQ(task->recentOrder, order);
  lockTaskSessionSlot(*task->session.slot);
  EXPECT_TRUE(task->session.slot->requestPending);
  EXPECT_FALSE(task->session.slot->requestAnswered);
  unlockTaskSessionSlot(*task->session.slot);
  // The request can still be answered.
  EXPECT_TRUE(answered("deny_once"));
  ASSERT_TRUE(runFolded(*task, 1));
  EXPECT_EQ(findRun(*task, 1)->completion.phase, 4);
  EXPECT_FALSE(std::filesystem::exists(workspace_ + "/x"));
  EXPECT_EQ(task->uiHistory.entries[0].state, 2);  // denied
  // The same answer again finds nothing pending.
  EXPECT_EQ(router_.call(kRespondUiMethod, answer("1", "\"deny_once\"")), router_.failed("NoPendingUiRequest"));
  EXPECT_EQ(task->uiHistory.count, 1);
}

// The row keeps what the request showed with the task's credential masked and cut to 512
// bytes; ids that name no task or no Run of it are refused before anything is recorded.
TEST_F(RespondRoad, TheRecordedDetailIsMaskedAndCutAndUnknownIdsAreRefused) {
  const std::string command = "echo " + std::string(kKey) + " " + std::string(600, 'a') + " > x";
  TaskSlot* task = waitingTask(R"({"command":")" + command + R"("})");
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(router_.call(kRespondUiMethod,
                         R"({"taskId":"0","runId":"1","requestId":"1","kind":"permission","permission":"deny_once"})"),
            router_.failed("UnknownTask"));
  EXPECT_EQ(router_.call(kRespondUiMethod,
                         R"({"taskId":"1","runId":"2","requestId":"1","kind":"permission","permission":"deny_once"})"),
            router_.failed("NoSuchRun"));
  EXPECT_EQ(router_.call(kRespondUiMethod,
                         R"({"taskId":"1","runId":"0","requestId":"1","kind":"permission","permission":"deny_once"})"),
            router_.failed("NoSuchRun"));
  EXPECT_EQ(task->uiHistory.count, 0);
  EXPECT_TRUE(answered("deny_once"));
  ASSERT_EQ(task->uiHistory.count, 1);
  const UiHistoryEntry& row = task->uiHistory.entries[0];
  const std::string_view detail = row.detail.view();
  EXPECT_LE(detail.size(), 512u);
  EXPECT_GT(detail.size(), 400u);
  EXPECT_EQ(row.detailTruncated, 1);
  EXPECT_EQ(row.redacted, 1);
  EXPECT_EQ(detail.find(kKey), std::string_view::npos) << detail;
  EXPECT_NE(detail.find("echo *"), std::string_view::npos) << detail;
  EXPECT_EQ(row.state, 2);  // denied
  ASSERT_TRUE(runFolded(*task, 1));
  EXPECT_FALSE(std::filesystem::exists(workspace_ + "/x"));
  // The model wrote the credential into its tool call here, so the request's own buffers held
  // it as plain data; the watch is for the application's copies of the key, not for this.
  keys_.freedInClear = 0;
}

// A captured secret (an MCP server's token the model copied into its call) is masked in the
// recorded detail like the task's own key, and the row says something was masked.
TEST_F(RespondRoad, ARecordedDetailHoldingACapturedSecretIsMarkedRedacted) {
  constexpr std::string_view kCaptured = "mcp-token-0123456789abcdef";
  ASSERT_TRUE(rememberKnownSecret("respond-test", kCaptured));
  TaskSlot* task = waitingTask(R"({"command":"echo )" + std::string(kCaptured) + R"( > x"})");
  ASSERT_NE(task, nullptr);
  EXPECT_TRUE(answered("deny_once"));
  forgetKnownSecret("respond-test");
  ASSERT_EQ(task->uiHistory.count, 1);
  const UiHistoryEntry& row = task->uiHistory.entries[0];
  EXPECT_EQ(row.detail.view().find(kCaptured), std::string_view::npos) << row.detail.view();
  EXPECT_NE(row.detail.view().find("echo *"), std::string_view::npos) << row.detail.view();
  EXPECT_EQ(row.redacted, 1);
  ASSERT_TRUE(runFolded(*task, 1));
  keys_.freedInClear = 0;
}

// A captured secret that begins before the detail's cut and ends after it is masked whole, in
// an answered request's row and in a stopped one's: none of its bytes stay in the clear, the
// row is marked redacted, and the detail keeps its bound and says it was cut.
TEST_F(RespondRoad, ACapturedSecretAcrossTheDetailsCutIsMaskedWhole) {
  constexpr std::string_view kCaptured = "mcp-token-5a5a5a5a5a5a5a5a";
  TaskSlot* task = waitingTaskWithSecretAcrossTheCut(kCaptured);
  ASSERT_NE(task, nullptr);
  EXPECT_TRUE(answered("deny_once"));
  expectRecordedMaskedAcrossTheCut(*task, 2);  // denied
}

TEST_F(RespondRoad, ACapturedSecretAcrossTheCutOfAStoppedRequestsDetailIsMaskedWhole) {
  constexpr std::string_view kCaptured = "mcp-token-a5a5a5a5a5a5a5a5";
  TaskSlot* task = waitingTaskWithSecretAcrossTheCut(kCaptured);
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(router_.call(kCancelMethod, R"({"taskId":"1","runId":"1"})"),
            router_.ok(R"({"taskId":"1","runId":"1","cancelRequested":true})"));
  expectRecordedMaskedAcrossTheCut(*task, 4);  // cancelled
}

// A second prepare of a request whose row is already there adds nothing, and its send leaves
// the Task Session alone: the request stays pending for the first answer, which is delivered.
TEST_F(RespondRoad, ARowAlreadyRecordedIsNotDeliveredAgain) {
  TaskSlot* task = waitingTask();
  ASSERT_NE(task, nullptr);
  PreparedUiAnswer first = prepareUiAnswer(runtime_, 1, 1, 1, PermissionAnswer::allow_once);
  ASSERT_EQ(first.error, 0);
  EXPECT_TRUE(first.rowAdded);
  PreparedUiAnswer again = prepareUiAnswer(runtime_, 1, 1, 1, PermissionAnswer::deny_once);
  ASSERT_EQ(again.error, 0);
  EXPECT_FALSE(again.rowAdded);
  EXPECT_EQ(task->uiHistory.count, 1);
  EXPECT_EQ(sendUiAnswer(runtime_, again), 0);
  EXPECT_FALSE(again.prepared);
  TaskSessionSlot& slot = *task->session.slot;
  lockTaskSessionSlot(slot);
  EXPECT_TRUE(slot.requestPending);
  EXPECT_FALSE(slot.requestAnswered);
  EXPECT_EQ(slot.answer, nullptr);
  unlockTaskSessionSlot(slot);
  EXPECT_EQ(sendUiAnswer(runtime_, first), 0);
  lockTaskSessionSlot(slot);
  EXPECT_FALSE(slot.requestPending);
  unlockTaskSessionSlot(slot);
  EXPECT_EQ(task->uiHistory.entries[0].state, 0);  // allowed_once, the first answer
  ASSERT_TRUE(runFolded(*task, 1));
  EXPECT_TRUE(std::filesystem::exists(workspace_ + "/x"));
}

// The undo of a recorded answer puts back every counter the recording moved.
TEST_F(RespondRoad, AnUndoPutsBackEveryCounterTheRecordingMoved) {
  TaskSlot* task = waitingTask();
  ASSERT_NE(task, nullptr);
  RunSlot* run = findRun(*task, 1);
  ASSERT_NE(run, nullptr);
  const std::uint64_t pendingId = task->pendingRequestId, pendingOrder = task->pendingRequestOrder;
  const std::uint64_t recent = task->recentOrder, nextRecent = wb_->nextTaskRecentOrder;
  const std::uint64_t runOrder = run->nextActivityOrder;
  const std::uint8_t head = task->uiHistory.head;
  PreparedUiAnswer prepared = prepareUiAnswer(runtime_, 1, 1, 1, PermissionAnswer::deny_once);
  ASSERT_EQ(prepared.error, 0);
  EXPECT_EQ(task->pendingRequestId, 0u);
  EXPECT_EQ(task->recentOrder, nextRecent);
  EXPECT_EQ(wb_->nextTaskRecentOrder, nextRecent + 1);
  abandonUiAnswer(runtime_, prepared);
  EXPECT_FALSE(prepared.prepared);
  EXPECT_EQ(task->pendingRequestId, pendingId);
  EXPECT_EQ(task->pendingRequestOrder, pendingOrder);
  EXPECT_EQ(task->recentOrder, recent);
  EXPECT_EQ(wb_->nextTaskRecentOrder, nextRecent);
  EXPECT_EQ(run->nextActivityOrder, runOrder);
  EXPECT_EQ(task->uiHistory.head, head);
  EXPECT_EQ(task->uiHistory.count, 0);
  EXPECT_EQ(task->uiHistory.entries[prepared.ringIndex].requestId, 0u);
  EXPECT_TRUE(answered("deny_once"));
  ASSERT_TRUE(runFolded(*task, 1));
}

// A request the engine offers only the once decisions (it carries no rule candidate): a session
// decision is refused and records nothing, and a once decision still goes through. The answer
// moves the Workbench revision on by one.
TEST_F(RespondRoad, ASessionDecisionThatWasNotOfferedIsRefused) {
  TaskSlot* task = waitingTask();
  ASSERT_NE(task, nullptr);
  TaskSessionSlot& slot = *task->session.slot;
  lockTaskSessionSlot(slot);
  std::string document(slot.requestDocument, slot.requestDocumentLength);
  unlockTaskSessionSlot(slot);
  const auto cut = [&](std::string_view key, char open, char close, std::string_view with) {
    const std::size_t at = document.find("\"" + std::string(key) + "\":" + open);
    ASSERT_NE(at, std::string::npos) << key << " in " << document;
    const std::size_t end = document.find(close, at);
    ASSERT_NE(end, std::string::npos);
    document.replace(at, end + 1 - at, "\"" + std::string(key) + "\":" + std::string(with));
  };
  cut("responses", '[', ']', R"(["deny_once","allow_once"])");
  cut("candidate", '{', '}', "null");
  lockTaskSessionSlot(slot);
  char* const engines = slot.requestDocument;
  const std::uint64_t enginesLength = slot.requestDocumentLength;
  slot.requestDocument = document.data();
  slot.requestDocumentLength = document.size();
  unlockTaskSessionSlot(slot);
  for (std::string_view word : {"\"allow_session\"", "\"deny_session\""}) {
    EXPECT_EQ(router_.call(kRespondUiMethod, answer("1", word)), router_.failed("InvalidUiResponse")) << word;
  }
  EXPECT_EQ(task->uiHistory.count, 0);
  const std::uint64_t revision = wb_->revision;
  PreparedUiAnswer once = prepareUiAnswer(runtime_, 1, 1, 1, PermissionAnswer::deny_once);
  EXPECT_EQ(once.error, 0);
  abandonUiAnswer(runtime_, once);
  lockTaskSessionSlot(slot);
  slot.requestDocument = engines;
  slot.requestDocumentLength = enginesLength;
  unlockTaskSessionSlot(slot);
  EXPECT_TRUE(answered("deny_once"));
  EXPECT_EQ(wb_->revision, revision + 1);
  ASSERT_TRUE(runFolded(*task, 1));
}

// A request that carries a rule candidate but offers no allow_session: that decision is refused
// and records nothing, while the session decision it does offer is taken.
TEST_F(RespondRoad, ADecisionTheRequestDoesNotOfferIsRefused) {
  TaskSlot* task = waitingTask();
  ASSERT_NE(task, nullptr);
  TaskSessionSlot& slot = *task->session.slot;
  lockTaskSessionSlot(slot);
  std::string document(slot.requestDocument, slot.requestDocumentLength);
  unlockTaskSessionSlot(slot);
  ASSERT_NE(document.find("\"candidate\":{"), std::string::npos) << document;
  const std::size_t at = document.find("\"responses\":[");
  ASSERT_NE(at, std::string::npos) << document;
  const std::size_t end = document.find(']', at);
  ASSERT_NE(end, std::string::npos);
  document.replace(at, end + 1 - at, R"("responses":["deny_once","deny_session","allow_once"])");
  lockTaskSessionSlot(slot);
  char* const engines = slot.requestDocument;
  const std::uint64_t enginesLength = slot.requestDocumentLength;
  slot.requestDocument = document.data();
  slot.requestDocumentLength = document.size();
  unlockTaskSessionSlot(slot);
  // Only prepared here, never sent, so the engine's own document is back before anything is
  // delivered.
  PreparedUiAnswer notOffered = prepareUiAnswer(runtime_, 1, 1, 1, PermissionAnswer::allow_session);
  const std::uint8_t recorded = task->uiHistory.count;
  abandonUiAnswer(runtime_, notOffered);
  PreparedUiAnswer offered = prepareUiAnswer(runtime_, 1, 1, 1, PermissionAnswer::deny_session);
  abandonUiAnswer(runtime_, offered);
  lockTaskSessionSlot(slot);
  slot.requestDocument = engines;
  slot.requestDocumentLength = enginesLength;
  unlockTaskSessionSlot(slot);
  EXPECT_EQ(notOffered.error, errorNumber(Error::InvalidUiResponse));
  EXPECT_EQ(recorded, 0);
  EXPECT_EQ(offered.error, 0);
  EXPECT_EQ(task->uiHistory.count, 0);
  EXPECT_TRUE(answered("allow_once"));
  ASSERT_TRUE(runFolded(*task, 1));
}

// A Task Session that began closing between the recording and the delivery takes no answer:
// SessionClosing, the row undone and nothing delivered; once the session is open again the
// request can still be answered.
TEST_F(RespondRoad, AnAnswerSentToAClosingSessionIsUndone) {
  TaskSlot* task = waitingTask();
  ASSERT_NE(task, nullptr);
  PreparedUiAnswer prepared = prepareUiAnswer(runtime_, 1, 1, 1, PermissionAnswer::allow_once);
  ASSERT_EQ(prepared.error, 0);
  ASSERT_EQ(task->uiHistory.count, 1);
  TaskSessionSlot& slot = *task->session.slot;
  lockTaskSessionSlot(slot);
  const std::uint8_t state = slot.state;
  slot.state = 8;
  unlockTaskSessionSlot(slot);
  const std::uint16_t sent = sendUiAnswer(runtime_, prepared);
  lockTaskSessionSlot(slot);
  slot.state = state;
  const bool stillPending = slot.requestPending && !slot.requestAnswered && slot.answer == nullptr;
  unlockTaskSessionSlot(slot);
  EXPECT_EQ(sent, errorNumber(Error::SessionClosing));
  EXPECT_FALSE(prepared.prepared);
  EXPECT_TRUE(stillPending);
  EXPECT_EQ(task->uiHistory.count, 0);
  EXPECT_EQ(task->pendingRequestId, 1u);
  EXPECT_TRUE(answeredAndFolded(*task, "allow_once", true));
}

// A request id the task's history already holds for another Run: the answer is refused with
// UiRequestIdentityCollision, nothing is recorded, and the Run that asked is stopped
// without the command ever running.
TEST_F(RespondRoad, ARequestIdRecordedForAnotherRunStopsTheRun) {
  TaskSlot* task = waitingTask();
  ASSERT_NE(task, nullptr);
  UiHistoryEntry& other = task->uiHistory.entries[0];
  other.requestId = 1;
  other.runId = 99;
  other.order = 1;
  other.state = 2;
  task->uiHistory.count = 1;
  PreparedUiAnswer prepared = prepareUiAnswer(runtime_, 1, 1, 1, PermissionAnswer::allow_once);
  EXPECT_EQ(prepared.error, errorNumber(Error::UiRequestIdentityCollision));
  EXPECT_FALSE(prepared.prepared);
  if (prepared.prepared) abandonUiAnswer(runtime_, prepared);
  EXPECT_EQ(task->stopRequested, 1);  // asked by the refusal itself, before any later step
  EXPECT_EQ(task->uiHistory.count, 1);
  EXPECT_EQ(task->uiHistory.entries[0].runId, 99u);
  ASSERT_TRUE(runFolded(*task, 1));
  EXPECT_NE(findRun(*task, 1)->completion.phase, 4);
  EXPECT_FALSE(std::filesystem::exists(workspace_ + "/x"));
}

// An answer to a request that is over: nothing pending gives NoPendingUiRequest, a newer request
// of the session pending gives StaleUiResponse; neither records anything.
TEST_F(RespondRoad, AnAnswerToARequestThatIsOverIsRefused) {
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({}, {{"Bash", R"({"command":"touch x"})"}})));
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({}, {{"Bash", R"({"command":"touch y"})"}})));
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"Touched."})));
  TaskSlot* task = createTask(0);
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(router_.call(kRunMethod, runPayload(1, 1, "make x and y")),
            router_.ok(R"({"accepted":true,"taskId":"1","runId":"1","reason":null})"));
  ASSERT_TRUE(stepUntil([&] { return task->pendingRequestId == 1; }, "the first permission request"));
  EXPECT_TRUE(answered("allow_once"));
  ASSERT_TRUE(stepUntil([&] { return task->pendingRequestId == 2; }, "the second permission request"));
  EXPECT_EQ(router_.call(kRespondUiMethod, answer("1", "\"allow_once\"")), router_.failed("StaleUiResponse"));
  EXPECT_EQ(task->uiHistory.count, 1);
  EXPECT_EQ(router_.call(kRespondUiMethod, answer("2", "\"deny_once\"")),
            router_.ok(R"({"taskId":"1","runId":"1","requestId":"2","answered":true})"));
  ASSERT_TRUE(runFolded(*task, 1));
  EXPECT_EQ(router_.call(kRespondUiMethod, answer("2", "\"deny_once\"")), router_.failed("NoPendingUiRequest"));
  EXPECT_EQ(task->uiHistory.count, 2);
  EXPECT_TRUE(std::filesystem::exists(workspace_ + "/x"));
  EXPECT_FALSE(std::filesystem::exists(workspace_ + "/y"));
}

// The payload may be 262,144 bytes long, however it is padded; one byte more is refused before
// it is read.
TEST_F(RespondRoad, APayloadOneByteOverItsLimitIsRefused) {
  std::string payload = answer("1", "\"allow_once\"");
  payload.insert(payload.size() - 1, std::string(kRespondUiPayloadLimit - payload.size(), ' '));
  ASSERT_EQ(payload.size(), 262'144u);
  char buffer[256];
  EXPECT_EQ(respondToUiRequest(context_, {payload, 1}, buffer, sizeof buffer).error, errorNumber(Error::UnknownTask));
  payload.insert(payload.size() - 1, " ");
  EXPECT_EQ(respondToUiRequest(context_, {payload, 1}, buffer, sizeof buffer).error,
            errorNumber(Error::InvalidBridgePayload));
  EXPECT_EQ(context_.method.inUse, 0u);
}

TEST(AnswerDocumentTest, OnceDecisionsWriteANullRuleAndSessionDecisionsTheCandidates) {
  PermissionRequestFields request;
  request.requestId = DocText{"req-\"7\"", 7};
  request.policyGeneration = 42;
  request.candidatePresent = true;
  request.candidateRuleId = DocText{"rule-3", 6};
  char buffer[256];
  auto once = writeAnswerDocument(buffer, sizeof buffer, PermissionAnswer::allow_once, request);
  ASSERT_TRUE(once.has_value());
  EXPECT_EQ(std::string_view(buffer, *once),
            R"({"permission":"allow_once","request_id":"req-\"7\"","policy_generation":42,"rule_id":null})");
  auto session = writeAnswerDocument(buffer, sizeof buffer, PermissionAnswer::allow_session, request);
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(std::string_view(buffer, *session),
            R"({"permission":"allow_session","request_id":"req-\"7\"","policy_generation":42,"rule_id":"rule-3"})");
  EXPECT_FALSE(writeAnswerDocument(buffer, 40, PermissionAnswer::deny_session, request).has_value());
}

// The user's answer ends an automatic review of the same request: the review generation moves
// on (a verdict still on its way is stale), the binding is cleared, and the request counts as
// decided so the reviewer never takes it up again.
TEST_F(RespondRoad, TheUsersAnswerEndsTheAutomaticReviewOfItsRequest) {
  TaskSlot* task = waitingTask();
  ASSERT_NE(task, nullptr);
  task->review.generation = 4;
  task->review.generationExhausted = 0;
  task->review.active = 1;
  task->review.state = 1;
  task->review.identity[0] = task->id;
  task->review.lastReviewedRequest = 0;
  EXPECT_TRUE(answered("deny_once"));
  EXPECT_EQ(task->review.generation, 5u);
  EXPECT_EQ(task->review.generationExhausted, 0);
  EXPECT_EQ(task->review.active, 0);
  EXPECT_EQ(task->review.state, 2);
  EXPECT_EQ(task->review.identity[0], 0u);
  EXPECT_EQ(task->review.lastReviewedRequest, 1u);
  ASSERT_TRUE(runFolded(*task, 1));
}

// A save refused for a reason that does not count as saved (the history would hold the task's
// credential) undoes the recorded answer: nothing is delivered, the request still waits, and
// it can be answered once the save goes through again.
TEST_F(RespondRoad, ASaveRefusedOutrightUndoesTheAnswerAndDeliversNothing) {
  TaskSlot* task = waitingTask();
  ASSERT_NE(task, nullptr);
  const std::uint64_t recent = task->recentOrder, nextRecent = wb_->nextTaskRecentOrder;
  const ByteText name = wb_->workspaces[0].displayName;
  wb_->workspaces[0].displayName = byteText(kKey);
  EXPECT_EQ(router_.call(kRespondUiMethod, answer("1", "\"allow_once\"")), router_.failed("TaskStoreEncodeFailed"));
  wb_->workspaces[0].displayName = name;
  EXPECT_EQ(task->uiHistory.count, 0);
  EXPECT_EQ(task->recentOrder, recent);
  EXPECT_EQ(wb_->nextTaskRecentOrder, nextRecent);
  EXPECT_EQ(task->pendingRequestId, 1u);
  TaskSessionSlot& slot = *task->session.slot;
  lockTaskSessionSlot(slot);
  EXPECT_TRUE(slot.requestPending);
  EXPECT_FALSE(slot.requestAnswered);
  EXPECT_EQ(slot.answer, nullptr);
  unlockTaskSessionSlot(slot);
  EXPECT_TRUE(answered("deny_once"));
  ASSERT_TRUE(runFolded(*task, 1));
  EXPECT_EQ(task->uiHistory.entries[0].state, 2);  // denied
  EXPECT_FALSE(std::filesystem::exists(workspace_ + "/x"));
}

// A task whose session is being closed takes no answer: TaskClosing, nothing recorded or
// delivered, even while its Task Session still holds the request.
TEST_F(RespondRoad, ATaskWhoseSessionClosesTakesNoAnswer) {
  TaskSlot* task = waitingTask();
  ASSERT_NE(task, nullptr);
  task->sessionClosing = 1;
  EXPECT_EQ(router_.call(kRespondUiMethod, answer("1", "\"allow_once\"")), router_.failed("TaskClosing"));
  task->sessionClosing = 0;
  EXPECT_EQ(task->uiHistory.count, 0);
  lockTaskSessionSlot(*task->session.slot);
  EXPECT_TRUE(task->session.slot->requestPending);
  EXPECT_FALSE(task->session.slot->requestAnswered);
  unlockTaskSessionSlot(*task->session.slot);
  EXPECT_TRUE(answeredAndFolded(*task, "deny_once", false));
}

// What the answer checks in the request the Task Session holds: a session decision for a request
// without a rule candidate, a request naming another Run and a document that cannot be read are
// each refused with InvalidUiResponse (not the reader's own error) and record nothing.
TEST_F(RespondRoad, TheHeldRequestDecidesWhatIsRecorded) {
  TaskSlot* task = waitingTask();
  ASSERT_NE(task, nullptr);
  TaskSessionSlot& slot = *task->session.slot;
  lockTaskSessionSlot(slot);
  const std::string engines(slot.requestDocument, slot.requestDocumentLength);
  char* const enginesBytes = slot.requestDocument;
  const std::uint64_t enginesLength = slot.requestDocumentLength;
  unlockTaskSessionSlot(slot);
  ASSERT_NE(engines.find("\"allow_session\""), std::string::npos) << engines;
  // The request's document replaced by `document` for one prepare; the engine's is back after.
  const auto prepareWith = [&](std::string document, PermissionAnswer decision) {
    lockTaskSessionSlot(slot);
    slot.requestDocument = document.data();
    slot.requestDocumentLength = document.size();
    unlockTaskSessionSlot(slot);
    PreparedUiAnswer prepared = prepareUiAnswer(runtime_, 1, 1, 1, decision);
    lockTaskSessionSlot(slot);
    slot.requestDocument = enginesBytes;
    slot.requestDocumentLength = enginesLength;
    unlockTaskSessionSlot(slot);
    return prepared;
  };
  const auto edited = [&](std::string_view from, std::string_view to) {
    std::string document = engines;
    const std::size_t at = document.find(from);
    EXPECT_NE(at, std::string::npos) << from << " in " << engines;
    if (at != std::string::npos) document.replace(at, from.size(), to);
    return document;
  };
  std::string withoutCandidate = engines;
  {
    const std::size_t at = withoutCandidate.find("\"candidate\":{");
    ASSERT_NE(at, std::string::npos) << engines;
    std::size_t end = at, depth = 0;
    for (; end < withoutCandidate.size(); ++end) {
      if (withoutCandidate[end] == '{') ++depth;
      if (withoutCandidate[end] == '}' && --depth == 0) break;
    }
    ASSERT_LT(end, withoutCandidate.size());
    withoutCandidate.replace(at, end + 1 - at, "\"candidate\":null");
  }
  const struct {
    const char* what;
    std::string document;
    PermissionAnswer decision;
  } refusals[] = {
      {"allow_session without a candidate", withoutCandidate, PermissionAnswer::allow_session},
      {"deny_session without a candidate", withoutCandidate, PermissionAnswer::deny_session},
      {"the request of another Run", edited("\"run_id\":1", "\"run_id\":2"), PermissionAnswer::deny_once},
      {"a document cut short", engines.substr(0, engines.size() / 2), PermissionAnswer::deny_once},
  };
  for (const auto& c : refusals) {
    PreparedUiAnswer prepared = prepareWith(c.document, c.decision);
    EXPECT_EQ(prepared.error, errorNumber(Error::InvalidUiResponse)) << c.what;
    EXPECT_FALSE(prepared.prepared) << c.what;
    if (prepared.prepared) abandonUiAnswer(runtime_, prepared);
    EXPECT_EQ(task->uiHistory.count, 0) << c.what;
    EXPECT_EQ(task->pendingRequestId, 1u) << c.what;
  }
  // The same document with its candidate takes the session decision.
  PreparedUiAnswer session = prepareWith(engines, PermissionAnswer::deny_session);
  EXPECT_EQ(session.error, 0);
  if (session.prepared) abandonUiAnswer(runtime_, session);

  EXPECT_TRUE(answeredAndFolded(*task, "deny_once", false));
}

// With the task's ring of answered requests full, the answer takes the place of the oldest row;
// its undo puts that row (its texts too), the ring's start and its count back as they were. A
// delivered answer lets that row go, and its texts go back to the budget.
TEST_F(RespondRoad, AnUndoInAFullRingPutsTheOldestRowBack) {
  TaskSlot* task = waitingTask();
  ASSERT_NE(task, nullptr);
  UiHistoryRing& ring = task->uiHistory;
  for (std::uint8_t i = 0; i < kUiHistoryRing; ++i) {
    ring.entries[i] = UiHistoryEntry{};
    ring.entries[i].requestId = 100 + i;
    ring.entries[i].runId = 1;
    ring.entries[i].order = 1;
    ring.entries[i].state = 2;
  }
  constexpr std::string_view kOldestDetail = R"({"command":"the oldest row's"})";
  auto detail = copyTextWithinBudget(*wb_, kOldestDetail, 512, {});
  ASSERT_TRUE(detail.has_value());
  ring.entries[3].detail = ByteText{detail->pointer, detail->length};
  ring.head = 3;
  ring.count = kUiHistoryRing;
  const std::uint64_t budgetUsed = wb_->budgetUsed;
  PreparedUiAnswer prepared = prepareUiAnswer(runtime_, 1, 1, 1, PermissionAnswer::allow_once);
  ASSERT_EQ(prepared.error, 0);
  EXPECT_EQ(prepared.ringIndex, 3);
  EXPECT_EQ(ring.entries[3].requestId, 1u);
  EXPECT_EQ(ring.head, 4);
  EXPECT_EQ(ring.count, kUiHistoryRing);
  abandonUiAnswer(runtime_, prepared);
  EXPECT_EQ(ring.head, 3);
  EXPECT_EQ(ring.count, kUiHistoryRing);
  for (std::uint8_t i = 0; i < kUiHistoryRing; ++i) EXPECT_EQ(ring.entries[i].requestId, 100u + i) << int(i);
  EXPECT_EQ(ring.entries[3].detail.view(), kOldestDetail);
  EXPECT_EQ(wb_->budgetUsed, budgetUsed);
  EXPECT_EQ(task->pendingRequestId, 1u);
  PreparedUiAnswer delivered = prepareUiAnswer(runtime_, 1, 1, 1, PermissionAnswer::deny_once);
  ASSERT_EQ(delivered.error, 0);
  ASSERT_EQ(sendUiAnswer(runtime_, delivered), 0);
  EXPECT_EQ(ring.entries[3].requestId, 1u);
  EXPECT_EQ(ring.head, 4);
  EXPECT_EQ(wb_->budgetUsed, budgetUsed - kOldestDetail.size() + ring.entries[3].detail.size +
                                 ring.entries[3].agentRequestId.size);
  // The made-up rows would fail the history's checks once the Run is saved.
  for (UiHistoryEntry& e : ring.entries) freeStoppedRequestRecord(*wb_, e);
  ring = UiHistoryRing{};
  ASSERT_TRUE(runFolded(*task, 1));
}


// A session decision goes to the engine with the request's rule: the same call later in the Run
// is decided by that rule without asking again, and the row keeps the decision's own state.
TEST_F(RespondRoad, ASessionDecisionIsRecordedAndDecidesTheSameCallAgain) {
  const struct {
    const char* word;
    const char* file;  // each case its own, so the first case's rule does not decide the second's
    std::uint8_t state;
    bool commandRan;
  } cases[] = {{"allow_session", "x", 1, true}, {"deny_session", "y", 3, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    const std::uint64_t runId = 1 + static_cast<std::uint64_t>(&c - cases);
    const std::string call = std::string(R"({"command":"touch )") + c.file + R"("})";
    provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({}, {{"Bash", call}})));
    provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({}, {{"Bash", call}})));
    provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"Done."})));
    TaskSlot* task = runId == 1 ? createTask(0) : &wb_->tasks[0];
    ASSERT_NE(task, nullptr);
    const std::string id = std::to_string(runId);
    ASSERT_EQ(router_.call(kRunMethod, runPayload(1, 1, "make x twice")),
              router_.ok(R"({"accepted":true,"taskId":"1","runId":")" + id + R"(","reason":null})"));
    ASSERT_TRUE(stepUntil([&] { return task->pendingRequestId != 0; }, "the permission request"));
    const std::string requestId = std::to_string(task->pendingRequestId);
    EXPECT_EQ(router_.call(kRespondUiMethod, "{\"taskId\":\"1\",\"runId\":\"" + id + "\",\"requestId\":\"" + requestId +
                                                 "\",\"kind\":\"permission\",\"permission\":\"" + c.word + "\"}"),
              router_.ok("{\"taskId\":\"1\",\"runId\":\"" + id + "\",\"requestId\":\"" + requestId +
                         "\",\"answered\":true}"));
    ASSERT_TRUE(runFolded(*task, runId));
    EXPECT_EQ(findRun(*task, runId)->completion.phase, 4);
    EXPECT_EQ(std::filesystem::exists(workspace_ + "/" + c.file), c.commandRan);
    // One row only: the second call never asked.
    ASSERT_EQ(task->uiHistory.count, runId);
    const UiHistoryEntry& row = task->uiHistory.entries[runId - 1];
    EXPECT_EQ(row.runId, runId);
    EXPECT_EQ(row.state, c.state);
  }
}

// What the delivery checks again under the session's lock: the request it finds must still be
// the one prepared, unanswered, a permission request, and carry the candidate a session decision
// needs. Each failure undoes the row and leaves the request waiting.
TEST_F(RespondRoad, TheDeliveryChecksTheRequestItFinds) {
  TaskSlot* task = waitingTask();
  ASSERT_NE(task, nullptr);
  TaskSessionSlot& slot = *task->session.slot;
  const struct {
    const char* what;
    // `undo` false: break it, true: put it back (a request delivered by mistake is gone by then).
    void (*edit)(TaskSessionSlot&, HostRequest*&, bool);
    PermissionAnswer decision;
    Error want;
  } cases[] = {
      {"already answered", [](TaskSessionSlot& s, HostRequest*&, bool undo) { s.requestAnswered = !undo; },
       PermissionAnswer::allow_once, Error::StaleUiResponse},
      {"no parsed request",
       [](TaskSessionSlot& s, HostRequest*& saved, bool undo) {
         if (!undo) saved = s.request;
         s.request = undo ? saved : nullptr;
       },
       PermissionAnswer::allow_once, Error::NoPendingUiRequest},
      {"a question",
       [](TaskSessionSlot& s, HostRequest*&, bool undo) {
         if (s.request != nullptr) s.request->kind = undo ? 1 : 0;
       },
       PermissionAnswer::allow_once, Error::InvalidUiResponse},
      {"no candidate",
       [](TaskSessionSlot& s, HostRequest*&, bool undo) {
         if (s.request != nullptr) s.request->permission.candidatePresent = undo;
       },
       PermissionAnswer::allow_session, Error::InvalidUiResponse},
      {"decision no longer offered",
       [](TaskSessionSlot& s, HostRequest*& saved, bool undo) {
         // The count of offered responses, kept in the spare pointer while it is zero.
         if (s.request == nullptr) return;
         if (!undo) {
           saved = reinterpret_cast<HostRequest*>(static_cast<std::uintptr_t>(s.request->permission.responses.count));
           s.request->permission.responses.count = 0;
         } else {
           s.request->permission.responses.count = reinterpret_cast<std::uintptr_t>(saved);
         }
       },
       PermissionAnswer::allow_once, Error::InvalidUiResponse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PreparedUiAnswer prepared = prepareUiAnswer(runtime_, 1, 1, 1, c.decision);
    ASSERT_EQ(prepared.error, 0);
    ASSERT_EQ(task->uiHistory.count, 1);
    HostRequest* saved = nullptr;
    lockTaskSessionSlot(slot);
    c.edit(slot, saved, false);
    unlockTaskSessionSlot(slot);
    const std::uint16_t sent = sendUiAnswer(runtime_, prepared);
    lockTaskSessionSlot(slot);
    c.edit(slot, saved, true);
    const bool stillWaiting = slot.requestPending && slot.answer == nullptr;
    unlockTaskSessionSlot(slot);
    EXPECT_EQ(sent, errorNumber(c.want));
    EXPECT_FALSE(prepared.prepared);
    EXPECT_TRUE(stillWaiting);
    EXPECT_EQ(task->uiHistory.count, 0);
    EXPECT_EQ(task->pendingRequestId, 1u);
  }
  EXPECT_TRUE(answeredAndFolded(*task, "allow_once", true));
}

// The undo of a prepare that found its row already there puts back only the task's pending
// request, which that prepare cleared.
TEST_F(RespondRoad, AnUndoOfARowAlreadyThereRestoresOnlyThePendingRequest) {
  TaskSlot* task = waitingTask();
  ASSERT_NE(task, nullptr);
  PreparedUiAnswer first = prepareUiAnswer(runtime_, 1, 1, 1, PermissionAnswer::allow_once);
  ASSERT_EQ(first.error, 0);
  // The page was shown the request again (a step that had not yet seen the row).
  task->pendingRequestId = 1;
  task->pendingRequestOrder = 77;
  const std::uint64_t recent = task->recentOrder, nextRecent = wb_->nextTaskRecentOrder;
  PreparedUiAnswer again = prepareUiAnswer(runtime_, 1, 1, 1, PermissionAnswer::deny_once);
  ASSERT_EQ(again.error, 0);
  ASSERT_FALSE(again.rowAdded);
  EXPECT_EQ(task->pendingRequestId, 0u);
  abandonUiAnswer(runtime_, again);
  EXPECT_EQ(task->pendingRequestId, 1u);
  EXPECT_EQ(task->pendingRequestOrder, 77u);
  EXPECT_EQ(task->recentOrder, recent);
  EXPECT_EQ(wb_->nextTaskRecentOrder, nextRecent);
  EXPECT_EQ(task->uiHistory.count, 1);
  task->pendingRequestId = 0;
  task->pendingRequestOrder = 0;
  ASSERT_EQ(sendUiAnswer(runtime_, first), 0);
  ASSERT_TRUE(runFolded(*task, 1));
  EXPECT_TRUE(std::filesystem::exists(workspace_ + "/x"));
}

// A history write that fails does not hold the user's answer back: the store reports its
// health, and the answer is delivered.
TEST_F(RespondRoad, AnAnswerIsDeliveredWhenItsSaveFails) {
  TaskSlot* task = waitingTask();
  ASSERT_NE(task, nullptr);
  faulting_.arm(IoOp::fsync, 1, PlatformError::IoFailed, 1000);
  const bool taken = answered("allow_once");
  faulting_.disarm();
  EXPECT_TRUE(taken);
  // An answer held back leaves the Run waiting: stop it, so the test ends.
  if (!taken) (void)router_.call(kCancelMethod, R"({"taskId":"1","runId":"1"})");
  EXPECT_EQ(task->uiHistory.count, 1);
  ASSERT_TRUE(runFolded(*task, 1));
  EXPECT_TRUE(std::filesystem::exists(workspace_ + "/x"));
}

// A reply that does not fit the buffer fails the method with NoSpaceLeft, but the answer has
// been delivered: the revision moved on, the page's wake was scheduled and the Run goes on.
TEST_F(RespondRoad, AReplyThatDoesNotFitStillDeliversTheAnswer) {
  TaskSlot* task = waitingTask();
  ASSERT_NE(task, nullptr);
  const std::uint64_t revision = wb_->revision;
  const int wakes = uiWakes_;
  char buffer[16];
  EXPECT_EQ(respondToUiRequest(context_, {answer("1", "\"allow_once\""), 1}, buffer, sizeof buffer).error,
            errorNumber(Error::NoSpaceLeft));
  EXPECT_EQ(wb_->revision, revision + 1);
  EXPECT_EQ(uiWakes_, wakes + 1);
  EXPECT_EQ(task->uiHistory.count, 1);
  ASSERT_TRUE(runFolded(*task, 1));
  EXPECT_TRUE(std::filesystem::exists(workspace_ + "/x"));
}

}  // namespace
}  // namespace app::commands::road_test
