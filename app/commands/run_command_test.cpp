// "orvane.tasks.run" through the router over the real engine: the reply leaves before the Run
// works, the Run completes into the history file, and the refusals and payload faults.
#include "app/commands/run_command.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/base/app_log.h"
#include "app/commands/application_pump.h"
#include "app/commands/commands_road_test.h"
#include "app/commands/queue_commands.h"
#include "app/commands/run_input_reader.h"
#include "app/commands/run_start.h"
#include "app/commands/strict_payload.h"
#include "app/mcp/mcp_registry_state.h"
#include "app/skills/skill_catalog.h"
#include "app/tasks/runtime/session_rebind.h"

namespace app::commands::road_test {
namespace {

using RunCommandRoad = CommandRoad;

// The engine's own bind, with the allow-list it was handed noted first.
std::vector<std::string> boundPolicy;
int binds = 0;
AbiStatus recordingBind(Session* session, DuvadAvazSkillCatalog* catalog, const SkillPolicyV1* policy, AbiBuffer* error) {
  ++binds;
  boundPolicy.clear();
  for (std::uint64_t i = 0; policy != nullptr && i < policy->entry_count; ++i) {
    boundPolicy.emplace_back(reinterpret_cast<const char*>(policy->entries[i].bytes), policy->entries[i].length);
  }
  return getDuvadAvazAbi(DUVADAVAZ_ABI_VERSION)->skill->bindSkillCatalog(session, catalog, policy, error);
}

TEST_F(RunCommandRoad, ARunIsAcceptedAtOnceAndCompletesIntoTheHistory) {
  auto response = testing_support::sseResponse(reply({"The answer is 42."}));
  response.headDelay = std::chrono::milliseconds(300);
  provider_.enqueue("/v1/messages", response);
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  ASSERT_EQ(task->id, 1u);
  ASSERT_EQ(task->bindingEpoch, 1u);

  const int wakesBefore = uiWakes_;
  EXPECT_EQ(router_.call(kRunMethod, runPayload(1, 1, "hi")),
            router_.ok(R"({"accepted":true,"taskId":"1","runId":"1","reason":null})"));
  RunSlot* run = findRun(*task, 1);
  ASSERT_NE(run, nullptr);
  // The reply did not wait for the provider: the Run has not published anything yet.
  EXPECT_EQ(run->completionLatch.load(), 0);
  EXPECT_EQ(uiWakes_, wakesBefore + 1);

  ASSERT_TRUE(runFolded(*task, 1));
  EXPECT_EQ(run->completion.phase, 4);
  EXPECT_EQ(provider_.requests().size(), 1u);
  ASSERT_TRUE(stepUntil([&] { return historyBytes().find("The answer is 42.") != std::string::npos; },
                        "the Run's text in the history file"));
  EXPECT_NE(historyBytes().find("completed"), std::string::npos);

  // A stale epoch is refused with its reason, and the task keeps its one Run.
  EXPECT_EQ(router_.call(kRunMethod, runPayload(1, 2, "again")),
            router_.ok(R"({"accepted":false,"taskId":"1","runId":null,"reason":"binding_changed"})"));
  EXPECT_EQ(findRun(*task, 2), nullptr);
  // An unknown task.
  EXPECT_EQ(router_.call(kRunMethod, runPayload(9, 1, "x")),
            router_.ok(R"({"accepted":false,"taskId":"9","runId":null,"reason":"task_unavailable"})"));
}

TEST_F(RunCommandRoad, AFirstRunRefusedForWantOfRoomTakesItsNewTaskAway) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  // The state's budget all but full: the prompt does not fit.
  const std::uint64_t used = wb_->budgetUsed;
  wb_->budgetUsed = wb_->limits.budgetLimit - 4;
  EXPECT_EQ(router_.call(kRunMethod, runPayload(1, 1, "a prompt longer than the room left")),
            router_.ok(R"({"accepted":false,"taskId":"1","runId":null,"reason":"capacity_reached"})"));
  EXPECT_TRUE(stepUntil([&] { return findTask(*wb_, 1) == nullptr; }, "the empty task to go"));
  EXPECT_EQ(wb_->budgetUsed, wb_->limits.budgetLimit - 4 - used);
  wb_->budgetUsed = 0;
  EXPECT_EQ(provider_.requests().size(), 0u);

  // A task that holds a Run stays when its next Run is refused so.
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"Done."})));
  TaskSlot* kept = createTask();
  ASSERT_NE(kept, nullptr);
  const std::uint64_t keptId = kept->id;
  EXPECT_EQ(router_.call(kRunMethod, runPayload(keptId, 1, "hi")),
            router_.ok(R"({"accepted":true,"taskId":")" + std::to_string(keptId) + R"(","runId":"1","reason":null})"));
  ASSERT_TRUE(runFolded(*kept, 1));
  const std::uint64_t before = wb_->budgetUsed;
  wb_->budgetUsed = wb_->limits.budgetLimit - 4;
  EXPECT_EQ(router_.call(kRunMethod, runPayload(keptId, 1, "a prompt longer than the room left")),
            router_.ok(R"({"accepted":false,"taskId":")" + std::to_string(keptId) + R"(","runId":null,"reason":"capacity_reached"})"));
  wb_->budgetUsed = before;
  EXPECT_NE(findTask(*wb_, keptId), nullptr);
}

