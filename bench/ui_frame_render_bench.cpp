// The software renderer against its neighbours.
//
// - renderFrameToPixels of a 1180 x 760 canvas frame of 300 commands (shapes, 40 lines of text,
//   images, a shadow, a blur of radius 3) against writePng of the pixels it made: a screenshot
//   should cost at most about three times its encoding. The allocations counter shows that a
//   render allocates nothing after its first call; pixel_hash is a hash of the frame it made,
//   the same before and after any change that must not alter the picture.
// - renderFrameToPixels of 1,000 widgets (a rounded face and a two-character label each) on the
//   same canvas, against the same encoding; again with no glyph coverage kept from the frame before.
// - A fill_path circle of radius 200 against a fill_rect of its bounds: what exact coverage on
//   four sub-scanlines costs over a plain fill.
// - compileCanvasFrame of 2,048 commands against one renderCommandExtent pass over them: what
//   planning and overrides add to the extents they need.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/allocation_counter.h"
#include "ui/frame/canvas_frame.h"
#include "ui/text/command_extent.h"
#include "ui/frame/frame_render.h"
#include "ui/frame/glyph_render.h"
#include "ui/frame/reference_render.h"
#include "ui/runtime/byte_writer.h"
#include "ui/runtime/png_writer.h"
#include "ui/runtime/runtime_state.h"

namespace {

using namespace ui;

Paint solid(float r, float g, float b, float a = 1) {
  Paint p{};
  p.tag = 0;
  p.color = {r, g, b, a};
  return p;
}

// Holds a runtime state with one open window and one canvas view, plus the storage its commands
// point into: strings in lines and pixels in picture. These must stay in place and unchanged while
// the installed commands are in use.
struct Scene {
  RuntimeState* state = allocateRuntimeState();
  std::vector<RenderCommand> commands;
  std::vector<std::string> lines;
  std::vector<std::uint8_t> picture;
  std::vector<PathElement> circle;

  explicit Scene(float w, float h) {
    // The window and view records are filled in by hand and no platform is started, which is why
    // the destructor has only the state to free.
    state->windowCount = 1;
    state->windows[0].windowId = 1;
    state->windows[0].open = true;
    state->viewCount = 1;
    ViewRecord& v = state->views[0];
    v.id = 1, v.windowId = 1, v.kind = 17;
    std::memcpy(v.label, "canvas", 6);
    v.labelLength = 6;
    v.frame = {0, 0, w, h};
  }
  ~Scene() { freeRuntimeState(state); }

  // Call this after commands is complete: it passes the vector's current pointer and length, so
  // commands appended later are not part of that call.
  void install() {
    if (frame::installRenderCommandsForTesting(*state, 0, commands.data(), commands.size()) != PlatformError::Success)
      std::abort();
  }

