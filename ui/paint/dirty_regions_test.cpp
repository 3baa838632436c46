#include "ui/paint/dirty_regions.h"

#include <gtest/gtest.h>

#include "ui/frame/canvas_frame.h"
#include "ui/null_platform/null_platform.h"
#include "ui/runtime/input_records.h"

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

// Inside an input scope the view is only marked; outside it publishes and paints, and the view's
// input slot learns it was painted.
int gPublications = 0;
PlatformError publish(void*, RuntimeState*, std::size_t, bool) {
  ++gPublications;
  return PlatformError::Success;
}

TEST_F(DirtyRegionTest, AnOpenInputScopeDefersThePublicationAndThePaint) {
  state_->views[0].kind = 17;
  state_->layerServices.publishAccessibilityTree = publish;
  gPublications = 0;
  InputViewState& slot = state_->inputPools->views[0];
  slot.viewId = 41;
  struct Case {
    std::uint64_t scopes;
    int walks, publications;
    std::uint8_t pending, painted;
  };
  const Case cases[] = {{1, 0, 0, 1, 0}, {2, 0, 0, 1, 0}, {0, 1, 1, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scopes);
    gWalks = gPublications = 0;
    state_->inputPools->pendingRepaint[0] = state_->inputPools->pendingPublication[0] = 0;
    slot.painted = 0;
    slot.repaintRequested = 1;
    state_->inputPools->scopeDepth = c.scopes;
    const std::size_t before = state_->dirtyRegionCount;
    ASSERT_EQ(markViewDirtyRegion(*state_, 0, {0, 0, 5, 5}), PlatformError::Success);
    EXPECT_EQ(state_->dirtyRegionCount, before + 1) << "the rectangle is recorded either way";
    EXPECT_EQ(gWalks, c.walks);
    EXPECT_EQ(gPublications, c.publications);
    EXPECT_EQ(state_->inputPools->pendingRepaint[0], c.pending);
    EXPECT_EQ(state_->inputPools->pendingPublication[0], c.pending);
    EXPECT_EQ(slot.painted, c.painted);
    EXPECT_EQ(slot.repaintRequested, c.painted != 0 ? 0 : 1);
  }
  state_->inputPools->scopeDepth = 0;
  slot.viewId = 0;
}

}  // namespace
}  // namespace ui::paint