// A Run of a task in a manual workspace takes the workspace's next recent-use order; a start
// refused once the order was reserved (a prompt of spaces, refused as the Run is prepared) gives
// the order and the counter back. Every start advances the revision, which stays at its largest
// value once there.
TEST_F(RunCommandRoad, AStartReservesTheWorkspaceOrderAndARefusalGivesItBack) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  WorkspaceRow& row = wb_->workspaces[0];
  ASSERT_EQ(row.id, task->workspaceId);
  ASSERT_EQ(row.automatic, 0);
  const std::uint64_t counter = wb_->nextWorkspaceRecentOrder;
  const std::uint64_t order = row.recentOrder;
  const std::uint64_t untouched = wb_->revision;
  EXPECT_EQ(router_.call(kRunMethod, runPayload(1, 1, "   ")),
            router_.ok(R"({"accepted":false,"taskId":"1","runId":null,"reason":"missing_instruction"})"));
  EXPECT_EQ(wb_->nextWorkspaceRecentOrder, counter);
  EXPECT_EQ(row.recentOrder, order);
  EXPECT_EQ(findRun(*task, 1), nullptr);
  EXPECT_EQ(wb_->revision, untouched) << "a start refused before its Run was handed over changes nothing";

  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"One."})));
  const std::uint64_t revision = wb_->revision;
  EXPECT_EQ(router_.call(kRunMethod, runPayload(1, 1, "hi")),
            router_.ok(R"({"accepted":true,"taskId":"1","runId":"1","reason":null})"));
  EXPECT_EQ(row.recentOrder, counter);
  EXPECT_EQ(wb_->nextWorkspaceRecentOrder, counter + 1);
  EXPECT_GT(wb_->revision, revision);
  ASSERT_TRUE(runFolded(*task, 1));

  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"Two."})));
  wb_->revision = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(router_.call(kRunMethod, runPayload(1, 1, "again")),
            router_.ok(R"({"accepted":true,"taskId":"1","runId":"2","reason":null})"));
  EXPECT_EQ(wb_->revision, std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(runFolded(*task, 2));
}

// The Run is saved before it is handed over: the history file holds its prompt by the time the
// accepted reply leaves, while the provider has not answered yet.
TEST_F(RunCommandRoad, TheRunIsInTheHistoryFileBeforeItsReplyLeaves) {
  auto slow = testing_support::sseResponse(reply({"Later."}));
  slow.headDelay = std::chrono::milliseconds(300);
  provider_.enqueue("/v1/messages", slow);
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(router_.call(kRunMethod, runPayload(1, 1, "kept before the start")),
            router_.ok(R"({"accepted":true,"taskId":"1","runId":"1","reason":null})"));
  EXPECT_NE(historyBytes().find("kept before the start"), std::string::npos);
  ASSERT_TRUE(runFolded(*task, 1));
}

// A save before the start that fails for a reason other than the store's own write failures
// (here the history would hold the key: a workspace is named with it) ends the command with that
// error, and the start is undone: no Run, the task idle with its title as before, the
// workspace's recent-use order and the order counter back, and the provider never asked. The
// store records the failed save.
TEST_F(RunCommandRoad, ASaveRefusedBeforeTheStartUndoesThePreparedRun) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  WorkspaceRow& row = wb_->workspaces[0];
  ASSERT_EQ(row.automatic, 0);
  const std::uint64_t counter = wb_->nextWorkspaceRecentOrder;
  const std::uint64_t order = row.recentOrder;
  const std::uint64_t generation = task->nextRunGeneration;
  const std::string title(task->title.view());
  const ByteText name = row.displayName;
  const std::string keyed = "ws " + std::string(kKey);
  row.displayName = byteText(keyed);
  EXPECT_EQ(router_.call(kRunMethod, runPayload(1, 1, "never saved")), router_.failed("TaskStoreEncodeFailed"));
  row.displayName = name;
  EXPECT_EQ(findRun(*task, 1), nullptr);
  for (const RunSlot& run : task->runs) EXPECT_EQ(run.present, 0);
  EXPECT_EQ(task->activeOperationKind, 0);
  EXPECT_EQ(task->nextRunGeneration, generation);
  EXPECT_EQ(std::string(task->title.view()), title);
  EXPECT_EQ(task->leaseCounter, 0u);
  EXPECT_EQ(wb_->nextWorkspaceRecentOrder, counter);
  EXPECT_EQ(row.recentOrder, order);
  EXPECT_EQ(wb_->historyHealth, kHistoryHealthWriteFailed);
  EXPECT_EQ(provider_.requests().size(), 0u);

  // Once the history can be written again, the task's next Run goes ahead.
  wb_->historyHealth = 1;
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"Saved."})));
  const std::string started = router_.call(kRunMethod, runPayload(1, 1, "saved now"));
  EXPECT_NE(started.find(R"("accepted":true)"), std::string::npos) << started;
  EXPECT_TRUE(stepUntil([&] { return task->activeOperationKind == 0 && task->leaseCounter == 0; }, "the Run done"));
}

// A task on its way out takes no new Run, though its session is still open: its close or its
// deletion asked for, or its session marked for a restart. The start refuses it before anything
// is prepared (called here as the command calls it after the pump, which would otherwise begin
// the close first).
TEST_F(RunCommandRoad, ATaskOnItsWayOutTakesNoRun) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  RequestedRunInput input;
  input.text = "hi";
  const TaskServices services = commandServices(context_);
  struct Case {
    const char* name;
    std::function<void(std::uint8_t)> set;
  };
  const Case kCases[] = {
      {"close requested", [&](std::uint8_t v) { task->closeRequested = v; }},
      {"deletion requested", [&](std::uint8_t v) { task->deletionState = v; }},
      {"session to restart", [&](std::uint8_t v) { task->restartSession = v; }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    c.set(1);
    const RunStart start = startQueuedRun(runtime_, 1, 1, input, 0, false, services);
    c.set(0);
    EXPECT_EQ(start.error, errorNumber(Error::TaskClosing));
    EXPECT_EQ(findRun(*task, start.runId == 0 ? 1 : start.runId), nullptr);
    EXPECT_EQ(task->activeOperationKind, 0);
  }
  // Once it is not, the same task runs.
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"Done."})));
  EXPECT_EQ(router_.call(kRunMethod, runPayload(1, 1, "hi")),
            router_.ok(R"({"accepted":true,"taskId":"1","runId":"1","reason":null})"));
  ASSERT_TRUE(runFolded(*task, 1));
}

