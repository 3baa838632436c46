// Input routing of a canvas view of 1,024 widgets: pointer moves through the runtime's event
// dispatch against the hit test alone (and the heap allocations per event), the semantic tree
// against a pass that copies the widget ids, and an unchanged accessibility publication, and one
// whose records are built and fingerprinted again after a rebuild, against the hash of its
// records.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "allocation_counter.h"
#include "canvas_view_fixture.h"
#include "platform/hash/wyhash.h"
#include "ui/input/accessibility_publication.h"
#include "ui/input/hit_testing.h"
#include "ui/input/input_dispatch.h"
#include "ui/input/semantic_tree.h"
#include "ui/null_platform/null_platform.h"
#include "ui/dispatch/platform_dispatch.h"
#include "ui/runtime/input_records.h"

namespace {

using namespace ui;

constexpr int kMoves = 10'000;

// One root, 31 rows of 32 buttons: 1,024 nodes (or fewer rows).
struct Fixture : bench_support::CanvasViewFixture {

  explicit Fixture(int rows = 31) {
    add(-1, 0, 1, {0, 0, 1280, 800});
    for (int r = 0; r < rows; ++r) {
      const int row = add(0, 0, 100 + static_cast<std::uint64_t>(r) * 100, {0, static_cast<float>(r) * 25.0f, 1280, 25});
      for (int c = 0; c < 32; ++c)
        add(row, 31, 101 + static_cast<std::uint64_t>(r) * 100 + static_cast<std::uint64_t>(c),
            {static_cast<float>(c) * 40.0f, static_cast<float>(r) * 25.0f, 38, 23});
    }
    adoptNodes();
  }
  int add(int parent, std::uint8_t kind, std::uint64_t id, WidgetRect frame) {
    return addNode(parent, kind, id, frame);
  }
  static float pointX(int i) { return static_cast<float>((i * 37) % 1280); }
  static float pointY(int i) { return static_cast<float>((i * 13) % 780); }
};

void BM_PointerMovesThroughDispatch(benchmark::State& s) {
  Fixture f;
  PlatformEvent e = makePlatformEvent(PlatformEventKind::gpu_surface_input);
  GpuSurfaceInputPayload& p = e.payload.gpuSurfaceInput;
  p.windowId = 1;
  p.label = Text("canvas");
  p.kind = 3;
  std::size_t allocations = 0;
  for (auto _ : s) {
    const std::size_t before = bench_support::allocationCount();
    for (int i = 0; i < kMoves; ++i) {
      p.x = Fixture::pointX(i);
      p.y = Fixture::pointY(i);
      p.timestampNs = static_cast<std::uint64_t>(i + 1) * 1000;
      benchmark::DoNotOptimize(dispatchPlatformEvent(*f.state, f.descriptor, e));
    }
    allocations += bench_support::allocationCount() - before;
  }
  s.counters["allocations_per_event"] =
      static_cast<double>(allocations) / static_cast<double>(kMoves) / static_cast<double>(s.iterations());
}
BENCHMARK(BM_PointerMovesThroughDispatch)->Unit(benchmark::kMillisecond);

void BM_HitTestAlone(benchmark::State& s) {
  Fixture f;
  const input::NodeSpan tree{f.nodes.data(), f.nodes.size()};
  for (auto _ : s)
    for (int i = 0; i < kMoves; ++i)
      benchmark::DoNotOptimize(input::hitTestWidgetAtPoint(tree, Fixture::pointX(i), Fixture::pointY(i)));
}
BENCHMARK(BM_HitTestAlone)->Unit(benchmark::kMillisecond);

void BM_BuildSemanticTree(benchmark::State& s) {
  Fixture f;
  for (auto _ : s) benchmark::DoNotOptimize(input::rebuildSemanticTree(*f.state, 0));
}
BENCHMARK(BM_BuildSemanticTree)->Unit(benchmark::kMicrosecond);

// The same rows, three of them (100 nodes): the widget lines the build reads and the entries it
// writes stay in the core's own caches, so the time a widget against the 1,024 tells how much of
// the larger build waits on memory.
void BM_BuildSemanticTreeOf100(benchmark::State& s) {
  Fixture f(3);
  for (auto _ : s) benchmark::DoNotOptimize(input::rebuildSemanticTree(*f.state, 0));
  s.counters["ns_per_widget"] = benchmark::Counter(static_cast<double>(s.iterations()) * 100.0,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BuildSemanticTreeOf100)->Unit(benchmark::kMicrosecond);

void BM_CopyWidgetIds(benchmark::State& s) {
  Fixture f;
  std::vector<std::uint64_t> ids(f.nodes.size());
  for (auto _ : s) {
    for (std::size_t i = 0; i < f.nodes.size(); ++i) ids[i] = f.nodes[i].id;
    benchmark::DoNotOptimize(ids.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CopyWidgetIds)->Unit(benchmark::kMicrosecond);

void BM_UnchangedPublication(benchmark::State& s) {
  Fixture f;
  (void)input::publishAccessibilityTree(*f.state, 0, false);
  for (auto _ : s) benchmark::DoNotOptimize(input::publishAccessibilityTree(*f.state, 0, false));
}
BENCHMARK(BM_UnchangedPublication)->Unit(benchmark::kMicrosecond);

// The same tree after a rebuild of the same widgets (its generation moved on): the records are
// built and fingerprinted again, and the fingerprint is found unchanged.
void BM_PublicationOfARebuiltTree(benchmark::State& s) {
  Fixture f;
  (void)input::publishAccessibilityTree(*f.state, 0, false);
  InputViewState* input = input::inputViewState(*f.state, 0, false);
  for (auto _ : s) {
    ++input->semanticsGeneration;
    benchmark::DoNotOptimize(input::publishAccessibilityTree(*f.state, 0, false));
  }
}
BENCHMARK(BM_PublicationOfARebuiltTree)->Unit(benchmark::kMicrosecond);

void BM_WyhashOfRecords(benchmark::State& s) {
  Fixture f;
  AccessibilityNodeRecord records[input::kMaxPublishedNodes];
  const std::size_t n = input::buildAccessibilityRecords(*f.state, 0, records);
  const std::string_view bytes(reinterpret_cast<const char*>(records), n * sizeof records[0]);
  for (auto _ : s) benchmark::DoNotOptimize(platform::hash::wyhash(bytes, input::kPublicationSeed));
}
BENCHMARK(BM_WyhashOfRecords)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
