/*
 * Drives advanceScrollMomentum directly, without a surrounding frame, on hand-built node lists.
 * The fixture lends view 0 a container with ten rows and a parallel array of scroll states; a test
 * sets a velocity or an offset, calls step() and reads the results back from those same vectors.
 * Node i and scroll state i must describe the same widget, so both arrays are rebuilt together.
 */
#include "ui/frame_step/scroll_momentum.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ui/frame/canvas_frame.h"
#include "tests/support/ui_frame/canvas_runtime.h"
#include "ui/frame_step/frame_step.h"
#include "ui/null_platform/null_platform.h"
#include "ui/runtime/canvas_render_state.h"

namespace ui::frame {
namespace {

using namespace frame_testing;

class ScrollMomentumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_ = null_platform::createNullPlatform();
    state_ = startRuntime(nullPlatformOptions(*platform_));
    ViewRecord& v = declareCanvasView(*state_);
    // The advance answers WindowNotFound for a moving container unless the view's window is open.
    openCanvasWindow(*state_);
    // A scroll container of 200 × 200 holding ten rows of 100, and a row outside it.
    nodes_.resize(12);
    nodes_[0].id = 1, nodes_[0].kind = 6, nodes_[0].depth = 0, nodes_[0].layoutFrame = {0, 0, 200, 200};
    for (std::uint64_t i = 1; i <= 10; ++i) {
      // Ids run one ahead of the index: the container is 1 and the rows are 2 to 11.
      nodes_[i].id = i + 1, nodes_[i].kind = 1, nodes_[i].depth = 1, nodes_[i].hasParent = 1;
      nodes_[i].layoutFrame = {0, static_cast<float>((i - 1) * 100), 200, 100};
    }
    // Depth 0 ends the container's subtree, which makes this row the witness that the shift stops
    // there.
    nodes_[11].id = 99, nodes_[11].kind = 1, nodes_[11].depth = 0, nodes_[11].layoutFrame = {0, 200, 200, 40};
    // One state per node, all zero. Slot 3 of the container's state is the vertical velocity the
    // tests set.
    scroll_.resize(nodes_.size());
    v.retained.nodes = nodes_.data();
    v.retained.scroll = scroll_.data();
    v.retained.count = nodes_.size();
    render_ = canvasRenderState(*state_, 0, true);
    render_->scroll = {0.05f, 10, 0.2f, 0, 12, 0.01f, 0.5f, 1};
  }
  void TearDown() override {
    // Lets go of the borrowed arrays before the runtime stops; some tests pointed the view at
    // locals that no longer exist.
    state_->views[0].retained = RetainedLayout{};
    stopRuntime(state_, platform_);
  }
  // One frame at 60 per second.
  PlatformError step() { return advanceScrollMomentum(*state_, 0, 16.666667f); }

  null_platform::NullPlatformState* platform_ = nullptr;
  RuntimeState* state_ = nullptr;
  CanvasRenderState* render_ = nullptr;
  std::vector<WidgetNode> nodes_;
  std::vector<ScrollState> scroll_;
};

TEST_F(ScrollMomentumTest, AVelocityGlidesAndMovesTheContentTheOtherWay) {
  scroll_[0].values[3] = 1000;
  ASSERT_EQ(step(), PlatformError::Success);
  const float offset = nodes_[0].value;
  // 1000 per second over 16.67 ms is 16.67. The step moves by the speed it started with, and the
  // decay shows only in the velocity checked below.
  EXPECT_NEAR(offset, 16.67f, 0.01f);
  // The first row goes from 0 to -16.67 and the second from 100 to 83.33.
  EXPECT_FLOAT_EQ(nodes_[1].layoutFrame.y, -offset);
  EXPECT_FLOAT_EQ(nodes_[2].layoutFrame.y, 100 - offset);
  EXPECT_FLOAT_EQ(render_->nodes[2].presented.y, 100 - offset);
  EXPECT_FLOAT_EQ(nodes_[11].layoutFrame.y, 200) << "outside the container nothing moves";
  EXPECT_LT(scroll_[0].values[3], 1000);
  EXPECT_GT(scroll_[0].values[3], 0);
  ASSERT_EQ(render_->scrolledNodeCount, 1u);
  EXPECT_EQ(render_->scrolledNodes[0], 1u);
  EXPECT_GE(state_->dirtyRegionCount, 1u);
  // The bound of 400 frames makes a glide that never ends fail the check below and not hang the
  // test.
  for (int f = 0; f < 400 && scroll_[0].values[3] != 0; ++f) ASSERT_EQ(step(), PlatformError::Success);
  EXPECT_EQ(scroll_[0].values[3], 0) << "momentum runs out";
}

TEST_F(ScrollMomentumTest, MinimumVelocityPendingInputAndOverscroll) {
  // Motion needs a speed above the minimum, so one that equals it counts as rest.
  scroll_[0].values[3] = 10;  // the minimum: no motion at all
  ASSERT_EQ(step(), PlatformError::Success);
  EXPECT_EQ(nodes_[0].value, 0);
  EXPECT_EQ(render_->scrolledNodeCount, 0u);

  scroll_[0].values[3] = 1000;
  // Any nonzero timestamp means input is waiting; the step then asks for a frame and leaves the
  // offset alone.
  state_->views[0].gpu.pendingInputTimestampNs = 5;
  ASSERT_EQ(step(), PlatformError::Success);
  EXPECT_EQ(nodes_[0].value, 0) << "input not yet shown holds the scroll";
  state_->views[0].gpu.pendingInputTimestampNs = 0;

  // With the velocity at 0, the pull past the end is the only reason left to move.
  scroll_[0].values[3] = 0;
  nodes_[0].value = -30;  // pulled past the top
  for (int f = 0; f < 200 && nodes_[0].value != 0; ++f) ASSERT_EQ(step(), PlatformError::Success);
  // An exact comparison: the spring has to land on 0 and not merely come close.
  EXPECT_EQ(nodes_[0].value, 0) << "springs back and snaps";
}

