// The central task-state step over the real engine and the fake provider: finished Runs folded
// with their titles and session classes, permission stops, pending requests and cancels, task
// close with the session released on its own thread.
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "app/stores/budget.h"
#include "app/stores/compose.h"
#include "app/stores/history_file_store.h"
#include "app/stores/job_queue.h"
#include "app/stores/run_completion.h"
#include "app/stores/workspace_registry.h"
#include "app/tasks/runtime/road_fixture_test.h"
#include "app/tasks/runtime/run_projection.h"
#include "app/tasks/runtime/session_release.h"
#include "app/tasks/runtime/task_state_step.h"

namespace app::road_test {
namespace {

class StepRoad : public RoadFixture {
 protected:
  void SetUp() override {
    scripted_.destroySessionStatus = [this]() -> AbiStatus {
      destroyThread_ = std::this_thread::get_id();
      std::this_thread::sleep_for(std::chrono::milliseconds(destroyDelayMs_.load()));
      return 0;
    };
    open(&scripted_);
    wb_->sessionHost = host_;
  }

  void TearDown() override {
    // Every release thread is joined before the fixture takes the tasks apart.
    for (int i = 0; i < 3000 && anyReleaseRunning(); ++i) {
      step();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    RoadFixture::TearDown();
  }


  RunSlot& startText(TaskSlot& task, std::string_view text, std::uint64_t* runId = nullptr) {
    RunRequest request = prepareText(task, text);
    EXPECT_EQ(request.error, 0);
    if (runId != nullptr) *runId = request.runId;
    EXPECT_TRUE(startLeasedRun(runtime_, request).has_value());
    return task.runs[request.runIndex];
  }

  void holdNextStream() {
    testing_support::ScriptedResponse held = testing_support::sseResponse(reply({"partial"}));
    testing_support::setBodyFault(held, testing_support::ScriptedResponse::Fault::HangInBody, 3);
    provider_.enqueue("/v1/messages", held);
  }

  ::testing::AssertionResult waitInEngine(TaskSessionSlot& slot, std::size_t requests = 1) {
    if (!provider_.waitForRequests(requests, std::chrono::seconds(30))) return ::testing::AssertionFailure() << "no request";
    for (int i = 0; i < 10000; ++i) {
      lockTaskSessionSlot(slot);
      const bool in = slot.engineCallActive;
      unlockTaskSessionSlot(slot);
      if (in) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ::testing::AssertionFailure() << "the Run never entered the engine";
  }

  testing_support::ScriptedAbi scripted_;
  std::thread::id destroyThread_;
  std::atomic<int> destroyDelayMs_{0};
};

TEST_F(StepRoad, AFinishedRunIsFoldedAndAPoisonedSessionIsReleasedOnItsOwnThread) {
  scripted_.startRun = [](Session*, std::uint64_t, const RunInputV1*, const RunOptionsV1*, RunResultV1* result,
                          AbiBuffer*) -> AbiStatus {
    *result = RunResultV1{};
    return 7;
  };
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  RunSlot& run = startText(*task, "fix it");
  ASSERT_TRUE(waitSettled(*task, run));
  EXPECT_EQ(run.completion.sessionClass, 1);
  EXPECT_EQ(taskSessionState(*task), 1);
  const std::uint64_t generation = task->sessionGeneration;
  const std::uint64_t revision = wb_->revision;

  step();
  EXPECT_EQ(run.worker.workerState.load(), 4);
  EXPECT_EQ(run.completionFolded, 1);
  EXPECT_EQ(task->activeOperationKind, 0);
  EXPECT_EQ(task->restartSession, 1);
  // The same call requested the close and, with nothing outstanding, started the release.
  EXPECT_NE(task->releaseThread, nullptr);
  EXPECT_EQ(taskSessionState(*task), 2);
  EXPECT_EQ(task->sessionGeneration, generation + 1);
  EXPECT_GT(wb_->revision, revision);

  ASSERT_TRUE(stepUntil([&] { return task->releaseThread == nullptr; }, "the release is joined"));
  EXPECT_EQ(scripted_.destroySessionCalls.load(), 1);
  EXPECT_NE(destroyThread_, std::thread::id());
  EXPECT_NE(destroyThread_, std::this_thread::get_id());
  EXPECT_EQ(taskSessionState(*task), 0);
  EXPECT_EQ(task->session.slot, nullptr);
  EXPECT_EQ(task->session.kind, 2);
  EXPECT_EQ(task->bindingSecret.data, nullptr);
  EXPECT_EQ(task->sessionGeneration, generation + 2);
  EXPECT_EQ(task->releaseResult, 0);
  EXPECT_EQ(task->releaseFailed, 0);
  EXPECT_EQ(run.coverage, 2);

  // Nothing more is due: the revision stays.
  const std::uint64_t settled = wb_->revision;
  step();
  EXPECT_EQ(wb_->revision, settled);
}

// Tasks whose Runs are all settled are passed over by the step's later passes; a finished Run of a
// task in a later row still gets its session class in the same call.
TEST_F(StepRoad, ALaterTasksFinishedRunGetsItsSessionClassWhileTheTasksBeforeItAreSettled) {
  scripted_.startRun = [](Session*, std::uint64_t, const RunInputV1*, const RunOptionsV1*, RunResultV1* result,
                          AbiBuffer*) -> AbiStatus {
    *result = RunResultV1{};
    return 7;
  };
  for (int i = 0; i < 3; ++i) {
    TaskSlot* settled = createTask();
    ASSERT_NE(settled, nullptr);
    RunSlot& run = startText(*settled, "fix it");
    ASSERT_TRUE(waitSettled(*settled, run));
    ASSERT_TRUE(stepUntil([&] { return run.sessionClassApplied != 0 && settled->releaseThread == nullptr; },
                          "the earlier task's Run is folded and its session released"));
  }
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  ASSERT_GT(task, &wb_->tasks[0]);
  RunSlot& run = startText(*task, "fix it");
  ASSERT_TRUE(waitSettled(*task, run));
  step();
  EXPECT_EQ(run.completionFolded, 1);
  EXPECT_EQ(run.sessionClassApplied, 1);
  EXPECT_EQ(task->restartSession, 1);
  EXPECT_NE(task->releaseThread, nullptr);
}

// The scheduled tasks' outcomes are settled before the deletions of the same pass: the pass
// that removes a deleted task still shows it to the settlement, which reads its Run's outcome
// (a later pass finds no task and settles as unavailable).
TEST_F(StepRoad, TheScheduledOutcomesAreSettledBeforeThePassDeletesATask) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  const std::uint64_t id = task->id;
  struct Probe {
    std::uint64_t taskId = 0;
    int calls = 0;
    bool sawTask = false;
    static bool settle(void* self, Workbench& w) noexcept {
      auto* p = static_cast<Probe*>(self);
      ++p->calls;
      p->sawTask = false;
      for (const TaskSlot& t : w.tasks)
        if (t.present != 0 && t.id == p->taskId) p->sawTask = true;
      return false;
    }
  } probe{id};
  wb_->scheduledSettlement.context = &probe;
  wb_->scheduledSettlement.fn = &Probe::settle;
  task->archived = 1;
  task->deletionState = 1;
  ASSERT_TRUE(stepUntil(
      [&] {
        for (const TaskSlot& t : wb_->tasks)
          if (t.present != 0 && t.id == id) return t.deletionState == 2;
        return true;
      },
      "the deletion ends"));
  for (const TaskSlot& t : wb_->tasks) ASSERT_FALSE(t.present != 0 && t.id == id) << "the deletion failed";
  EXPECT_GT(probe.calls, 0);
  EXPECT_TRUE(probe.sawTask) << "the pass that removed the task settled without it";
  wb_->scheduledSettlement = {};
}

// The scheduled-task store's changed flag (set by its commits and by a refused commit's new
// health) is announced by the pass that finds it, once; a pass with nothing due changes nothing.
TEST_F(StepRoad, AScheduledTaskChangeTheStoreRecordedRaisesTheRevisionOnce) {
  auto stores = std::make_unique<ComposedStores>();
  wb_->stores = stores.get();
  applyTaskStateMutation(runtime_);
  const std::uint64_t before = wb_->revision;
  applyTaskStateMutation(runtime_);
  EXPECT_EQ(wb_->revision, before) << "nothing was due";
  stores->scheduledTasks.changed = 1;
  applyTaskStateMutation(runtime_);
  EXPECT_EQ(wb_->revision, before + 1);
  EXPECT_EQ(stores->scheduledTasks.changed, 0);
  applyTaskStateMutation(runtime_);
  EXPECT_EQ(wb_->revision, before + 1);
  wb_->stores = nullptr;
}

TEST_F(StepRoad, TheTitleComesFromTheReplyByTheCutRule) {
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"Done."})));
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  RunSlot& run = startText(*task, "first");
  ASSERT_TRUE(waitSettled(*task, run));

  std::string spaced(53, 'a');
  for (int position : {4, 8, 14, 18, 21, 25}) spaced[static_cast<std::size_t>(position - 1)] = ' ';
  const std::string exactly32 = "Fix the parser, then the lexer!!";
  ASSERT_EQ(exactly32.size(), 32u);
  struct Case {
    const char* name;
    std::string reply;
    std::uint64_t generation;
    bool superseded;
    std::string title;  // what the task holds afterwards
    std::uint8_t replyRedacted = 0;  // the worker masked a secret out of the reply
    std::uint8_t redacted = 0;       // the task's title mark afterwards
  };
  const Case kCases[] = {
      {"cut before the last break", "  " + spaced, 1, false, spaced.substr(0, 24)},
      {"exactly 32 characters stay whole", exactly32, 1, false, exactly32},
      {"40 characters without a break", std::string(40, 'b'), 1, false, std::string(32, 'b')},
      {"a break only at the start", "," + std::string(39, 'c'), 1, false, "," + std::string(31, 'c')},
      {"a line break is dropped", "two\nlines", 1, false, "kept"},
      {"a control byte is dropped", "bell\x07", 1, false, "kept"},
      {"invalid UTF-8 is dropped", "bad \xff\xfe title", 1, false, "kept"},
      {"a second Run never titles", "Second run title", 2, false, "kept"},
      {"a user's title stands", "Model title", 1, true, "kept"},
      {"a reply the worker masked keeps its mark", "Masked *** title", 1, false, "Masked *** title", 1, 1},
  };
  char* area = static_cast<char*>(host_->allocator.allocate(512, 1));
  ASSERT_NE(area, nullptr);
  if (run.worker.title != nullptr) host_->allocator.free(run.worker.title, 512);
  run.worker.title = area;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto kept = copyTextWithinBudget(*wb_, "kept", 512, {});
    ASSERT_TRUE(kept.has_value());
    if (task->title.data != nullptr) freeBudgeted(*wb_, const_cast<char*>(task->title.data), task->title.size);
    task->title = ByteText{kept->pointer, kept->length};
    task->titleRedacted = 0;
    std::memset(area, 0, 512);
    std::memcpy(area, c.reply.data(), c.reply.size());
    run.worker.titleLength = c.reply.size();
    run.worker.titleRedacted = c.replyRedacted;
    run.worker.titlePresent.store(1);
    run.worker.titleCancelled.store(c.superseded ? 1 : 0);
    run.generation = c.generation;
    run.worker.workerState.store(3);
    step();
    EXPECT_EQ(task->title.view(), c.title);
    EXPECT_EQ(task->titleRedacted, c.redacted);
    EXPECT_EQ(run.worker.workerState.load(), 4);
    EXPECT_EQ(run.worker.titlePresent.load(), 0);
    EXPECT_EQ(run.worker.titleLength, 0u);
    EXPECT_EQ(area[0], 0);
  }
}

