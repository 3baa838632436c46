// Scenes of rich widgets shared by the library's tests: each holds a widget tree with the data
// its nodes borrow, the paint settings it needs and the live state set on its laid-out nodes.
// The golden tests render them; the control query tests paint them with and without an owner.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/ui_canvas.h"
#include "ui/paint/icons.h"
#include "ui/runtime/terminal_records.h"
#include "ui/widgets/rich_widget_recipes.h"

namespace ui::widgets::scenes {

// A builder fills one of these and paintScene uses it: settings first, then layout of root, a
// paint, live and a second paint. The pointers inside root lead into storage, so a scene can be
// returned or copied without breaking them: copies share the same kept values.
struct Scene {
  const char* name = "";
  float width = 0, height = 0;
  WidgetNode root{};
  // Applied to the view's paint settings before the tree is laid out.
  std::function<void(PaintContext&)> settings;
  // Applied to the laid-out tree after a first paint, before the final one.
  std::function<void(testing_support::UiCanvas&)> live;

  // Keeps a value the tree borrows for as long as the scene lives; its address never moves.
  template <class T>
  T& keep(T value) {
    // Storage holds values of unlike types behind shared_ptr<void>, and each still gets its own
    // destructor because make_shared<T> fixes the deleter. When storage grows, only the pointers
    // move.
    auto p = std::make_shared<T>(std::move(value));
    // The reference is taken before the move below, which leaves p null.
    T& kept = *p;
    storage.push_back(std::move(p));
    return kept;
  }
  std::vector<std::shared_ptr<void>> storage;
};

inline WidgetNode widget(std::uint64_t id, std::uint8_t kind, WidgetRect frame) {
  WidgetNode n{};
  n.id = id;
  n.kind = kind;
  n.frame = frame;
  return n;
}

// A root of the scene's size with the children kept by the scene; white unless told otherwise.
inline void setRoot(Scene& s, std::uint64_t id, std::vector<WidgetNode> children, bool white = true) {
  // The children must reach their final place before data() is taken, since the root keeps only a
  // pointer and a count. The scene's width and height must be set before this call, because the
  // root's frame copies them.
  std::vector<WidgetNode>& kept = s.keep(std::move(children));
  s.root = widget(id, 0, {0, 0, s.width, s.height});
  if (white) s.root.overrideColors[kFillOverride] = {1, 1, 1, 1, 1};
  s.root.children = kept.data();
  s.root.childCount = kept.size();
}

// Lays the scene out on the canvas and paints it (twice with live state); extra changes the paint
// settings after the scene's own.
inline PlatformError paintScene(const Scene& s, testing_support::UiCanvas& canvas,
                                const std::function<void(PaintContext&)>& extra = {}) {
  installRichWidgetRecipes();
  if (s.settings) s.settings(canvas.view().paintSettings);
  if (extra) extra(canvas.view().paintSettings);
  if (PlatformError e = canvas.setTree(&s.root); e != PlatformError::Success) return e;
  // This returns early in two cases: the first paint failed, or it succeeded and the scene has no
  // live state, where e is already Success.
  if (PlatformError e = canvas.paint().error; e != PlatformError::Success || !s.live) return e;
  // Live state needs nodes that exist after layout, so it looks them up in the canvas by id
  // instead of changing the scene's own tree.
  s.live(canvas);
  return canvas.paint().error;
}

inline Scene icons() {
  Scene s;
  s.name = "icons";
  // 424 is 8 + 13 * 32 and 136 is 8 + 4 * 32, so the grid has room for 13 columns and 4 rows, 52
  // icons in all. More icons need a greater height.
  s.width = 424, s.height = 136;
  auto& names = s.keep(std::vector<std::string>{});
  for (std::uint64_t i = 0; i <= paint::kIconCount; ++i)
    names.emplace_back(i < paint::kIconCount ? paint::iconName(i) : "nope");  // the default icon last
  std::vector<WidgetNode> nodes;
  // No name may be added once this loop takes data() pointers: a growing vector moves its strings,
  // and a short string can carry its characters inside itself.
  for (std::uint64_t i = 0; i < names.size(); ++i) {
    // Icon 14, for example, falls in column 1 of row 1: x and y are both 8 + 32 = 40, and its id
    // is 1000 + 64 * 14 = 1896.
    WidgetNode n = widget(1000 + 64 * i, 27,
                          {static_cast<float>(8 + (i % 13) * 32), static_cast<float>(8 + (i / 13) * 32), 24, 24});
    n.iconName = names[i].data();
    n.iconNameLength = names[i].size();
    nodes.push_back(n);
  }
  setRoot(s, 1, std::move(nodes));
  return s;
}

inline Scene chart() {
  Scene s;
  s.name = "chart";
  s.width = 320, s.height = 200;
  // Each series has eight values, one for each label below. The bars and the area dip to -2 and
  // -1, so the data lies on both sides of zero.
  const auto& bars = s.keep(std::vector<float>{3, 5, -2, 6, 4, 7, 1, 5});
  const auto& line = s.keep(std::vector<float>{1, 2.5f, 2, 4, 3.5f, 5, 4.5f, 6});
  const auto& area = s.keep(std::vector<float>{-1, 0, 1, 0.5f, 2, 1.5f, 3, 2});
  const auto& low = s.keep(std::vector<float>{4, 4.5f, 5, 5.5f, 5, 6, 6.5f, 7});
  const auto& high = s.keep(std::vector<float>{6, 7, 7.5f, 7, 8, 8.5f, 8, 9});
  auto& series = s.keep(std::vector<ChartSeries>(4));
  // These initialisers go by position, so a change to the field order of ChartSeries changes their
  // meaning. Only series[1] fills the second array, pairing low with high; the others pass null
  // and 0 there.
  series[0] = {nullptr, 0, bars.data(), bars.size(), nullptr, 0, 1, 1, 0};
  series[1] = {nullptr, 0, low.data(), low.size(), high.data(), high.size(), 2, 3, 0};
  series[2] = {nullptr, 0, area.data(), area.size(), nullptr, 0, 0, 2, 1};
  series[3] = {nullptr, 0, line.data(), line.size(), nullptr, 0, 0, 14, 0};
  auto& labels = s.keep(std::vector<ChartLabel>{});
  // The names are literals, which last for the whole program, so only the label records need
  // keeping. The 3 is each name's length.
  for (const char* n : {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun", "Mon"}) labels.push_back({n, 3});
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
  setRoot(s, 4, {c});
  return s;
}

inline Scene codeView() {
  Scene s;
  s.name = "code view";
  s.width = 400, s.height = 220;
  const std::string& code = s.keep(std::string(
      "// Render a greeting\n"
      "function greet(name) {\n"
      "  const text = \"Hello, \" + name;\n"
      "  return <Label value={text} bold />;\n"
      "}\n"
      "/* removed: old API */\n"
      "export default greet;\n"));
  TextRun& codeSpan = s.keep(TextRun{});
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
  view.monospace = 1;
  view.codeLanguage = 15;
  view.numberColumn = 0x80 | 2;
  // Bits count lines from zero: 1u << 2 | 1u << 3 is 12 and marks the third and fourth lines of
  // the code string, and bit 5 below marks the sixth, the block comment.
  view.addedLines[0] = (1u << 2) | (1u << 3);  // lines 3 and 4
  view.removedLines[0] = 1u << 5;              // line 6
  view.padding = {4, 4, 4, 4};

  const std::string& prose = s.keep(std::string("selected monospace text, in two coloured spans"));
  auto& parts = s.keep(std::vector<TextRun>(2));
  // The two runs must cover the label with no gap or overlap. The cut at 18 falls after "selected
  // monospace", leaving 46 - 18 = 28 bytes for the second run.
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
  selected.spans = parts.data();
  selected.spanCount = 2;
  setRoot(s, 5, {view, selected});
  // A text widget's selection is live state, set on the laid-out node as pointer input would.
  s.live = [](testing_support::UiCanvas& canvas) {
    // The id must match the node built above; if the lookup gives null, the scene is painted
    // without a selection.
    WidgetNode* laidOut = canvas.node(60);
    if (laidOut != nullptr) laidOut->selection = {1, 9, 30, 0, 0};
  };
  return s;
}

// Styled text: a background, an underlined link, a struck-through span and a selection across them.
inline Scene styledText() {
  Scene s;
  s.name = "styled text";
  s.width = 320, s.height = 80;
  const std::string& text = s.keep(std::string("highlighted words, a link and a struck-out phrase"));
  auto& spans = s.keep(std::vector<TextRun>(4));
  // Four spans need five cuts, and each span runs from one cut to the next: "highlighted words"
  // (17 bytes), ", a" (3), " link " (6) and the remaining 23. A change to the text means counting
  // these offsets again.
  const std::uint64_t cuts[5] = {0, 17, 20, 26, text.size()};
  for (std::size_t i = 0; i < spans.size(); ++i) {
    spans[i].text = text.data() + cuts[i];
    spans[i].length = cuts[i + 1] - cuts[i];
  }
  spans[0].style.hasBackground = 1;
  spans[0].style.backgroundSlot = 9;
  spans[2].link = 1;
  spans[2].style.underline = 1;
  spans[3].style.strikethrough = 1;
  spans[3].style.hasColor = 1;
  spans[3].style.colorSlot = 10;
  WidgetNode t = widget(70, 26, {10, 10, 300, 60});
  t.label = text.data();
  t.labelLength = text.size();
  t.spans = spans.data();
  t.spanCount = spans.size();
  setRoot(s, 7, {t});
  s.live = [](testing_support::UiCanvas& canvas) {
    WidgetNode* laidOut = canvas.node(70);
    if (laidOut != nullptr) laidOut->selection = {1, 5, 24, 0, 0};
  };
  return s;
}

inline Scene indicators(bool segmented) {
  Scene s;
  s.name = segmented ? "segmented indicators" : "arc indicators";
  s.width = 160, s.height = 80;
  std::vector<WidgetNode> spinners = {widget(10, 55, {10, 10, 60, 60}), widget(20, 55, {90, 10, 60, 60})};
  spinners[0].value = 0.25f;
  spinners[1].value = 0.6f;
  setRoot(s, 2, std::move(spinners), false);
  // For the arc form settings stays empty, so paintScene skips it and the canvas keeps the
  // indicator settings it already has.
  if (segmented)
    s.settings = [](PaintContext& c) {
      c.segmentedIndicator = 1;
      c.indicatorSegments = 8;
    };
  return s;
}

inline Scene terminal() {
  Scene s;
  s.name = "terminal";
  s.width = 240, s.height = 160;
  constexpr PaintColor kText{0.85f, 0.87f, 0.9f, 1}, kGreen{0.35f, 0.8f, 0.45f, 1}, kYellow{0.95f, 0.8f, 0.3f, 1};
  // Cells point straight into these literals, whose storage outlives any scene, so the text itself
  // is not kept.
  static const char* const lines[] = {"$ make test", "\u250c\u2500\u2500\u2500\u2500\u2500\u2510", "\u2502 ok  \u2502",
                                      "\u2514\u2500\u2500\u2500\u2500\u2500\u2518", "\u2588\u2588\u2593\u2592\u2591 done"};
  auto& cells = s.keep(std::vector<std::vector<TerminalCell>>{});
  for (const char* line : lines) {
    auto& row = cells.emplace_back();
    const auto* p = reinterpret_cast<const unsigned char*>(line);
    for (std::size_t i = 0; p[i] != 0;) {
      // The lead byte gives the length of a UTF-8 sequence. For U+250C the bytes are E2 94 8C: n
      // is 3, the mask 0xFF >> 4 leaves 2, and the two following bytes add six bits each, giving
      // 0x94 and then 0x250C. The input must be well formed, as nothing here checks it.
      std::size_t n = p[i] < 0x80 ? 1 : p[i] < 0xE0 ? 2 : p[i] < 0xF0 ? 3 : 4;
      // A single byte is taken whole, because the mask for n = 1 would be 0x3F and cut bit 6 off
      // letters such as 'm'.
      std::uint32_t cp = n == 1 ? p[i] : p[i] & (0xFFu >> (n + 1));
      for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (p[i + k] & 0x3Fu);
      TerminalCell c{};
      c.text = line + i;
      c.length = n;
      // A blank cell gets codepoint 0, though its text still points at the space.
      c.codepoint = cp == ' ' ? 0 : cp;
      // The row in progress is already counted in cells.size(), so 1 means the first line and 5
      // the last.
      c.foreground = cells.size() == 1 ? kGreen : cells.size() == 5 ? kYellow : kText;
      row.push_back(c);
      i += n;
    }
  }
  cells[0][0].hasBackground = 1;
  cells[0][0].background = {0.2f, 0.25f, 0.35f, 1};
  cells[2][2].flags = 1;  // underlined "ok"
  cells[2][3].flags = 1;
  auto& rows = s.keep(std::vector<TerminalRow>{});
  // Rows borrow each vector's buffer, so they are built only after the last cell has been added.
  for (auto& r : cells) rows.push_back({r.data(), r.size(), 0, 0});
  rows[2].hasSelection = 1;
  // Two numbers share one value: 1 in the low 16 bits and 4 in the high ones, 0x40001 together.
  rows[2].selection = 1 | (4u << 16);
  TerminalModel& model = s.keep(TerminalModel{});
  model.rows = rows.data();
  model.rowCount = rows.size();
  model.background = {0.08f, 0.09f, 0.11f, 1};
  model.foreground = kText;
  model.cursorColor = {0.9f, 0.9f, 0.9f, 1};
  model.selectionColor = {0.3f, 0.5f, 1, 1};
  model.cursorVisible = 1;
  // The first line fills columns 0 to 10, so 11 is the column just past its text.
  model.cursorColumn = 11;
  model.cursorEmphasis = 1;
  // With 40 lines and 8 visible there are 32 to scroll through, and an offset of 10 lies between
  // both ends.
  model.totalLines = 40;
  model.visibleLines = 8;
  model.scrollOffset = 10;
  WidgetNode term = widget(30, 62, {10, 10, 220, 140});
  term.terminal = &model;
  term.border = 1;
  term.cornerShape = 2;
  setRoot(s, 3, {term});
  return s;
}

}  // namespace ui::widgets::scenes
