// The warning of a UI wake that could not be scheduled, with every allocation refused: a program
// of its own, since it replaces the global operator new. The mutation it follows is already
// committed, so a shortage may cost the warning but never the process.
#include <cstdint>

#include <gtest/gtest.h>

#include "app/base/errors.h"
#include "app/tasks/runtime/task_bridge_methods.h"
#include "tests/support/thread_refusal.h"

namespace app {
namespace {

int gWakes = 0;

std::uint16_t failingWake(void*) noexcept {
  ++gWakes;
  return errorNumber(Error::QueueFull);
}

TEST(UiWakeAllocation, AWakeThatFailsWithNoMemoryLeftLosesOnlyItsWarning) {
  const WorkbenchUiWake wake{nullptr, &failingWake};
  (void)testing_support::refusingAllocationNumber(testing_support::kRefuseEvery,
                                                  [&] { scheduleWorkbenchUiWake(wake); });
  EXPECT_EQ(gWakes, 1);
  // And without a wake at all.
  (void)testing_support::refusingAllocationNumber(testing_support::kRefuseEvery,
                                                  [&] { scheduleWorkbenchUiWake(WorkbenchUiWake{}); });
  SUCCEED() << "both returned";
}

}  // namespace
}  // namespace app