// A Run that asked the model for no title gives a task without one the title of its input: a
// text's first meaningful line, a skill invocation's name trimmed, dropped when it holds a
// control byte.
TEST_F(StepRoad, ATaskWithoutATitleTakesItsFirstRunsInput) {
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"Done."})));
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  RunSlot& run = startText(*task, "first");
  ASSERT_TRUE(waitSettled(*task, run));
  ASSERT_TRUE(stepUntil([&] { return task->activeOperationKind == 0; }, "the Run is folded"));
  if (run.worker.title != nullptr) host_->allocator.free(run.worker.title, 512);
  run.worker.title = nullptr;
  const RunInput saved = run.input;
  struct Case {
    const char* name;
    std::uint8_t kind;
    std::string text;  // the text, or the invocation's name
    std::string title;
  };
  const Case kCases[] = {
      {"a text's first line", 0, "\n# Fix the lexer\nand more", "Fix the lexer"},
      {"a skill's name trimmed", 1, "  review-code \t", "review-code"},
      {"a skill's name with a control byte", 1, "review\x07" "code", ""},
      {"a multimodal input's text", 2, "Look at this", "Look at this"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (task->title.data != nullptr) freeBudgeted(*wb_, const_cast<char*>(task->title.data), task->title.size);
    task->title = ByteText{};
    run.input = RunInput{};
    run.input.kind = c.kind;
    if (c.kind == 1) {
      run.input.invocationName = byteText(c.text);
    } else {
      run.input.text = byteText(c.text);
    }
    run.generation = 1;
    run.worker.titleCancelled.store(0);
    run.worker.workerState.store(3);
    step();
    EXPECT_EQ(task->title.view(), c.title);
    EXPECT_EQ(run.worker.workerState.load(), 4);
  }
  run.input = saved;
}

