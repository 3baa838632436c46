/*
 * Drives the motion stages directly on a null-platform runtime, passing hand-picked times in
 * nanoseconds instead of waiting for frames. Each test writes motions or tooltip fields straight
 * into the view's render state, runs a stage and reads the same state back. Layer services are
 * replaced by small functions that report a change or count calls. The first call at a nonzero
 * time usually serves only to start a motion, so later times are measured from it.
 */
#include "ui/frame_step/motion_stages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ui/frame/canvas_frame.h"
#include "tests/support/ui_frame/canvas_runtime.h"
#include "ui/null_platform/null_platform.h"
#include "ui/runtime/canvas_render_state.h"

namespace ui::frame {
namespace {

using namespace frame_testing;

// The fixture owns the widget nodes and lends them to view 0, so a test can change `nodes_` and
// the stages see it at once.
class MotionStagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_ = null_platform::createNullPlatform();
    state_ = startRuntime(nullPlatformOptions(*platform_));
    lendThreeRows(declareCanvasView(*state_), nodes_);
    render_ = canvasRenderState(*state_, 0, true);
  }
  void TearDown() override {
    // The retained layout points at `nodes_`, which the fixture owns. It is emptied so that the
    // runtime does not stop while still holding borrowed nodes.
    state_->views[0].retained = RetainedLayout{};
    stopRuntime(state_, platform_);
  }

  null_platform::NullPlatformState* platform_ = nullptr;
  RuntimeState* state_ = nullptr;
  CanvasRenderState* render_ = nullptr;
  std::vector<WidgetNode> nodes_;
};

TEST_F(MotionStagesTest, ARevealEndsAtItsTargetsAndResets) {
  RevealTransition& tr = render_->reveal;
  tr.reset();
  // Node index 2 goes from y 40 and height 20 to y 80 and height 30.
  tr.entries[0] = {2, 40, 20, 80, 30};
  tr.entryCount = 1;
  tr.durationMs = 100;
  tr.active = 1;
  const std::uint64_t revision = state_->views[0].retained.revision;
  // This frame starts the clock at 1 ms. With a duration of 100 ms, 51 ms is halfway and 101 ms is
  // exactly the end.
  ASSERT_EQ(advanceRevealStage(*state_, 0, 1'000'000), PlatformError::Success);
  ASSERT_EQ(advanceRevealStage(*state_, 0, 51'000'000), PlatformError::Success);
  EXPECT_GT(nodes_[2].layoutFrame.y, 40);
  EXPECT_LT(nodes_[2].layoutFrame.y, 80);
  EXPECT_GT(state_->views[0].retained.revision, revision);
  EXPECT_EQ(render_->nodes[2].presented.y, nodes_[2].layoutFrame.y);
  ASSERT_EQ(advanceRevealStage(*state_, 0, 101'000'000), PlatformError::Success);
  EXPECT_EQ(nodes_[2].layoutFrame.y, 80);
  EXPECT_EQ(nodes_[2].layoutFrame.height, 30);
  EXPECT_EQ(tr.active, 0);
  EXPECT_EQ(tr.stiffness, 220);
  EXPECT_EQ(tr.damping, 28);
  EXPECT_EQ(tr.mass, 1);
  EXPECT_EQ(tr.easing, 1);
}

// Stands in for the split pane service and reports a changed 10 by 10 area on each call, whatever
// the ratio.
PlatformError splitChanges(void*, RuntimeState*, std::size_t, std::uint64_t, bool, float, bool* changed, Rect* area) {
  *changed = true;
  *area = {0, 0, 10, 10};
  return PlatformError::Success;
}

// The node already holds the target 0.5 and duration 0 ends the motion in one step, so only the
// reported change keeps it off the settled list.
TEST_F(MotionStagesTest, AChangedSplitMarksTheViewAndIsNotSettled) {
  state_->layerServices.updateSplitPanes = splitChanges;
  nodes_[1].value = 0.5f;
  render_->widgetMotions[0] = {11, 0.5f, 0, 1, 220, 28, 0, 0, 0.2f};
  render_->widgetMotionCount = 1;
  ASSERT_EQ(advanceWidgetMotions(*state_, 0, 5), PlatformError::Success);
  EXPECT_EQ(render_->widgetMotionCount, 0u);
  EXPECT_EQ(render_->settledMotionCount, 0u);
  EXPECT_EQ(state_->dirtyRegionCount, 1u);
}

TEST_F(MotionStagesTest, WidgetMotionsAndSettlingOffsetsEnd) {
  nodes_[1].value = 0.5f;
  render_->widgetMotions[0] = {11, 0.5f, 0, 1, 220, 28, 0, 0, 0.2f};  // duration 0: done at once
  render_->widgetMotions[1] = {77, 0.3f, 100, 1, 220, 28, 0, 0, 0.2f};  // its node is gone
  render_->widgetMotionCount = 2;
  // Motion 11 finishes first and motion 77 moves into slot 0. The index does not advance, so 77 is
  // looked up in the same call and dropped for want of a node.
  ASSERT_EQ(advanceWidgetMotions(*state_, 0, 5), PlatformError::Success);
  EXPECT_EQ(render_->widgetMotionCount, 0u);
  ASSERT_EQ(render_->settledMotionCount, 1u);
  EXPECT_EQ(render_->settledMotions[0], 11u);

  render_->settling[0] = {12, 0, 10, -4, 0, 0, 100, 1, 220, 28, 0, 0};
  render_->settling[1] = {0, 0, 1, 1, 0, 0, 100, 1, 220, 28, 0, 0};  // id 0 is dropped
  render_->settlingCount = 2;
  ASSERT_EQ(advanceSettlingOffsets(*state_, 0, 1'000'000), PlatformError::Success);
  ASSERT_EQ(render_->settlingCount, 1u);
  // Half of the 100 ms has passed since the start at 1 ms, so x is 10 x (1 - 0.5) = 5.
  ASSERT_EQ(advanceSettlingOffsets(*state_, 0, 51'000'000), PlatformError::Success);
  EXPECT_FLOAT_EQ(render_->settling[0].currentX, 5);
  ASSERT_EQ(advanceSettlingOffsets(*state_, 0, 200'000'000), PlatformError::Success);
  EXPECT_EQ(render_->settlingCount, 0u);
}

