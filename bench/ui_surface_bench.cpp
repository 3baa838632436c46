// The Linux drawing surface's hot paths.
//
// - A 1,180 x 760 frame converted into the kept premultiplied buffer of a pixel present, against
//   a memcpy of the same bytes (aim: within 2x).
// - A 100 x 20 partial pixel present against a full one of that frame (aim: 1/20).
// - A frame step on the null platform that compiles one changed rectangle and presents it as
//   pixels, against the same step without the present stage (aim: within 1.5x).
// - A retained-delta packet changing 10 of 2,048 commands (drawn in their damage only), and the
//   full packet of all 2,048, each against the least work that gives the same picture
//   (BM_CairoCells): the same rectangles filled straight on a cairo image surface of the same
//   size (for the delta: the damage cleared and the 10 changed cells filled in it; for the full
//   packet: the surface cleared and all 2,048 filled). The delta against the full packet (aim:
//   1/5) is kept as the second ratio.
#include <benchmark/benchmark.h>
#include <cairo.h>

#include <cstring>
#include <vector>

#include "ui/frame/canvas_frame.h"
#include "ui/frame/present_stage.h"
#include "ui/frame_step/frame_step.h"
#include "ui/host_gtk/gpu_packet_encoder.h"
#include "ui/host_gtk/gpu_surface.h"
#include "ui/host_gtk/overlay_pixels.h"
#include "ui/null_platform/null_platform.h"
#include "ui/dispatch/platform_dispatch.h"

namespace {

using namespace ui;
using namespace ui::host_gtk;

constexpr std::uint32_t kWidth = 1180, kHeight = 760;

std::vector<std::uint8_t> frameBytes() {
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(kWidth) * kHeight * 4);
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return rgba;
}

void BM_ConvertFrameToKeptBuffer(benchmark::State& s) {
  const std::vector<std::uint8_t> rgba = frameBytes();
  OverlayPixels kept;
  OverlayUpdate u;
  u.width = kWidth, u.height = kHeight, u.rgba = rgba.data(), u.byteLength = rgba.size();
  u.transparent = s.range(0) != 0;
  for (auto _ : s) {
    applyOverlayUpdate(kept, u, nullptr);
    benchmark::DoNotOptimize(kept.bgra.data());
  }
  s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * rgba.size()));
}
BENCHMARK(BM_ConvertFrameToKeptBuffer)->Arg(0)->Arg(1);

void BM_MemcpyFrame(benchmark::State& s) {
  const std::vector<std::uint8_t> rgba = frameBytes();
  std::vector<std::uint8_t> out(rgba.size());
  for (auto _ : s) {
    std::memcpy(out.data(), rgba.data(), rgba.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * rgba.size()));
}
BENCHMARK(BM_MemcpyFrame);

void BM_PixelPresent(benchmark::State& s) {
  const std::vector<std::uint8_t> rgba = frameBytes();
  OverlayPixels kept;
  OverlayUpdate u;
  u.width = kWidth, u.height = kHeight, u.rgba = rgba.data(), u.byteLength = rgba.size();
  applyOverlayUpdate(kept, u, nullptr);
  u.partial = s.range(0) != 0;
  u.scale = 1, u.dirtyX = 400, u.dirtyY = 300, u.dirtyWidth = 100, u.dirtyHeight = 20;
  for (auto _ : s) {
    applyOverlayUpdate(kept, u, nullptr);
    benchmark::DoNotOptimize(kept.bgra.data());
  }
}
BENCHMARK(BM_PixelPresent)->ArgName("partial")->Arg(0)->Arg(1);

// A canvas view of 200 rectangles on the null platform; each frame moves one of them.
struct FrameStepScene {
  null_platform::NullPlatformState* platform = null_platform::createNullPlatform();
  RuntimeState* state = allocateRuntimeState();
  HostDescriptor descriptor{};
  std::vector<RenderCommand> commands;
  std::uint64_t index = 0;

