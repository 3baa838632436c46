// The present stage through the frame step: the compiled frame drawn into the view's kept pixels
// and handed to the platform's updateOverlayView, on the null platform with the option set by hand.
#include "ui/frame/present_stage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "tests/support/ui_frame/canvas_runtime.h"
#include "ui/frame/frame_render.h"
#include "ui/frame_step/frame_step.h"
#include "ui/null_platform/null_platform.h"
#include "ui/dispatch/platform_dispatch.h"
#include "ui/runtime/view_lookup.h"

namespace ui::frame {
namespace {

using namespace frame_testing;

// Builds a solid rectangle command. Tests keep the same id when they move a rectangle, so two
// lists describe the same element in two places.
RenderCommand fill(std::uint64_t id, RenderRect r, RenderColor c) {
  RenderCommand cmd{};
  cmd.kind = static_cast<std::uint8_t>(RenderCommandKind::FillRect);
  cmd.fillRect.elementId = id;
  cmd.fillRect.rect = r;
  cmd.fillRect.paint.tag = 0;
  cmd.fillRect.paint.color = c;
  return cmd;
}

// Compares two ways to the same pixels: `frame` runs a full step that presents, while `reference`
// renders the current state into a fresh buffer. Both use `scale_`, so a test that changes it
// changes both sides.
class PresentStageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_ = null_platform::createNullPlatform();
    ASSERT_NE(platform_, nullptr);
    // Set before the runtime options are built from the platform and the runtime starts.
    platform_->config.gpuSurfaces = true;
    RuntimeOptions options = nullPlatformOptions(*platform_);
    // The null platform's default only compiles frames, as the last test shows, so presenting has
    // to be switched on here.
    options.canvasFrameOptions = kCompileCanvasFrames | kPresentCanvasPixels;
    state_ = startRuntime(options);
    ASSERT_NE(state_, nullptr);
    installFrameStepServices(state_->layerServices);
    // The view on both sides: the platform's drawing surface and the runtime's canvas record.
    ViewOptions surface{};
    surface.windowId = 1, surface.label = Text("canvas"), surface.frame = Rect{0, 0, 64, 48};
    surface.kind = static_cast<std::uint8_t>(ViewKind::gpu_surface), surface.visible = surface.enabled = true;
    const std::uint8_t gpu[6] = {1, 1, 1, 1, 1, 1};
    std::memcpy(surface.gpuOptions, gpu, 6);
    // This creates the surface on the platform alone, bypassing the runtime. `declareCanvasView`
    // below adds the runtime's own record. Window 1 and the label "canvas" are what the frame
    // events and lookups use, so they must agree.
    ASSERT_EQ(options.platform.slots.createView(options.platform.context, &surface), PlatformError::Success);
    declareCanvasView(*state_, Rect{0, 0, 64, 48});
    openCanvasWindow(*state_);
  }
  void TearDown() override {
    stopRuntime(state_, platform_);
  }
  void install(const std::vector<RenderCommand>& list) {
    ASSERT_EQ(installRenderCommandsForTesting(*state_, 0, list.data(), list.size()), PlatformError::Success);
  }
  // Times follow the index at about 60 frames a second: index 3 gives 50,000,001 ns.
  PlatformError frame(std::uint64_t index) {
    PlatformEvent e = makePlatformEvent(PlatformEventKind::gpu_surface_frame);
    GpuSurfaceFramePayload& f = e.payload.gpuSurfaceFrame;
    f.windowId = 1;
    f.label = Text("canvas");
    f.width = 64;
    f.height = 48;
    f.scaleFactor = scale_;
    f.frameIndex = index;
    f.timestampNs = index * 16'666'667;
    return runFrameStep(*state_, descriptor_, f);
  }
  std::vector<std::uint8_t> reference() {
    // Measuring comes first because the renderer writes into a buffer that the caller must size.
    const FramePixelSize size = measureFramePixels(*state_, 1, "canvas", {scale_, true});
    EXPECT_EQ(size.error, PlatformError::Success);
    std::vector<std::uint8_t> pixels(size.bytes);
    const RenderedFrame r = renderFrameToPixels(*state_, 1, "canvas", {scale_, true}, pixels.data(), pixels.size(),
                                                nullptr, 0);
    EXPECT_EQ(r.error, PlatformError::Success);
    return pixels;
  }
  std::uint8_t presentPath() {
    const std::optional<std::size_t> at = findViewByLabel(*state_, 1, "canvas");
    EXPECT_TRUE(at.has_value());
    // A missing view yields 255, which matches neither of the paths 0 and 2 that the tests expect.
    return at.has_value() ? state_->views[*at].gpu.presentPath : 255;
  }
  std::vector<std::uint8_t> presented() {
    const PresentedPixels p = presentedPixelsForTesting(*state_, 41);
    return {p.rgba.begin(), p.rgba.end()};
  }

