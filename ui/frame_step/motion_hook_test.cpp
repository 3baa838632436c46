/*
 * Runs the widget motion, reveal and settling stages on a null-platform runtime, once without a
 * hook and once with a hook program that computes the same rules, and expects the same numbers
 * both times. The program is a plain function, so its fault switch and call counter are globals
 * that SetUp resets. A second suite makes the program give malformed answers and expects the
 * process to end.
 */
#include "ui/frame_step/motion_hook.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ui/frame/canvas_frame.h"
#include "tests/support/ui_frame/canvas_runtime.h"
#include "ui/frame/motion_hooks.h"
#include "ui/frame_step/motion_stages.h"
#include "ui/null_platform/null_platform.h"
#include "ui/runtime/canvas_render_state.h"
#include "ui/runtime/packet_fields.h"

namespace ui::frame {
namespace {

using namespace frame_testing;

namespace mw = motion_wire;

enum class Fault { None, ShortClock, PoseFlag };
Fault gFault = Fault::None;
int gAsked = 0;

// A test stand-in for an application's compiled motion hook answering the built-in rules.
std::size_t motionProgram(const void* request, std::size_t length, void* answer, std::size_t) {
  const auto* q = static_cast<const std::uint8_t*>(request);
  auto* a = static_cast<std::uint8_t*>(answer);
  ++gAsked;
  if (q[0] == 0x12 && q[1] == 0x05) {
    std::uint64_t start, now;
    std::memcpy(&start, q + 8, 8);
    std::memcpy(&now, q + 16, 8);
    // Same rule as timedMotionProgress: start 0 at now 5'000'000 answers 5'000'000, and sending
    // that back on a later frame leaves it unchanged.
    const std::uint64_t adjusted = start == 0 || start > now ? now : start;
    std::memcpy(a, &adjusted, 8);
    // All eight bytes are written, but reporting 7 fails the caller's exact length check.
    return gFault == Fault::ShortClock ? 7 : 8;
  }
  if (q[0] == 0x12 && q[1] == 0x04) {
    const float p = getF(q + 4), f1 = getF(q + 8), f2 = getF(q + 12), t1 = getF(q + 16), t2 = getF(q + 20);
    const bool done = p >= 1;
    float first, second;
    // Settling offsets run towards zero, so the to values are ignored: from 10 at progress 0.5
    // gives 5.
    if (q[3] == motion_hook::kPoseSettling) {
      first = f1 * (1 - p), second = f2 * (1 - p);
    } else {
      // At the end the target itself is returned, so rounding in the interpolation cannot leave
      // the value slightly off.
      first = done ? t1 : f1 + p * (t1 - f1);
      second = done ? t2 : f2 + p * (t2 - f2);
    }
    std::memset(a, 0, 12);
    a[0] = gFault == Fault::PoseFlag ? 2 : done ? 1 : 0;
    putF(a + 4, first), putF(a + 8, second);
    return 12;
  }
  // One progress through the motion transport.
  EXPECT_EQ(length, mw::kHeader + mw::kSlotSize);
  const std::uint8_t* slot = q + mw::kHeader;
  MotionTiming timing{};
  std::memcpy(&timing.startNs, slot + 8, 8);
  timing.durationMs = get32(slot + mw::kDuration);
  timing.easing = static_cast<std::uint8_t>(get32(slot + mw::kEasing));
  timing.mass = getF(slot + mw::kSpring), timing.stiffness = getF(slot + mw::kSpring + 4);
  timing.damping = getF(slot + mw::kSpring + 8);
  std::uint64_t now;
  std::memcpy(&now, q + mw::kNow, 8);
  std::memset(a, 0, mw::kHeader + mw::kItemSize);
  put32(a, 1), put32(a + 8, 1);
  std::uint8_t* item = a + mw::kHeader;
  std::memcpy(item + 8, slot, 8);
  put32(item + 16, 1);
  // This timing is a local copy, so a start changed here would not reach the caller; the clock
  // question has already settled it.
  putF(item + 20, timedMotionProgress(timing, now));
  return mw::kHeader + mw::kItemSize;
}

class MotionHookTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // This style runs the test binary again for the death statement, so the child process goes
    // through SetUp and builds its own runtime.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    gFault = Fault::None;
    gAsked = 0;
    platform_ = null_platform::createNullPlatform();
    state_ = startRuntime(nullPlatformOptions(*platform_));
    lendThreeRows(declareCanvasView(*state_), nodes_);
    render_ = canvasRenderState(*state_, 0, true);
    // With the parameter false the hook is left unset and the stages use the built-in rules.
    if (GetParam()) render_->motionHook = motionProgram;
  }
  void TearDown() override {
    // The view is reached through state_, so this has to come before stopRuntime.
    state_->views[0].retained = RetainedLayout{};
    stopRuntime(state_, platform_);
  }

  null_platform::NullPlatformState* platform_ = nullptr;
  RuntimeState* state_ = nullptr;
  CanvasRenderState* render_ = nullptr;
  std::vector<WidgetNode> nodes_;
};