// A new title takes the old one's place in the state budget: with the budget full up to the
// old title, a reply of the same length still replaces it, a longer one that does not fit keeps
// the old title, and neither leaves the budget where it was not.
TEST_F(StepRoad, ATitleReplacesTheOldOneWithinItsBytes) {
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"Done."})));
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  RunSlot& run = startText(*task, "first");
  ASSERT_TRUE(waitSettled(*task, run));
  char* area = static_cast<char*>(host_->allocator.allocate(512, 1));
  ASSERT_NE(area, nullptr);
  if (run.worker.title != nullptr) host_->allocator.free(run.worker.title, 512);
  run.worker.title = area;
  const std::uint64_t limit = wb_->limits.budgetLimit;
  struct Case {
    const char* name;
    std::string reply;
    std::string title;
  };
  const Case kCases[] = {
      {"same length replaces", "Fresh name", "Fresh name"},
      {"the same title stays", "Old title!", "Old title!"},
      {"longer than the room keeps the old", "A much longer title", "Old title!"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    wb_->limits.budgetLimit = limit;
    auto old = copyTextWithinBudget(*wb_, "Old title!", 512, {});
    ASSERT_TRUE(old.has_value());
    if (task->title.data != nullptr) freeBudgeted(*wb_, const_cast<char*>(task->title.data), task->title.size);
    task->title = ByteText{old->pointer, old->length};
    task->titleRedacted = 0;
    // Two bytes left: only the old title's own bytes make room for a new one.
    wb_->limits.budgetLimit = wb_->budgetUsed + 2;
    const std::uint64_t used = wb_->budgetUsed;
    std::memset(area, 0, 512);
    std::memcpy(area, c.reply.data(), c.reply.size());
    run.worker.titleLength = c.reply.size();
    run.worker.titlePresent.store(1);
    run.worker.titleCancelled.store(0);
    run.generation = 1;
    run.worker.workerState.store(3);
    applyTaskStateMutation(runtime_);
    EXPECT_EQ(task->title.view(), c.title);
    EXPECT_EQ(wb_->budgetUsed, used);
    EXPECT_EQ(run.worker.workerState.load(), 4);
  }
  wb_->limits.budgetLimit = limit;
}

// Closing a task while its Run waits on a permission leaves the request in the task's
// interaction history as cancelled, in the place the request was shown, and not pending.
TEST_F(StepRoad, ClosingWhileAPermissionWaitsRecordsTheRequestAsCancelled) {
  provider_.enqueue("/v1/messages",
                    testing_support::sseResponse(reply({}, {{"Bash", "{\"command\":\"echo hi\"}"}})));
  TaskSlot* task = createTask(0);
  ASSERT_NE(task, nullptr);
  std::uint64_t runId = 0;
  RunSlot& run = startText(*task, "make a file", &runId);
  ASSERT_TRUE(stepUntil([&] { return task->pendingRequestId != 0; }, "the request is pending"));
  const std::uint64_t requestId = task->pendingRequestId;
  const std::uint64_t order = task->pendingRequestOrder;
  ASSERT_EQ(task->uiHistory.count, 0);

  EXPECT_EQ(beginTaskClose(runtime_, task->id, initRunLimits(runtime_)), 1u << 16);
  ASSERT_EQ(task->uiHistory.count, 1);
  const UiHistoryEntry& row = task->uiHistory.entries[task->uiHistory.head];
  EXPECT_EQ(row.requestId, requestId);
  EXPECT_EQ(row.runId, runId);
  EXPECT_EQ(row.order, order);
  EXPECT_EQ(row.state, 4) << "cancelled";
  EXPECT_EQ(row.hasAnsweredBy, 0);
  EXPECT_TRUE(row.agentRequestId.present());
  ASSERT_TRUE(row.detail.present());
  EXPECT_NE(row.detail.view().find("echo"), std::string_view::npos) << row.detail.view();
  EXPECT_EQ(task->pendingRequestId, 0u);

  ASSERT_TRUE(stepUntil([&] { return taskSessionState(*task) == 0 && task->releaseThread == nullptr; },
                        "the session is released"));
  EXPECT_EQ(run.completion.outcome, 3) << "interrupted by the close";
  EXPECT_EQ(task->uiHistory.count, 1);
  EXPECT_EQ(task->pendingRequestId, 0u);
  EXPECT_FALSE(std::filesystem::exists(workspace_ + "/x"));
}