  // Builds 298 commands: a background, 40 text lines, 249 shapes, 6 images, a shadow and a blur.
  // All values come from loop counters, so each run draws the same picture and pixel_hash can be
  // compared between runs.
  void fill() {
    RenderCommand c{};
    c.kind = 5;
    c.fillRect = {0, {0, 0, 1180, 760}, solid(1, 1, 1)};
    commands.push_back(c);
    picture.resize(64 * 64 * 4);
    // The byte pattern repeats after 256 bytes, which is exactly one row of 64 four-byte pixels,
    // so all rows of the picture are alike.
    for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<std::uint8_t>(i * 7);
    // The source is registered under id 9, the id that the image commands below name.
    if (frame::addImageSourceForTesting(*state, {9, 64, 64, picture.data(), picture.size(), 0, 0}) != PlatformError::Success)
      std::abort();
    // All strings are added before any data() pointer is taken. Growing the vector moves its
    // strings, and a short string keeps its characters inside the object, so an earlier pointer
    // could be left dangling.
    for (int i = 0; i < 40; ++i) lines.push_back("Line " + std::to_string(i) + " of the benchmark's text column");
    for (int i = 0; i < 40; ++i) {
      c = RenderCommand{};
      c.kind = 12;
      c.text.source = {};
      c.text.source.face = 1;
      c.text.source.text = lines[static_cast<std::size_t>(i)].data();
      c.text.source.textLength = lines[static_cast<std::size_t>(i)].size();
      c.text.source.size = 13;
      c.text.source.originX = 20;
      // Lines are 18 apart, from 20 for the first to 722 for the last, so the column fits in the
      // height of 760.
      c.text.source.originY = 20 + 18.0f * static_cast<float>(i);
      c.text.color = {0, 0, 0, 1};
      commands.push_back(c);
    }
    // Runs until the list holds 290 commands; with 41 already there, that makes 249 shapes.
    for (int i = 0; commands.size() < 290; ++i) {
      // Multiplying by 37 and 53 modulo 700 scatters the shapes without a random generator. Shape
      // 20 lands at (420, 370), as 740 % 700 is 40 and 1060 % 700 is 360. The 40 x 24 boxes stay
      // within x 380 to 1119 and y 10 to 733, inside the canvas.
      const float x = 380 + static_cast<float>((i * 37) % 700), y = 10 + static_cast<float>((i * 53) % 700);
      c = RenderCommand{};
      switch (i % 4) {
        case 0:
          c.kind = 5;
          c.fillRect = {0, {x, y, 40, 24}, solid(0.2f, 0.4f, 0.8f)};
          break;
        case 1:
          c.kind = 7;
          c.fillRoundedRect = {0, {x, y, 40, 24}, {6, 6, 6, 6}, solid(0.1f, 0.6f, 0.3f)};
          break;
        case 2:
          c.kind = 6;
          c.strokeRect = {0, {x, y, 40, 24}, {0, 0, 0, 0}, 2, solid(0, 0, 0)};
          break;
        default:
          c.kind = 8;
          c.line = {0, {x, y}, {x + 40, y + 24}, 2, solid(0.5f, 0.1f, 0.1f)};
      }
      commands.push_back(c);
    }
    for (int i = 0; i < 6; ++i) {
      c = RenderCommand{};
      c.kind = 11;
      // Over six images, i % 3 and i % 2 meet in each of their six combinations once. The images
      // are 64 wide and 70 apart, so they leave gaps of 6 and do not overlap.
      c.image = {0, 9, {}, 0, static_cast<std::uint8_t>(i % 3), static_cast<std::uint8_t>(i % 2),
                 {400 + 70.0f * static_cast<float>(i), 700, 64, 48}, 1, {}};
      commands.push_back(c);
    }
    c = RenderCommand{};
    c.kind = 13;
    c.shadow = {0, {900, 600, 120, 80}, {8, 8, 8, 8}, 0, 4, 10, -2, {0, 0, 0, 0.5f}};
    commands.push_back(c);
    c = RenderCommand{};
    c.kind = 14;
    // The blur comes last, after the shapes that lie in its area. Shape 6, for example, starts at
    // (602, 328), within the 160 x 120 region at (600, 300).
    c.blur = {0, {600, 300, 160, 120}, 3};
    commands.push_back(c);
    install();
  }
};

// Encodes into a string through a 64 KiB stack buffer that the writer empties by calling the
// lambda, with the string as its context. Reserving the expected file length first spares the
// string from growing step by step.
std::string encode(std::uint32_t w, std::uint32_t h, const std::vector<std::uint8_t>& px) {
  std::string png;
  png.reserve(static_cast<std::size_t>(pngFileLength(w, h)));
  char buffer[65536];
  ByteWriter out{buffer, sizeof buffer, 0, &png, [](void* ctx, const char* b, std::size_t n) noexcept {
                   static_cast<std::string*>(ctx)->append(b, n);
                   return PlatformError::Success;
                 }};
  // The flush is needed after writePng succeeds: bytes still waiting in the buffer reach the
  // string only then.
  if (writePng(out, w, h, px.data(), px.size()) != PlatformError::Success || out.flush() != PlatformError::Success)
    std::abort();
  return png;
}

void BM_RenderFrame1180x760(benchmark::State& state) {
  Scene scene(1180, 760);
  scene.fill();
  // Each buffer takes 1180 * 760 * 4 = 3,587,200 bytes and is allocated once, outside the timed
  // loop.
  std::vector<std::uint8_t> pixels(1180 * 760 * 4), scratch(pixels.size());
  auto render = [&] {
    return frame::renderFrameToPixels(*scene.state, 1, "canvas", {}, pixels.data(), pixels.size(), scratch.data(),
                                      scratch.size());
  };
  if (render().error != PlatformError::Success) std::abort();  // the first call sets up the thread's blocks
  const std::size_t before = bench_support::allocationCount();
  for (auto _ : state) benchmark::DoNotOptimize(render());
  state.counters["allocations"] = static_cast<double>(bench_support::allocationCount() - before);
  // FNV-1a of the frame's bytes (low 32 bits): a faster renderer must leave it unchanged.
  std::uint32_t hash = 2166136261u;
  for (const std::uint8_t b : pixels) hash = (hash ^ b) * 16777619u;
  // A double represents every 32-bit integer exactly, so the conversion loses nothing of the hash.
  state.counters["pixel_hash"] = static_cast<double>(hash);
}

// 1,000 widgets of a 1180 x 760 canvas in 40 columns and 25 rows: each a rounded button face
// and a two-character label (2,001 commands with the background). nothingKept: each render
// begins with no glyph coverage kept, as a frame whose text has all moved does.
void renderWidgets(benchmark::State& state, bool nothingKept) {
  Scene scene(1180, 760);
  RenderCommand c{};
  c.kind = 5;
  c.fillRect = {0, {0, 0, 1180, 760}, solid(1, 1, 1)};
  scene.commands.push_back(c);
  // There are ten different labels, W0 to W9, made of eleven distinct characters. The strings are
  // all in place before the next loop takes pointers to them, because growing the vector would
  // move them.
  for (int i = 0; i < 1000; ++i) scene.lines.push_back("W" + std::to_string(i % 10));
  for (int i = 0; i < 1000; ++i) {
    // Cells of 29.5 x 30.4 fill the canvas exactly: 40 * 29.5 = 1180 and 25 * 30.4 = 760. Widget
    // 41 is in column 1, row 1, so its cell starts at (29.5, 30.4).
    const float x = 29.5f * static_cast<float>(i % 40), y = 30.4f * static_cast<float>(i / 40);
    c = RenderCommand{};
    c.kind = 7;
    // The face is 4 smaller than its cell each way and offset by 2, which leaves a margin of 2 on
    // all sides. Fractional positions put many edges between pixels, so partial coverage is
    // exercised too.
    c.fillRoundedRect = {0, {x + 2, y + 2, 25.5f, 26.4f}, {4, 4, 4, 4}, solid(0.85f, 0.88f, 0.95f)};
    scene.commands.push_back(c);
    c = RenderCommand{};
    c.kind = 12;
    c.text.source = {};
    c.text.source.face = 1;
    c.text.source.text = scene.lines[static_cast<std::size_t>(i)].data();
    c.text.source.textLength = scene.lines[static_cast<std::size_t>(i)].size();
    c.text.source.size = 11;
    c.text.source.originX = x + 6;
    c.text.source.originY = y + 20;
    c.text.color = {0.1f, 0.1f, 0.2f, 1};
    scene.commands.push_back(c);
  }
  scene.install();
  std::vector<std::uint8_t> pixels(1180 * 760 * 4), scratch(pixels.size());
  auto render = [&] {
    return frame::renderFrameToPixels(*scene.state, 1, "canvas", {}, pixels.data(), pixels.size(), scratch.data(),
                                      scratch.size());
  };
  // Checks one render before timing, which also takes first-call set-up out of the measurement.
  if (render().error != PlatformError::Success) std::abort();
  for (auto _ : state) {
    // The pair ends with reuse switched on, so the render below and the benchmarks that run later
    // find it enabled. Both calls are inside the timed loop and count towards the result.
    if (nothingKept) frame::setGlyphCoverageReuse(false), frame::setGlyphCoverageReuse(true);
    benchmark::DoNotOptimize(render());
  }
  std::uint32_t hash = 2166136261u;
  for (const std::uint8_t b : pixels) hash = (hash ^ b) * 16777619u;
  state.counters["pixel_hash"] = static_cast<double>(hash);
}

void BM_RenderFrame1000Widgets(benchmark::State& state) { renderWidgets(state, false); }
void BM_RenderFrame1000WidgetsNothingKept(benchmark::State& state) { renderWidgets(state, true); }

// Draws the same scene as BM_RenderFrame1180x760 once, untimed, then encodes those pixels in each
// iteration. Compression depends on content, so the shared scene is what makes the two times
// comparable. Allocating the output string is part of the time.
void BM_EncodePng1180x760(benchmark::State& state) {
  Scene scene(1180, 760);
  scene.fill();
  std::vector<std::uint8_t> pixels(1180 * 760 * 4), scratch(pixels.size());
  (void)frame::renderFrameToPixels(*scene.state, 1, "canvas", {}, pixels.data(), pixels.size(), scratch.data(),
                                   scratch.size());
  for (auto _ : state) benchmark::DoNotOptimize(encode(1180, 760, pixels));
}

// A 420 x 420 target for drawing single commands without a runtime. context() hands out pointers
// into this object, so the Surface must outlive the contexts made from it. The pixels are not
// cleared between iterations; later draws land on earlier ones.
struct Surface {
  std::vector<std::uint8_t> px = std::vector<std::uint8_t>(420 * 420 * 4, 0);
  std::unique_ptr<frame::EdgeList> edges = std::make_unique<frame::EdgeList>();
  frame::ReferenceRenderContext context() { return {420, 420, px.data(), px.size(), nullptr, 0, edges.get()}; }
};

// Runs one command through the planner, since drawReferenceCommand takes a plan entry and not a
// command. Both callers keep the command, and the path elements it points to, alive for as long as
// they draw the entry.
frame::RenderPlanEntry planOne(const RenderCommand& c) {
  frame::RenderPlanEntry plan[1];
  (void)frame::planRenderCommands(&c, 1, plan, 1);
  return plan[0];
}

void BM_FillPathCircle200(benchmark::State& state) {
  std::vector<PathElement> circle;
  // The usual factor for approximating a quarter circle with one cubic curve; here the control
  // points lie about 110.46 from the axis points.
  const float k = 200 * 0.5522848f;
  const float cx = 210, cy = 210, r = 200;
  // Starts at (410, 210) and passes (210, 410), (10, 210) and (210, 10) before returning to the
  // start, so the outline closes without a further element.
  circle.push_back({{{cx + r, cy}, {}, {}}, 0});
  circle.push_back({{{cx + r, cy + k}, {cx + k, cy + r}, {cx, cy + r}}, 3});
  circle.push_back({{{cx - k, cy + r}, {cx - r, cy + k}, {cx - r, cy}}, 3});
  circle.push_back({{{cx - r, cy - k}, {cx - k, cy - r}, {cx, cy - r}}, 3});
  circle.push_back({{{cx + k, cy - r}, {cx + r, cy - k}, {cx + r, cy}}, 3});
  RenderCommand c{};
  c.kind = 9;
  c.fillPath = {0, {circle.data(), circle.size()}, solid(0.2f, 0.4f, 0.8f)};
  const frame::RenderPlanEntry e = planOne(c);
  Surface s;
  for (auto _ : state) benchmark::DoNotOptimize(frame::drawReferenceCommand(s.context(), e, {}));
}

void BM_FillRectCircleBounds(benchmark::State& state) {
  RenderCommand c{};
  c.kind = 5;
  // These are the exact bounds of the circle: centre 210 minus and plus radius 200 gives 10 to
  // 410. The circle covers about 79 percent of this area, which matters when the two times are
  // compared.
  c.fillRect = {0, {10, 10, 400, 400}, solid(0.2f, 0.4f, 0.8f)};
  const frame::RenderPlanEntry e = planOne(c);
  Surface s;
  for (auto _ : state) benchmark::DoNotOptimize(frame::drawReferenceCommand(s.context(), e, {}));
}

std::vector<RenderCommand> commands2048() {
  std::vector<RenderCommand> list;
  for (int i = 0; i < 2048; ++i) {
    RenderCommand c{};
    c.kind = 5;
    // One command in seven has an id of its own (1, 8, 15 and so on, 293 in all), and the rest
    // share id 0.
    c.fillRect = {static_cast<std::uint64_t>(i % 7 == 0 ? i + 1 : 0),
                  {static_cast<float>(i % 64) * 10, static_cast<float>(i / 64) * 10, 8, 8}, solid(0, 0, 0)};
    list.push_back(c);
  }
  return list;
}

void BM_Compile2048(benchmark::State& state) {
  Scene scene(1180, 760);
  scene.commands = commands2048();
  scene.install();
  std::vector<frame::RenderPlanEntry> plan(frame::kRenderPlanCapacity);
  frame::CanvasFrameInput input;
  // Without this, later iterations could take the unchanged-frame shortcut and the full compile
  // would not be measured.
  input.forceFullCompile = 1;
  for (auto _ : state) {
    frame::CanvasFrameOutput out{};
    frame::compileCanvasFrame(out, *scene.state, 0, input, {plan.data(), plan.size()});
    benchmark::DoNotOptimize(out.plan.planCount);
  }
}

void BM_Extents2048(benchmark::State& state) {
  const std::vector<RenderCommand> list = commands2048();
  for (auto _ : state) {
    float sum = 0;
    // Adding up the widths uses each result, so the compiler cannot drop the calls as dead code.
    for (const RenderCommand& c : list) sum += frame::renderCommandExtent(c).width;
    benchmark::DoNotOptimize(sum);
  }
}

}  // namespace

// Whole-frame work is reported in milliseconds, single commands and compiles in microseconds; mind
// the unit when comparing rows.
BENCHMARK(BM_RenderFrame1180x760)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderFrame1000Widgets)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderFrame1000WidgetsNothingKept)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodePng1180x760)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FillPathCircle200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FillRectCircleBounds)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Compile2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Extents2048)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