  explicit FrameStepScene(bool present) {
    platform->config.gpuSurfaces = true;
    RuntimeOptions options{};
    options.maxImagePixelBytes = kMinImagePixelBytes;
    options.platform = null_platform::nullPlatformInterface(*platform);
    options.canvasFrameOptions = frame::kCompileCanvasFrames | (present ? frame::kPresentCanvasPixels : 0);
    initRuntimeState(*state, options);
    frame::installFrameStepServices(state->layerServices);
    ViewOptions surface{};
    surface.windowId = 1, surface.label = Text("canvas"), surface.frame = Rect{0, 0, kWidth, kHeight};
    surface.kind = static_cast<std::uint8_t>(ViewKind::gpu_surface), surface.visible = surface.enabled = true;
    std::memset(surface.gpuOptions, 1, 6);
    (void)options.platform.slots.createView(options.platform.context, &surface);
    ViewRecord& v = state->views[0];
    v.windowId = 1, v.kind = 17, v.id = 41, v.frame = {0, 0, kWidth, kHeight};
    std::memcpy(v.label, "canvas", 6);
    v.labelLength = 6;
    state->viewCount = 1;
    for (std::uint64_t i = 0; i < 200; ++i) {
      RenderCommand c{};
      c.kind = static_cast<std::uint8_t>(RenderCommandKind::FillRect);
      c.fillRect.elementId = 16 * (i + 1) + 1;
      c.fillRect.rect = {static_cast<float>(i % 20) * 58, static_cast<float>(i / 20) * 74, 50, 60};
      c.fillRect.paint.tag = 0;
      c.fillRect.paint.color = {0.2f, 0.4f, static_cast<float>(i % 7) / 7, 1};
      commands.push_back(c);
    }
    step();
  }
  ~FrameStepScene() {
    shutdownRuntime(*state);
    freeRuntimeState(state);
    null_platform::teardownNullPlatform(platform);
  }
  PlatformError step() {
    (void)frame::installRenderCommandsForTesting(*state, 0, commands.data(), commands.size());
    PlatformEvent e = makePlatformEvent(PlatformEventKind::gpu_surface_frame);
    GpuSurfaceFramePayload& f = e.payload.gpuSurfaceFrame;
    f.windowId = 1, f.label = Text("canvas"), f.width = kWidth, f.height = kHeight, f.scaleFactor = 1;
    f.frameIndex = ++index, f.timestampNs = index * 16'666'667;
    return dispatchPlatformEvent(*state, descriptor, e);
  }
};

void BM_FrameStepOneChangedRect(benchmark::State& s) {
  FrameStepScene scene(s.range(0) != 0);
  for (auto _ : s) {
    scene.commands[57].fillRect.rect.x = (scene.index % 2 == 0) ? 400 : 410;
    if (scene.step() != PlatformError::Success) s.SkipWithError("frame step failed");
  }
}
BENCHMARK(BM_FrameStepOneChangedRect)->ArgName("present")->Arg(0)->Arg(1);

GpuCommand cell(std::uint64_t id, float x, float y, float blue) {
  return solidRectCommand(id, {x, y, 20, 12}, {0.3f, 0.5f, blue, 1});
}

// 2,048 cells of 20 x 12 on a 1,180 x 760 surface; a delta changes ten neighbours.
void BM_RenderPackets(benchmark::State& s) {
  const bool deltaPacket = s.range(0) != 0;
  GpuPacket full;
  full.mode = 2, full.baselineId = 7;
  for (std::uint64_t i = 0; i < 2048; ++i)
    full.commands.push_back(cell(i + 1, static_cast<float>(i % 56) * 21, static_cast<float>(i / 56) * 13, 0.5f));
  GpuPacket delta;
  delta.mode = 3, delta.baselineId = 7, delta.flags = 1;
  delta.damageBounds = {0, 0, 10 * 21, 13};
  for (std::uint64_t i = 0; i < 10; ++i) delta.commands.push_back(cell(i + 1, static_cast<float>(i) * 21, 0, 0.9f));
  for (std::uint64_t i = 0; i < 2048; ++i) delta.order.push_back(i + 1);
  const std::vector<std::uint8_t> fullBytes = encodeGpuPacket(full), deltaBytes = encodeGpuPacket(delta);
  auto renderer = GpuRenderer::create();
  auto surface = renderer->createSurface();
  GpuFrameDescriptor d;
  d.width = kWidth, d.height = kHeight;
  d.packet = fullBytes.data(), d.packetLength = fullBytes.size();
  if (!surface->renderPackets(d, nullptr)) s.SkipWithError("full packet refused");
  if (deltaPacket) d.packet = deltaBytes.data(), d.packetLength = deltaBytes.size();
  for (auto _ : s)
    if (!surface->renderPackets(d, nullptr)) s.SkipWithError("packet refused");
  s.SetLabel(deltaPacket ? "mode 3, 10 changed" : "mode 2, 2048 commands");
}
BENCHMARK(BM_RenderPackets)->ArgName("delta")->Arg(0)->Arg(1);

void BM_CairoCells(benchmark::State& s) {
  const bool deltaPacket = s.range(0) != 0;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, kHeight);
  const auto fill = [](cairo_t* cr, double x, double y, double blue) {
    cairo_set_source_rgba(cr, 0.3, 0.5, blue, 1);
    cairo_rectangle(cr, x, y, 20, 12);
    cairo_fill(cr);
  };
  for (auto _ : s) {
    cairo_t* cr = cairo_create(surface);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, 0, 0, 0, 1);
    if (deltaPacket) {
      cairo_rectangle(cr, 0, 0, 10 * 21, 13);
      cairo_clip(cr);
      cairo_paint(cr);
      cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
      for (std::uint64_t i = 0; i < 10; ++i) fill(cr, static_cast<double>(i) * 21, 0, 0.9);
    } else {
      cairo_paint(cr);
      cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
      for (std::uint64_t i = 0; i < 2048; ++i) fill(cr, static_cast<double>(i % 56) * 21, static_cast<double>(i / 56) * 13, 0.5);
    }
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    benchmark::DoNotOptimize(cairo_image_surface_get_data(surface));
  }
  cairo_surface_destroy(surface);
  s.SetLabel(deltaPacket ? "10 cells in the damage" : "2048 cells");
}
BENCHMARK(BM_CairoCells)->ArgName("delta")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