// A task whose active Run is not queued and is not the Run its session runs cannot be closed:
// the close would release a session another Run still uses, so the process stops.
TEST_F(StepRoad, ClosingATaskWhoseActiveRunIsStaleStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  provider_.enqueue("/v1/messages",
                    testing_support::sseResponse(reply({}, {{"Bash", "{\"command\":\"echo hi\"}"}})));
  TaskSlot* task = createTask(0);
  ASSERT_NE(task, nullptr);
  std::uint64_t runId = 0;
  (void)startText(*task, "make a file", &runId);
  ASSERT_TRUE(stepUntil([&] { return task->pendingRequestId != 0; }, "the request is pending"));
  TaskSessionSlot& slot = *task->session.slot;
  EXPECT_DEATH(
      {
        lockTaskSessionSlot(slot);
        ++slot.currentRunGeneration;
        unlockTaskSessionSlot(slot);
        (void)beginTaskClose(runtime_, task->id, initRunLimits(runtime_));
      },
      "active Task Run " + std::to_string(runId) + " published a stale RunControl");
  // In this process the Run is still the session's: the close stops it and releases the session.
  EXPECT_EQ(beginTaskClose(runtime_, task->id, initRunLimits(runtime_)), 1u << 16);
  ASSERT_TRUE(stepUntil([&] { return taskSessionState(*task) == 0 && task->releaseThread == nullptr; },
                        "the session is released"));
}

TEST_F(StepRoad, ClosingDuringAHeldRunStopsItOnceAndReleasesTheSession) {
  holdNextStream();
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  RunSlot& run = startText(*task, "hold on");
  ASSERT_TRUE(waitInEngine(*task->session.slot));

  const std::uint32_t begun = beginTaskClose(runtime_, task->id, initRunLimits(runtime_));
  EXPECT_EQ(begun, 1u << 16);
  EXPECT_EQ(beginTaskClose(runtime_, task->id, initRunLimits(runtime_)), errorNumber(Error::CloseInProgress));
  EXPECT_EQ(beginTaskClose(runtime_, 999, initRunLimits(runtime_)), errorNumber(Error::UnknownTask));
  EXPECT_EQ(task->stopRequested, 1);
  EXPECT_EQ(task->closeRequested, 1);
  EXPECT_EQ(run.phase, 3) << "the Run shows as stopping until it publishes";

  ASSERT_TRUE(stepUntil([&] { return taskSessionState(*task) == 0 && task->releaseThread == nullptr; },
                        "the session is released"));
  EXPECT_EQ(scripted_.abortRunCalls.load(), 1);
  EXPECT_EQ(scripted_.destroySessionCalls.load(), 1);
  EXPECT_NE(destroyThread_, std::this_thread::get_id());
  EXPECT_EQ(run.completion.phase, 7);
  EXPECT_EQ(run.completion.outcome, 3);
  EXPECT_EQ(run.completion.cause, 2);
  EXPECT_EQ(task->stopRequested, 0);
  EXPECT_EQ(task->closeRequested, 0);
  // A task without a session has nothing to close.
  EXPECT_EQ(beginTaskClose(runtime_, task->id, initRunLimits(runtime_)), 0u);
}

// A task whose active operation is a Run whose row is gone is still closed with its stop
// requested, so no permission stop is delivered to it afterwards.
TEST_F(StepRoad, ClosingATaskWhoseActiveRunHasNoRowRequestsTheStop) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  task->activeOperationKind = 1;
  task->activeOperationId = 4242;
  EXPECT_EQ(beginTaskClose(runtime_, task->id, initRunLimits(runtime_)), 1u << 16);
  EXPECT_EQ(task->stopRequested, 1);
  EXPECT_EQ(task->closeRequested, 1);
  EXPECT_EQ(task->releaseThread, nullptr) << "an operation is still active";
  task->activeOperationKind = 0;
  task->activeOperationId = 0;
  ASSERT_TRUE(stepUntil([&] { return taskSessionState(*task) == 0 && task->releaseThread == nullptr; },
                        "the session is released"));
  EXPECT_EQ(task->stopRequested, 0);
}

// A session marked to be restarted is closed by the close passes, unless its task is being
// deleted: the deletion closes it on its own road.
TEST_F(StepRoad, ASessionToRestartIsClosedUnlessItsTaskIsBeingDeleted) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  task->restartSession = 1;
  task->deletionState = 1;
  (void)runSessionClosePasses(runtime_);
  EXPECT_EQ(task->closeRequested, 0);
  EXPECT_EQ(task->releaseThread, nullptr);
  EXPECT_EQ(taskSessionState(*task), 1);
  task->deletionState = 0;
  const ClosePassResult passes = runSessionClosePasses(runtime_);
  EXPECT_TRUE(passes.changed);
  EXPECT_NE(task->releaseThread, nullptr) << "the close was asked for and its release started";
  ASSERT_TRUE(stepUntil([&] { return taskSessionState(*task) == 0 && task->releaseThread == nullptr; },
                        "the session is released"));
  EXPECT_EQ(task->restartSession, 0);
  EXPECT_EQ(scripted_.destroySessionCalls.load(), 1);
}

TEST_F(StepRoad, ClosingATaskWhoseRunIsQueuedTakesTheStartBack) {
  HeldQueue queue;
  ASSERT_TRUE(queue.start(io_));
  runtime_.executor = queue.get();
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  RunSlot& run = startText(*task, "queued");

  EXPECT_EQ(beginTaskClose(runtime_, task->id, initRunLimits(runtime_)), 1u << 16);
  EXPECT_EQ(run.completionFolded, 1);
  EXPECT_EQ(run.completionLatch.load(), 2);
  ASSERT_TRUE(stepUntil([&] { return taskSessionState(*task) == 0 && task->releaseThread == nullptr; },
                        "the session is released"));
  EXPECT_EQ(scripted_.startRunCalls.load(), 0);
  EXPECT_EQ(scripted_.abortRunCalls.load(), 0);
  EXPECT_EQ(task->activeOperationKind, 0);
  queue.close();
  runtime_.executor = executor_;
}

