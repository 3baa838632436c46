// "orvane.tasks.cancel" for a Run that is still waiting in the Executor's queue: it is taken out
// and never reaches the engine, and the task's automatic review is closed.
#include "app/commands/cancel_command.h"


#include <gtest/gtest.h>

#include "app/commands/commands_road_test.h"
#include "app/commands/queue_commands.h"
#include "app/commands/run_start.h"
#include "app/stores/job_queue.h"
#include "app/tasks/runtime/run_prepare.h"
#include "app/tasks/runtime/session_release.h"

namespace app::commands::road_test {
namespace {

class CancelRoad : public CommandRoad {
 protected:
  void TearDown() override {
    blocker_.release();
    CommandRoad::TearDown();
  }
  // Every Executor thread busy with a job that waits for blocker_.release().
  ExecutorBlocker blocker_;
};

TEST_F(CancelRoad, AQueuedRunIsTakenOutOfTheQueueAndNeverReachesTheEngine) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  task->review.generation = 7;
  task->review.active = 1;
  task->review.state = 1;
  task->review.identity[0] = task->id;
  ASSERT_NO_FATAL_FAILURE(blocker_.block(executor_));
  ASSERT_EQ(router_.call(kRunMethod, runPayload(1, 1, "never started")),
            router_.ok(R"({"accepted":true,"taskId":"1","runId":"1","reason":null})"));
  ASSERT_EQ(router_.call(kQueueInputMethod, R"({"taskId":"1","runId":"1","operationId":"q","expectedBindingEpoch":"1","input":{"kind":"text","text":"next"}})"),
            router_.ok(R"({"operationId":"q","taskId":"1","accepted":true,"revision":"1","reason":null})"));
  RunSlot* run = findRun(*task, 1);
  ASSERT_NE(run, nullptr);
  ASSERT_EQ(run->completionLatch.load(), 0);