// A road whose Executor can be made to refuse: every worker held and every waiting slot taken.
class RefusingExecutorRoad : public CommandRoad {
 protected:
  // Task 1 with its Run 1 folded in and an input queued behind it, the queue walk left out of the
  // fold (as in a pass nested in the walk) so that the next walk is the one that starts the input.
  TaskSlot* queueBehindAFoldedRun() {
    auto slow = testing_support::sseResponse(reply({"first"}));
    slow.headDelay = std::chrono::milliseconds(300);
    provider_.enqueue("/v1/messages", slow);
    TaskSlot* task = createTask();
    EXPECT_NE(task, nullptr);
    if (task == nullptr) return nullptr;
    EXPECT_EQ(router_.call(kRunMethod, runPayload(1, 1, "one")),
              router_.ok(R"({"accepted":true,"taskId":"1","runId":"1","reason":null})"));
    EXPECT_EQ(router_.call(kQueueInputMethod, R"({"taskId":"1","runId":"1","operationId":"op","expectedBindingEpoch":"1",)"
                                              R"("input":{"kind":"text","text":"next"}})"),
              router_.ok(R"({"operationId":"op","taskId":"1","accepted":true,"revision":"1","reason":null})"));
    wb_->pumpGuard = 1;
    const bool folded = runFolded(*task, 1);
    wb_->pumpGuard = 0;
    EXPECT_TRUE(folded);
    EXPECT_EQ(task->queuedInput.present, 1);
    return folded && task->queuedInput.present == 1 ? task : nullptr;
  }
  // The record of Run `runId` in the history file, from its id to its usage; empty when absent.
  std::string storedRun(std::uint64_t runId) const {
    const std::string bytes = historyBytes();
    const std::size_t at = bytes.find("{\"id\":" + std::to_string(runId) + ",\"coverage\"");
    if (at == std::string::npos) return {};
    return bytes.substr(at, bytes.find("\"usage\"", at) - at);
  }

  ExecutorBlocker blocker_;  // outlives the Executor, whose workers run its jobs
};

// A start the Executor refuses leaves the Run it prepared recorded as failed to start, and the
// revision raised. A queued input is gone into that Run by then, so the queue's start counts as
// made and the input is neither kept nor held; a text Run from the command has lost nothing, and
// the command is refused with "capacity_reached".
TEST_F(RefusingExecutorRoad, ARefusedStartEndsItsRunAndOnlyAQueuedStartCountsAsMade) {
  TaskSlot* task = queueBehindAFoldedRun();
  ASSERT_NE(task, nullptr);
  ASSERT_NO_FATAL_FAILURE(blocker_.block(executor_, true));
  struct Release {
    ExecutorBlocker& blocker;
    ~Release() { blocker.release(); }
  } release{blocker_};
  const auto endedUnrun = [&](std::uint64_t runId) {
    const RunSlot* run = findRun(*task, runId);
    return run != nullptr && run->completionLatch.load() == 2 && run->completion.phase == 7 &&
           run->completion.outcome == 3 && run->completion.cause == 5;
  };

  std::uint64_t revision = wb_->revision;
  EXPECT_TRUE(startQueuedInputs(runtime_, runtimeTaskServices(runtime_)));
  EXPECT_TRUE(endedUnrun(2));
  EXPECT_EQ(task->queuedInput.present, 0);
  EXPECT_EQ(task->queuedInput.held, 0);
  EXPECT_GT(wb_->revision, revision);

  ASSERT_TRUE(stepUntil([&] { return findRun(*task, 2)->completionAbsorbed != 0; }, "Run 2 folded in"));
  revision = wb_->revision;
  EXPECT_EQ(router_.call(kRunMethod, runPayload(1, 1, "two")),
            router_.ok(R"({"accepted":false,"taskId":"1","runId":null,"reason":"capacity_reached"})"));
  EXPECT_TRUE(endedUnrun(3));
  EXPECT_GT(wb_->revision, revision);
  EXPECT_NE(findTask(*wb_, 1), nullptr) << "a task that holds Runs stays";
  EXPECT_EQ(provider_.requests().size(), 1u);
}

// The save made after a refused start, before anything else runs, writes the Run ended: the
// history file holds it interrupted for want of room in the Executor with no operation left on
// the task, the save logs nothing and the store stays ready. So for a queued input the pump
// starts and for a text Run from the command; the task's next Run then starts and completes.
TEST_F(RefusingExecutorRoad, TheSaveAfterARefusedStartWritesItsRunEnded) {
  TaskSlot* task = queueBehindAFoldedRun();
  ASSERT_NE(task, nullptr);
  ASSERT_EQ(wb_->historyHealth, 1);
  ASSERT_NO_FATAL_FAILURE(blocker_.block(executor_, true));
  struct Release {
    ExecutorBlocker& blocker;
    ~Release() { blocker.release(); }
  } release{blocker_};
  const auto savedEnded = [&](std::uint64_t runId, const AppLogCapture& log) {
    const std::string run = storedRun(runId);
    EXPECT_NE(run.find(R"("phase":"interrupted","outcome":"interrupted","cause":"queue_capacity_failure")"),
              std::string::npos)
        << "Run " << runId << " as stored: " << run;
    EXPECT_EQ(run.find(R"(,"coverage":"excluded",)"), 6 + std::to_string(runId).size()) << run;
    EXPECT_EQ(run.find(R"("finished_at_unix_ms":null)"), std::string::npos) << run;
    EXPECT_NE(historyBytes().find(R"("active_operation":null)"), std::string::npos);
    EXPECT_EQ(wb_->historyHealth, 1) << "the save failed";
    EXPECT_EQ(log.lines(), std::vector<std::string>{});
  };

  {
    AppLogCapture log;
    EXPECT_TRUE(startQueuedInputs(runtime_, runtimeTaskServices(runtime_)));
    savedEnded(2, log);
  }
  {
    AppLogCapture log;
    const std::uint64_t revision = wb_->revision;
    EXPECT_EQ(router_.call(kRunMethod, runPayload(1, 1, "two")),
              router_.ok(R"({"accepted":false,"taskId":"1","runId":null,"reason":"capacity_reached"})"));
    savedEnded(3, log);
    EXPECT_EQ(wb_->revision, revision + 1);
  }
  // The steps after take the ended Runs as they are, and the task's next Run goes ahead.
  step();
  EXPECT_EQ(wb_->historyHealth, 1);
  blocker_.release();
  while (!jobQueueHasRoom(executor_)) std::this_thread::yield();
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"Four."})));
  EXPECT_EQ(router_.call(kRunMethod, runPayload(1, 1, "four")),
            router_.ok(R"({"accepted":true,"taskId":"1","runId":"4","reason":null})"));
  ASSERT_TRUE(runFolded(*task, 4));
  ASSERT_TRUE(stepUntil([&] { return storedRun(4).find(R"("phase":"completed")") != std::string::npos; },
                        "Run 4 completed in the history file"));
  EXPECT_NE(storedRun(2).find("queue_capacity_failure"), std::string::npos);
  EXPECT_EQ(wb_->historyHealth, 1);
}