TEST_F(ScrollMomentumTest, ANinthScrolledNodeIsNotListed) {
  // Replaces the fixture's tree with nine containers, one more than the scrolled-node list holds.
  nodes_.assign(9, WidgetNode{});
  scroll_.assign(9, ScrollState{});
  for (std::uint64_t i = 0; i < 9; ++i) {
    nodes_[i].id = 100 + i, nodes_[i].kind = 6, nodes_[i].depth = 0;
    nodes_[i].layoutFrame = {0, static_cast<float>(i * 10), 100, 10};
    nodes_[i].contentExtent = 500;
    scroll_[i].values[3] = 1000;
  }
  // assign() may have moved the storage, so the view is given the pointers again.
  state_->views[0].retained.nodes = nodes_.data();
  state_->views[0].retained.scroll = scroll_.data();
  state_->views[0].retained.count = 9;
  // Each container gets a child taller than itself so it has room to move.
  std::vector<WidgetNode> tree;
  // Gets an entry for each child too, which keeps it parallel to the tree.
  std::vector<ScrollState> states;
  for (std::uint64_t i = 0; i < 9; ++i) {
    tree.push_back(nodes_[i]);
    states.push_back(scroll_[i]);
    WidgetNode child{};
    child.id = 200 + i, child.kind = 1, child.depth = 1, child.hasParent = 1;
    // A child 400 tall in a viewport of 10 leaves 390 to scroll.
    child.layoutFrame = {0, static_cast<float>(i * 10), 100, 400};
    tree.push_back(child);
    states.push_back({});
  }
  state_->views[0].retained.nodes = tree.data();
  state_->views[0].retained.scroll = states.data();
  state_->views[0].retained.count = tree.size();
  ASSERT_EQ(step(), PlatformError::Success);
  EXPECT_EQ(render_->scrolledNodeCount, 8u);
  // The ids start at 100, so the eighth and last one listed is 107.
  EXPECT_EQ(render_->scrolledNodes[7], 107u);
  // Containers sit at the even indexes, so the ninth is at 2 * 8 = 16.
  EXPECT_NE(tree[16].value, 0) << "the ninth still moves";
  // A closed window stops the advance with its error.
  state_->windows[0].open = false;
  // The window is only checked once some container needs motion, so this one is given speed again.
  states[0].values[3] = 1000;
  EXPECT_EQ(step(), PlatformError::WindowNotFound);
  // The tree and its states are locals of this test, so the view drops them while they still
  // exist.
  state_->views[0].retained = RetainedLayout{};
}

}  // namespace
}  // namespace ui::frame

namespace ui::frame {
namespace {

// What the tooltip pass and the surface's cursor slot were asked; the tooltip pass may move the
// hover, and with it the view's cursor, to the content that scrolled under the pointer.
struct TooltipCalls {
  std::vector<std::uint8_t> reasons;
  std::uint8_t newCursor = 0;
  // Static, so that it fits the service's function pointer; the instance comes back through the
  // context argument.
  static PlatformError record(void* context, RuntimeState* state, std::size_t vi, std::uint8_t reason) noexcept {
    auto* self = static_cast<TooltipCalls*>(context);
    self->reasons.push_back(reason);
    // Written on each call. While newCursor is 0 the cursor stays at 0 and the host has nothing to
    // hear.
    state->views[vi].cursor = self->newCursor;
    return PlatformError::Success;
  }
};
// A global, because recordCursor ignores its context argument and has no other place to store the
// modes.
std::vector<std::uint8_t> gCursors;
PlatformError recordCursor(void*, std::uint64_t, Text, Text, std::uint8_t mode) {
  gCursors.push_back(mode);
  return PlatformError::Success;
}

// A glide redraws the container's frame only, and the tooltips are asked to follow the content.
TEST_F(ScrollMomentumTest, AGlideMarksTheContainerAndReevaluatesTooltips) {
  TooltipCalls calls;
  state_->layerServices.context = &calls;
  state_->layerServices.reconcileTooltips = TooltipCalls::record;
  scroll_[0].values[3] = 1000;
  ASSERT_EQ(step(), PlatformError::Success);
  ASSERT_EQ(state_->dirtyRegionCount, 1u);
  const Rect r = state_->dirtyRegions[0];
  EXPECT_EQ(r.x, 0);
  EXPECT_EQ(r.y, 0);
  EXPECT_EQ(r.width, 200) << "the container, not the 320 × 240 view";
  EXPECT_EQ(r.height, 200);
  ASSERT_EQ(calls.reasons.size(), 1u);
  EXPECT_EQ(calls.reasons[0], 4);

  // The host hears of the cursor only when the pass changed it.
  gCursors.clear();
  state_->options.platform.slots.configureGpuSurface = recordCursor;
  // The speed is set anew before each step, so that the container surely moves and the tooltip
  // pass runs.
  scroll_[0].values[3] = 1000;
  ASSERT_EQ(step(), PlatformError::Success);
  EXPECT_TRUE(gCursors.empty());
  // The low two bits go from 0 to 2, a change that calls for exactly one call to the host.
  calls.newCursor = 2;
  scroll_[0].values[3] = 1000;
  ASSERT_EQ(step(), PlatformError::Success);
  ASSERT_EQ(gCursors.size(), 1u);
  EXPECT_EQ(gCursors[0], 2);

}

}  // namespace
}  // namespace ui::frame
