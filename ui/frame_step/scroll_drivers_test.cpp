/*
 * Runs whole canvas frames on a null platform whose scroll-driver slot is replaced by a recorder,
 * then checks what the slot was handed and what the render state remembers. A test builds a widget
 * list, lends it to view 0 with use() and calls frame(); answering() stores the sent records in
 * file-wide variables and returns gAnswer. The tests share those variables, so SetUp resets the
 * answer and the counts.
 */
#include "ui/frame_step/scroll_drivers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ui/frame/canvas_frame.h"
#include "tests/support/ui_frame/canvas_runtime.h"
#include "ui/frame_step/frame_step.h"
#include "ui/null_platform/null_platform.h"
#include "ui/runtime/canvas_render_state.h"

namespace ui::frame {
namespace {

using namespace frame_testing;

// The result the recorder gives back; a test sets it before frame() to play a refusing host.
PlatformError gAnswer = PlatformError::Success;
std::size_t gSent = 0, gRegions = 0;
std::vector<ScrollDriverRecord> gDrivers;
std::vector<ScrollRegionRecord> gRegionRecords;

// A plain function without captures, so the results go to globals. Both arrays are copied, which
// lets a test read them after the frame has returned.
PlatformError answering(void*, std::uint64_t, Text, const ScrollDriverRecord* d, std::size_t n,
                        const ScrollRegionRecord* r, std::size_t regions) {
  gSent = n;
  gRegions = regions;
  gDrivers.assign(d, d + n);
  gRegionRecords.assign(r, r + regions);
  return gAnswer;
}

// A region as x, y, width, height.
std::vector<float> regionRect(const ScrollRegionRecord& r) {
  // The first 16 bytes of a record are four floats; memcpy reads them without assuming that the
  // byte array is aligned for float.
  std::vector<float> v(4);
  std::memcpy(v.data(), r.bytes, 16);
  return v;
}
bool supportsAll(void*, std::uint8_t) { return true; }

class ScrollDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gAnswer = PlatformError::Success;
    gSent = gRegions = 0;
    platform_ = null_platform::createNullPlatform();
    RuntimeOptions options = nullPlatformOptions(*platform_);
    options.platform.slots.supports = supportsAll;  // a test platform over the null one
    options.platform.slots.setGpuSurfaceScrollDrivers = answering;
    state_ = startRuntime(options);
    installFrameStepServices(state_->layerServices);
    declareCanvasView(*state_);
  }
  void TearDown() override {
    // The vectors given to use() are locals of the test body and already gone here, so the view
    // drops its pointers before the runtime stops.
    state_->views[0].retained = RetainedLayout{};
    stopRuntime(state_, platform_);
  }
  // Lends the nodes without copying them: the vector must outlive the last frame() of the test,
  // and if it grows it must be passed here again.
  void use(std::vector<WidgetNode>& nodes) {
    state_->views[0].retained.nodes = nodes.data();
    state_->views[0].retained.count = nodes.size();
  }
  PlatformError frame() {
    GpuSurfaceFramePayload f{};
    f.windowId = 1;
    f.label = Text("canvas");
    f.width = 320, f.height = 240, f.scaleFactor = 1;
    HostDescriptor d{};
    return runFrameStep(*state_, d, f);
  }
  // Call after frame(): the looked-up pointer is dereferenced directly.
  CanvasRenderState& render() { return *canvasRenderState(*state_, 0, false); }

  null_platform::NullPlatformState* platform_ = nullptr;
  RuntimeState* state_ = nullptr;
};

// Kind 6 is a scroll container. The scrollAxes field stays 0, which means vertical scrolling only.
WidgetNode container(std::uint64_t id, float y) {
  WidgetNode n{};
  n.id = id, n.kind = 6, n.layoutFrame = {0, y, 100, 10};
  return n;
}

