// The rich widgets painted through the paint walk on the null platform, rendered by the software
// renderer and compared with their goldens (tests/fixtures/ui/paint/widgets-*.png).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ui_canvas.h"
#include "ui/paint/icons.h"
#include "ui/runtime/terminal_records.h"
#include "ui/widgets/rich_widget_recipes.h"

namespace ui::widgets {
namespace {

WidgetNode widget(std::uint64_t id, std::uint8_t kind, WidgetRect frame) {
  WidgetNode n{};
  n.id = id;
  n.kind = kind;
  n.frame = frame;
  return n;
}

struct Canvas {
  explicit Canvas(const WidgetNode& root, float w, float h) : canvas(w, h) {
    installRichWidgetRecipes();
    EXPECT_EQ(canvas.setTree(&root), PlatformError::Success);
    EXPECT_EQ(canvas.paint().error, PlatformError::Success);
  }
  testing_support::UiCanvas canvas;
};

TEST(RichWidgetsGolden, TheBuiltInIconsInAGrid) {
  std::vector<WidgetNode> icons;
  std::vector<std::string> names;
  for (std::uint64_t i = 0; i <= paint::kIconCount; ++i)
    names.emplace_back(i < paint::kIconCount ? paint::iconName(i) : "nope");  // the default icon last
  for (std::uint64_t i = 0; i < names.size(); ++i) {
    WidgetNode n = widget(1000 + 64 * i, 27,
                          {static_cast<float>(8 + (i % 13) * 32), static_cast<float>(8 + (i / 13) * 32), 24, 24});
    n.iconName = names[i].data();
    n.iconNameLength = names[i].size();
    icons.push_back(n);
  }
  WidgetNode root = widget(1, 0, {0, 0, 424, 136});
  root.overrideColors[kFillOverride] = {1, 1, 1, 1, 1};
  root.children = icons.data();
  root.childCount = icons.size();
  Canvas c(root, 424, 136);
  testing_support::expectPngMatchesGolden("widgets-icons", c.canvas.renderPng(2));
}

TEST(RichWidgetsGolden, AnAxisChartWithLineAreaBarAndBandSeries) {
  const std::vector<float> bars{3, 5, -2, 6, 4, 7, 1, 5};
  const std::vector<float> line{1, 2.5f, 2, 4, 3.5f, 5, 4.5f, 6};
  const std::vector<float> area{-1, 0, 1, 0.5f, 2, 1.5f, 3, 2};
  const std::vector<float> low{4, 4.5f, 5, 5.5f, 5, 6, 6.5f, 7}, high{6, 7, 7.5f, 7, 8, 8.5f, 8, 9};
  std::vector<ChartSeries> series(4);
  series[0] = {nullptr, 0, bars.data(), bars.size(), nullptr, 0, 1, 1, 0};
  series[1] = {nullptr, 0, low.data(), low.size(), high.data(), high.size(), 2, 3, 0};
  series[2] = {nullptr, 0, area.data(), area.size(), nullptr, 0, 0, 2, 1};
  series[3] = {nullptr, 0, line.data(), line.size(), nullptr, 0, 0, 14, 0};
  const char* names[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun", "Mon"};
  std::vector<ChartLabel> labels;
  for (const char* n : names) labels.push_back({n, 3});
  WidgetNode c = widget(40, 56, {10, 10, 300, 180});
  c.chartSeries = series.data();
  c.chartSeriesCount = series.size();
  c.chartLabels = labels.data();
  c.chartLabelCount = labels.size();
  c.chart.gridLineCount = 4;
  c.chart.axisFlags = 1;
  c.chart.baselineFlags = 1;
  c.chart.insets = {8, 8, 4, 4};
  c.chart.strokeWidth = 2;
  c.chart.hasStrokeWidth = 1;
  std::vector<WidgetNode> children = {c};
  WidgetNode root = widget(4, 0, {0, 0, 320, 200});
  root.overrideColors[kFillOverride] = {1, 1, 1, 1, 1};
  root.children = children.data();
  root.childCount = children.size();
  Canvas canvas(root, 320, 200);
  testing_support::expectPngMatchesGolden("widgets-chart", canvas.canvas.renderPng(2));
}

TEST(RichWidgetsGolden, AHighlightedCodeViewWithLineNumbersDiffBandsAndASelection) {
  const std::string code =
      "// Render a greeting\n"
      "function greet(name) {\n"
      "  const text = \"Hello, \" + name;\n"
      "  return <Label value={text} bold />;\n"
      "}\n"
      "/* removed: old API */\n"
      "export default greet;\n";
  TextRun codeSpan{};
  codeSpan.text = code.data();
  codeSpan.length = code.size();
  codeSpan.monospace = 1;
  codeSpan.style.colorSlot = 6;
  codeSpan.style.hasColor = 1;
  WidgetNode view = widget(50, 26, {10, 10, 380, 150});
  view.label = code.data();
  view.labelLength = code.size();
  view.spans = &codeSpan;
  view.spanCount = 1;
  view.codeMode = 1;
  view.codeLanguage = 15;
  view.numberColumn = 0x80 | 2;
  view.addedLines[0] = (1u << 2) | (1u << 3);  // lines 3 and 4
  view.removedLines[0] = 1u << 5;              // line 6
  view.padding = {4, 4, 4, 4};

  const std::string prose = "selected monospace text, in two coloured spans";
  TextRun parts[2]{};
  parts[0].text = prose.data();
  parts[0].length = 18;
  parts[1].text = prose.data() + 18;
  parts[1].length = prose.size() - 18;
  for (TextRun& r : parts) r.monospace = 1, r.style.hasColor = 1;
  parts[0].style.colorSlot = 8;
  parts[1].style.colorSlot = 10;
  WidgetNode selected = widget(60, 26, {10, 170, 380, 40});
  selected.label = prose.data();
  selected.labelLength = prose.size();
  selected.spans = parts;
  selected.spanCount = 2;

  std::vector<WidgetNode> children = {view, selected};
  WidgetNode root = widget(5, 0, {0, 0, 400, 220});
  root.overrideColors[kFillOverride] = {1, 1, 1, 1, 1};
  root.children = children.data();
  root.childCount = children.size();
  Canvas c(root, 400, 220);
  // A text widget's selection is live state, set on the laid-out node as pointer input would.
  WidgetNode* laidOut = c.canvas.node(60);
  ASSERT_NE(laidOut, nullptr);
  laidOut->selection = {1, 9, 30, 0, 0};
  ASSERT_EQ(c.canvas.paint().error, PlatformError::Success);
  testing_support::expectPngMatchesGolden("widgets-code-view", c.canvas.renderPng(2));
}

TEST(RichWidgetsGolden, ActivityIndicatorsInBothStyles) {
  std::vector<WidgetNode> spinners = {widget(10, 55, {10, 10, 60, 60}), widget(20, 55, {90, 10, 60, 60})};
  spinners[0].value = 0.25f;
  spinners[1].value = 0.6f;
  WidgetNode arcs = widget(2, 0, {0, 0, 160, 80});
  arcs.children = spinners.data();
  arcs.childCount = spinners.size();
  {
    Canvas c(arcs, 160, 80);
    testing_support::expectPngMatchesGolden("widgets-indicator-arc", c.canvas.renderPng(2));
  }
  testing_support::UiCanvas canvas(160, 80);
  installRichWidgetRecipes();
  canvas.view().paintSettings.segmentedIndicator = 1;
  canvas.view().paintSettings.indicatorSegments = 8;
  ASSERT_EQ(canvas.setTree(&arcs), PlatformError::Success);
  ASSERT_EQ(canvas.paint().error, PlatformError::Success);
  testing_support::expectPngMatchesGolden("widgets-indicator-segments", canvas.renderPng(2));
}

TEST(RichWidgetsGolden, AFramedTerminalWithACursorAndASelection) {
  constexpr PaintColor kText{0.85f, 0.87f, 0.9f, 1}, kGreen{0.35f, 0.8f, 0.45f, 1}, kYellow{0.95f, 0.8f, 0.3f, 1};
  const char* lines[] = {"$ make test", "\u250c\u2500\u2500\u2500\u2500\u2500\u2510", "\u2502 ok  \u2502",
                         "\u2514\u2500\u2500\u2500\u2500\u2500\u2518", "\u2588\u2588\u2593\u2592\u2591 done"};
  std::vector<std::vector<TerminalCell>> cells;
  for (const char* line : lines) {
    auto& row = cells.emplace_back();
    const auto* p = reinterpret_cast<const unsigned char*>(line);
    for (std::size_t i = 0; p[i] != 0;) {
      std::size_t n = p[i] < 0x80 ? 1 : p[i] < 0xE0 ? 2 : p[i] < 0xF0 ? 3 : 4;
      std::uint32_t cp = n == 1 ? p[i] : p[i] & (0xFFu >> (n + 1));
      for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (p[i + k] & 0x3Fu);
      TerminalCell c{};
      c.text = line + i;
      c.length = n;
      c.codepoint = cp == ' ' ? 0 : cp;
      c.foreground = cells.size() == 1 ? kGreen : cells.size() == 5 ? kYellow : kText;
      row.push_back(c);
      i += n;
    }
  }
  cells[0][0].hasBackground = 1;
  cells[0][0].background = {0.2f, 0.25f, 0.35f, 1};
  cells[2][2].flags = 1;  // underlined "ok"
  cells[2][3].flags = 1;
  std::vector<TerminalRow> rows;
  for (auto& r : cells) rows.push_back({r.data(), r.size(), 0, 0});
  rows[2].hasSelection = 1;
  rows[2].selection = 1 | (4u << 16);
  TerminalModel model{};
  model.rows = rows.data();
  model.rowCount = rows.size();
  model.background = {0.08f, 0.09f, 0.11f, 1};
  model.foreground = kText;
  model.cursorColor = {0.9f, 0.9f, 0.9f, 1};
  model.selectionColor = {0.3f, 0.5f, 1, 1};
  model.cursorVisible = 1;
  model.cursorColumn = 11;
  model.cursorEmphasis = 1;
  model.totalLines = 40;
  model.visibleLines = 8;
  model.scrollOffset = 10;
  WidgetNode term = widget(30, 62, {10, 10, 220, 140});
  term.terminal = &model;
  term.border = 1;
  term.cornerShape = 2;
  std::vector<WidgetNode> children = {term};
  WidgetNode root = widget(3, 0, {0, 0, 240, 160});
  root.overrideColors[kFillOverride] = {1, 1, 1, 1, 1};
  root.children = children.data();
  root.childCount = children.size();
  Canvas c(root, 240, 160);
  testing_support::expectPngMatchesGolden("widgets-terminal", c.canvas.renderPng(2));
}

}  // namespace
}  // namespace ui::widgets