  null_platform::NullPlatformState* platform_ = nullptr;
  RuntimeState* state_ = nullptr;
  HostDescriptor descriptor_{};
  float scale_ = 1;
};

TEST_F(PresentStageTest, FramesArePresentedAsTheSoftwareRendererDrawsThem) {
  install({fill(17, {4, 4, 20, 10}, {1, 0, 0, 1}), fill(33, {30, 20, 10, 10}, {0, 0.5f, 1, 1})});
  EXPECT_EQ(presentPath(), 0) << "nothing presented yet";
  ASSERT_EQ(frame(1), PlatformError::Success);
  EXPECT_EQ(platform_->overlayCount, 1u);
  EXPECT_EQ(presentPath(), 2) << "presented as pixels";
  EXPECT_EQ(presentedPixelsForTesting(*state_, 41).width, 64u);
  EXPECT_EQ(presented(), reference());

  // Nothing changed: nothing is presented.
  ASSERT_EQ(frame(2), PlatformError::Success);
  // The count stays at 1, so an unchanged list does not reach the platform a second time.
  EXPECT_EQ(platform_->overlayCount, 1u);

  // One rectangle moved: a partial present whose pixels are again the full render's.
  install({fill(17, {8, 4, 20, 10}, {1, 0, 0, 1}), fill(33, {30, 20, 10, 10}, {0, 0.5f, 1, 1})});
  ASSERT_EQ(frame(3), PlatformError::Success);
  EXPECT_EQ(platform_->overlayCount, 2u);
  EXPECT_EQ(presented(), reference());
}

// The commands stay the same and only the scale changes, which still has to produce a new present.
// The buffer grows from 64 to 128 pixels across, so the kept pixels no longer fit.
TEST_F(PresentStageTest, AScaleChangeRedrawsTheWholeBuffer) {
  install({fill(17, {4, 4, 20, 10}, {1, 0, 0, 1})});
  ASSERT_EQ(frame(1), PlatformError::Success);
  scale_ = 2;
  ASSERT_EQ(frame(2), PlatformError::Success);
  EXPECT_EQ(presentedPixelsForTesting(*state_, 41).width, 128u);
  EXPECT_EQ(presented(), reference());
}

TEST_F(PresentStageTest, ThePlatformsRefusalEndsTheStep) {
  install({fill(17, {4, 4, 20, 10}, {1, 0, 0, 1})});
  const PlatformInterface& p = state_->options.platform;
  // The view is closed on the platform only. The runtime still knows it and draws the frame, and
  // the platform's error must come back through the frame step.
  ASSERT_EQ(p.slots.closeView(p.context, 1, Text("canvas")), PlatformError::Success);
  EXPECT_EQ(frame(1), PlatformError::ViewNotFound);
  EXPECT_EQ(presentPath(), 0) << "a refused present took no path";
}

// The options are bits: "linux" has both, "null" compiles without presenting, and "windows" has
// neither.
TEST(CanvasFrameOptions, PerPlatform) {
  EXPECT_EQ(canvasFrameOptionsFor("null"), kCompileCanvasFrames);
  EXPECT_EQ(canvasFrameOptionsFor("linux"), kCompileCanvasFrames | kPresentCanvasPixels);
  EXPECT_EQ(canvasFrameOptionsFor("windows"), 0);
}

}  // namespace
}  // namespace ui::frame