TEST_F(RunCommandRoad, RefusesWhileShuttingDownOrWithAQueuedInput) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  wb_->shuttingDown = 1;
  EXPECT_EQ(router_.call(kRunMethod, runPayload(1, 1, "hi")),
            router_.ok(R"({"accepted":false,"taskId":"1","runId":null,"reason":"shutting_down"})"));
  wb_->shuttingDown = 0;
  task->queuedInput.present = 1;
  task->queuedInput.revision = 1;
  task->queuedInputId = 1;
  EXPECT_EQ(router_.call(kRunMethod, runPayload(1, 1, "hi")),
            router_.ok(R"({"accepted":false,"taskId":"1","runId":null,"reason":"queued_input_present"})"));
  EXPECT_EQ(task->queuedInput.present, 1);
  task->queuedInput = QueuedInput{};
  task->queuedInputId = 0;
  EXPECT_EQ(provider_.requests().size(), 0u);
}

// The refusals the command answers itself (shutting down, a queued input present) come before
// the pump: nothing of the application moves for them. A refusal of the start comes after it.
TEST_F(RunCommandRoad, TheCommandsOwnRefusalsComeBeforeThePump) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  int passes = 0;
  const PumpSlot reviewStart = context_.pump.reviewStart;
  context_.pump.reviewStart = {&passes, [](void* count, TaskRuntime&) noexcept {
                                 ++*static_cast<int*>(count);
                                 return false;
                               }};
  struct Restore {
    TaskCommandContext& context;
    PumpSlot slot;
    ~Restore() { context.pump.reviewStart = slot; }
  } restore{context_, reviewStart};
  task->queuedInput.present = 1;
  task->queuedInput.revision = 1;
  task->queuedInputId = 1;
  EXPECT_EQ(router_.call(kRunMethod, runPayload(1, 1, "hi")),
            router_.ok(R"({"accepted":false,"taskId":"1","runId":null,"reason":"queued_input_present"})"));
  wb_->shuttingDown = 1;
  EXPECT_EQ(router_.call(kRunMethod, runPayload(1, 1, "hi")),
            router_.ok(R"({"accepted":false,"taskId":"1","runId":null,"reason":"shutting_down"})"));
  wb_->shuttingDown = 0;
  EXPECT_EQ(passes, 0);
  task->queuedInput = QueuedInput{};
  task->queuedInputId = 0;
  EXPECT_EQ(router_.call(kRunMethod, runPayload(1, 2, "hi")),
            router_.ok(R"({"accepted":false,"taskId":"1","runId":null,"reason":"binding_changed"})"));
  EXPECT_EQ(passes, 1);
}

// A history that cannot be written does not stop a Run: the save before the start counts a
// failed write as done (the store reports its health), and the Run starts.
TEST_F(RunCommandRoad, ARunStartsWhenTheSaveBeforeItFails) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"Saved or not."})));
  faulting_.arm(IoOp::fsync, 1, PlatformError::IoFailed, 1000);
  EXPECT_EQ(router_.call(kRunMethod, runPayload(1, 1, "hi")),
            router_.ok(R"({"accepted":true,"taskId":"1","runId":"1","reason":null})"));
  faulting_.disarm();
  ASSERT_TRUE(runFolded(*task, 1));
}

// The start refuses a second input itself, whatever the command checked before: from a command
// while the task holds a queued input; from the queue the queued input is the one started.
TEST_F(RunCommandRoad, AStartFromACommandRefusesWhileAnInputIsQueued) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  task->queuedInput.present = 1;
  task->queuedInput.revision = 3;
  task->queuedInputId = 1;
  RequestedRunInput input;
  input.text = "hi";
  const TaskServices services = commandServices(context_);
  EXPECT_EQ(startQueuedRun(runtime_, 1, 1, input, 0, false, services).error,
            errorNumber(Error::QueuedInputPresent));
  // From the queue with another revision: the queued input changed.
  EXPECT_EQ(startQueuedRun(runtime_, 1, 1, input, 2, true, services).error, errorNumber(Error::RunChanged));
  // From the queue with its own revision while it is held back: it waits for the user.
  task->queuedInput.held = 1;
  EXPECT_EQ(startQueuedRun(runtime_, 1, 1, input, 3, true, services).error, errorNumber(Error::RunChanged));
  task->queuedInput.held = 0;
  EXPECT_EQ(task->queuedInput.present, 1);
  // Shutting down is answered before the queued input is looked at.
  wb_->shuttingDown = 1;
  EXPECT_EQ(startQueuedRun(runtime_, 1, 1, input, 0, false, services).error,
            errorNumber(Error::ExecutorShuttingDown));
  wb_->shuttingDown = 0;
  task->queuedInput = QueuedInput{};
  task->queuedInputId = 0;
  EXPECT_EQ(startQueuedRun(runtime_, 0, 1, input, 0, false, services).error, errorNumber(Error::UnknownTask));
  EXPECT_EQ(startQueuedRun(runtime_, 1, 0, input, 0, false, services).error,
            errorNumber(Error::BindingEpochMismatch));
  // An epoch of 0 names no binding, even that of a task whose own epoch reads 0; the binding is
  // answered before the workspace (here not available) is looked at.
  task->bindingEpoch = 0;
  wb_->workspaces[0].availability = 2;
  EXPECT_EQ(startQueuedRun(runtime_, 1, 0, input, 0, false, services).error,
            errorNumber(Error::BindingEpochMismatch));
  wb_->workspaces[0].availability = 0;
  task->bindingEpoch = 1;
  // A multimodal input names 1 to the per-Run limit of attachments; outside that nothing is
  // claimed (this input has no attachment source to claim from).
  const std::string token(kAttachmentTokenLength, 'a');
  for (const std::size_t count : {std::size_t{0}, static_cast<std::size_t>(kRunAttachmentLimit) + 1}) {
    SCOPED_TRACE(count);
    RequestedRunInput multimodal;
    multimodal.kind = 2;
    multimodal.text = "look";
    multimodal.attachmentTokens.assign(count, token);
    EXPECT_EQ(startQueuedRun(runtime_, 1, 1, multimodal, 0, false, services).error,
              errorNumber(Error::TooManyFiles));
  }
  EXPECT_EQ(findRun(*task, 1), nullptr);
}

