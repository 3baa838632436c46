// The canvas frame compiler against its own parts.
//
// - A full compile of 2,048 mixed commands (solid and gradient rectangles, rounded and stroked
//   ones, lines, paths, images, text, shadows, blurs) against render planning alone on the same
//   list: what every later stage (batches, six resource plans with their caches, glyphs, text
//   layouts, scene changes, packets and damage, GPU planning) adds. The allocations counter shows
//   that a compile allocates nothing.
// - The unchanged-frame shortcut against that full compile.
// - diffPacketDamage of 2,048 packets with one changed against sorting 2,048 ids.
// - runFrameStep of a 500-command view on the null platform against compileCanvasFrame alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/allocation_counter.h"
#include "ui/frame/canvas_frame.h"
#include "ui/frame/render_planning.h"
#include "ui/frame/scene/scene_damage.h"
#include "ui/frame_step/frame_step.h"
#include "ui/null_platform/null_platform.h"
#include "ui/runtime/canvas_render_state.h"

namespace {

using namespace ui;

Paint solid(float r, float g, float b) {
  Paint p{};
  p.tag = 0;
  p.color = {r, g, b, 1};
  return p;
}

// Gradient, path and text commands point into these file-level arrays instead of owning their
// data. That is why a list can be returned from mixed and copied freely: the arrays live as long
// as the program.
GradientStop gStops[2] = {{0, 1, 0, 0, 1}, {1, 0, 0, 1, 1}};
// The coordinates are fixed and not shifted by grid cell, so the path commands of a list all fill
// the same 10 x 10 area at the origin.
PathElement gPath[4] = {{{{0, 0}, {0, 0}, {0, 0}}, 0}, {{{10, 0}, {0, 0}, {0, 0}}, 1},
                        {{{5, 5}, {10, 10}, {0, 0}}, 2}, {{{0, 0}, {0, 0}, {0, 0}}, 4}};
const char kWords[] = "frame";

// Builds a repeatable list on a grid of 64 columns with cells of 18 x 22. With n = 2048 there are
// 32 rows, and the last 14 x 14 boxes end at x = 1148 and y = 696, inside the 1180 x 760 view that
// Scene sets up.
std::vector<RenderCommand> mixed(int n) {
  std::vector<RenderCommand> list;
  for (int i = 0; i < n; ++i) {
    RenderCommand c{};
    const auto x = static_cast<float>(i % 64) * 18, y = static_cast<float>(i / 64) * 22;
    // Ids are distinct and never zero: i = 0 gives 17, i = 1 gives 33, i = 2047 gives 32769.
    const std::uint64_t id = static_cast<std::uint64_t>(i + 1) * 16 + 1;
    // Gradients are few: a list holds at most 64 gradient stops.
    switch (i % 80 == 1 ? 1 : (i % 10 == 1 ? 0 : i % 10)) {
      case 0: c.kind = 5, c.fillRect = {id, {x, y, 14, 14}, solid(0.1f, 0.2f, 0.3f)}; break;
      // Reached when i % 80 is 1, so at i = 1, 81, 161 and so on; i = 11 goes to case 0 instead. A
      // list of 2,048 gets 26 gradients with 52 stops, within the limit of 64. A gradient at each
      // i ending in 1 would need 410.
      case 1:
        c.kind = 5, c.fillRect = {id, {x, y, 14, 14}, {}};
        c.fillRect.paint.tag = 1;
        c.fillRect.paint.gradient = {gStops, 2, {x, y}, {x + 14, y}};
        break;
      case 2: c.kind = 7, c.fillRoundedRect = {id, {x, y, 14, 14}, {3, 3, 3, 3}, solid(0.5f, 0.5f, 0.5f)}; break;
      case 3: c.kind = 6, c.strokeRect = {id, {x, y, 14, 14}, {}, 1, solid(0, 0, 0)}; break;
      case 4: c.kind = 8, c.line = {id, {x, y}, {x + 14, y + 14}, 1, solid(0, 0, 0)}; break;
      case 5: c.kind = 9, c.fillPath = {id, {gPath, 4}, solid(0.3f, 0.3f, 0.9f)}; break;
      case 6:
        c.kind = 11;
        c.image = {};
        c.image.elementId = id, c.image.imageId = static_cast<std::uint64_t>(1 + i % 3);
        c.image.destination = {x, y, 14, 14}, c.image.opacity = 1;
        break;
      case 7:
        c.kind = 12;
        c.text = {};
        // The length 5 counts the letters of kWords without its terminating zero.
        c.text.source.id = id, c.text.source.face = 1, c.text.source.text = kWords, c.text.source.textLength = 5;
        c.text.source.size = 12, c.text.source.originX = x, c.text.source.originY = y + 12;
        c.text.color = {0, 0, 0, 1};
        break;
      case 8: c.kind = 13, c.shadow = {id, {x, y, 14, 14}, {}, 0, 2, 4, 0, {0, 0, 0, 0.3f}}; break;
      default: c.kind = 8, c.line = {id, {x, y + 14}, {x + 14, y}, 1, solid(0, 0, 0)}; break;
    }
    list.push_back(c);
  }
  return list;
}

// Owns the platform and the runtime state, and keeps the command list and the plan buffer alive
// beside them. Members are initialized in the order they are declared, so all four exist before
// the constructor body connects them.
struct Scene {
  null_platform::NullPlatformState* platform = null_platform::createNullPlatform();
  RuntimeState* state = allocateRuntimeState();
  std::vector<RenderCommand> commands;
  std::vector<frame::RenderPlanEntry> plan = std::vector<frame::RenderPlanEntry>(frame::kRenderPlanCapacity);