// A finished compaction is taken in with what it left of the session: poisoned sets the
// restart (the session is then replaced), closed starts the release, usable clears a restart;
// a compaction that never reached the engine is excluded from checkpoint coverage.
TEST_F(StepRoad, AFinishedCompactionAppliesTheSessionHealthItReports) {
  struct Case {
    std::uint8_t health;
    std::uint8_t notRun;
    std::uint8_t restartBefore;
    std::uint8_t restartAfter;
    bool released;
    std::uint8_t coverage;
  };
  const Case cases[] = {
      {0, 0, 1, 0, false, 0},
      {0, 1, 0, 0, false, 2},
      {1, 0, 0, 1, true, 0},
      {2, 1, 0, 0, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.health * 10 + c.notRun);
    TaskSlot* task = createTask();
    ASSERT_NE(task, nullptr);
    ASSERT_GT(task->compacts.count, 0u);
    CompactionRow& row = task->compacts[0];
    row.present = 1;
    row.id = 77;
    row.coverage = 0;
    row.sessionHealth = c.health;
    row.notRun = c.notRun;
    row.resultLatch.store(2);
    task->activeOperationKind = 2;
    task->activeOperationId = 77;
    task->restartSession = c.restartBefore;
    const std::uint64_t generation = task->sessionGeneration;
    const std::uint64_t revision = wb_->revision;
    step();
    EXPECT_EQ(task->activeOperationKind, 0);
    EXPECT_EQ(row.absorbed, 1);
    EXPECT_EQ(row.coverage, c.coverage);
    EXPECT_GT(wb_->revision, revision);
    if (c.health == 1) {
      EXPECT_EQ(task->restartSession, 1);
    }
    if (c.released) {
      EXPECT_EQ(taskSessionState(*task), 2) << "the session is on its way out";
      EXPECT_GT(task->sessionGeneration, generation);
      ASSERT_TRUE(stepUntil([&] { return taskSessionState(*task) == 0; }, "the session is released"));
    } else {
      EXPECT_EQ(task->restartSession, c.restartAfter);
      EXPECT_EQ(taskSessionState(*task), 1);
      EXPECT_EQ(task->releaseThread, nullptr);
    }
    // Taken in once: a second pass changes nothing of it.
    row.sessionHealth = 1;
    step();
    if (!c.released) {
      EXPECT_EQ(task->restartSession, c.restartAfter);
    }
    row.present = 0;
    row.id = 0;
    row.absorbed = 0;
    row.resultLatch.store(0);
  }
}

// Closing a task whose compaction is still queued takes the start back: the queue's discard
// runs (it publishes the abort), the stop is recorded as the session's close, and the close
// goes on once the compaction is taken in. A compaction that has published is left as it is.
TEST_F(StepRoad, ClosingATaskWhoseCompactionIsQueuedTakesTheStartBack) {
  struct Held {
    std::atomic<bool> running{false}, release{false};
  } held;
  auto queue = createJobQueue(io_, systemStateAllocator(), 1, 16);
  ASSERT_TRUE(queue.has_value());
  ASSERT_TRUE(enqueueWorkItem(*queue, {1, &held,
                                       [](void* c) {
                                         auto* h = static_cast<Held*>(c);
                                         h->running.store(true);
                                         while (!h->release.load()) std::this_thread::yield();
                                       },
                                       [](void*) {}})
                  .has_value());
  while (!held.running.load()) std::this_thread::yield();

  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  CompactionRow& row = task->compacts[0];
  row.present = 1;
  row.id = 5;
  task->activeOperationKind = 2;
  task->activeOperationId = 5;
  struct Discard {
    CompactionRow* row;
    int runs = 0;
    int discards = 0;
  } job{&row};
  ASSERT_TRUE(enqueueWorkItem(*queue, {reinterpret_cast<std::uint64_t>(&row), &job,
                                       [](void* c) { ++static_cast<Discard*>(c)->runs; },
                                       [](void* c) {
                                         auto* d = static_cast<Discard*>(c);
                                         ++d->discards;
                                         d->row->notRun = 1;
                                         d->row->resultLatch.store(2);
                                       }})
                  .has_value());
  runtime_.executor = *queue;
  const std::uint32_t begun = beginTaskClose(runtime_, task->id, initRunLimits(runtime_));
  runtime_.executor = executor_;
  EXPECT_EQ(begun, 1u << 16);
  EXPECT_EQ(job.discards, 1) << "the queued start was taken back";
  EXPECT_EQ(row.stopKind.load(), 3) << "stopped for the session's close";
  EXPECT_EQ(row.stopRequested, 1);
  held.release.store(true);
  destroyJobQueue(*queue);
  EXPECT_EQ(job.runs, 0);
  ASSERT_TRUE(stepUntil([&] { return taskSessionState(*task) == 0 && task->releaseThread == nullptr; },
                        "the session is released"));
  EXPECT_EQ(task->activeOperationKind, 0);
  EXPECT_EQ(row.absorbed, 1);
  EXPECT_EQ(row.coverage, 2);

  // A compaction that has published keeps the stop kind it had.
  TaskSlot* other = createTask();
  ASSERT_NE(other, nullptr);
  CompactionRow& done = other->compacts[0];
  done.present = 1;
  done.id = 6;
  done.resultLatch.store(2);
  other->activeOperationKind = 2;
  other->activeOperationId = 6;
  EXPECT_EQ(beginTaskClose(runtime_, other->id, initRunLimits(runtime_)), 1u << 16);
  EXPECT_EQ(done.stopKind.load(), 0);
  ASSERT_TRUE(stepUntil([&] { return taskSessionState(*other) == 0 && other->releaseThread == nullptr; },
                        "the second session is released"));
}

TEST_F(StepRoad, TakingATaskApartWaitsForItsReleaseThread) {
  destroyDelayMs_ = 30;
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  ASSERT_EQ(beginTaskClose(runtime_, task->id, initRunLimits(runtime_)), 1u << 16);
  ASSERT_NE(task->releaseThread, nullptr);
  destroyTaskSlot(runtime_, *task);
  EXPECT_EQ(task->present, 0);
  EXPECT_EQ(task->releaseThread, nullptr);
  EXPECT_EQ(scripted_.destroySessionCalls.load(), 1);
}

