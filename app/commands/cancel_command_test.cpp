// "orvane.tasks.cancel" for a Run that is still waiting in the Executor's queue: it is taken out
// and never reaches the engine, and the task's automatic review is closed.
#include "app/commands/cancel_command.h"


#include <gtest/gtest.h>

#include "app/commands/commands_road_test.h"
#include "app/commands/queue_commands.h"
#include "app/commands/run_start.h"
#include "app/stores/job_queue.h"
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

}  // namespace
}  // namespace app::commands::road_test