  EXPECT_EQ(router_.call(kCancelMethod, R"({"taskId":"1","runId":"1"})"),
            router_.ok(R"({"taskId":"1","runId":"1","cancelRequested":true})"));
  // Taken out: its stopped outcome is published before any Executor thread is free.
  EXPECT_EQ(run->completionLatch.load(), 2);
  EXPECT_EQ(run->completion.phase, 6);  // cancelled
  EXPECT_EQ(run->completion.cause, 0);  // user_cancel
  EXPECT_EQ(task->stopRequested, 0);
  EXPECT_EQ(task->queuedInput.held, 1);
  EXPECT_EQ(task->queuedInput.heldReason, kReasonStoppedByUser);
  EXPECT_EQ(task->review.generation, 8u);
  EXPECT_EQ(task->review.active, 0);
  EXPECT_EQ(task->review.state, 0);
  EXPECT_EQ(task->review.identity[0], 0u);
  // Folded in while the Executor is still blocked; the session it never reached stays open.
  ASSERT_TRUE(runFolded(*task, 1));
  EXPECT_EQ(taskSessionState(*task), 1);
  EXPECT_TRUE(provider_.requests().empty());
  blocker_.release();
}

// A Run that is running: the stop reaches its worker, the Run shows as stopping, the task moves
// to the front, the history is saved and the revision advances, all before the Run has ended.
// Once it has ended a further cancel answers the same and changes nothing.
TEST_F(CancelRoad, ARunningRunIsMarkedStoppingAndTheChangeSaved) {
  auto slow = testing_support::sseResponse(reply({"first"}));
  slow.headDelay = std::chrono::milliseconds(3000);
  provider_.enqueue("/v1/messages", slow);
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  ASSERT_EQ(router_.call(kRunMethod, runPayload(1, 1, "one")),
            router_.ok(R"({"accepted":true,"taskId":"1","runId":"1","reason":null})"));
  ASSERT_TRUE(provider_.waitForRequests(1, std::chrono::seconds(30)));
  RunSlot* run = findRun(*task, 1);
  ASSERT_NE(run, nullptr);
  ASSERT_EQ(run->completionLatch.load(), 0);
  task->review.generation = 3;
  task->review.active = 1;
  task->review.state = 1;
  const std::uint64_t order = wb_->nextTaskRecentOrder;
  const std::uint64_t revision = wb_->revision;
  const std::uint64_t saves = wb_->historySaves;
  const std::string cancelled = router_.ok(R"({"taskId":"1","runId":"1","cancelRequested":true})");

  // A task whose session is closing takes no stop.
  task->sessionClosing = 1;
  EXPECT_EQ(router_.call(kCancelMethod, R"({"taskId":"1","runId":"1"})"), router_.failed("TaskClosing"));
  task->sessionClosing = 0;
  EXPECT_EQ(task->stopRequested, 0);
  EXPECT_EQ(run->worker.abortReason.load(), 0);

  // The stop is followed by the pump and the page's wake.
  int pumped = 0;
  context_.pump.reviewStart = {&pumped, [](void* c, TaskRuntime&) noexcept {
                                 ++*static_cast<int*>(c);
                                 return false;
                               }};
  const int wakes = uiWakes_;
  EXPECT_EQ(router_.call(kCancelMethod, R"({"taskId":"1","runId":"1"})"), cancelled);
  context_.pump.reviewStart = {};
  EXPECT_EQ(pumped, 1);
  EXPECT_GT(uiWakes_, wakes);
  EXPECT_EQ(task->stopRequested, 1);
  // Stopping, unless the stop's abort already let the worker publish its end before the stop
  // read its completion latch: then the Run keeps its phase until its end is folded.
  if (run->completionLatch.load() == 0) {
    EXPECT_EQ(run->phase, 3);
  }
  EXPECT_TRUE(run->phase == 3 || run->completionLatch.load() != 0) << int(run->phase);
  EXPECT_EQ(task->recentOrder, order);
  EXPECT_EQ(wb_->nextTaskRecentOrder, order + 1);
  EXPECT_GT(wb_->revision, revision);
  EXPECT_GT(wb_->historySaves, saves);
  EXPECT_EQ(task->review.generation, 4u);
  EXPECT_EQ(task->review.active, 0);
  EXPECT_EQ(task->review.state, 0);
  ASSERT_TRUE(runFolded(*task, 1));
  EXPECT_EQ(run->completion.phase, 6);  // cancelled
  EXPECT_EQ(run->completion.cause, 0);  // user_cancel

  const std::uint64_t endedRevision = wb_->revision;
  const std::uint64_t endedOrder = task->recentOrder;
  EXPECT_EQ(router_.call(kCancelMethod, R"({"taskId":"1","runId":"1"})"), cancelled);
  EXPECT_EQ(wb_->revision, endedRevision);
  EXPECT_EQ(task->recentOrder, endedOrder);
}

// The stop other commands use holds back the queued input waiting for the Run by itself, without
// touching the revision (its caller advances it with its own change).
TEST_F(CancelRoad, TheStopHoldsTheQueuedInputOfTheRunItself) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  ASSERT_NO_FATAL_FAILURE(blocker_.block(executor_));
  ASSERT_EQ(router_.call(kRunMethod, runPayload(1, 1, "never started")),
            router_.ok(R"({"accepted":true,"taskId":"1","runId":"1","reason":null})"));
  ASSERT_EQ(router_.call(kQueueInputMethod, R"({"taskId":"1","runId":"1","operationId":"q","expectedBindingEpoch":"1","input":{"kind":"text","text":"next"}})"),
            router_.ok(R"({"operationId":"q","taskId":"1","accepted":true,"revision":"1","reason":null})"));
  const std::uint64_t revision = wb_->revision;
  const StopResult stop = stopTaskRun(runtime_, 1, 1);
  EXPECT_EQ(stop.error, 0);
  EXPECT_TRUE(stop.changed);
  EXPECT_EQ(task->queuedInput.held, 1);
  EXPECT_EQ(task->queuedInput.heldReason, kReasonStoppedByUser);
  EXPECT_EQ(task->queuedInput.heldReasonPresent, 1);
  EXPECT_EQ(wb_->revision, revision);
  EXPECT_EQ(stopTaskRun(runtime_, 1, 0).error, errorNumber(Error::NoSuchRun));
  EXPECT_EQ(stopTaskRun(runtime_, 0, 1).error, errorNumber(Error::UnknownTask));
  ASSERT_TRUE(runFolded(*task, 1));
  blocker_.release();
}

// The queued input waiting for the Run is held back and shown even when the stop itself is
// refused: the cancel advances the revision for it before it asks the Run to stop.
TEST_F(CancelRoad, ARefusedStopStillHoldsTheQueuedInputAndShowsIt) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  ASSERT_NO_FATAL_FAILURE(blocker_.block(executor_));
  ASSERT_EQ(router_.call(kRunMethod, runPayload(1, 1, "never started")),
            router_.ok(R"({"accepted":true,"taskId":"1","runId":"1","reason":null})"));
  ASSERT_EQ(router_.call(kQueueInputMethod, R"({"taskId":"1","runId":"1","operationId":"q","expectedBindingEpoch":"1","input":{"kind":"text","text":"next"}})"),
            router_.ok(R"({"operationId":"q","taskId":"1","accepted":true,"revision":"1","reason":null})"));
  const std::uint64_t revision = wb_->revision;
  task->sessionClosing = 1;
  EXPECT_EQ(router_.call(kCancelMethod, R"({"taskId":"1","runId":"1"})"), router_.failed("TaskClosing"));
  task->sessionClosing = 0;
  EXPECT_EQ(task->queuedInput.held, 1);
  EXPECT_EQ(task->queuedInput.heldReason, kReasonStoppedByUser);
  EXPECT_GT(wb_->revision, revision);
  EXPECT_EQ(router_.call(kCancelMethod, R"({"taskId":"1","runId":"1"})"),
            router_.ok(R"({"taskId":"1","runId":"1","cancelRequested":true})"));
  ASSERT_TRUE(runFolded(*task, 1));
  blocker_.release();
}

