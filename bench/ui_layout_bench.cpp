// Text measurement and paragraph layout against their bare work.
//
// - hostMeasureTextWidth of 4 KiB of ASCII without a measurer (the estimate from the embedded
//   font's table) against a loop that only sums the bytes: the estimate's cost per byte.
// - layoutWidget over 1,000 widgets (a column of 999 buttons with labels) against copying the
//   same records into the node array: what placing costs over the copy it must make anyway; and
//   against the copy with each label measured (the fair pair: a button is as wide as its label).
// - A virtual column of 1,000,000 items with 40 present rows against one of 100 items, both with
//   a 10-row viewport: a list's length must not cost anything.
// - A paragraph store hit against a miss for a 2 KiB paragraph with a platform measurer: what the
//   per-thread store saves on a repeated layout.
// - The retained pass over the same 1,000 laid-out widgets, every one an expander with an id whose
//   state is carried over: identity lookups through the index keep it linear.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/allocation_counter.h"
#include "ui/text/text_measure.h"
#include "ui/layout/layout_program.h"
#include "ui/layout/paragraph.h"
#include "ui/layout/retained_layout.h"
#include "ui/runtime/runtime_state.h"

namespace {

std::string asciiText(std::size_t n) {
  std::string s;
  const char* words[] = {"layout ", "measures ", "text ", "with ", "embedded ", "fonts, ", "quickly. "};
  for (std::size_t i = 0; s.size() < n; ++i) s += words[i % 7];
  s.resize(n);
  return s;
}

void BM_EstimateWidth4KiB(benchmark::State& state) {
  const std::string text = asciiText(4096);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ui::frame::hostMeasureTextWidth(nullptr, 1, text.data(), text.size(), 14.0f));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 4096);
}
BENCHMARK(BM_EstimateWidth4KiB);

void BM_ByteSum4KiB(benchmark::State& state) {
  const std::string text = asciiText(4096);
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (unsigned char c : text) {
      sum += c;
      benchmark::DoNotOptimize(sum);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 4096);
}
BENCHMARK(BM_ByteSum4KiB);

float fixedWidth(void*, std::uint64_t, const char* text, std::uint64_t n, float size) {
  return ui::frame::estimateTextRun(1, text, n, size);
}

bool fixedAdvances(void*, std::uint64_t, const char* text, std::uint64_t n, float* out, std::uint64_t, float size) {
  for (std::uint64_t i = 0; i < n; ++i) out[i] = ui::frame::estimateTextAdvance(1, text + i, 1, size);
  return true;
}

const ui::TextMeasurer kMeasurer{nullptr, fixedWidth, fixedAdvances, nullptr};

ui::layout::TextLayoutParams paragraphParams() {
  ui::layout::TextLayoutParams p;
  p.measurer = &kMeasurer;
  p.fontSize = 14;
  p.maxWidth = 600;
  p.wrap = 1;
  return p;
}

void BM_ParagraphStoreHit2KiB(benchmark::State& state) {
  const std::string text = asciiText(2048);
  ui::TextRun run{};
  run.text = text.data();
  run.length = text.size();
  run.scale = 1;
  const ui::layout::TextLayoutParams p = paragraphParams();
  ui::layout::LineItem items[ui::layout::kParagraphItemCapacity];
  (void)ui::layout::measureParagraph(&run, 1, p, items);
  const std::size_t before = bench_support::allocationCount();
  for (auto _ : state) benchmark::DoNotOptimize(ui::layout::measureParagraph(&run, 1, p, items));
  state.counters["allocations"] = static_cast<double>(bench_support::allocationCount() - before);
}
BENCHMARK(BM_ParagraphStoreHit2KiB);

void BM_ParagraphStoreMiss2KiB(benchmark::State& state) {
  const std::string text = asciiText(2048);
  ui::TextRun run{};
  run.text = text.data();
  run.length = text.size();
  run.scale = 1;
  ui::layout::TextLayoutParams p = paragraphParams();
  ui::layout::LineItem items[ui::layout::kParagraphItemCapacity];
  float width = 600;
  for (auto _ : state) {
    // A new maximum width each time: the key misses and the paragraph is laid out anew (the
    // advances of the text stay cached, as they would for a real resize).
    width += 0.001f;
    p.maxWidth = width;
    benchmark::DoNotOptimize(ui::layout::measureParagraph(&run, 1, p, items));
  }
}
BENCHMARK(BM_ParagraphStoreMiss2KiB);

