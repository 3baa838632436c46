#include "ui/paint/dirty_regions.h"

#include <gtest/gtest.h>

#include "ui/frame/canvas_frame.h"
#include "ui/null_platform/null_platform.h"

namespace ui::paint {
namespace {

int gWalks = 0;
PlatformError gWalkAnswer = PlatformError::Success;
PlatformError walk(void*, RuntimeState*, std::size_t) {
  ++gWalks;
  return gWalkAnswer;
}

class DirtyRegionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gWalks = 0;
    gWalkAnswer = PlatformError::Success;
    platform_ = null_platform::createNullPlatform();
    RuntimeOptions options{};
    options.maxImagePixelBytes = kMinImagePixelBytes;
    options.platform = null_platform::nullPlatformInterface(*platform_);
    state_ = allocateRuntimeState();
    initRuntimeState(*state_, options);
    state_->layerServices.paintWalk = walk;
    ViewRecord& v = state_->views[0];
    v.id = 41;
    v.kind = 3;
    v.frame = {100, 50, 200, -100};  // extends upwards: covers y 0 to 50... of the window
    state_->viewCount = 1;
  }
  void TearDown() override {
    shutdownRuntime(*state_);
    freeRuntimeState(state_);
    null_platform::teardownNullPlatform(platform_);
  }
  null_platform::NullPlatformState* platform_ = nullptr;
  RuntimeState* state_ = nullptr;
};

TEST_F(DirtyRegionTest, RectanglesAreClampedToTheViewAndTheListKeepsEight) {
  ASSERT_EQ(markViewDirtyRegion(*state_, 0, {190, 90, 50, -20}), PlatformError::Success);
  ASSERT_EQ(state_->dirtyRegionCount, 1u);
  const Rect a = state_->dirtyRegions[0];
  EXPECT_FLOAT_EQ(a.x, 290);  // origin 100 + 190, clamped at width 200
  EXPECT_FLOAT_EQ(a.width, 10);
  EXPECT_FLOAT_EQ(a.y, -50 + 70);  // origin 50 - 100, rectangle 70 to 90
  EXPECT_FLOAT_EQ(a.height, 20);
  EXPECT_EQ(state_->pendingFrame.pending, 1);
  EXPECT_EQ(state_->pendingFrame.reason, 3);
  // Wholly outside: the view's whole frame as stored.
  ASSERT_EQ(markViewDirtyRegion(*state_, 0, {500, 0, 10, 10}), PlatformError::Success);
  EXPECT_FLOAT_EQ(state_->dirtyRegions[1].height, -100);
  for (int i = 0; i < 7; ++i) ASSERT_EQ(markViewDirtyRegion(*state_, 0, {float(i), 0, 1, 1}), PlatformError::Success);
  EXPECT_EQ(state_->dirtyRegionCount, 8u);
  EXPECT_FLOAT_EQ(state_->dirtyRegions[7].x, 105);  // the ninth (x = 6) was dropped
  EXPECT_EQ(gWalks, 0);  // not a canvas view
}

// A canvas view paints from its creation, before any frame made its render state.
TEST_F(DirtyRegionTest, ACanvasViewThatPaintsRunsItsPaintWalk) {
  state_->views[0].kind = 17;
  gWalkAnswer = PlatformError::DisplayListFull;
  EXPECT_EQ(markViewDirtyRegion(*state_, 0, {0, 0, 5, 5}), PlatformError::DisplayListFull);
  EXPECT_EQ(gWalks, 1);
  frame::canvasRenderState(*state_, 0, false)->paintOnMotion = 0;
  EXPECT_EQ(markViewDirtyRegion(*state_, 0, {0, 0, 5, 5}), PlatformError::Success);
  EXPECT_EQ(gWalks, 1) << "painting switched off";
}

}  // namespace
}  // namespace ui::paint
