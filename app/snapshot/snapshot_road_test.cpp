// The snapshot over real Runs: the engine runs the scripted model's tool calls against the
// fake provider, the Workbench step projects them, and the document shows them as the page
// reads them.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/snapshot/snapshot_document.h"
#include "app/stores/run_completion.h"
#include "app/tasks/runtime/road_fixture_test.h"
#include "app/tasks/runtime/run_projection.h"
#include "app/tasks/runtime/session_callbacks.h"
#include "app/tasks/runtime/task_state_step.h"
#include "platform/json/parse.h"

namespace app::snapshot {
namespace {

using platform::json::Value;

// Joins the engine fixture to a snapshot state. A test starts a Run through the base class, steps
// the Workbench until the Run has reached the point of interest, then builds the document with
// snapshot() and reads it with at() and text().
class SnapshotRoad : public road_test::RoadFixture {
 protected:
  void SetUp() override {
    RoadFixture::SetUp();
    wb_->sessionHost = host_;
    state_.workbench = wb_.get();
    // The clock function and its context belong together: ioClockMillis is handed runtime_.io. The
    // state holds plain pointers into the fixture, so it must not be used once the fixture has
    // gone.
    state_.clock = &ioClockMillis;
    state_.clockContext = &runtime_.io;
  }
  // Builds the document into an 8 MiB buffer and parses it back. A failed build or parse fails the
  // test without stopping it and gives an empty Value. Since state_ lives as long as the fixture,
  // a second call in the same test builds from a state that has already kept tasks from the first.
  Value snapshot() {
    std::vector<char> buffer(8u << 20);
    auto text = buildWorkbenchSnapshot(state_, buffer.data(), buffer.size());
    EXPECT_TRUE(text.has_value()) << (text ? "" : errorName(text.error()));
    if (!text) return {};
    auto parsed = platform::json::parse(*text);
    EXPECT_TRUE(parsed.has_value()) << *text;
    return parsed ? *parsed : Value{};
  }
  // Follows a path through the document: a key that starts with a digit is an array index, any
  // other an object member, so {"tasks", "0", "runs", "0"} is the first Run of the first task. A
  // step that leads nowhere gives a null Value, so isNull() holds for a missing member as well as
  // for a written null. The result refers into v, which must outlive it.
  static const Value& at(const Value& v, std::initializer_list<std::string_view> path) {
    static const Value kNull;
    const Value* cur = &v;
    for (std::string_view key : path) {
      if (!key.empty() && key[0] >= '0' && key[0] <= '9') {
        const auto* array = cur->asArray();
        const std::size_t i = static_cast<std::size_t>(std::stoul(std::string(key)));
        if (array == nullptr || i >= array->size()) return kNull;
        cur = &(*array)[i];
      } else {
        cur = cur->find(key);
        if (cur == nullptr) return kNull;
      }
    }
    return *cur;
  }
  // A value that is not a string becomes a fixed marker, so a comparison with the expected text
  // fails and shows why instead of reading an empty optional.
  static std::string text(const Value& v) {
    const auto s = v.asString();
    return s ? std::string(*s) : std::string("<not a string>");
  }
  // Steps until the Run is folded into its task.
  ::testing::AssertionResult settle(TaskSlot& task, RunSlot& run) {
    if (auto settled = waitSettled(task, run); !settled) return settled;
    // The Run's own end and its absorption are separate: the second happens only in a Workbench
    // step, so steps are run here, up to 1000 of them with a millisecond between.
    for (int i = 0; i < 1000 && run.completionAbsorbed == 0; ++i) {
      runWorkbenchStep(*wb_);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Runs even when the loop had nothing to do, so at least one Workbench step follows the Run's
    // settling before a test takes its snapshot.
    runWorkbenchStep(*wb_);
    if (run.completionAbsorbed == 0) return ::testing::AssertionFailure() << "the Run was not absorbed";
    return ::testing::AssertionSuccess();
  }

  SnapshotState state_;
};

TEST_F(SnapshotRoad, BashAndReadCallsOfACompletedRun) {
  { std::ofstream(workspace_ + "/notes.txt") << "one\ntwo\n"; }
  // The path is spliced into the JSON unescaped, so it must hold no quote or backslash.
  const std::string readInput = R"({"file_path":")" + workspace_ + R"(/notes.txt"})";
  // One Run uses all three replies in order: each of the first two ends in a tool call, whose
  // result leads to another model request, and the third has only text and ends the Run.
  provider_.enqueue("/v1/messages",
                    testing_support::sseResponse(road_test::reply({"Checking."}, {{"Bash", R"({"command":"echo hi"})"}})));
  provider_.enqueue("/v1/messages", testing_support::sseResponse(road_test::reply({}, {{"Read", readInput}})));
  provider_.enqueue("/v1/messages", testing_support::sseResponse(road_test::reply({"All done."})));
  TaskSlot* task = createTask(2);
  ASSERT_NE(task, nullptr);
  RunRequest request = prepareText(*task, "look around");
  ASSERT_EQ(request.error, 0);
  ASSERT_TRUE(startLeasedRun(runtime_, request).has_value());
  RunSlot& run = task->runs[request.runIndex];
  ASSERT_TRUE(settle(*task, run));

  // Kept in a named variable because r, bash, read, t and the commentary pointer all refer into
  // it.
  const Value doc = snapshot();
  const Value& r = at(doc, {"tasks", "0", "runs", "0"});
  EXPECT_EQ(text(at(r, {"phase"})), "completed");
  // Compared as a whole object, so an unexpected extra member fails the test too.
  EXPECT_EQ(at(r, {"terminal"}), platform::json::parse(
                                      R"({"outcome":"completed","cause":null,"diagnosticDisposition":"absent"})")
                                      .value());
  EXPECT_TRUE(at(r, {"activity"}).isNull());
  EXPECT_TRUE(at(r, {"finishedAtUnixMs"}).isString());

  const Value& bash = at(r, {"tools", "0"});
  EXPECT_EQ(text(at(bash, {"name"})), "Bash");
  EXPECT_EQ(text(at(bash, {"bash", "command"})), "echo hi");
  EXPECT_TRUE(at(bash, {"bash", "description"}).isNull());
  EXPECT_EQ(at(bash, {"bash", "result", "exitCode"}).asInt64(), 0);
  EXPECT_EQ(text(at(bash, {"bash", "result", "stdout"})), "hi\n");
  EXPECT_EQ(at(bash, {"bash", "result", "stdoutIncomplete"}).asBool(), false);
  EXPECT_TRUE(at(bash, {"presentation"}).isNull());
  EXPECT_EQ(text(at(bash, {"state"})), "completed");

  const Value& read = at(r, {"tools", "1"});
  EXPECT_EQ(text(at(read, {"name"})), "Read");
  EXPECT_TRUE(at(read, {"bash"}).isNull());
  // The call gave only file_path, so offset and limit are shown as null.
  EXPECT_EQ(at(read, {"presentation"}),
            platform::json::parse(R"({"kind":"read","target":")" + workspace_ +
                                  R"(/notes.txt","offset":null,"limit":null})")
                .value());