TEST_F(StepRoad, AWorkspaceRemovalWaitsForItsTasksAndFailsOnAFailedRelease) {
  TaskSlot* first = createTask();
  TaskSlot* second = createTask();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  WorkspaceRow& row = wb_->workspaces[0];
  row.visible = 1;
  row.removalState = 1;
  // The registry holds the workspace as a visible one that takes catalogs.
  auto root = copyWorkspaceRoot(*wb_->allocator, row.canonicalRoot.view());
  ASSERT_TRUE(root.has_value());
  touchWorkspace(*wb_, {row.id, row.epoch, *root, wb_->allocator, 1, 0}, stateBudgetCallbacks(*wb_));
  const WorkspaceSkillSlot* entry = findWorkspaceEntry(*wb_, row.id);
  ASSERT_NE(entry, nullptr);
  ASSERT_EQ(entry->enabled, 1);
  // Both sessions are open: the removal waits.
  step();
  EXPECT_EQ(row.removalState, 1);
  EXPECT_EQ(row.visible, 1);
  // A failed release of one task fails it at once, while the other is still busy.
  second->releaseFailed = 1;
  const std::uint64_t revision = wb_->revision;
  step();
  EXPECT_EQ(row.removalState, 0);
  EXPECT_EQ(row.removalFailed, 1);
  EXPECT_EQ(row.visible, 1);
  EXPECT_EQ(entry->enabled, 1) << "a failed removal leaves the workspace visible";
  EXPECT_GT(wb_->revision, revision);
  second->releaseFailed = 0;

  // Once both sessions are released, the next call completes it.
  row.removalState = 1;
  row.removalFailed = 0;
  ASSERT_EQ(beginTaskClose(runtime_, first->id, initRunLimits(runtime_)), 1u << 16);
  ASSERT_EQ(beginTaskClose(runtime_, second->id, initRunLimits(runtime_)), 1u << 16);
  ASSERT_TRUE(stepUntil([&] { return row.removalState == 2; }, "the removal completes"));
  EXPECT_EQ(row.visible, 0);
  EXPECT_EQ(entry->enabled, 0) << "a removed workspace takes no more catalogs";
  EXPECT_EQ(removeWorkspaceEntry(*wb_, row.id, stateBudgetCallbacks(*wb_)), 1);
  EXPECT_EQ(taskSessionState(*first), 0);
  EXPECT_EQ(taskSessionState(*second), 0);
}

// A failed removal of a workspace a task owns keeps it in the list with its failure, while the
// registry keeps it from the catalogs; the same failure of an automatic workspace no task owns
// gives it back to them.
TEST_F(StepRoad, AFailedRemovalOfAnAutomaticWorkspaceKeepsItShown) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  WorkspaceRow& row = wb_->workspaces[0];
  auto root = copyWorkspaceRoot(*wb_->allocator, row.canonicalRoot.view());
  ASSERT_TRUE(root.has_value());
  touchWorkspace(*wb_, {row.id, row.epoch, *root, wb_->allocator, 1, 0}, stateBudgetCallbacks(*wb_));
  const WorkspaceSkillSlot* entry = findWorkspaceEntry(*wb_, row.id);
  ASSERT_NE(entry, nullptr);
  ASSERT_EQ(entry->enabled, 1);
  struct Case {
    std::uint64_t owner;
    std::uint8_t enabled;
  };
  for (const Case c : {Case{task->id, 0}, Case{0, 1}}) {
    SCOPED_TRACE(c.owner);
    row.automatic = 1;
    row.owningTask = c.owner;
    row.visible = 1;
    row.removalState = 1;
    row.removalFailed = 0;
    task->releaseFailed = 1;
    step();
    EXPECT_EQ(row.removalState, 0);
    EXPECT_EQ(row.removalFailed, 1);
    EXPECT_EQ(row.visible, 1) << "the failed removal stays in the list";
    EXPECT_EQ(entry->enabled, c.enabled);
  }
  task->releaseFailed = 0;
  row.automatic = 0;
  row.owningTask = 0;
  EXPECT_EQ(removeWorkspaceEntry(*wb_, row.id, stateBudgetCallbacks(*wb_)), 1);
}

// The step over a task-history store of its own: what it takes in is saved by the step itself.
class StepSaveRoad : public StepRoad {
 protected:
  void SetUp() override {
    StepRoad::SetUp();
    ASSERT_NO_FATAL_FAILURE(attachHistoryStore(store_, folder_, posixStoreIo()));
  }
  void TearDown() override {
    StepRoad::TearDown();
    if (wb_ != nullptr) releaseKnownSecretRecord(*wb_);
    if (folder_ >= 0) ::close(folder_);
  }
  int folder_ = -1;
  HistoryFileStore store_;
};

TEST_F(StepSaveRoad, ATitleTheStepTakesInIsSavedAndAQuietCallSavesNothing) {
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"Done."})));
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  RunSlot& run = startText(*task, "first");
  ASSERT_TRUE(waitSettled(*task, run));
  ASSERT_TRUE(stepUntil([&] { return task->activeOperationKind == 0; }, "the Run is folded"));
  for (int i = 0; i < 3; ++i) step();
  const std::uint64_t quiet = wb_->historySaves;
  step();
  EXPECT_EQ(wb_->historySaves, quiet) << "nothing was due";

  // A model title reply for the first Run: the step takes it in and saves the history.
  char* area = static_cast<char*>(host_->allocator.allocate(512, 1));
  ASSERT_NE(area, nullptr);
  if (run.worker.title != nullptr) host_->allocator.free(run.worker.title, 512);
  run.worker.title = area;
  const std::string title = "Parser fix";
  std::memset(area, 0, 512);
  std::memcpy(area, title.data(), title.size());
  run.worker.titleLength = title.size();
  run.worker.titlePresent.store(1);
  run.worker.workerState.store(3);
  step();
  EXPECT_EQ(task->title.view(), title);
  EXPECT_EQ(wb_->historySaves, quiet + 1);
  EXPECT_EQ(wb_->historyHealth, 1);
  EXPECT_NE(testing_support::TempDir::read(temp_.path() + "/workbench/" + std::string(kHistoryStoreFileName)).find(title),
            std::string::npos);
}