// The save before a start is made only when the history has something to save, and the store's
// own refusals (busy with a task's removal, not writable) let the start go on.
TEST(PersistBeforeRunStartTest, SavesWhenTheHistoryHasWorkAndTakesTheStoresRefusalsAsDone) {
  struct Case {
    const char* name;
    std::uint8_t health, deferred, removal;
    std::uint8_t deferredAfter;  // the save was asked and refused while the removal runs
  };
  const Case kCases[] = {
      {"no store, nothing pending", 0, 0, 1, 0},
      {"ready store, a removal under way", kHistoryHealthReady, 0, 1, 1},
      {"no store, a refused save pending", 0, 1, 1, 1},
      {"store read failed", 3, 0, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto wb = std::make_unique<Workbench>();
    wb->historyHealth = c.health;
    wb->historyPersistDeferred = c.deferred;
    wb->tasks[0].present = 1;
    wb->tasks[0].id = 2;
    wb->tasks[0].removal = c.removal;
    EXPECT_EQ(persistBeforeRunStart(*wb), 0);
    EXPECT_EQ(wb->historyPersistDeferred, c.deferredAfter);
    EXPECT_EQ(wb->historyHealth, c.health);
  }
}

// A task made without MCP tools follows the application's authority: while its first catalog
// loads, a Run waits with "catalog_loading"; a task whose binding recorded its selection runs.
TEST_F(RunCommandRoad, ARunWaitsForTheMcpAuthorityUnlessTheTaskRecordedItsSelection) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  ASSERT_EQ(task->mcpMode, 2);
  mcp::McpManagementState mcp;
  mcp.present = true;
  mcp.authority.managementAvailable = true;
  mcp.authority.selection.tag = 1;
  mcp.authority.selection.authorityClass = mcp::McpAuthorityClass::refreshing;
  runtime_.mcp = &mcp;
  struct Restore {
    TaskRuntime& runtime;
    ~Restore() { runtime.mcp = nullptr; }
  } restore{runtime_};
  EXPECT_EQ(router_.call(kRunMethod, runPayload(1, 1, "hi")),
            router_.ok(R"({"accepted":false,"taskId":"1","runId":null,"reason":"catalog_loading"})"));
  EXPECT_EQ(findRun(*task, 1), nullptr);

  // The table of the rule itself.
  struct Case {
    std::uint8_t bindingState, mcpMode, selectionTag;
    mcp::McpAuthorityClass authorityClass;
    bool loading;
  };
  const Case kCases[] = {
      {2, 2, 1, mcp::McpAuthorityClass::refreshing, true},
      {0, 0, 1, mcp::McpAuthorityClass::refreshing, true},
      {2, 0, 1, mcp::McpAuthorityClass::refreshing, false},
      {1, 1, 1, mcp::McpAuthorityClass::refreshing, false},
      {2, 2, 1, mcp::McpAuthorityClass::unavailable, false},
      {2, 2, 0, mcp::McpAuthorityClass::refreshing, false},
  };
  for (const Case& c : kCases) {
    TaskSlot probe;
    probe.bindingState = c.bindingState;
    probe.mcpMode = c.mcpMode;
    mcp.authority.selection.tag = c.selectionTag;
    mcp.authority.selection.authorityClass = c.authorityClass;
    EXPECT_EQ(taskMcpAuthorityLoading(probe, &mcp), c.loading)
        << int(c.bindingState) << "/" << int(c.mcpMode) << "/" << int(c.selectionTag);
  }
  EXPECT_FALSE(taskMcpAuthorityLoading(*task, nullptr));

  // Once the catalog is in, the same task runs.
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"Done."})));
  mcp.authority.selection.tag = 1;
  mcp.authority.selection.authorityClass = mcp::McpAuthorityClass::currentWithoutSelection;
  EXPECT_EQ(router_.call(kRunMethod, runPayload(1, 1, "hi")),
            router_.ok(R"({"accepted":true,"taskId":"1","runId":"1","reason":null})"));
  ASSERT_TRUE(runFolded(*task, 1));
}