// Holds pairs, a ratio followed by its done flag as 1 or 0, so one callback adds two entries.
std::vector<float> gRatios;
PlatformError recordRatio(void*, RuntimeState*, std::size_t, std::uint64_t, bool done, float ratio, bool* changed,
                          Rect*) {
  gRatios.push_back(ratio);
  gRatios.push_back(done ? 1 : 0);
  *changed = false;
  return PlatformError::Success;
}

// Every stage gives the same poses with the built-in-rule program as without a hook.
TEST_P(MotionHookTest, MotionsMoveAsTheBuiltInRulesMoveThem) {
  gRatios.clear();
  state_->layerServices.updateSplitPanes = recordRatio;
  nodes_[1].value = 0.5f;
  render_->widgetMotions[0] = {11, 0.5f, 100, 1, 220, 28, 1, 0, 0.2f};
  render_->widgetMotionCount = 1;
  // The first call pulls the start to 5 ms; with a duration of 100 ms the three calls sample
  // progress 0, 0.5 and 1.
  for (std::uint64_t now : {5'000'000ull, 55'000'000ull, 105'000'000ull})
    ASSERT_EQ(advanceWidgetMotions(*state_, 0, now), PlatformError::Success);
  const std::vector<float> want = {0.2f, 0, 0.2f + 0.3f * 0.5f, 0, 0.5f, 1};
  ASSERT_EQ(gRatios.size(), want.size());
  for (std::size_t k = 0; k < want.size(); ++k) EXPECT_FLOAT_EQ(gRatios[k], want[k]) << k;
  EXPECT_EQ(render_->widgetMotionCount, 0u);

  RevealTransition& tr = render_->reveal;
  tr.reset();
  tr.entries[0] = {2, 40, 20, 80, 30};
  tr.entryCount = 1;
  tr.durationMs = 100;
  tr.active = 1;
  ASSERT_EQ(advanceRevealStage(*state_, 0, 1'000'000), PlatformError::Success);
  // 50 of 100 ms have passed, so t is 0.5 and smoothstep gives 0.25 * 2 = 0.5. That puts y at 40 +
  // 0.5 * 40 = 60 and the height at 20 + 0.5 * 10 = 25.
  ASSERT_EQ(advanceRevealStage(*state_, 0, 51'000'000), PlatformError::Success);
  EXPECT_FLOAT_EQ(nodes_[2].layoutFrame.y, 60);  // smoothstep at one half
  EXPECT_FLOAT_EQ(nodes_[2].layoutFrame.height, 25);
  ASSERT_EQ(advanceRevealStage(*state_, 0, 101'000'000), PlatformError::Success);
  EXPECT_EQ(nodes_[2].layoutFrame.y, 80);
  EXPECT_EQ(tr.active, 0);

  render_->settling[0] = {12, 0, 10, -4, 0, 0, 100, 1, 220, 28, 0, 0};
  render_->settlingCount = 1;
  ASSERT_EQ(advanceSettlingOffsets(*state_, 0, 1'000'000), PlatformError::Success);
  ASSERT_EQ(advanceSettlingOffsets(*state_, 0, 51'000'000), PlatformError::Success);
  EXPECT_FLOAT_EQ(render_->settling[0].currentX, 5);
  EXPECT_FLOAT_EQ(render_->settling[0].currentY, -2);
  // 199 ms after the start is past the 100 ms span, so progress is held at 1 and the finished
  // entry leaves the list.
  ASSERT_EQ(advanceSettlingOffsets(*state_, 0, 200'000'000), PlatformError::Success);
  EXPECT_EQ(render_->settlingCount, 0u);
  // Without this check both runs could pass on the built-in rules alone; it proves the hook was
  // asked in one run and not in the other.
  EXPECT_EQ(gAsked != 0, GetParam());
}

// Broken answers need a hook to give them: these cases run with one only.
class MotionHookDeathTest : public MotionHookTest {};

TEST_P(MotionHookDeathTest, BrokenAnswersEndTheProcess) {
  render_->settling[0] = {12, 0, 10, -4, 0, 0, 100, 1, 220, 28, 0, 0};
  render_->settlingCount = 1;
  gFault = Fault::ShortClock;
  EXPECT_DEATH((void)advanceSettlingOffsets(*state_, 0, 1'000'000), "invalid compiled widget motion result length");
  // The death statement ran in a child process, so the settling entry here is still as first set.
  // The clock now answers correctly, which lets the call get as far as the pose check.
  gFault = Fault::PoseFlag;
  EXPECT_DEATH((void)advanceSettlingOffsets(*state_, 0, 1'000'000), "invalid compiled motion pose");
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutHook, MotionHookTest, ::testing::Bool());
INSTANTIATE_TEST_SUITE_P(WithHook, MotionHookDeathTest, ::testing::Values(true));

// Hook programs read these packets at fixed offsets, so a changed size has to show up here.
TEST(MotionHookLayouts, OffsetsArePinned) {
  EXPECT_EQ(motion_hook::kClockSize, 24u);
  EXPECT_EQ(motion_hook::kClockAnswer, 8u);
  EXPECT_EQ(motion_hook::kPoseSize, 32u);
  EXPECT_EQ(motion_hook::kPoseAnswer, 12u);
  EXPECT_EQ(motion_hook::kPoseSettling, 3);
}

}  // namespace
}  // namespace ui::frame
