// The rich widgets' hot paths, each beside a baseline of the same size:
// - drawRichTextBlock in line mode over a 100,000-line code view showing its first 40 lines,
//   against the same call on a 40-line view (lines below the clip should cost nothing);
// - highlightCode over 10,000 lines of TSX, line by line with the carried state, against a byte
//   scan for line feeds over the same text;
// - drawTerminal of a 200 x 60 screen against copying its cells, with the allocations counted.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/allocation_counter.h"
#include "ui/paint/paint_item.h"
#include "ui/runtime/canvas_render_state.h"
#include "ui/widgets/code_highlighter.h"
#include "ui/widgets/rich_text_block.h"
#include "ui/widgets/terminal_view.h"

namespace {

using namespace ui;

// The buffer points at commands and side, so those two must stay declared before it: members are
// initialised in the order of declaration.
struct List {
  std::unique_ptr<DisplayListSideData> side = std::make_unique<DisplayListSideData>();
  std::vector<RenderCommand> commands = std::vector<RenderCommand>(kMaxRenderCommands);
  paint::DisplayListBuffer buffer{commands.data(), 0, kMaxRenderCommands, side.get()};
  void reset() {
    // Only the counts go back to zero; the arrays keep their old contents, which keeps the reset
    // cheap inside the timed loop. Without it every pass would append to the one before until the
    // buffer was full.
    buffer.count = 0;
    side->pathElementCount = 0;
    side->textByteCount = 0;
    side->stopCount = 0;
    side->glyphCount = 0;
  }
};

std::string tsxLines(int count) {
  static const char* kLines[] = {
      "import { useState } from \"react\";\n",
      "export function Counter({ start }: { start: number }) {\n",
      "  const [n, setN] = useState<number>(start); // current value\n",
      "  return <button className=\"counter\" onClick={() => setN(n + 1)}>{n}</button>;\n",
      "}\n",
      "/* a block comment that spans\n",
      "   two lines */ const label = `count: ${42}`;\n",
  };
  std::string s;
  // The seven lines repeat, so texts of different lengths start alike: the first 40 lines of the
  // 100,000-line view are exactly the 40-line view. The last two lines of the cycle share one
  // block comment, which gives the highlighter a state to carry over a line end.
  for (int i = 0; i < count; ++i) s += kLines[i % 7];
  return s;
}

// The node points at span, and both point into text, so a copied or moved CodeView would still
// refer to the old object; build it in place.
struct CodeView {
  std::string text;
  TextRun span{};
  WidgetNode node{};
  explicit CodeView(int lines) : text(tsxLines(lines)) {
    span.text = text.data();
    span.length = text.size();
    span.monospace = 1;
    span.style.colorSlot = 6;
    span.style.hasColor = 1;
    node.id = 1;
    node.kind = 26;
    node.label = text.data();
    node.labelLength = text.size();
    node.spans = &span;
    node.spanCount = 1;
    node.monospace = 1;
    node.noWrap = 1;
    node.codeLanguage = widgets::code_language::kTsx;
    // 40 * 17.5 is 700, whatever the number of lines. The clip in richTextBlock has the same size,
    // so the two views differ only in the text below it.
    node.frame = node.layoutFrame = {0, 0, 1200, 40 * 17.5f};
  }
};

void richTextBlock(benchmark::State& state, int lines) {
  CodeView view(lines);
  List list;
  // Built once, outside the loop, so only the drawing is timed.
  const paint::PaintItem item =
      paint::makePaintItem(view.node, {0, 0, view.node.frame.width, view.node.frame.height}, false, false, false, 0);
  const RenderRect clip{0, 0, 1200, 40 * 17.5f};
  for (auto _ : state) {
    list.reset();
    benchmark::DoNotOptimize(widgets::drawRichTextBlock(list.buffer, item, kDefaultPaintContext, clip, {}));
  }
  // Because each pass starts with a reset, this is the command count of the last pass and not a
  // sum.
  state.counters["commands"] = static_cast<double>(list.buffer.count);
}

void BM_RichTextBlockFirst40LinesOf100000(benchmark::State& state) { richTextBlock(state, 100000); }
void BM_RichTextBlock40LineView(benchmark::State& state) { richTextBlock(state, 40); }
BENCHMARK(BM_RichTextBlockFirst40LinesOf100000);
BENCHMARK(BM_RichTextBlock40LineView);

void BM_HighlightCode10000TsxLines(benchmark::State& state) {
  const std::string text = tsxLines(10000);
  // Reused for every line; each call may overwrite the spans of the one before, as only their
  // count is kept.
  TextSpan spans[widgets::kMaxCodeSpans];
  std::uint64_t total = 0;
  for (auto _ : state) {
    // Starts afresh for each pass over the text but lives across its lines. Declared inside the
    // while loop, it would forget the block comment that one line opens and the next closes.
    widgets::CodeHighlightState s = widgets::initialCodeHighlightState();
    std::uint64_t pos = 0;
    while (pos < text.size()) {
      const char* nl = static_cast<const char*>(std::memchr(text.data() + pos, '\n', text.size() - pos));
      // The line feed belongs to its line: the first line has its feed at offset 33, so end is 34
      // and the next line starts there. Without a feed the rest of the text is the last line.
      // Either way end is greater than pos, so the loop finishes.
      const std::uint64_t end = nl == nullptr ? text.size() : static_cast<std::uint64_t>(nl - text.data()) + 1;
      total +=
          widgets::highlightCode(nullptr, text.data() + pos, end - pos, widgets::code_language::kTsx, spans, s).count;
      pos = end;
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_HighlightCode10000TsxLines);

void BM_ScanLineFeeds10000TsxLines(benchmark::State& state) {
  const std::string text = tsxLines(10000);
  for (auto _ : state) {
    std::uint64_t lines = 0;
    for (char c : text) lines += c == '\n' ? 1 : 0;
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ScanLineFeeds10000TsxLines);

// The rows and cells hold pointers into this object's own vectors and glyphs, so it is built in
// place and left unchanged.
struct Screen {
  std::vector<std::vector<TerminalCell>> cells;
  std::vector<TerminalRow> rows;
  TerminalModel model{};
  std::string glyphs = "abcdefghijklmnopqrstuvwxyz0123456789";
  Screen() {
    for (int r = 0; r < 60; ++r) {
      auto& row = cells.emplace_back(200);
      for (int c = 0; c < 200; ++c) {
        TerminalCell& cell = row[static_cast<std::size_t>(c)];
        // Shifts the glyphs by seven from row to row, so that neighbouring rows differ: row 2,
        // column 30 gives 44 % 36 = 8, the letter i.
        const std::size_t g = static_cast<std::size_t>(r * 7 + c) % glyphs.size();
        cell.text = glyphs.data() + g;
        cell.length = 1;
        cell.codepoint = static_cast<std::uint8_t>(glyphs[g]);
        // The colour changes every 20 columns, which makes ten runs of one foreground in each row.
        cell.foreground = c % 40 < 20 ? PaintColor{0.9f, 0.9f, 0.9f, 1} : PaintColor{0.4f, 0.8f, 0.4f, 1};
        // Columns 0, 50, 100 and 150 get a background, 240 cells on the whole screen.
        if (c % 50 == 0) cell.hasBackground = 1, cell.background = {0.2f, 0.2f, 0.3f, 1};
      }
      // When cells grows, its inner vectors are moved but keep their heap buffers, so the
      // row.data() pointers stored here stay valid.
      rows.push_back({row.data(), row.size(), 0, 0});
    }
    // Taken after the loop, because push_back may move the array of rows while it grows.
    model.rows = rows.data();
    model.rowCount = rows.size();
    model.background = {0, 0, 0, 1};
    model.cursorVisible = 1;
    model.totalLines = 200;
    model.visibleLines = 60;
  }
};

void BM_DrawTerminal200x60(benchmark::State& state) {
  Screen screen;
  List list;
  widgets::TerminalDrawingContext dc{};
  dc.paint = &kDefaultPaintContext;
  dc.identity = 1;
  // Derived from the same capacity that List gives its command buffer.
  dc.commandBudget = widgets::terminalCommandBudget(kMaxRenderCommands);
  dc.content = {0, 0, 200 * 7.8f, 60 * 18};
  dc.frame = dc.content;
  const std::size_t before = bench_support::allocationCount();
  for (auto _ : state) {
    list.reset();
    benchmark::DoNotOptimize(widgets::drawTerminal(screen.model, list.buffer, dc));
  }
  // A total over all iterations, not a figure per pass, so anything above zero may grow with the
  // length of the run.
  state.counters["allocations"] = static_cast<double>(bench_support::allocationCount() - before);
  state.counters["commands"] = static_cast<double>(list.buffer.count);
}
BENCHMARK(BM_DrawTerminal200x60);

void BM_CopyTerminalCells200x60(benchmark::State& state) {
  Screen screen;
  // One flat block of 12,000 cells, while the source rows are separate allocations; row 2, for
  // example, lands in cells 400 to 599.
  std::vector<TerminalCell> copy(200 * 60);
  for (auto _ : state) {
    for (std::size_t r = 0; r < 60; ++r)
      std::memcpy(copy.data() + r * 200, screen.cells[r].data(), 200 * sizeof(TerminalCell));
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CopyTerminalCells200x60);

}  // namespace

BENCHMARK_MAIN();