  explicit Scene(int n) : commands(mixed(n)) {
    RuntimeOptions options{};
    options.maxImagePixelBytes = kMinImagePixelBytes;
    options.platform = null_platform::nullPlatformInterface(*platform);
    initRuntimeState(*state, options);
    // The services go in after initRuntimeState and before commands are installed or a frame step
    // runs.
    frame::installFrameStepServices(state->layerServices);
    ViewRecord& v = state->views[0];
    // Window id 1 and the label "canvas" are what BM_RunFrameStep500 puts in its frame payload;
    // change them in both places together.
    v.id = 1, v.windowId = 1, v.kind = 17;
    std::memcpy(v.label, "canvas", 6);
    v.labelLength = 6;
    v.frame = {0, 0, 1180, 760};
    state->viewCount = 1;
    if (frame::installRenderCommandsForTesting(*state, 0, commands.data(), commands.size()) != PlatformError::Success)
      std::abort();
  }
  // Takes things down in reverse: the runtime was given an interface to the platform, so it is
  // shut down and freed while the platform still exists.
  ~Scene() {
    shutdownRuntime(*state);
    freeRuntimeState(state);
    null_platform::teardownNullPlatform(platform);
  }
  // Compiles view 0 into the scene's own plan buffer, so repeated calls need no new vector.
  // Nothing is committed here; a caller that wants later compiles to see this frame as the
  // previous one must call commitCanvasFrame itself.
  frame::CanvasFrameOutput compile(bool force) {
    frame::CanvasFrameInput input;
    input.forceFullCompile = force ? 1 : 0;
    frame::CanvasFrameOutput out{};
    frame::compileCanvasFrame(out, *state, 0, input, {plan.data(), plan.size()});
    return out;
  }
};

void BM_FullCompile2048(benchmark::State& state) {
  Scene scene(2048);
  // This untimed compile checks that the list is accepted and comes before the allocation count is
  // read, so one-time set-up is left out of the counter.
  if (scene.compile(true).status != PlatformError::Success) std::abort();
  const std::size_t before = bench_support::allocationCount();
  for (auto _ : state) benchmark::DoNotOptimize(scene.compile(true).status);
  // The counter is a total over all iterations, not an average, so even one allocation per compile
  // shows up as a large number.
  state.counters["allocations"] = static_cast<double>(bench_support::allocationCount() - before);
}

// Needs no runtime: the planner reads the plain list and writes to a buffer of the same capacity
// that Scene uses, which keeps the two timings comparable.
void BM_RenderPlanning2048(benchmark::State& state) {
  const std::vector<RenderCommand> list = mixed(2048);
  std::vector<frame::RenderPlanEntry> plan(frame::kRenderPlanCapacity);
  for (auto _ : state)
    benchmark::DoNotOptimize(frame::planRenderCommands(list.data(), list.size(), plan.data(), plan.size()).count);
}

void BM_UnchangedShortcut2048(benchmark::State& state) {
  Scene scene(2048);
  const frame::CanvasFrameOutput first = scene.compile(false);
  // The first result has to be committed before the loop, since the unforced compiles that follow
  // are measured against a recorded frame.
  frame::commitCanvasFrame(*scene.state, 0, first.plan);
  for (auto _ : state) benchmark::DoNotOptimize(scene.compile(false).plan.unchanged);
}

// Gives packet changedAt the value 7 where the others hold i + 100, which is 100 to 2147 and so
// never 7. An index of 2048 or more changes nothing, which is how packets(4096) yields the
// unmodified list.
std::vector<DrawPacket> packets(std::uint64_t changedAt) {
  std::vector<DrawPacket> p;
  for (std::uint64_t i = 0; i < 2048; ++i) {
    const auto x = static_cast<float>(i % 64) * 18, y = static_cast<float>(i / 64) * 22;
    p.push_back({i * 16 + 1, i == changedAt ? 7 : i + 100, static_cast<std::uint32_t>(i), {x, y, 14, 14}});
  }
  return p;
}

void BM_DiffPacketDamage2048(benchmark::State& state) {
  // The lists differ in packet 1000 alone, which holds 7 in place of 1100. Its bounds, 14 x 14 at
  // (720, 330), are the same in both.
  const std::vector<DrawPacket> before = packets(4096), after = packets(1000);
  DamageRegion region{};
  for (auto _ : state) {
    frame::diffPacketDamage(region, before.data(), before.size(), after.data(), after.size());
    benchmark::DoNotOptimize(region.count);
  }
}

void BM_Sort2048Ids(benchmark::State& state) {
  const std::vector<DrawPacket> before = packets(4096);
  std::vector<std::uint32_t> order(2048);
  for (auto _ : state) {
    // The order is reset inside the timed loop so that each sort starts from the same input.
    // Indices are moved, not packets.
    for (std::uint32_t i = 0; i < 2048; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return before[a].objectId < before[b].objectId; });
    benchmark::DoNotOptimize(order.data());
  }
}