struct Tree {
  std::vector<ui::WidgetNode> children;
  ui::WidgetNode root{};
  std::vector<ui::WidgetNode> nodes;
  Tree() : children(999), nodes(1024) {
    static const char kLabel[] = "Button";
    for (ui::WidgetNode& c : children) {
      c.kind = 31;
      c.label = kLabel;
      c.labelLength = 6;
    }
    root.kind = 2;
    root.spacing = 4;
    root.children = children.data();
    root.childCount = children.size();
  }
};

void BM_LayoutWidget1000(benchmark::State& state) {
  Tree t;
  const ui::LayoutContext context = ui::defaultLayoutContext();
  const std::size_t before = bench_support::allocationCount();
  for (auto _ : state) {
    std::uint64_t count = 0;
    const ui::layout::LayoutResult r = ui::layout::layoutWidget(
        t.root, {0, 0, 800, 600}, {0, 0}, 0, {t.nodes.data(), t.nodes.size(), &count}, context);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(t.nodes.data());
  }
  state.counters["allocations"] = static_cast<double>(bench_support::allocationCount() - before);
}
BENCHMARK(BM_LayoutWidget1000);

void BM_CopyNodes1000(benchmark::State& state) {
  Tree t;
  for (auto _ : state) {
    t.nodes[0] = t.root;
    for (std::size_t i = 0; i < t.children.size(); ++i) {
      t.nodes[i + 1] = t.children[i];
      benchmark::DoNotOptimize(t.nodes[i + 1]);
    }
  }
}
BENCHMARK(BM_CopyNodes1000);

// The copy above with what placing a button cannot skip: its label's width, measured with the
// same estimate the layout uses without a platform measurer. The layout pass's fair pair.
void BM_CopyNodesAndMeasureLabels1000(benchmark::State& state) {
  Tree t;
  for (auto _ : state) {
    t.nodes[0] = t.root;
    float widths = 0;
    for (std::size_t i = 0; i < t.children.size(); ++i) {
      t.nodes[i + 1] = t.children[i];
      widths += ui::frame::hostMeasureTextWidth(nullptr, 1, t.children[i].label, t.children[i].labelLength, 14.0f);
      benchmark::DoNotOptimize(t.nodes[i + 1]);
    }
    benchmark::DoNotOptimize(widths);
  }
}
BENCHMARK(BM_CopyNodesAndMeasureLabels1000);

// The retained pass over the same 1,000 laid-out widgets, each with an id and a switch's live
// state to carry over: the lookups go through the identity index, so the pass stays linear.
void BM_RetainedPass1000(benchmark::State& state) {
  Tree t;
  for (std::size_t i = 0; i < t.children.size(); ++i) {
    t.children[i].id = i + 2;
    t.children[i].kind = 14;
  }
  t.root.id = 1;
  const ui::LayoutContext context = ui::defaultLayoutContext();
  std::uint64_t count = 0;
  (void)ui::layout::layoutWidget(t.root, {0, 0, 800, 600}, {0, 0}, 0, {t.nodes.data(), t.nodes.size(), &count},
                                 context);
  ui::RetainedLayout retained{};
  const ui::layout::RetainedPassRequest request{t.nodes.data(), count, {0, 0, 800, 600}, 0, 0};
  (void)ui::layout::runRetainedLayoutPass(retained, request, context);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ui::layout::runRetainedLayoutPass(retained, request, context));
    benchmark::DoNotOptimize(retained.nodes);
  }
  ui::releaseRetainedLayout(retained);
}
BENCHMARK(BM_RetainedPass1000);

void layVirtualColumn(benchmark::State& state, std::uint64_t items, std::size_t present) {
  std::vector<ui::WidgetNode> rows(present);
  for (ui::WidgetNode& r : rows) r.kind = 28;
  ui::WidgetNode list{};
  list.kind = 4;
  list.virtualized = 1;
  list.rowExtent = 20;
  list.overscan = 2;
  list.itemCount = items;
  list.children = rows.data();
  list.childCount = rows.size();
  std::vector<ui::WidgetNode> nodes(64);
  const ui::LayoutContext context = ui::defaultLayoutContext();
  for (auto _ : state) {
    std::uint64_t count = 0;
    benchmark::DoNotOptimize(
        ui::layout::layoutWidget(list, {0, 0, 400, 200}, {0, 0}, 0, {nodes.data(), nodes.size(), &count}, context));
  }
}

void BM_VirtualColumnMillionItems(benchmark::State& state) { layVirtualColumn(state, 1000000, 40); }
BENCHMARK(BM_VirtualColumnMillionItems);

void BM_VirtualColumnHundredItems(benchmark::State& state) { layVirtualColumn(state, 0, 100); }
BENCHMARK(BM_VirtualColumnHundredItems);

}  // namespace

BENCHMARK_MAIN();
