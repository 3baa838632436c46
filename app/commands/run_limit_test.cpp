// A task's Run table through the router: a task holds sixteen Runs, every one of them kept (the
// first, long covered by a checkpoint, too), and a seventeenth, asked for directly or queued
// behind the sixteenth, is refused with "capacity_reached" and reaches no provider.
#include <string>

#include <gtest/gtest.h>

#include "app/commands/commands_road_test.h"
#include "app/commands/queue_commands.h"
#include "app/commands/run_command.h"
#include "app/commands/run_start.h"

namespace app::commands::road_test {
namespace {

class RunLimitRoad : public CommandRoad {
 protected:
  std::string accepted(std::uint64_t runId) const {
    return router_.ok(R"({"accepted":true,"taskId":"1","runId":")" + std::to_string(runId) + R"(","reason":null})");
  }
  // Runs 1 to `count` of task 1, each answered "Answer n." and folded in.
  ::testing::AssertionResult runTurns(TaskSlot& task, std::uint64_t count) {
    for (std::uint64_t n = 1; n <= count; ++n) {
      provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"Answer " + std::to_string(n) + "."})));
      const std::string answer = router_.call(kRunMethod, runPayload(1, 1, "turn " + std::to_string(n)));
      if (answer != accepted(n)) return ::testing::AssertionFailure() << "turn " << n << ": " << answer;
      if (auto folded = runFolded(task, n); !folded) return folded << " (turn " << n << ")";
    }
    return ::testing::AssertionSuccess();
  }
  std::uint64_t presentRuns(const TaskSlot& task) const {
    std::uint64_t n = 0;
    for (const RunSlot& run : task.runs) n += run.present != 0 ? 1 : 0;
    return n;
  }
};

TEST_F(RunLimitRoad, ATaskHoldsSixteenRunsAndRefusesTheSeventeenthKeepingThemAll) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  ASSERT_EQ(task->runs.count, wb_->limits.runsPerTask);
  ASSERT_EQ(wb_->limits.runsPerTask, 16u);
  ASSERT_TRUE(runTurns(*task, 16));
  // The sixteenth filled the last free place.
  EXPECT_EQ(presentRuns(*task), 16u);

  const std::uint64_t budget = wb_->budgetUsed;
  const std::uint64_t revision = wb_->revision;
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"Answer 17."})));
  EXPECT_EQ(router_.call(kRunMethod, runPayload(1, 1, "turn 17")),
            router_.ok(R"({"accepted":false,"taskId":"1","runId":null,"reason":"capacity_reached"})"));
  for (int i = 0; i < 5; ++i) step();
  // Nothing was asked of the provider, nothing charged or dropped: every Run stays as it was, the
  // first one (which the later checkpoints cover) included, and the history still holds it.
  EXPECT_EQ(provider_.requests().size(), 16u);
  EXPECT_EQ(wb_->budgetUsed, budget);
  EXPECT_EQ(findRun(*task, 17), nullptr);
  EXPECT_EQ(presentRuns(*task), 16u);
  for (std::uint64_t n = 1; n <= 16; ++n) {
    RunSlot* run = findRun(*task, n);
    ASSERT_NE(run, nullptr) << n;
    EXPECT_EQ(run->completion.phase, 4) << n;
  }
  EXPECT_EQ(findRun(*task, 1)->coverage, 1) << "the first Run is covered by a checkpoint";
  ASSERT_TRUE(stepUntil([&] { return historyBytes().find("Answer 16.") != std::string::npos; }, "the last answer saved"));
  EXPECT_NE(historyBytes().find("Answer 1."), std::string::npos);
  EXPECT_EQ(historyBytes().find("Answer 17."), std::string::npos);
  EXPECT_GE(wb_->revision, revision);
  // Refused again, the same way: the wall does not move.
  EXPECT_EQ(router_.call(kRunMethod, runPayload(1, 1, "turn 17 again")),
            router_.ok(R"({"accepted":false,"taskId":"1","runId":null,"reason":"capacity_reached"})"));
  EXPECT_EQ(provider_.requests().size(), 16u);

  // Another task goes on.
  TaskSlot* next = createTask();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(router_.call(kRunMethod, runPayload(next->id, next->bindingEpoch, "a new task")),
            router_.ok(R"({"accepted":true,"taskId":")" + std::to_string(next->id) + R"(","runId":"1","reason":null})"));
  ASSERT_TRUE(runFolded(*next, 1));
  EXPECT_EQ(findRun(*next, 1)->completion.phase, 4);
  EXPECT_EQ(provider_.requests().size(), 17u);
}

// An input queued behind the sixteenth Run is held with the reason when the pump cannot start it,
// and no seventeenth Run starts.
TEST_F(RunLimitRoad, AnInputQueuedBehindTheSixteenthRunIsHeldForWantOfRoom) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  ASSERT_TRUE(runTurns(*task, 15));
  auto slow = testing_support::sseResponse(reply({"Answer 16."}));
  slow.headDelay = std::chrono::milliseconds(1500);
  provider_.enqueue("/v1/messages", slow);
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"Answer 17."})));
  ASSERT_EQ(router_.call(kRunMethod, runPayload(1, 1, "turn 16")), accepted(16));
  ASSERT_EQ(router_.call(kQueueInputMethod,
                         R"({"taskId":"1","runId":"16","operationId":"op-17","expectedBindingEpoch":"1",)"
                         R"("input":{"kind":"text","text":"turn 17"}})"),
            router_.ok(R"({"operationId":"op-17","taskId":"1","accepted":true,"revision":"1","reason":null})"));
  ASSERT_TRUE(runFolded(*task, 16));
  ASSERT_TRUE(stepUntil([&] { return task->queuedInput.held != 0; }, "the queued input held"));
  EXPECT_EQ(task->queuedInput.present, 1);
  EXPECT_EQ(task->queuedInput.heldReason, kReasonCapacityReached);
  EXPECT_EQ(task->queuedInput.text.view(), "turn 17");
  for (int i = 0; i < 5; ++i) step();
  EXPECT_EQ(findRun(*task, 17), nullptr);
  EXPECT_EQ(presentRuns(*task), 16u);
  EXPECT_EQ(provider_.requests().size(), 16u);
}

}  // namespace
}  // namespace app::commands::road_test