TEST_F(RunCommandRoad, PayloadFaultsAreTheRoutersErrorReplies) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  auto skill = [](std::size_t values) {
    std::string list;
    for (std::size_t i = 0; i < values; ++i) list += std::string(i == 0 ? "" : ",") + "\"v\"";
    return std::string(R"({"taskId":"1","expectedBindingEpoch":"1","input":{"kind":"skill","skillId":"s",)") +
           R"("catalogRevision":"r","selectionRevision":"1","argumentValues":[)" + list + "]}}";
  };
  const std::string token(48, 'a');
  const auto skillInput = [](std::string_view members) {
    return std::string(R"({"taskId":"1","expectedBindingEpoch":"1","input":{"kind":"skill",)") + std::string(members) +
           R"(,"argumentValues":[]}})";
  };
  // Distinct tokens of one length.
  const auto multimodal = [](std::size_t tokens, std::size_t length) {
    std::string list;
    for (std::size_t i = 0; i < tokens; ++i) {
      std::string t(length, 'a');
      t[0] = "0123456789abcdef"[i];
      list += std::string(i == 0 ? "" : ",") + "\"" + t + "\"";
    }
    return std::string(R"({"taskId":"1","expectedBindingEpoch":"1","input":{"kind":"multimodal","text":"t",)") +
           R"("attachmentTokens":[)" + list + "]}}";
  };
  struct Case {
    std::string name, payload, error;
  };
  const Case kCases[] = {
      {"leading zero", R"({"taskId":"007","expectedBindingEpoch":"1","input":{"kind":"text","text":"hi"}})",
       "InvalidBridgeId"},
      {"letter case of a key", R"({"TaskId":"1","expectedBindingEpoch":"1","input":{"kind":"text","text":"hi"}})",
       "InvalidBridgePayload"},
      {"repeated key",
       R"({"taskId":"1","taskId":"1","expectedBindingEpoch":"1","input":{"kind":"text","text":"hi"}})",
       "InvalidBridgePayload"},
      {"number id", R"({"taskId":1,"expectedBindingEpoch":"1","input":{"kind":"text","text":"hi"}})",
       "InvalidBridgePayload"},
      {"epoch not canonical", R"({"taskId":"1","expectedBindingEpoch":"+1","input":{"kind":"text","text":"hi"}})",
       "InvalidBridgeId"},
      {"empty prompt", R"({"taskId":"1","expectedBindingEpoch":"1","input":{"kind":"text","text":""}})",
       "EmptyPrompt"},
      {"other kind", R"({"taskId":"1","expectedBindingEpoch":"1","input":{"kind":"image","text":"hi"}})",
       "InvalidBridgePayload"},
      {"text with an extra member",
       R"({"taskId":"1","expectedBindingEpoch":"1","input":{"kind":"text","text":"hi","x":1}})",
       "InvalidBridgePayload"},
      {"65 argument values", skill(65), "InvalidBridgePayload"},
      {"repeated token",
       R"({"taskId":"1","expectedBindingEpoch":"1","input":{"kind":"multimodal","text":"t","attachmentTokens":[")" +
           token + "\",\"" + token + "\"]}}",
       "InvalidBridgePayload"},
      {"capital letter in a token",
       R"({"taskId":"1","expectedBindingEpoch":"1","input":{"kind":"multimodal","text":"t","attachmentTokens":[")" +
           std::string(47, 'a') + "A\"]}}",
       "InvalidBridgePayload"},
      {"task zero", R"({"taskId":"0","expectedBindingEpoch":"1","input":{"kind":"text","text":"hi"}})",
       "InvalidTaskRunResult"},
      {"empty skill id", skillInput(R"("skillId":"","catalogRevision":"r","selectionRevision":"1")"),
       "InvalidBridgePayload"},
      {"empty catalog revision", skillInput(R"("skillId":"s","catalogRevision":"","selectionRevision":"1")"),
       "InvalidBridgePayload"},
      {"selection revision not canonical",
       skillInput(R"("skillId":"s","catalogRevision":"r","selectionRevision":"01")"), "InvalidBridgeId"},
      {"selection revision a number", skillInput(R"("skillId":"s","catalogRevision":"r","selectionRevision":1)"),
       "InvalidBridgePayload"},
      {"no attachment tokens",
       R"({"taskId":"1","expectedBindingEpoch":"1","input":{"kind":"multimodal","text":"t","attachmentTokens":[]}})",
       "InvalidBridgePayload"},
      {"nine attachment tokens", multimodal(9, 48), "InvalidBridgePayload"},
      {"a token of 49 characters", multimodal(1, 49), "InvalidBridgePayload"},
      {"a token of 47 characters", multimodal(1, 47), "InvalidBridgePayload"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(router_.call(kRunMethod, c.payload), router_.failed(c.error));
  }
  // 64 argument values are read; the skill is refused later, not as a payload fault.
  EXPECT_NE(router_.call(kRunMethod, skill(64)), router_.failed("InvalidBridgePayload"));

  // One byte over the run limit, however well formed (the router's own message limit keeps such
  // a payload from the page, so the handler is called as the dispatcher calls it).
  std::string big = runPayload(1, 1, "hi");
  big.insert(big.size() - 1, std::string(kRunPayloadLimit + 1 - big.size(), ' '));
  ASSERT_EQ(big.size(), kRunPayloadLimit + 1);
  char buffer[256];
  EXPECT_EQ(runTask(context_, {big, 1}, buffer, sizeof buffer).error, errorNumber(Error::InvalidBridgePayload));

  context_.method.connectionCurrent = false;
  EXPECT_EQ(router_.call(kRunMethod, runPayload(1, 1, "hi")), router_.failed("StaleConnection"));
  context_.method.connectionCurrent = true;
  EXPECT_EQ(router_.call(kRunMethod, runPayload(1, 1, "hi"), 2), router_.failed("EventWindowMismatch"));
  EXPECT_EQ(context_.method.inUse, 0u);
  EXPECT_EQ(provider_.requests().size(), 0u);
}

// The input object read alone, as the run and queue commands share it.
TEST(RunInputObjectTest, ReadsEachKindAndRefusesEveryOtherShape) {
  const auto tokens = [](std::size_t count, std::size_t length, char fill) {
    std::string list;
    for (std::size_t i = 0; i < count; ++i) {
      std::string t(length, fill);
      t[0] = "0123456789abcdef"[i];
      list += std::string(i == 0 ? "" : ",") + "\"" + t + "\"";
    }
    return R"({"kind":"multimodal","text":"t","attachmentTokens":[)" + list + "]}";
  };
  const auto values = [](std::size_t count) {
    std::string list;
    for (std::size_t i = 0; i < count; ++i) list += std::string(i == 0 ? "" : ",") + "\"v\"";
    return R"({"kind":"skill","skillId":"s","catalogRevision":"r","selectionRevision":"7","argumentValues":[)" +
           list + "]}";
  };
  struct Case {
    std::string name, input;
    std::uint16_t error;
    std::uint8_t kind = 0;
    std::size_t items = 0;
  };
  const std::uint16_t bad = errorNumber(Error::InvalidBridgePayload);
  const Case kCases[] = {
      {"text", R"({"kind":"text","text":"hi"})", 0, 0, 0},
      {"text with a number", R"({"kind":"text","text":1})", bad},
      {"text without its text", R"({"kind":"text"})", bad},
      {"kind not a string", R"({"kind":0,"text":"hi"})", bad},
      {"no kind", R"({"text":"hi"})", bad},
      {"skill with 64 values", values(64), 0, 1, 64},
      {"skill with 65 values", values(65), bad},
      {"skill without its values",
       R"({"kind":"skill","skillId":"s","catalogRevision":"r","selectionRevision":"7"})", bad},
      {"skill revision not canonical",
       R"({"kind":"skill","skillId":"s","catalogRevision":"r","selectionRevision":"07","argumentValues":[]})",
       errorNumber(Error::InvalidBridgeId)},
      {"skill value a number",
       R"({"kind":"skill","skillId":"s","catalogRevision":"r","selectionRevision":"7","argumentValues":[1]})", bad},
      {"one token", tokens(1, 48, 'a'), 0, 2, 1},
      {"eight tokens", tokens(8, 48, 'f'), 0, 2, 8},
      {"nine tokens", tokens(9, 48, 'a'), bad},
      {"no token", tokens(0, 48, 'a'), bad},
      {"a token of 47", tokens(1, 47, 'a'), bad},
      {"a token of 49", tokens(1, 49, 'a'), bad},
      {"a token past f", tokens(1, 48, 'g'), bad},
      {"a capital token", tokens(1, 48, 'A'), bad},
      {"multimodal with an extra member",
       R"({"kind":"multimodal","text":"t","attachmentTokens":[],"x":1})", bad},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto payload = parseStrictObject(c.input, 1 << 20);
    ASSERT_TRUE(payload.has_value());
    auto input = parseRunInputObject(payload->root);
    if (c.error != 0) {
      ASSERT_FALSE(input.has_value());
      EXPECT_EQ(errorNumber(input.error()), c.error);
      continue;
    }
    ASSERT_TRUE(input.has_value()) << errorName(input.error());
    EXPECT_EQ(input->kind, c.kind);
    EXPECT_EQ(c.kind == 1 ? input->argumentValues.size() : input->attachmentTokens.size(), c.items);
    if (c.kind == 1) {
      EXPECT_EQ(input->text, "s");
      EXPECT_EQ(input->catalogRevision, "r");
      EXPECT_EQ(input->selectionRevision, 7u);
    }
  }
}

