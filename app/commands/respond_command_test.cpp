// "orvane.tasks.respondUi" over the real engine: a Bash call in a manual task waits for the
// user's answer, which is recorded, persisted and delivered, and the Run goes on.
#include "app/commands/respond_command.h"

#include "app/commands/cancel_command.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "app/commands/commands_road_test.h"
#include "app/snapshot/snapshot_document.h"
#include "app/tasks/runtime/session_slot.h"
#include "platform/json/parse.h"

namespace app::commands::road_test {
namespace {

class RespondRoad : public CommandRoad {
 protected:
  // A manual task whose Run 1 waits on the permission request of a Bash "touch x".
  TaskSlot* waitingTask() {
    provider_.enqueue("/v1/messages",
                      testing_support::sseResponse(reply({}, {{"Bash", R"({"command":"touch x"})"}})));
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

  EXPECT_EQ(router_.call(kRespondUiMethod, answer("1", "\"allow_once\"")),
            router_.ok(R"({"taskId":"1","runId":"1","requestId":"1","answered":true})"));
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
  EXPECT_EQ(router_.call(kRespondUiMethod, answer("1", "\"deny_once\"")),
            router_.ok(R"({"taskId":"1","runId":"1","requestId":"1","answered":true})"));
  ASSERT_TRUE(runFolded(*task, 1));
  EXPECT_EQ(findRun(*task, 1)->completion.phase, 4);
  EXPECT_FALSE(std::filesystem::exists(workspace_ + "/x"));
  EXPECT_EQ(task->uiHistory.entries[0].state, 2);  // denied
  // The same answer again finds nothing pending.
  EXPECT_EQ(router_.call(kRespondUiMethod, answer("1", "\"deny_once\"")), router_.failed("NoPendingUiRequest"));
  EXPECT_EQ(task->uiHistory.count, 1);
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
  EXPECT_EQ(router_.call(kRespondUiMethod, answer("1", "\"deny_once\"")),
            router_.ok(R"({"taskId":"1","runId":"1","requestId":"1","answered":true})"));
  EXPECT_EQ(task->review.generation, 5u);
  EXPECT_EQ(task->review.generationExhausted, 0);
  EXPECT_EQ(task->review.active, 0);
  EXPECT_EQ(task->review.state, 2);
  EXPECT_EQ(task->review.identity[0], 0u);
  EXPECT_EQ(task->review.lastReviewedRequest, 1u);
  ASSERT_TRUE(runFolded(*task, 1));
}

}  // namespace
}  // namespace app::commands::road_test
