// Run preparation over the real engine: refusals that must leave nothing reserved.
#include <gtest/gtest.h>

#include "app/tasks/runtime/road_fixture_test.h"

namespace app::road_test {
namespace {

using RunPrepareTest = RoadFixture;

// The slot's next Run id must be above every Run the task still holds: one equal to a held Run's
// id is refused, the prepared Run withdrawn and nothing of the task changed.
TEST_F(RunPrepareTest, ARunIdNotAboveEveryHeldRunIsRefusedWithNothingReserved) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  TaskSessionSlot& slot = *task->session.slot;
  const std::uint64_t runCounter = task->nextRunGeneration;
  const std::uint64_t references = slot.references;
  RunSlot& held = task->runs[task->runs.count - 1];
  ASSERT_EQ(held.present, 0);
  for (const std::uint64_t ahead : {1u, 2u}) {
    SCOPED_TRACE(ahead);
    held.present = 1;
    held.id = slot.lastRunId + ahead;  // the id the slot gives next, then one above it
    RunRequest refused = prepareText(*task, "question");
    EXPECT_EQ(refused.error, errorNumber(Error::CoreCallFailed));
    EXPECT_FALSE(refused.valid);
    if (refused.valid) abandonPreparedRun(refused);
    EXPECT_EQ(sessionState(slot), 0);
    EXPECT_EQ(task->leaseCounter, 0u);
    EXPECT_EQ(task->activeOperationKind, 0);
    EXPECT_EQ(task->nextRunGeneration, runCounter);
    EXPECT_EQ(slot.references, references);
    held.present = 0;
    held.id = 0;
  }

  RunRequest accepted = prepareText(*task, "question");
  ASSERT_EQ(accepted.error, 0);
  abandonPreparedRun(accepted);
  EXPECT_EQ(sessionState(slot), 0);
}

// A task's Run stays its active operation until the central step has taken in the Run's
// published completion: a completion its worker published but the step has not absorbed yet
// still counts as active, so nothing can start over it and skip its fold.
TEST_F(RunPrepareTest, ARunIsActiveUntilItsPublishedCompletionIsTakenIn) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  RunSlot& run = task->runs[0];
  ASSERT_EQ(run.present, 0);
  struct Case {
    const char* name;
    std::uint64_t operationId;
    std::uint8_t latch;
    std::uint8_t absorbed;
    std::uint8_t phase;
    bool forced;
    bool active;
  };
  const Case kCases[] = {
      {"no Run with the operation's id", 9, 0, 0, 0, false, false},
      {"operation id 0", 0, 0, 0, 0, false, false},
      {"running, nothing published", 5, 0, 0, 0, false, true},
      {"published, not yet taken in", 5, 2, 0, 4, false, true},
      {"published and taken in, completed", 5, 2, 1, 4, false, false},
      {"published and taken in, failed", 5, 2, 1, 8, false, false},
      {"taken in with a live phase", 5, 2, 1, 3, false, true},
      {"taken in with a live phase but forced to failed", 5, 2, 1, 3, true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    run.present = 1;
    run.id = 5;
    run.completionLatch.store(c.latch);
    run.completionAbsorbed = c.absorbed;
    run.completion.phase = c.phase;
    run.forcedCompletion.present = c.forced ? 1 : 0;
    task->activeOperationKind = 1;
    task->activeOperationId = c.operationId;
    EXPECT_EQ(taskOperationActive(*task), c.active);
  }
  run.~RunSlot();
  new (&run) RunSlot();
  task->activeOperationKind = 0;
  task->activeOperationId = 0;
  EXPECT_FALSE(taskOperationActive(*task));
  task->activeOperationKind = 3;
  EXPECT_TRUE(taskOperationActive(*task));
  task->activeOperationKind = 0;
}

// A compaction is the task's active operation while its row is there and its result has not
// been taken in; an operation whose row is gone leaves the task free.
TEST_F(RunPrepareTest, ACompactionIsActiveUntilItsResultIsTakenInAndNotWithoutItsRow) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  ASSERT_GT(task->compacts.count, 0u);
  CompactionRow& row = task->compacts[0];
  struct Case {
    const char* name;
    std::uint8_t present;
    std::uint64_t rowId;
    std::uint8_t latch, absorbed, phase;
    bool active;
  };
  const Case kCases[] = {
      {"no row with the operation's id", 1, 8, 0, 0, 0, false},
      {"its row not present", 0, 7, 0, 0, 0, false},
      {"running, nothing published", 1, 7, 0, 0, 0, true},
      {"published, not yet taken in", 1, 7, 2, 0, 3, true},
      {"published and taken in, compacted", 1, 7, 2, 1, 3, false},
      {"published and taken in, failed", 1, 7, 2, 1, 8, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    row.present = c.present;
    row.id = c.rowId;
    row.resultLatch.store(c.latch);
    row.absorbed = c.absorbed;
    row.result.phase = c.phase;
    task->activeOperationKind = 2;
    task->activeOperationId = 7;
    EXPECT_EQ(taskOperationActive(*task), c.active);
  }
  row.present = 0;
  row.id = 0;
  row.resultLatch.store(0);
  row.absorbed = 0;
  row.result.phase = 0;
  task->activeOperationKind = 0;
  task->activeOperationId = 0;
}

// A Run's creation time is the wall clock's reading only within 1 to 8,640,000,000,000,000 ms;
// any other reading leaves the Run without one.
TEST_F(RunPrepareTest, TheCreationTimeIsTakenOnlyWithinItsRange) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  struct Case {
    const char* name;
    std::uint64_t wall;
    bool valid;
    bool kept;
  };
  const Case kCases[] = {
      {"zero", 0, true, false},
      {"the first valid time", 1, true, true},
      {"a present-day time", 1'700'000'000'000, true, true},
      {"the last valid time", 8'640'000'000'000'000, true, true},
      {"one past the last", 8'640'000'000'000'001, true, false},
      {"a failed read", 1'700'000'000'000, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RunLimits limits = initRunLimits(runtime_);
    limits.clocks.context = const_cast<Case*>(&c);
    limits.clocks.wallMs = [](void* context) noexcept {
      const Case& k = *static_cast<const Case*>(context);
      return ClockReading{k.wall, k.valid};
    };
    LoadedRunInput input;
    input.text = "q";
    RunRequest r = prepareRunRequest(runtime_, task->id, task->bindingEpoch, input, RunOrigin{}, limits);
    ASSERT_EQ(r.error, 0) << errorName(static_cast<Error>(r.error));
    const OptionalU64& created = task->runs[r.runIndex].submittedAtUnixMs;
    EXPECT_EQ(created.present != 0, c.kept);
    if (c.kept) {
      EXPECT_EQ(created.value, c.wall);
    }
    abandonPreparedRun(r);
  }
}

}  // namespace
}  // namespace app::road_test