// Counts paints across calls. It is global because the service is a plain function pointer, so the
// test resets it first.
int gPainted = 0;
PlatformError countPaint(void*, RuntimeState*, std::size_t) { return ++gPainted, PlatformError::Success; }

// Inside an input scope a settling step and a finished reveal only mark the view; outside one
// they paint it.
TEST_F(MotionStagesTest, InsideAnInputScopeTheViewIsOnlyMarked) {
  ASSERT_NE(state_->inputPools, nullptr);
  const auto savedPaint = state_->layerServices.paintWalk;
  state_->layerServices.paintWalk = countPaint;
  render_->paintOnMotion = 1;
  gPainted = 0;
  InputPools& pools = *state_->inputPools;
  pools.scopeDepth = 1;
  pools.pendingRepaint[0] = pools.pendingPublication[0] = 0;
  render_->settling[0] = {12, 0, 10, -4, 0, 0, 100, 1, 220, 28, 0, 0};
  render_->settlingCount = 1;
  ASSERT_EQ(advanceSettlingOffsets(*state_, 0, 1'000'000), PlatformError::Success);
  EXPECT_EQ(gPainted, 0);
  EXPECT_EQ(pools.pendingRepaint[0], 1);
  // A settling step asks for a repaint alone. Publication is marked only by the `publishAndPaint`
  // call that follows.
  EXPECT_EQ(pools.pendingPublication[0], 0);
  ASSERT_EQ(publishAndPaint(*state_, 0), PlatformError::Success);
  EXPECT_EQ(gPainted, 0);
  EXPECT_EQ(pools.pendingPublication[0], 1);
  pools.scopeDepth = 0;
  // Setting the depth by hand does not run the closing of a scope, so the marks are cleared here.
  // The last check on `pendingRepaint` then proves that the outside path sets none.
  pools.pendingRepaint[0] = pools.pendingPublication[0] = 0;
  // Only 1 ms of the 100 has passed, so the offset is still live and the step paints directly.
  ASSERT_EQ(advanceSettlingOffsets(*state_, 0, 2'000'000), PlatformError::Success);
  EXPECT_EQ(gPainted, 1);
  ASSERT_EQ(publishAndPaint(*state_, 0), PlatformError::Success);
  EXPECT_EQ(gPainted, 2);
  EXPECT_EQ(pools.pendingRepaint[0], 0);
  render_->settlingCount = 0;
  state_->layerServices.paintWalk = savedPaint;
}

int gPlaced = 0;
PlatformError countPlacement(void*, RuntimeState*, std::size_t) { return ++gPlaced, PlatformError::Success; }

TEST_F(MotionStagesTest, TooltipTimers) {
  gPlaced = 0;
  state_->layerServices.placeTooltips = countPlacement;
  CanvasTooltipState& t = render_->tooltip;
  t.pending = 10;
  t.showDeadlineNs = 100;
  t.reopenWindowMs = 300;
  // The window has not been given focus yet, so the pending tooltip goes although its deadline of
  // 100 is still ahead.
  ASSERT_EQ(runTooltipTimers(*state_, 0, 50), PlatformError::Success);
  EXPECT_EQ(t.pending, 0u) << "an unfocused window clears the pending tooltip";
  state_->views[0].windowFocused = true;
  t.pending = 10;
  t.showDeadlineNs = 100;
  ASSERT_EQ(runTooltipTimers(*state_, 0, 50), PlatformError::Success);
  EXPECT_EQ(t.shown, 0u);
  // The deadline itself counts as due: 50 was too early, 100 shows the tooltip.
  ASSERT_EQ(runTooltipTimers(*state_, 0, 100), PlatformError::Success);
  EXPECT_EQ(t.shown, 10u);
  EXPECT_EQ(t.pending, 0u);
  t.hideDeadlineNs = 400;
  ASSERT_EQ(runTooltipTimers(*state_, 0, 400), PlatformError::Success);
  EXPECT_EQ(t.shown, 0u);
  EXPECT_EQ(t.reopenCooldownEndNs, 400u + 300'000'000u);
  EXPECT_EQ(gPlaced, 2) << "placed when shown and when hidden";
  // Time 600 is past the hide deadline of 500, so only the pin keeps it shown.
  t.shown = 10, t.pinned = 1, t.hideDeadlineNs = 500;
  ASSERT_EQ(runTooltipTimers(*state_, 0, 600), PlatformError::Success);
  EXPECT_EQ(t.shown, 10u) << "a pinned tooltip stays";
}

}  // namespace
}  // namespace ui::frame