void BM_RunFrameStep500(benchmark::State& state) {
  Scene scene(500);
  HostDescriptor descriptor{};
  GpuSurfaceFramePayload frame{};
  frame.windowId = 1;
  frame.label = Text("canvas");
  frame.width = 1180, frame.height = 760, frame.scaleFactor = 1;
  frame.canvasFrameFullRepaint = true;  // every frame compiles in full, as the compile alone does
  for (auto _ : state) {
    ++frame.frameIndex;
    // Each step moves time on by a sixtieth of a second and raises the frame index, so no two
    // iterations present the same frame.
    frame.timestampNs += 16'666'667;
    benchmark::DoNotOptimize(frame::runFrameStep(*scene.state, descriptor, frame));
  }
}

// Uses the same 500-command scene as BM_RunFrameStep500 and also forces a full compile, so the
// difference between the two is the cost of the step around the compile.
void BM_Compile500(benchmark::State& state) {
  Scene scene(500);
  for (auto _ : state) benchmark::DoNotOptimize(scene.compile(true).status);
}

}  // namespace

BENCHMARK(BM_FullCompile2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RenderPlanning2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UnchangedShortcut2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DiffPacketDamage2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sort2048Ids)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RunFrameStep500)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Compile500)->Unit(benchmark::kMicrosecond);
// Defines main, so this source needs a program of its own.
BENCHMARK_MAIN();
