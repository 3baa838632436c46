#include "app/tasks/runtime/completion_wake.h"

#include <gtest/gtest.h>

namespace app {
namespace {

int gWakes = 0;
ui::PlatformError gAnswer = ui::PlatformError::Success;
ui::PlatformError countWake(void*) {
  ++gWakes;
  return gAnswer;
}

TEST(CompletionWake, TheHostSlotAnswersWhetherTheWakeWasRequested) {
  ApplicationCompletion completion;
  EXPECT_FALSE(invokeHostSlot(nullptr));
  completion.platform.slots.requestFrameFromThread = &countWake;
  EXPECT_FALSE(invokeHostSlot(&completion));  // not copied yet
  EXPECT_EQ(gWakes, 0);
  completion.operationsCopied = true;
  gAnswer = ui::PlatformError::Success;
  EXPECT_TRUE(invokeHostSlot(&completion));
  gAnswer = ui::PlatformError::IoFailed;
  EXPECT_FALSE(invokeHostSlot(&completion));
  EXPECT_EQ(gWakes, 2);
  gAnswer = ui::PlatformError::Success;
  invokeCompletionWake(&completion);
  EXPECT_EQ(gWakes, 3);
}

TEST(CompletionWakeDeathTest, AWakeThatCannotBeRequestedStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ApplicationCompletion completion;
  EXPECT_DEATH(invokeCompletionWake(&completion), "Application completion lost its required main-loop wake");
}

TEST(CompletionWake, TheClockInMilliseconds) {
  const IoInterface io = posixStoreIo();
  IoInterface copy = io;
  const MillisReading r = clockMillis(&copy);
  EXPECT_EQ(r.valid, 1);
  EXPECT_GT(r.ms, 0u);
  FaultingIo faulting(io);
  faulting.arm(IoOp::monotonicNs, 1);
  IoInterface failing = faulting.io();
  const MillisReading bad = clockMillis(&failing);
  EXPECT_EQ(bad.valid, 0);
  EXPECT_EQ(bad.ms, 0u);
  EXPECT_EQ(emptyProvider(nullptr).code, 2u);
}

}  // namespace
}  // namespace app