// A release asked for by a discarded restore ends with it: the task's next session, and a
// failure of its release, owe nothing to that restore.
TEST_F(StepRoad, AFinishedReleaseClearsTheRestartARestoreAskedFor) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  task->releaseAskedRestart = 1;
  ASSERT_EQ(beginTaskClose(runtime_, task->id, initRunLimits(runtime_)), 1u << 16);
  ASSERT_TRUE(stepUntil([&] { return task->releaseThread == nullptr && taskSessionState(*task) == 0; },
                        "the session is released"));
  EXPECT_EQ(task->closeRequested, 0);
  EXPECT_EQ(task->releaseAskedRestart, 0);
  EXPECT_EQ(task->restoreOutcome, 0);
}

TEST_F(StepRoad, AReleaseThreadThatCannotStartLeavesTheSessionOpenAndUsable) {
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"Still here."})));
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  FaultingIo faulting(io_);
  faulting.arm(IoOp::threadStart, 1);
  runtime_.io = faulting.io();
  const std::uint32_t begun = beginTaskClose(runtime_, task->id, initRunLimits(runtime_));
  runtime_.io = io_;
  EXPECT_EQ(begun & 0xFFFF, errorNumber(Error::Unexpected));
  EXPECT_EQ(faulting.count(IoOp::threadStart), 1u);
  EXPECT_EQ(taskSessionState(*task), 1);
  EXPECT_EQ(task->releaseThread, nullptr);
  EXPECT_EQ(task->closeRequested, 0);
  EXPECT_EQ(task->releaseResult, 0);
  EXPECT_EQ(scripted_.destroySessionCalls.load(), 0);

  RunSlot& run = startText(*task, "still usable?");
  ASSERT_TRUE(waitSettled(*task, run));
  EXPECT_EQ(run.completion.phase, 4);
  step();
  EXPECT_EQ(taskSessionState(*task), 1);
}

// A release of a session already closing that cannot start leaves the task closing with its
// release failed (its binding is no longer the task's to restore); a close takes the next close
// order.
TEST_F(StepRoad, AReleaseOfAClosingSessionThatCannotStartIsMarkedFailed) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  task->sessionClosing = 1;
  task->closeRequested = 1;
  FaultingIo faulting(io_);
  faulting.arm(IoOp::threadStart, 1);
  runtime_.io = faulting.io();
  const std::uint8_t started = startSessionReleaseThread(runtime_, *task, true);
  runtime_.io = io_;
  EXPECT_EQ(started, errorNumber(Error::Unexpected));
  EXPECT_EQ(task->releaseFailed, 1);
  EXPECT_EQ(task->closeRequested, 0);
  EXPECT_EQ(task->releaseResult, 0);
  EXPECT_EQ(task->releaseThread, nullptr);
  EXPECT_EQ(taskSessionState(*task), 2);
  // Opened again, the task is closed and released as any other.
  task->sessionClosing = 0;
  task->releaseFailed = 0;
  const std::uint64_t order = wb_->closeCounter;
  ASSERT_EQ(beginTaskClose(runtime_, task->id, initRunLimits(runtime_)), 1u << 16);
  EXPECT_EQ(task->closeOrder, order + 1);
  ASSERT_TRUE(stepUntil([&] { return taskSessionState(*task) == 0 && task->releaseThread == nullptr; },
                        "the session is released"));
}

TEST_F(StepRoad, ANoAskRunMeetingAPermissionRequestGetsExactlyOneStop) {
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({}, {{"Bash", "{\"command\":\"touch x\"}"}})));
  holdNextStream();
  TaskSlot* task = createTask(0, true);
  ASSERT_NE(task, nullptr);
  TaskSessionSlot& slot = *task->session.slot;
  RunSlot& run = startText(*task, "make a file");
  ASSERT_TRUE(provider_.waitForRequests(2, std::chrono::seconds(30)));
  ASSERT_TRUE(stepUntil([&] { return task->stopRequested != 0; }, "the stop is delivered"));
  EXPECT_TRUE(slot.permissionRequired);
  ASSERT_TRUE(stepUntil([&] { return task->activeOperationKind == 0; }, "the Run is folded"));
  step();
  EXPECT_EQ(scripted_.abortRunCalls.load(), 1);
  EXPECT_EQ(run.completion.phase, 5);
  EXPECT_EQ(run.completion.outcome, 1);
  EXPECT_EQ(run.completion.cause, 7);
  EXPECT_FALSE(std::filesystem::exists(workspace_ + "/x"));
}

// The engine's abort held back: once the stop is delivered, the Run stays in the engine, and
// the calls meanwhile owe it nothing more (no second request, no change, the revision stays).
struct HeldAbort {
  static inline std::atomic<bool> hold{false};
  static inline std::atomic<int> calls{0};
  static inline Session* session = nullptr;
  static inline std::uint64_t runId = 0;
  static inline std::uint32_t reason = 0;
  static inline const DuvadAvazAbi* real = nullptr;
  static AbiStatus abort(Session* s, std::uint64_t id, std::uint32_t why, AbiBuffer* error) {
    ++calls;
    if (!hold.load()) return real->session->abortRun(s, id, why, error);
    session = s;
    runId = id;
    reason = why;
    return DUVADAVAZ_OK;
  }
};