// A Run the Executor no longer holds in its queue but whose worker has not published its
// RunControl yet (a worker thread has taken the job and not reached the engine): the stop is
// recorded for the worker to find, the Run shows as stopping and its review ends. A Run whose
// control is already retired takes no stop at all and the task is left as it is. The Executor's
// queue operation is left out of the stop to hold the Run in that window.
TEST_F(CancelRoad, ARunTheQueueNoLongerHoldsIsStoppedThroughItsControl) {
  const struct {
    const char* name;
    std::uint8_t controlState;
    bool changed;
  } kCases[] = {
      {"the control not yet published", 0, true},
      {"the control retired", 3, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TaskSlot* task = createTask();
    ASSERT_NE(task, nullptr);
    const std::uint64_t taskId = task->id;
    ExecutorBlocker blocker;
    ASSERT_NO_FATAL_FAILURE(blocker.block(executor_));
    ASSERT_NE(router_.call(kRunMethod, runPayload(taskId, 1, "never started")).find("\"accepted\":true"),
              std::string::npos);
    const std::uint64_t runId = task->activeOperationId;
    RunSlot* run = findRun(*task, runId);
    ASSERT_NE(run, nullptr);
    task->review.generation = 5;
    task->review.active = 1;
    task->review.state = 1;
    const std::uint64_t order = task->recentOrder;
    run->worker.runControlState.store(c.controlState);
    runtime_.executor = nullptr;
    const StopResult stop = stopTaskRun(runtime_, taskId, runId);
    runtime_.executor = executor_;
    run->worker.runControlState.store(0);
    EXPECT_EQ(stop.error, 0);
    EXPECT_EQ(stop.changed, c.changed);
    EXPECT_EQ(run->phase, c.changed ? 3 : 0);
    EXPECT_EQ(task->stopRequested, c.changed ? 1 : 0);
    EXPECT_EQ(task->review.active, c.changed ? 0 : 1);
    EXPECT_EQ(task->review.generation, c.changed ? 6u : 5u);
    EXPECT_EQ(task->recentOrder != order, c.changed);
    // Not taken out: the Run is not absorbed here; its worker ends it with the recorded stop.
    EXPECT_EQ(run->completionFolded, 0);
    blocker.release();
    ASSERT_TRUE(runFolded(*task, runId));
    EXPECT_EQ(run->completion.phase, 6);  // cancelled
    EXPECT_EQ(run->completion.cause, 0);  // user_cancel
  }
}

// A Run that has ended on its own is left as it ended: no stop is recorded on it and nothing of
// the task changes.
TEST_F(CancelRoad, ARunThatHasEndedIsLeftAsItEnded) {
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"done"})));
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  ASSERT_EQ(router_.call(kRunMethod, runPayload(1, 1, "one")),
            router_.ok(R"({"accepted":true,"taskId":"1","runId":"1","reason":null})"));
  ASSERT_TRUE(runFolded(*task, 1));
  RunSlot* run = findRun(*task, 1);
  ASSERT_NE(run, nullptr);
  ASSERT_EQ(run->completion.phase, 4);  // completed
  const std::uint64_t revision = wb_->revision;
  const std::uint64_t order = task->recentOrder;
  EXPECT_EQ(router_.call(kCancelMethod, R"({"taskId":"1","runId":"1"})"),
            router_.ok(R"({"taskId":"1","runId":"1","cancelRequested":true})"));
  EXPECT_EQ(run->worker.abortReason.load(), 0);
  EXPECT_EQ(task->stopRequested, 0);
  EXPECT_EQ(task->recentOrder, order);
  EXPECT_EQ(wb_->revision, revision);
}

