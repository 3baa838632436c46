/*
 * Runs a null-platform runtime with one window and one GPU surface view, and takes a widget tree
 * through layout, painting and rendering to PNG bytes that can be compared with a golden file. The
 * constructor describes the same window and view twice, to the platform and in the runtime's own
 * records, and the ids, label and sizes must agree. Layout results live in the view's retained
 * layout, which setTree and relayout refresh and node searches. renderPng encodes what
 * renderPixels returns.
 */
#include "tests/support/ui_canvas.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "tests/support/source_tree.h"
#include "ui/frame/canvas_frame.h"
#include "ui/frame/frame_render.h"
#include "ui/layout/retained_layout.h"
#include "ui/runtime/byte_writer.h"
#include "ui/runtime/png_writer.h"

namespace testing_support {

UiCanvas::UiCanvas(float width, float height) {
  platform_ = ui::null_platform::createNullPlatform();
  platform_->config.gpuSurfaces = platform_->config.pixelFrames = true;
  ui::RuntimeOptions options{};
  options.maxImagePixelBytes = ui::kMinImagePixelBytes;
  // The runtime's options refer to platform_, so the platform is made before the runtime and torn
  // down after it.
  options.platform = ui::null_platform::nullPlatformInterface(*platform_);
  state_ = ui::allocateRuntimeState();
  ui::initRuntimeState(*state_, options);
  // The window and the GPU surface view on the platform too, which the walk's invalidation and
  // the frame's presentation name.
  ui::PlatformInterface& p = state_->options.platform;
  // The window is created before the view, which names it by id.
  ui::WindowOptions window{};
  window.windowId = kWindowId;
  window.label = ui::Text("main");
  window.title = ui::Text("");
  window.frame = {0, 0, width, height};
  ui::WindowRecord record{};
  EXPECT_EQ(p.slots.createWindow(p.context, &window, &record), ui::PlatformError::Success);
  ui::ViewOptions surface{};
  surface.windowId = kWindowId;
  surface.label = ui::Text(kLabel);
  surface.frame = {0, 0, width, height};
  surface.enabled = surface.visible = true;
  for (std::uint8_t& b : surface.gpuOptions) b = 1;
  surface.kind = static_cast<std::uint8_t>(ui::ViewKind::gpu_surface);
  EXPECT_EQ(p.slots.createView(p.context, &surface), ui::PlatformError::Success);
  state_->windowCount = 1;
  state_->windows[0].windowId = kWindowId;
  state_->windows[0].open = true;
  ui::ViewRecord& v = state_->views[0];
  // Taking the id from the runtime's counter keeps it distinct from ids drawn from that counter
  // later.
  v.id = ++state_->viewIdCounter;
  v.windowId = kWindowId;
  v.kind = 17;
  // The label is stored without a terminating null, so its length, 6 for "canvas", has to be set
  // with it.
  v.labelLength = static_cast<std::uint8_t>(kLabel.size());
  std::memcpy(v.label, kLabel.data(), kLabel.size());
  v.frame = {0, 0, width, height};
  v.windowFocused = true;
  v.layoutContext = ui::defaultLayoutContext();
  v.paintSettings = ui::kDefaultPaintContext;
  state_->viewCount = 1;
  ui::frame::canvasRenderState(*state_, 0, true)->paintOnMotion = 1;
}

UiCanvas::~UiCanvas() {
  // The retained layout sits inside the state block, so it is released while that block still
  // exists.
  ui::releaseRetainedLayout(state_->views[0].retained);
  ui::shutdownRuntime(*state_);
  ui::freeRuntimeState(state_);
  ui::null_platform::teardownNullPlatform(platform_);
}

ui::PlatformError UiCanvas::setTree(const ui::WidgetNode* root) {
  root_ = root;
  ui::layout::setDeclaredTreeForTesting(view(), root);
  return relayout();
}

ui::PlatformError UiCanvas::relayout() {
  // Layout uses the view's own coordinates, so only the frame's size counts: a 320 x 240 view
  // gives {0, 0, 320, 240} wherever it sits. The frame is read on each call, so a changed size
  // takes effect here.
  const ui::Rect f = view().frame;
  return ui::layout::applyViewWidgetTree(view(), {0, 0, f.width, f.height});
}

ui::WidgetNode* UiCanvas::node(std::uint64_t id) {
  ui::RetainedLayout& r = view().retained;
  // The result points into the retained array, so look the node up again after a new layout. A
  // view with no nodes gives null.
  for (std::uint64_t i = 0; r.nodes != nullptr && i < r.count; ++i)
    if (r.nodes[i].id == id) return &r.nodes[i];
  return nullptr;
}

ui::paint::PaintWalkResult UiCanvas::paint() {
  ui::paint::PaintWalkResult r{};
  ui::paint::paintWalk(r, *state_, 0);
  return r;
}

std::vector<std::uint8_t> UiCanvas::renderPixels(float scale, std::uint32_t& width, std::uint32_t& height) {
  // Measuring first gives the byte count for both buffers; the render below must get the same
  // scale options for that size to fit.
  const ui::frame::FramePixelSize size = ui::frame::measureFramePixels(*state_, kWindowId, kLabel, {scale, true});
  EXPECT_EQ(size.error, ui::PlatformError::Success);
  std::vector<std::uint8_t> pixels(size.bytes), scratch(size.bytes);
  const ui::frame::RenderedFrame f = ui::frame::renderFrameToPixels(*state_, kWindowId, kLabel, {scale, true},
                                                                    pixels.data(), pixels.size(), scratch.data(),
                                                                    scratch.size());
  // EXPECT records a failure without stopping, so the caller gets the buffer and a size even when
  // the render failed.
  EXPECT_EQ(f.error, ui::PlatformError::Success);
  width = static_cast<std::uint32_t>(f.width);
  height = static_cast<std::uint32_t>(f.height);
  return pixels;
}

namespace {

// The writer's drain callback; context is the std::string that collects the output.
ui::PlatformError appendTo(void* context, const char* bytes, std::size_t length) {
  static_cast<std::string*>(context)->append(bytes, length);
  return ui::PlatformError::Success;
}

}  // namespace

std::string UiCanvas::renderPng(float scale) {
  std::uint32_t w = 0, h = 0;
  const std::vector<std::uint8_t> pixels = renderPixels(scale, w, h);
  std::string png;
  // The writer gathers bytes here and appendTo moves them to png, so this size does not limit the
  // image.
  char buffer[4096];
  ui::ByteWriter out{};
  out.buffer = buffer;
  out.capacity = sizeof buffer;
  out.context = &png;
  out.drain = appendTo;
  EXPECT_EQ(ui::writePng(out, w, h, pixels.data(), pixels.size()), ui::PlatformError::Success);
  // The last bytes may still be in buffer; without the flush png could lack its end.
  EXPECT_EQ(out.flush(), ui::PlatformError::Success);
  return png;
}

void expectPngMatchesGolden(std::string_view name, const std::string& png) {
  const std::filesystem::path golden = sourcePath("tests/fixtures/ui/paint") / (std::string(name) + ".png");
  const char* update = std::getenv("ORVANE_UPDATE_GOLDENS");
  // Only the exact value "1" rewrites the golden; with "0" or "true" the comparison still runs. A
  // rewrite returns without comparing anything.
  if (update != nullptr && std::string_view(update) == "1") {
    std::filesystem::create_directories(golden.parent_path());
    std::ofstream(golden, std::ios::binary) << png;
    return;
  }
  std::ifstream in(golden, std::ios::binary);
  // A golden that cannot be opened reads as empty, so a non-empty png then fails below with "0
  // bytes against" its size.
  const std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (expected == png) return;
  // The actual image goes into the folder the test runs in (its build folder), never the source tree.
  const std::filesystem::path actual = std::filesystem::current_path() / (std::string(name) + ".actual.png");
  std::ofstream(actual, std::ios::binary) << png;
  ADD_FAILURE() << "the rendering differs from " << golden << " (" << expected.size() << " bytes against "
                << png.size() << "); the actual image is " << actual;
}

}  // namespace testing_support