TEST_F(StepRoad, ADeliveredStopIsNotAskedForAgainWhileTheRunStops) {
  HeldAbort::real = scripted_.real();
  HeldAbort::calls = 0;
  HeldAbort::hold = true;
  scripted_.session.abortRun = &HeldAbort::abort;
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({}, {{"Bash", "{\"command\":\"touch x\"}"}})));
  holdNextStream();
  TaskSlot* task = createTask(0, true);
  ASSERT_NE(task, nullptr);
  RunSlot& run = startText(*task, "make a file");
  ASSERT_TRUE(provider_.waitForRequests(2, std::chrono::seconds(30)));
  ASSERT_TRUE(stepUntil([&] { return task->stopRequested != 0; }, "the stop is delivered"));
  ASSERT_EQ(HeldAbort::calls.load(), 1);
  EXPECT_EQ(run.phase, 3);
  // The engine still streams the held reply, whose events (its usage, the segment's opening and
  // its text) each raise the revision as they are projected: the revision is read once the last
  // of them before the hang, the text, is in the open segment.
  ASSERT_TRUE(stepUntil(
      [&] {
        const StateBuffer& text = run.projection.segmentText.buffer;
        return run.projection.segmentOpen != 0 && std::string_view(text.data, text.length) == "partial";
      },
      "the held reply's text is projected"));
  step();
  const std::uint64_t revision = wb_->revision;
  for (int i = 0; i < 3; ++i) step();
  EXPECT_EQ(wb_->revision, revision) << "a delivered stop is not delivered again";
  EXPECT_EQ(task->activeOperationKind, 1);
  // The engine takes the abort now, and the Run ends as a stopped one.
  HeldAbort::hold = false;
  AbiBuffer error{};
  EXPECT_EQ(scripted_.real()->session->abortRun(HeldAbort::session, HeldAbort::runId, HeldAbort::reason, &error),
            DUVADAVAZ_OK);
  if (error.bytes != nullptr || error.length != 0) scripted_.real()->freeAbiBuffer(&error);
  ASSERT_TRUE(stepUntil([&] { return task->activeOperationKind == 0; }, "the Run is folded"));
  EXPECT_EQ(HeldAbort::calls.load(), 1);
  EXPECT_EQ(run.completion.cause, 7);
}

// A pending request left on a task whose session holds none any more is cleared, once.
TEST_F(StepRoad, APendingRequestNoSessionHoldsIsCleared) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  step();
  task->pendingRequestId = 5;
  task->pendingRequestOrder = 3;
  const std::uint64_t revision = wb_->revision;
  step();
  EXPECT_EQ(task->pendingRequestId, 0u);
  EXPECT_EQ(task->pendingRequestOrder, 0u);
  EXPECT_EQ(wb_->revision, revision + 1);
  step();
  EXPECT_EQ(wb_->revision, revision + 1);
}

TEST_F(StepRoad, AWaitingPermissionBecomesThePendingRequestAndACancelEndsTheRun) {
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({}, {{"Bash", "{\"command\":\"touch x\"}"}})));
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"Declined."})));
  TaskSlot* task = createTask(0);
  ASSERT_NE(task, nullptr);
  std::uint64_t runId = 0;
  RunSlot& run = startText(*task, "make a file", &runId);
  ASSERT_TRUE(stepUntil([&] { return task->pendingRequestId != 0; }, "the request is pending"));
  EXPECT_EQ(task->pendingRequestId, 1u);
  // The request takes the Run's next activity order, which its tool rows share: a place of its
  // own, never 0.
  const std::uint64_t order = task->pendingRequestOrder;
  EXPECT_NE(order, 0u);
  EXPECT_GT(run.nextActivityOrder, order);
  for (const ToolRow& tool : run.tools) EXPECT_NE(tool.order, order);
  EXPECT_EQ(run.phase, 2);
  // Later calls keep it without taking another order.
  const std::uint64_t next = run.nextActivityOrder;
  step();
  EXPECT_EQ(task->pendingRequestOrder, order);
  EXPECT_EQ(run.nextActivityOrder, next);

  requestRunCancel(runtime_, *task, runId);
  EXPECT_EQ(task->pendingRequestId, 0u);
  EXPECT_EQ(task->stopRequested, 1);
  EXPECT_EQ(task->restartSession, 1);
  ASSERT_TRUE(waitSettled(*task, run));
  EXPECT_EQ(run.completion.phase, 8);
  EXPECT_EQ(run.completion.outcome, 4);
  EXPECT_EQ(run.completion.cause, 6);
  step();
  EXPECT_EQ(task->pendingRequestId, 0u);
  EXPECT_FALSE(std::filesystem::exists(workspace_ + "/x"));
}

// A waiting request the task's interaction history already holds is not pending again: answered
// for the same Run it is left to that Run; recorded for another Run, the slot's Run is cancelled.
TEST_F(StepRoad, AWaitingRequestTheHistoryHoldsIsNotPendingAndOneOfAnotherRunCancelsTheRun) {
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({}, {{"Bash", "{\"command\":\"touch x\"}"}})));
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"Declined."})));
  TaskSlot* task = createTask(0);
  ASSERT_NE(task, nullptr);
  std::uint64_t runId = 0;
  RunSlot& run = startText(*task, "make a file", &runId);
  ASSERT_TRUE(stepUntil([&] { return task->pendingRequestId != 0; }, "the request is pending"));
  const std::uint64_t requestId = task->pendingRequestId;
  UiHistoryRing& ring = task->uiHistory;
  const std::uint8_t count = ring.count;
  ASSERT_LT(count, kUiHistoryRing);
  UiHistoryEntry& entry = ring.entries[(ring.head + count) % kUiHistoryRing];
  entry.requestId = requestId;
  entry.runId = runId;
  ring.count = static_cast<std::uint8_t>(count + 1);
  step();
  EXPECT_EQ(task->pendingRequestId, 0u);
  EXPECT_EQ(task->stopRequested, 0) << "the request was answered for this Run";
  entry.runId = runId + 1;
  step();
  EXPECT_EQ(task->pendingRequestId, 0u);
  EXPECT_EQ(task->stopRequested, 1) << "the request is recorded for another Run";
  EXPECT_EQ(run.phase, 3);
  ring.count = count;
  entry = UiHistoryEntry{};
  ASSERT_TRUE(waitSettled(*task, run));
  EXPECT_EQ(run.completion.phase, 8);
  step();
  EXPECT_FALSE(std::filesystem::exists(workspace_ + "/x"));
}

}  // namespace
}  // namespace app::road_test