TEST(TaskRunReplyTest, RefusesInconsistentReplies) {
  char buffer[128];
  struct Case {
    const char* name;
    bool accepted;
    std::uint64_t taskId;
    std::optional<std::uint64_t> runId;
    std::string_view reason;
  };
  const Case kBad[] = {{"task zero", true, 0, 1, {}},      {"accepted without run", true, 1, std::nullopt, {}},
                       {"accepted run zero", true, 1, 0, {}}, {"accepted with reason", true, 1, 1, "x"},
                       {"refused with run", false, 1, 1, "x"}, {"refused without reason", false, 1, std::nullopt, {}}};
  for (const Case& c : kBad) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(writeTaskRunReply(buffer, sizeof buffer, c.accepted, c.taskId, c.runId, c.reason).error,
              errorNumber(Error::InvalidTaskRunResult));
  }
  const BridgeMethodReply ok = writeTaskRunReply(buffer, sizeof buffer, true, 12, 34, {});
  ASSERT_EQ(ok.error, 0);
  EXPECT_EQ(std::string_view(buffer, ok.length), R"({"accepted":true,"taskId":"12","runId":"34","reason":null})");
  EXPECT_EQ(writeTaskRunReply(buffer, ok.length - 1, true, 12, 34, {}).error, errorNumber(Error::NoSpaceLeft));
}