  // The stored output is split where the Run's commentary ended.
  const auto* commentary = at(r, {"output", "commentary"}).asArray();
  ASSERT_NE(commentary, nullptr);
  std::string joined;
  for (const Value& piece : *commentary) joined += text(piece);
  // Commentary pieces and response joined must be the stored answer byte for byte: the split may
  // neither drop nor add anything, separators included.
  EXPECT_EQ(joined + text(at(r, {"output", "response"})), std::string(run.assistant.data, run.assistant.length));
  EXPECT_EQ(text(at(r, {"output", "response"})), "All done.");
  EXPECT_NE(joined.find("Checking."), std::string::npos);

  const Value& t = at(doc, {"tasks", "0"});
  // With no Run in progress the id is the string "0" and the phase is null; a waiting Run gives
  // its own id here.
  EXPECT_EQ(text(at(t, {"currentRunId"})), "0");
  EXPECT_TRUE(at(t, {"currentRunPhase"}).isNull());
  EXPECT_EQ(text(at(t, {"unreadCompletionRunId"})), std::to_string(run.id));
  EXPECT_EQ(text(at(t, {"permissionProfile"})), "full_access");
  EXPECT_TRUE(at(t, {"pendingUi"}).isNull());
  // Seen: no longer unread.
  task->completionSeenRunId = {run.id, 1};
  EXPECT_TRUE(at(snapshot(), {"tasks", "0", "unreadCompletionRunId"}).isNull());
}

TEST_F(SnapshotRoad, APendingWriteRequestAndASecretInItsTarget) {
  // Outside the workspace, so that the engine asks before writing.
  const std::string target = temp_.path() + "/outside.txt";
  provider_.enqueue("/v1/messages",
                    testing_support::sseResponse(road_test::reply(
                        {}, {{"Write", R"({"file_path":")" + target + R"(","content":"x"})"}})));
  provider_.enqueue("/v1/messages", testing_support::sseResponse(road_test::reply({"Declined."})));
  TaskSlot* task = createTask(0);
  ASSERT_NE(task, nullptr);
  TaskSessionSlot& slot = *task->session.slot;
  RunRequest request = prepareText(*task, "write it");
  ASSERT_EQ(request.error, 0);
  ASSERT_TRUE(startLeasedRun(runtime_, request).has_value());
  RunSlot& run = task->runs[request.runIndex];
  // However the test ends, the session is closed and the Run settles before the fixture goes.
  struct AtEnd {
    // A failed ASSERT returns from the test body at once, so the cleanup sits in a destructor. It
    // is declared after slot and run, the references it uses.
    std::function<void()> fn;
    ~AtEnd() { fn(); }
  } closeAtEnd{[&] {
    (void)closeSessionSlot(slot, 2);
    EXPECT_TRUE(waitSettled(*task, run));
  }};
  // The engine waits on the request, and the task-state step takes it in as the task's pending
  // request, with the Run in its waiting phase.
  bool waiting = false;
  for (int i = 0; i < 20000 && !waiting; ++i) {
    runWorkbenchStep(*wb_);
    (void)applyTaskStateMutation(runtime_);
    // Both sides are needed: the session can already be waiting while the task has not yet
    // recorded the request.
    waiting = sessionState(slot) == 3 && task->pendingRequestId != 0;
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(waiting);
  ASSERT_EQ(readRunCompletion(run).phase, 2);

  // Copied out of the document, which is a temporary that ends with this statement.
  Value pending = at(snapshot(), {"tasks", "0", "pendingUi"});
  ASSERT_TRUE(pending.isObject()) << "no pending request shown";
  EXPECT_EQ(text(at(pending, {"kind"})), "permission");
  EXPECT_EQ(text(at(pending, {"tool"})), "Write");
  EXPECT_EQ(text(at(pending, {"runId"})), std::to_string(run.id));
  EXPECT_EQ(text(at(pending, {"requestId"})), std::to_string(task->pendingRequestId));
  // Checked first, since an order never assigned would otherwise match as "0" on both sides.
  ASSERT_NE(task->pendingRequestOrder, 0u);
  EXPECT_EQ(text(at(pending, {"order"})), std::to_string(task->pendingRequestOrder));
  EXPECT_EQ(at(pending, {"redacted"}).asBool(), false);
  EXPECT_EQ(at(pending, {"availableChoices"}),
            platform::json::parse(R"(["deny_once","deny_session","allow_once","allow_session"])").value());
  EXPECT_EQ(text(at(pending, {"candidate", "scope"})), "file_target");

  // The target as a known secret: no candidate, no session choices.
  std::string primary(kPrimarySecretBytes, '\0');
  // Overwrites the start of the zero-filled buffer and keeps its size, provided the target is no
  // longer than kPrimarySecretBytes. Capacity is then the whole buffer and length only the target.
  primary.replace(0, target.size(), target);
  wb_->knownSecrets.primary = primary.data();
  wb_->knownSecrets.primaryCapacity = primary.size();
  wb_->knownSecrets.primaryLength = target.size();
  pending = at(snapshot(), {"tasks", "0", "pendingUi"});
  EXPECT_TRUE(at(pending, {"candidate"}).isNull());
  EXPECT_EQ(at(pending, {"availableChoices"}), platform::json::parse(R"(["deny_once","allow_once"])").value());
  EXPECT_EQ(at(pending, {"redacted"}).asBool(), true);
  // The secret points into the local primary, which is destroyed before closeAtEnd runs, so it is
  // dropped here. Only EXPECTs stand in between, as an ASSERT could return with the pointer still
  // set.
  wb_->knownSecrets = {};

  // The workspace counts the waiting task as needing attention.
  EXPECT_EQ(workspaceTaskSignals(*wb_, 1).attention, 1u);
  EXPECT_EQ(workspaceTaskSignals(*wb_, 1).running, 0u);
  // An archived task no longer counts, even with its request still pending; the flag is put back
  // before the next snapshot.
  task->archived = 1;
  EXPECT_EQ(workspaceTaskSignals(*wb_, 1).attention, 0u);
  task->archived = 0;
  const Value waitingDoc = snapshot();
  const Value& t = at(waitingDoc, {"tasks", "0"});
  EXPECT_EQ(text(at(t, {"currentRunId"})), std::to_string(run.id));
  EXPECT_EQ(text(at(t, {"currentRunPhase"})), "waiting_ui");
  EXPECT_EQ(text(at(t, {"runs", "0", "phase"})), "waiting_ui");
  EXPECT_TRUE(at(t, {"runs", "0", "terminal"}).isNull());
}

TEST_F(SnapshotRoad, APendingWriteThroughALinkShowsTheLinksTargetMasked) {
  // A link in the workspace to a file outside: the engine asks before writing through it, and
  // the request shows where the link leads.
  const std::string outside = temp_.path() + "/outside-target.txt";
  { std::ofstream(outside) << "outside\n"; }
  const std::string link = workspace_ + "/outside-link.txt";
  ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
  // The request shows the resolved path, which differs from outside when the temporary directory
  // itself lies behind a link. The file has to exist for canonical to succeed.
  const std::string target = std::filesystem::canonical(outside).string();
  provider_.enqueue("/v1/messages", testing_support::sseResponse(road_test::reply(
                                        {}, {{"Write", R"({"file_path":")" + link + R"(","content":"x"})"}})));
  provider_.enqueue("/v1/messages", testing_support::sseResponse(road_test::reply({"Declined."})));
  TaskSlot* task = createTask(0);
  ASSERT_NE(task, nullptr);
  TaskSessionSlot& slot = *task->session.slot;
  RunRequest request = prepareText(*task, "read it");
  ASSERT_EQ(request.error, 0);
  ASSERT_TRUE(startLeasedRun(runtime_, request).has_value());
  RunSlot& run = task->runs[request.runIndex];
  struct AtEnd {
    std::function<void()> fn;
    ~AtEnd() { fn(); }
  } closeAtEnd{[&] {
    (void)closeSessionSlot(slot, 2);
    EXPECT_TRUE(waitSettled(*task, run));
  }};
  // Waits as in the test before: the session in state 3 and the request recorded in the task.
  bool waiting = false;
  for (int i = 0; i < 20000 && !waiting; ++i) {
    runWorkbenchStep(*wb_);
    (void)applyTaskStateMutation(runtime_);
    waiting = sessionState(slot) == 3 && task->pendingRequestId != 0;
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(waiting) << "state " << int(sessionState(slot)) << " pending " << task->pendingRequestId << " phase "
                       << int(readRunCompletion(run).phase);

  Value pending = at(snapshot(), {"tasks", "0", "pendingUi"});
  ASSERT_TRUE(pending.isObject()) << "no pending request shown";
  EXPECT_EQ(text(at(pending, {"tool"})), "Write");
  EXPECT_EQ(text(at(pending, {"linkTarget", "target"})), target);
  EXPECT_EQ(at(pending, {"linkTarget", "outsideWorkspace"}).asBool(), true);
  EXPECT_EQ(at(pending, {"redacted"}).asBool(), false);

  // The target as a known secret: masked, and the request marked redacted.
  std::string primary(kPrimarySecretBytes, '\0');
  primary.replace(0, target.size(), target);
  wb_->knownSecrets.primary = primary.data();
  wb_->knownSecrets.primaryCapacity = primary.size();
  wb_->knownSecrets.primaryLength = target.size();
  pending = at(snapshot(), {"tasks", "0", "pendingUi"});
  // Unlike the candidate, the link target stays in the request and only its text is masked.
  // Without this check the next one would also pass on a missing linkTarget, as text() then gives
  // its marker.
  EXPECT_TRUE(at(pending, {"linkTarget"}).isObject());
  EXPECT_EQ(text(at(pending, {"linkTarget", "target"})).find(target), std::string::npos);
  EXPECT_EQ(at(pending, {"redacted"}).asBool(), true);
  // Cleared before primary goes out of scope, ahead of the cleanup in closeAtEnd.
  wb_->knownSecrets = {};
}

}  // namespace
}  // namespace app::snapshot