TEST_F(ScrollDriverTest, AFailedSyncWarnsAndTheFrameGoesOn) {
  std::vector<WidgetNode> nodes = {container(5, 0)};
  use(nodes);
  gAnswer = PlatformError::CallbackFailed;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(frame(), PlatformError::Success);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "warning(orbel_scroll_drivers): scroll driver sync failed for view 'canvas': CallbackFailed\n");
  EXPECT_EQ(render().lastDriverCount, 0u) << "a refused sync keeps the last lists";
  // An unsupported service is an ordinary answer and not a failure, so this frame prints nothing.
  gAnswer = PlatformError::UnsupportedService;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(frame(), PlatformError::Success);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // Neither earlier frame was accepted, so the host still counts the container as new in this one.
  gAnswer = PlatformError::Success;
  ASSERT_EQ(frame(), PlatformError::Success);
  EXPECT_EQ(render().lastDriverCount, 1u);
  EXPECT_EQ(gDrivers[0].bytes[52], 1) << "new to the host: changed on both axes";
  // The same list again with nothing scrolled in between, so both changed flags fall back to 0.
  ASSERT_EQ(frame(), PlatformError::Success);
  EXPECT_EQ(gDrivers[0].bytes[52], 0);
  EXPECT_EQ(gDrivers[0].bytes[53], 0);
  EXPECT_EQ(gDrivers[0].bytes[55], 0) << "vertical only";
  EXPECT_EQ(gDrivers[0].bytes[56], 1);
}

TEST_F(ScrollDriverTest, SixteenDriversAreSentAndNineOverlaysCollapse) {
  std::vector<WidgetNode> nodes;
  // Seventeen containers, one over the limit, stacked at y = 0, 10 and so on up to 160.
  for (std::uint64_t i = 0; i < 17; ++i) nodes.push_back(container(100 + i, static_cast<float>(i) * 10));
  for (std::uint64_t i = 0; i < 9; ++i) {
    WidgetNode o{};
    // Kind 19 with its backdrop bit claims the whole view, so the nine nodes give nine regions,
    // one over the limit of eight.
    o.id = 300 + i, o.kind = 19, o.layoutFrame = {0, 0, 50, 50};
    o.backdrop = 1;
    nodes.push_back(o);
  }
  use(nodes);
  ASSERT_EQ(frame(), PlatformError::Success);
  EXPECT_EQ(gSent, 16u);
  EXPECT_EQ(render().nodes[16].driven & 1, 1) << "the seventeenth is marked but not sent";
  EXPECT_EQ(gRegions, 1u) << "nine regions collapse into the whole view";
  for (const ScrollDriverRecord& d : gDrivers) {
    // The mask is the 32-bit value at bytes 48 to 51; with the one collapsed region it is 1 for
    // each driver.
    std::uint32_t mask;
    std::memcpy(&mask, d.bytes + 48, 4);
    EXPECT_EQ(mask, 1u);
  }
}

TEST_F(ScrollDriverTest, RegionsOfOtherNodesMaskTheContainer) {
  std::vector<WidgetNode> nodes = {container(5, 0)};
  WidgetNode layered{};
  layered.id = 6, layered.kind = 1, layered.anchored = 1, layered.layoutFrame = {0, 0, 20, 20};
  // A copy with the same own-layer flag and frame, so only the kind can account for the missing
  // region.
  WidgetNode tooltip = layered;
  tooltip.id = 7, tooltip.kind = 40;  // a tooltip makes no region
  nodes.push_back(layered);
  nodes.push_back(tooltip);
  use(nodes);
  ASSERT_EQ(frame(), PlatformError::Success);
  EXPECT_EQ(gRegions, 1u);
  std::uint32_t mask;
  std::memcpy(&mask, gDrivers[0].bytes + 48, 4);
  EXPECT_EQ(mask, 1u);
}

