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

}  // namespace
}  // namespace app::road_test
