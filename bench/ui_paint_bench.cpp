// The paint walk's hot paths: an unchanged walk of a 600-node tree against copying the commands
// it draws into a fresh list, with the heap allocations a walk makes after the first; and the
// comparison of two keyed 2,048-command lists against two of 64, per command.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bench/allocation_counter.h"
#include "tests/support/ui_canvas.h"
#include "ui/frame/canvas_frame.h"
#include "ui/paint/display_list.h"
#include "ui/paint/display_list_diff.h"
#include "ui/paint/paint_walk.h"

namespace {

// A stack of 599 bordered panels (two keyed commands each) in rows of 25.
struct Fixture {
  std::vector<ui::WidgetNode> kids;
  ui::WidgetNode root{};
  testing_support::UiCanvas canvas{1200, 800};
  Fixture() {
    kids.resize(599);
    for (std::size_t i = 0; i < kids.size(); ++i) {
      ui::WidgetNode& n = kids[i];
      n.id = i + 1;
      n.kind = 12;
      n.frame = {float(i % 25) * 48, float(i / 25) * 32, 44, 28};
      n.overrideColors[ui::kFillOverride] = {0.2f, 0.3f, float(i % 7) / 7, 1, 1};
      n.overrideColors[ui::kBorderOverride] = {0, 0, 0, 1, 1};
    }
    root.kind = 0;
    root.frame = {0, 0, 1200, 800};
    root.children = kids.data();
    root.childCount = kids.size();
    canvas.setTree(&root);
    canvas.paint();
  }
};

void BM_UnchangedWalk(benchmark::State& state) {
  Fixture f;
  const std::size_t before = bench_support::allocationCount();
  std::uint64_t walks = 0;
  for (auto _ : state) {
    ui::paint::PaintWalkResult r = f.canvas.paint();
    benchmark::DoNotOptimize(r);
    ++walks;
  }
  state.counters["allocations_per_walk"] =
      benchmark::Counter(double(bench_support::allocationCount() - before) / double(walks ? walks : 1));
  state.counters["commands"] = double(ui::frame::canvasRenderState(f.canvas.state(), 0, false)->commandCount);
}
BENCHMARK(BM_UnchangedWalk);

void BM_CopyCommands(benchmark::State& state) {
  Fixture f;
  const ui::CanvasRenderState& r = *ui::frame::canvasRenderState(f.canvas.state(), 0, false);
  std::vector<ui::RenderCommand> commands(ui::kMaxRenderCommands);
  auto side = std::make_unique<ui::DisplayListSideData>();
  for (auto _ : state) {
    side->stopCount = side->pathElementCount = side->textByteCount = side->glyphCount = 0;
    ui::paint::DisplayListBuffer list{commands.data(), 0, ui::kMaxRenderCommands, side.get()};
    for (std::uint64_t i = 0; i < r.commandCount; ++i) benchmark::DoNotOptimize(ui::paint::copyDisplayListCommand(list, r.commands[i]));
    benchmark::ClobberMemory();
  }
  state.counters["commands"] = double(r.commandCount);
}
BENCHMARK(BM_CopyCommands);

// Two keyed lists of n fills, the second with every eighth colour changed.
void BM_CompareKeyedLists(benchmark::State& state) {
  const std::uint64_t n = std::uint64_t(state.range(0));
  std::vector<ui::RenderCommand> a(n), b(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    ui::RenderCommand c{};
    c.kind = static_cast<std::uint8_t>(ui::RenderCommandKind::FillRect);
    c.fillRect.elementId = (i + 1) * 16 + 1;
    c.fillRect.rect = {float(i % 64) * 10, float(i / 64) * 10, 8, 8};
    c.fillRect.paint.tag = 0;
    c.fillRect.paint.color = {1, 0, 0, 1};
    a[i] = c;
    if (i % 8 == 0) c.fillRect.paint.color.g = 1;
    b[i] = c;
  }
  auto changes = std::make_unique<ui::paint::ChangeRecords>();
  for (auto _ : state) {
    benchmark::DoNotOptimize(ui::paint::compareDisplayLists(*changes, a.data(), n, b.data(), n));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(n));
}
BENCHMARK(BM_CompareKeyedLists)->Arg(64)->Arg(2048);

}  // namespace

BENCHMARK_MAIN();