// The region a node makes: an own-layer node its frame (normalised), under a transform the box
// of its four transformed corners; an overlay the whole 320 x 240 view when its overlay bit is
// set, and nothing without it.
TEST_F(ScrollDriverTest, RegionsAreTransformedFramesAndOverlaysWithTheirBit) {
  struct Case {
    const char* name;
    // ownLayer is written to the node's anchored field and overlayBit to its backdrop field.
    std::uint8_t kind, ownLayer, overlayBit;
    WidgetRect frame;
    // Six numbers a, b, c, d, tx, ty, with x' = a*x + c*y + tx and y' = b*x + d*y + ty. In the
    // rotated case x runs 10 to 40 and y runs 20 to 60; x' then runs 100 - 60 = 40 to 100 - 20 =
    // 80 and y' runs 10 to 40, which is the box {40, 10, 40, 30}.
    std::vector<float> transform;  // empty: none
    std::vector<std::vector<float>> regions;
  };
  const std::vector<Case> cases = {
      {"own layer", 1, 1, 0, {10, 20, 30, 40}, {}, {{10, 20, 30, 40}}},
      {"negative extents", 1, 1, 0, {40, 60, -30, -40}, {}, {{10, 20, 30, 40}}},
      {"identity transform", 1, 1, 0, {10, 20, 30, 40}, {1, 0, 0, 1, 0, 0}, {{10, 20, 30, 40}}},
      {"translated", 1, 1, 0, {10, 20, 30, 40}, {1, 0, 0, 1, 5, -6}, {{15, 14, 30, 40}}},
      {"scaled", 1, 1, 0, {10, 20, 30, 40}, {2, 0, 0, 0.5f, 0, 0}, {{20, 10, 60, 20}}},
      // A quarter turn: (x, y) -> (-y, x), then moved right by 100.
      {"rotated", 1, 1, 0, {10, 20, 30, 40}, {0, 1, -1, 0, 100, 0}, {{40, 10, 40, 30}}},
      {"overlay with its bit", 19, 0, 1, {0, 0, 50, 50}, {}, {{0, 0, 320, 240}}},
      {"drawer with its bit", 21, 0, 1, {0, 0, 50, 50}, {}, {{0, 0, 320, 240}}},
      {"overlay without its bit", 20, 0, 0, {0, 0, 50, 50}, {}, {}},
      {"own-layer overlay without its bit", 19, 1, 0, {5, 5, 50, 50}, {}, {{5, 5, 50, 50}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The container has no layer of its own, so a recorded region can only come from node 6.
    std::vector<WidgetNode> nodes = {container(5, 200)};
    WidgetNode n{};
    n.id = 6, n.kind = c.kind, n.anchored = c.ownLayer, n.backdrop = c.overlayBit, n.layoutFrame = c.frame;
    if (!c.transform.empty()) {
      std::copy(c.transform.begin(), c.transform.end(), n.transform);
      n.hasTransform = 1;
    }
    nodes.push_back(n);
    use(nodes);
    // Overlays with their bit set are expected to report exactly this rectangle.
    state_->views[0].frame = Rect{0, 0, 320, 240};
    ASSERT_EQ(frame(), PlatformError::Success);
    // The count is asserted first because the loop below indexes the recorded list by the expected
    // one.
    ASSERT_EQ(gRegionRecords.size(), c.regions.size());
    for (std::size_t i = 0; i < c.regions.size(); ++i) EXPECT_EQ(regionRect(gRegionRecords[i]), c.regions[i]);
  }
}

// An own-layer node inside a closed disclosure group is not shown, so it masks nothing; once the
// group opens it is a region again.
TEST_F(ScrollDriverTest, NodesOfAClosedDisclosureMakeNoRegion) {
  std::vector<WidgetNode> nodes = {container(5, 0)};
  WidgetNode group{};
  group.id = 8, group.kind = 14, group.layoutFrame = {0, 20, 100, 40};
  WidgetNode layered{};
  layered.id = 9, layered.kind = 1, layered.anchored = 1, layered.depth = 1, layered.hasParent = 1;
  // Index 1 is the group, the direct parent of this node.
  layered.parentIndex = 1, layered.layoutFrame = {0, 30, 20, 20};
  nodes.push_back(group);
  nodes.push_back(layered);
  use(nodes);
  ASSERT_EQ(frame(), PlatformError::Success);
  EXPECT_EQ(gRegions, 0u);
  nodes[1].expanded = 1;
  ASSERT_EQ(frame(), PlatformError::Success);
  EXPECT_EQ(gRegions, 1u);
}

}  // namespace
}  // namespace ui::frame