// A cancel that names an earlier Run of the task, ended already (a stop the page sent late),
// changes nothing: the input queued behind the task's current Run is not held, and it starts
// once that Run has ended.
TEST_F(CancelRoad, CancellingAnEndedRunLeavesTheInputQueuedBehindTheCurrentOne) {
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"one"})));
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  ASSERT_EQ(router_.call(kRunMethod, runPayload(1, 1, "one")),
            router_.ok(R"({"accepted":true,"taskId":"1","runId":"1","reason":null})"));
  ASSERT_TRUE(runFolded(*task, 1));
  ASSERT_NO_FATAL_FAILURE(blocker_.block(executor_));
  ASSERT_EQ(router_.call(kRunMethod, runPayload(1, 1, "two")),
            router_.ok(R"({"accepted":true,"taskId":"1","runId":"2","reason":null})"));
  ASSERT_EQ(router_.call(kQueueInputMethod, R"({"taskId":"1","runId":"2","operationId":"q","expectedBindingEpoch":"1","input":{"kind":"text","text":"three"}})"),
            router_.ok(R"({"operationId":"q","taskId":"1","accepted":true,"revision":"1","reason":null})"));
  const std::uint64_t revision = wb_->revision;
  EXPECT_EQ(router_.call(kCancelMethod, R"({"taskId":"1","runId":"1"})"),
            router_.ok(R"({"taskId":"1","runId":"1","cancelRequested":true})"));
  EXPECT_EQ(task->queuedInput.present, 1);
  EXPECT_EQ(task->queuedInput.held, 0);
  EXPECT_EQ(wb_->revision, revision);
  const StopResult again = stopTaskRun(runtime_, 1, 1);
  EXPECT_EQ(again.error, 0);
  EXPECT_FALSE(again.changed);
  EXPECT_EQ(task->queuedInput.held, 0);
  EXPECT_EQ(task->stopRequested, 0);

  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"two"})));
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"three"})));
  blocker_.release();
  ASSERT_TRUE(runFolded(*task, 2));
  EXPECT_EQ(findRun(*task, 2)->completion.phase, 4);  // completed
  ASSERT_TRUE(stepUntil([&] { return findRun(*task, 3) != nullptr; }, "the queued input started as Run 3"));
  ASSERT_TRUE(runFolded(*task, 3));
  EXPECT_EQ(task->queuedInput.present, 0);
}

TEST_F(CancelRoad, BadPayloadsAndUnknownRunsAreRefused) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  const struct {
    const char* name;
    std::string payload;
    const char* error;
  } kCases[] = {
      {"no such Run", R"({"taskId":"1","runId":"9"})", "NoSuchRun"},
      {"run zero", R"({"taskId":"1","runId":"0"})", "NoSuchRun"},
      {"no such task", R"({"taskId":"2","runId":"1"})", "UnknownTask"},
      {"task zero", R"({"taskId":"0","runId":"1"})", "UnknownTask"},
      {"runId missing", R"({"taskId":"1"})", "InvalidBridgePayload"},
      {"an unknown member", R"({"taskId":"1","runId":"1","x":"1"})", "InvalidBridgePayload"},
      {"a repeated member", R"({"taskId":"1","runId":"1","runId":"1"})", "InvalidBridgePayload"},
      {"runId a number", R"({"taskId":"1","runId":1})", "InvalidBridgePayload"},
      {"taskId not canonical", R"({"taskId":"01","runId":"1"})", "InvalidBridgeId"},
      {"runId not canonical", R"({"taskId":"1","runId":"+1"})", "InvalidBridgeId"},
      {"over 4,096 bytes", R"({"taskId":"1","runId":"1")" + std::string(4096, ' ') + "}", "InvalidBridgePayload"},
  };
  const std::uint64_t revision = wb_->revision;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(router_.call(kCancelMethod, c.payload), router_.failed(c.error));
  }
  EXPECT_EQ(wb_->revision, revision);
}

// Closing a task whose Run still waits in the Executor's queue takes the start back: the Run is
// absorbed as it stands, no stop reaches the engine, and the session is released once the close
// passes run, all while every Executor thread is still busy.
TEST_F(CancelRoad, ClosingATaskWithAQueuedRunTakesItOutAndReleasesTheSession) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  ASSERT_NO_FATAL_FAILURE(blocker_.block(executor_));
  ASSERT_EQ(router_.call(kRunMethod, runPayload(1, 1, "never started")),
            router_.ok(R"({"accepted":true,"taskId":"1","runId":"1","reason":null})"));
  RunSlot* run = findRun(*task, 1);
  ASSERT_NE(run, nullptr);
  ASSERT_EQ(run->completionLatch.load(), 0);

  EXPECT_EQ(beginTaskClose(runtime_, task->id, initRunLimits(runtime_)), 1u << 16);
  EXPECT_EQ(run->completionLatch.load(), 2);
  EXPECT_EQ(run->completionFolded, 1);
  EXPECT_EQ(task->stopRequested, 1);
  ASSERT_TRUE(stepUntil([&] { return taskSessionState(*task) == 0 && task->releaseThread == nullptr; },
                        "the session released"));
  EXPECT_EQ(task->releaseFailed, 0);
  EXPECT_EQ(task->activeOperationKind, 0);
  EXPECT_EQ(task->leaseCounter, 0u);
  EXPECT_TRUE(provider_.requests().empty());
  blocker_.release();
}

}  // namespace
}  // namespace app::commands::road_test
