// Keyboard and pointer policies of a canvas view of 1,024 widgets (500 of them focusable
// buttons): Tab through the runtime's event dispatch against the focus traversal alone, and a
// slider drag through the dispatch against setting the slider's value alone, with the heap
// allocations per dispatched event.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "allocation_counter.h"
#include "canvas_view_fixture.h"
#include "ui/input/control_keys.h"
#include "ui/input/focus_moves.h"
#include "ui/input/input_dispatch.h"
#include "ui/input/semantic_tree.h"
#include "ui/null_platform/null_platform.h"
#include "ui/dispatch/platform_dispatch.h"
#include "ui/runtime/input_records.h"

namespace {

using namespace ui;

constexpr int kEvents = 1'000;

// One root, 20 rows of a group holding 25 buttons and 25 plain groups, one slider row: 1,024
// nodes.
struct Fixture : bench_support::CanvasViewFixture {
  // Index into nodes, not a widget id; BM_ApplySliderValueAlone passes it on as it is.
  std::size_t slider = 0;

  // The root and 20 rows of 1 + 50 nodes make 1,021. Two fillers bring that to 1,023, and the
  // slider is the last node, at index 1,023.
  Fixture() {
    add(-1, 0, 1, {0, 0, 1280, 800});
    std::uint64_t id = 100;
    for (int r = 0; r < 20; ++r) {
      const float y = static_cast<float>(r) * 30.0f;
      const int row = add(0, 0, id++, {0, y, 1280, 30});
      for (int c = 0; c < 50; ++c)
        add(row, c % 2 == 0 ? 31 : 0, id++, {static_cast<float>(c) * 25.0f, y, 24, 28});
    }
    while (nodes.size() < 1023) add(0, 0, id++, {0, 700, 10, 10});
    // The rows end at y = 600 and the fillers at 710, so a pointer at y = 750 meets only the
    // slider and the root behind it. Its width of 1,000 makes one unit of x a thousandth of the
    // track.
    slider = static_cast<std::size_t>(add(0, 51, id++, {0, 740, 1000, 20}));
    adoptNodes();
  }
  // Every widget takes the view's default tooltip delay.
  int add(int parent, std::uint8_t kind, std::uint64_t id, WidgetRect frame) {
    // The index returned here is what later calls pass as parent: the root comes first, so its
    // children pass 0.
    const int i = addNode(parent, kind, id, frame);
    nodes[static_cast<std::size_t>(i)].tooltipDelayMs = -1;
    return i;
  }
  // Fills in only what the events share, the target view and the input kind; callers add the key
  // or the position.
  PlatformEvent input(std::uint8_t kind) const {
    PlatformEvent e = makePlatformEvent(PlatformEventKind::gpu_surface_input);
    GpuSurfaceInputPayload& p = e.payload.gpuSurfaceInput;
    p.windowId = 1;
    p.label = Text("canvas");
    p.kind = kind;
    return e;
  }
};

// The same Tab event is sent throughout, and the fixture lives across iterations, so each dispatch
// starts from the state the previous one left.
void BM_TabThroughDispatch(benchmark::State& s) {
  Fixture f;
  PlatformEvent e = f.input(6);
  e.payload.gpuSurfaceInput.key = Text("Tab");
  std::size_t allocations = 0;
  for (auto _ : s) {
    const std::size_t before = bench_support::allocationCount();
    for (int i = 0; i < kEvents; ++i) benchmark::DoNotOptimize(dispatchPlatformEvent(*f.state, f.descriptor, e));
    allocations += bench_support::allocationCount() - before;
  }
  s.counters["allocations_per_event"] =
      static_cast<double>(allocations) / static_cast<double>(kEvents) / static_cast<double>(s.iterations());
}
BENCHMARK(BM_TabThroughDispatch)->Unit(benchmark::kMillisecond);

void BM_FindFocusNeighbourAlone(benchmark::State& s) {
  Fixture f;
  const input::NodeSpan tree{f.nodes.data(), f.nodes.size()};
  // Computed once outside the loop, so the timing covers the traversal and not the making of this
  // request.
  const paint::ScrollObservationRequest scroll = input::builtInScrollRequest(tree, f.state->views[0].layoutContext);
  // Zero stands for no focus: the first search is told there is none, and so is any search after a
  // result of 0.
  std::uint64_t focus = 0;
  for (auto _ : s)
    for (int i = 0; i < kEvents; ++i) {
      const input::FocusTarget t = input::findFocusNeighbour(tree, scroll, focus, focus != 0, input::kFocusNext);
      // Feeding the result back moves the starting point along, so the searches do not all repeat
      // the one from the same widget.
      focus = t.widgetId;
      benchmark::DoNotOptimize(focus);
    }
}
BENCHMARK(BM_FindFocusNeighbourAlone)->Unit(benchmark::kMillisecond);

void BM_SliderDragThroughDispatch(benchmark::State& s) {
  Fixture f;
  PlatformEvent press = f.input(0);
  press.payload.gpuSurfaceInput.x = 10;
  press.payload.gpuSurfaceInput.y = 750;
  (void)dispatchPlatformEvent(*f.state, f.descriptor, press);
  PlatformEvent drag = f.input(4);
  drag.payload.gpuSurfaceInput.y = 750;
  std::size_t allocations = 0;
  for (auto _ : s) {
    const std::size_t before = bench_support::allocationCount();
    for (int i = 0; i < kEvents; ++i) {
      // Sweeps x from 0 to 999 along the track. At i = 250 the pointer is a quarter of the way
      // across, matching the 0.25 that BM_ApplySliderValueAlone sets directly.
      drag.payload.gpuSurfaceInput.x = static_cast<float>(i % 1000);
      benchmark::DoNotOptimize(dispatchPlatformEvent(*f.state, f.descriptor, drag));
    }
    allocations += bench_support::allocationCount() - before;
  }
  s.counters["allocations_per_event"] =
      static_cast<double>(allocations) / static_cast<double>(kEvents) / static_cast<double>(s.iterations());
}
BENCHMARK(BM_SliderDragThroughDispatch)->Unit(benchmark::kMillisecond);

// Takes the view index and node index directly, with no press or event, so the drag's extra time
// is that of routing the input.
void BM_ApplySliderValueAlone(benchmark::State& s) {
  Fixture f;
  for (auto _ : s)
    for (int i = 0; i < kEvents; ++i)
      benchmark::DoNotOptimize(
          input::applySliderValue(*f.state, 0, f.slider, static_cast<float>(i % 1000) / 1000.0f));
}
BENCHMARK(BM_ApplySliderValueAlone)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