TEST(RunErrorReasonTest, NamesEveryStartErrorAndTheRunCommandMapsItsOwn) {
  struct Case {
    Error error;
    std::string_view reason;
    std::optional<std::string_view> runWord;
  };
  const Case kCases[] = {
      {Error::OutOfMemory, "capacity_reached", std::nullopt},
      {Error::QueueFull, "capacity_reached", "capacity_reached"},
      {Error::ProjectionCapacity, "capacity_reached", "capacity_reached"},
      {Error::RunGenerationExhausted, "capacity_reached", std::nullopt},
      {Error::RunCapacity, "capacity_reached", "capacity_reached"},
      {Error::ExecutorShuttingDown, "shutting_down", "shutting_down"},
      {Error::TaskIdle, "task_idle", std::nullopt},
      {Error::RunChanged, "run_changed", std::nullopt},
      {Error::RunStopping, "run_stopping", std::nullopt},
      {Error::QueueOccupied, "queue_occupied", std::nullopt},
      {Error::UnsupportedInput, "unsupported_input", std::nullopt},
      {Error::BindingEpochMismatch, "binding_changed", "binding_changed"},
      {Error::ExecutionUnavailable, "binding_unavailable", "binding_unavailable"},
      {Error::ExecutionGenerationMismatch, "binding_unavailable", "binding_unavailable"},
      {Error::UnknownTask, "task_unavailable", "task_unavailable"},
      {Error::TaskClosing, "task_unavailable", "task_unavailable"},
      {Error::TaskBusy, "task_busy", "task_busy"},
      {Error::UnknownWorkspace, "workspace_unavailable", "workspace_unavailable"},
      {Error::WorkspaceIdentityUntrusted, "workspace_unavailable", "workspace_unavailable"},
      {Error::WorkspaceUnavailable, "workspace_unavailable", "workspace_unavailable"},
      {Error::WorkspaceEpochMismatch, "workspace_changed", "workspace_changed"},
      {Error::WorkspaceRemovalInProgress, "workspace_removing", "workspace_removing"},
      {Error::CatalogLoading, "catalog_loading", "catalog_loading"},
      {Error::CatalogUnavailable, "catalog_unavailable", "catalog_unavailable"},
      {Error::StaleCatalog, "stale_catalog", "stale_catalog"},
      {Error::SkillNotFound, "skill_not_found", "skill_not_found"},
      {Error::SkillUnavailable, "skill_unavailable", "skill_unavailable"},
      {Error::InvalidSkillArguments, "invalid_skill_arguments", "invalid_skill_arguments"},
      {Error::MissingInstruction, "missing_instruction", "missing_instruction"},
      {Error::UnsupportedType, "admission_failed", "unsupported_attachment"},
      {Error::QueuedInputPresent, "admission_failed", "queued_input_present"},
      {Error::NoSpaceLeft, "admission_failed", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(errorName(c.error));
    EXPECT_EQ(queuedInputReasonWord(runErrorReason(errorNumber(c.error))), c.reason);
    EXPECT_EQ(runRefusalWord(errorNumber(c.error)), c.runWord);
  }
  EXPECT_EQ(queuedInputReasonWord(0), "stopped_by_user");
  EXPECT_EQ(queuedInputReasonWord(8), "queued_input_changed");
  EXPECT_EQ(queuedInputReasonWord(29), "approval_mode_changed");
}

// The task's workspace as a Run needs it: a present row of the task's id, usable (an automatic
// row always, a manual one while available), not being removed, at the task's epoch.
TEST(RunWorkspaceTest, TheTasksWorkspaceMustBePresentUsableNotRemovedAndAtItsEpoch) {
  auto wb = std::make_unique<Workbench>();
  TaskSlot task;
  task.workspaceId = 7;
  task.workspaceEpoch = 3;
  struct Case {
    const char* name;
    std::function<void(WorkspaceRow&, TaskSlot&)> change;
    std::uint16_t error;
  };
  const std::uint16_t unavailable = errorNumber(Error::WorkspaceUnavailable);
  const Case kCases[] = {
      {"usable manual row", [](WorkspaceRow&, TaskSlot&) {}, 0},
      {"no workspace id", [](WorkspaceRow&, TaskSlot& t) { t.workspaceId = 0; }, unavailable},
      {"no row of that id", [](WorkspaceRow& r, TaskSlot&) { r.id = 8; }, unavailable},
      {"row not present", [](WorkspaceRow& r, TaskSlot&) { r.present = 0; }, unavailable},
      {"manual row not available", [](WorkspaceRow& r, TaskSlot&) { r.availability = 2; }, unavailable},
      {"automatic row not available",
       [](WorkspaceRow& r, TaskSlot&) {
         r.automatic = 1;
         r.availability = 2;
       },
       0},
      {"being removed", [](WorkspaceRow& r, TaskSlot&) { r.removalState = 1; },
       errorNumber(Error::WorkspaceRemovalInProgress)},
      {"removed", [](WorkspaceRow& r, TaskSlot&) { r.removalState = 2; }, unavailable},
      {"removed and not available",
       [](WorkspaceRow& r, TaskSlot&) {
         r.removalState = 1;
         r.availability = 2;
       },
       unavailable},
      {"another epoch", [](WorkspaceRow& r, TaskSlot&) { r.epoch = 4; }, errorNumber(Error::WorkspaceEpochMismatch)},
      {"removal before epoch",
       [](WorkspaceRow& r, TaskSlot&) {
         r.epoch = 4;
         r.removalState = 1;
       },
       errorNumber(Error::WorkspaceRemovalInProgress)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (WorkspaceRow& r : wb->workspaces) r = WorkspaceRow{};
    WorkspaceRow& row = wb->workspaces[1];
    row.present = 1;
    row.id = 7;
    row.epoch = 3;
    TaskSlot probe;
    probe.workspaceId = task.workspaceId;
    probe.workspaceEpoch = task.workspaceEpoch;
    c.change(row, probe);
    EXPECT_EQ(checkRunWorkspace(*wb, probe), c.error);
  }
}

// A Run binds the workspace's skill catalog anew when the user changed the selection since the
// task's session was bound, so a skill turned off is no longer offered to the model.
TEST_F(RunCommandRoad, ARunAfterTheSkillSelectionChangedBindsTheNewSelectionFirst) {
  for (const char* name : {"lint", "fmt"}) {
    std::filesystem::create_directories(workspace_ + "/.agents/skills/" + name);
    std::ofstream(workspace_ + "/.agents/skills/" + name + "/SKILL.md") << name << ".\n";
  }
  SkillCatalogQueryV1 query{};
  query.struct_size = sizeof(SkillCatalogQueryV1);
  query.workspace_root = AbiText{reinterpret_cast<const std::uint8_t*>(workspace_.data()), workspace_.size()};
  DuvadAvazSkillCatalog* catalog = nullptr;
  AbiBuffer descriptor{}, error{};
  ASSERT_EQ(host_->abi->skill->querySkillCatalog(host_->runtime, &query, &catalog, &descriptor, &error), 0);
  auto copy = skills::readSkillCatalogDescriptor(
      std::string_view(reinterpret_cast<const char*>(descriptor.bytes), descriptor.length), systemStateAllocator());
  if (descriptor.length != 0) host_->abi->freeAbiBuffer(&descriptor);
  if (error.length != 0) host_->abi->freeAbiBuffer(&error);
  ASSERT_TRUE(copy.has_value());
  skills::SkillCatalogCopy selection = *copy;
  struct Release {
    std::function<void()> f;
    ~Release() { f(); }
  } release{[&] {
    for (TaskSlot& task : wb_->tasks)
      if (task.present != 0) releaseTaskSkillSelection(*wb_, task);
    wb_->workspaceCompanions[0].skillCatalogCopy = nullptr;
    wb_->workspaceCompanions[0].skillCatalog = nullptr;
    skills::freeSkillCatalogCopy(selection);
    AbiBuffer e{};
    (void)host_->abi->skill->releaseSkillCatalog(catalog, &e);
    if (e.length != 0) host_->abi->freeAbiBuffer(&e);
  }};
  ASSERT_EQ(selection.skillCount, 2u);
  std::string lintId, fmtId;
  for (const skills::SkillEntry& e : selection.skillSpan()) (e.invocationName == "lint" ? lintId : fmtId) = e.skillId;
  for (skills::SkillEntry& e : selection.skillSpan()) e.enabled = e.invocationName == "lint";
  WorkspaceSkillSlot& row = wb_->workspaceCompanions[0];
  row.present = 1;
  row.id = 1;
  row.epoch = 1;
  row.enabled = 1;
  row.catalogState = 2;
  row.skillCatalog = catalog;
  row.skillCatalogRuntime = host_->runtime;
  row.skillCatalogCopy = &selection;
  row.skillSelectionRevision = 3;
  row.text = wb_->workspaces[0].canonicalRoot;
  row.skillCatalogBinding[0] = wb_->workspaces[0].canonicalRoot.view();
  scripted_.skill.bindSkillCatalog = &recordingBind;
  binds = 0;

  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  ASSERT_EQ(task->catalogBound, 1);
  EXPECT_EQ(binds, 1);
  EXPECT_EQ(boundPolicy, std::vector<std::string>{lintId});

  // The user turns lint off and fmt on; the next Run binds fmt alone before it starts.
  for (skills::SkillEntry& e : selection.skillSpan()) e.enabled = e.invocationName == "fmt";
  row.skillSelectionRevision = 4;
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"Done."})));
  EXPECT_EQ(router_.call(kRunMethod, runPayload(1, 1, "hi")),
            router_.ok(R"({"accepted":true,"taskId":"1","runId":"1","reason":null})"));
  EXPECT_EQ(binds, 2);
  EXPECT_EQ(boundPolicy, std::vector<std::string>{fmtId});
  EXPECT_EQ(task->skillSelectionRevision, 4u);
  ASSERT_TRUE(runFolded(*task, 1));

  // Nothing changed since: the next Run binds nothing.
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"Again."})));
  EXPECT_EQ(router_.call(kRunMethod, runPayload(1, 1, "more")),
            router_.ok(R"({"accepted":true,"taskId":"1","runId":"2","reason":null})"));
  EXPECT_EQ(binds, 2);
  ASSERT_TRUE(runFolded(*task, 2));
}

}  // namespace
}  // namespace app::commands::road_test
