/*
 * Small hand-built screens are drawn into display lists, and the commands that come out are
 * checked by kind, element id, rectangle and colour. A Screen owns the cells and their text; its
 * build() makes the rows that point at them, and has to run after the last cell is added and
 * before a test changes the selection of a row. contextFor supplies identity 5 and a content
 * origin of (10, 10), which the expected ids and coordinates below are based on. Row commands are
 * mostly found by id, closing commands by counting back from the end of the list. Later tests call
 * the box glyph functions directly, without a screen around them.
 */
#include "ui/widgets/terminal_view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/ui_widgets/test_lists.h"
#include "ui/widgets/terminal_glyphs.h"

namespace ui::widgets {
namespace {

using testing::itemFor;
using testing::TestList;

constexpr PaintColor kRed{1, 0, 0, 1}, kBlue{0, 0, 1, 1}, kWhite{1, 1, 1, 1};

// The size of the code point selects one to four bytes. 0x4E2D takes the three-byte branch: 0xE0 |
// 4, 0x80 | 0x38 and 0x80 | 0x2D give E4 B8 AD.
std::string utf8(std::uint32_t cp) {
  std::string s;
  if (cp < 0x80) s += static_cast<char>(cp);
  else if (cp < 0x800) s += static_cast<char>(0xC0 | (cp >> 6)), s += static_cast<char>(0x80 | (cp & 0x3F));
  else if (cp < 0x10000)
    s += static_cast<char>(0xE0 | (cp >> 12)), s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
        s += static_cast<char>(0x80 | (cp & 0x3F));
  else
    s += static_cast<char>(0xF0 | (cp >> 18)), s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), s += static_cast<char>(0x80 | (cp & 0x3F));
  return s;
}

// A screen built row by row; texts are kept alive by the screen.
struct Screen {
  std::vector<std::vector<TerminalCell>> cells;
  // Cells keep raw pointers into these strings. Each string has its own heap object because a
  // short string may hold its bytes inside itself, and they would move when the vector grows.
  std::vector<std::unique_ptr<std::string>> texts;
  std::vector<TerminalRow> rows;
  TerminalModel model{};

  // The reference is good until the next row() call, which may move the row vectors; finish one
  // row before starting another.
  std::vector<TerminalCell>& row() { return cells.emplace_back(); }
  // Appends a cell whose text is the code point in UTF-8 unless a text is given. Code point 0
  // without text makes an empty cell of length 0. The returned reference lasts until the next cell
  // is added to the same row.
  TerminalCell& cell(std::vector<TerminalCell>& r, std::uint32_t cp, PaintColor fg = kWhite, std::string text = {}) {
    if (text.empty() && cp != 0) text = utf8(cp);
    texts.push_back(std::make_unique<std::string>(text));
    TerminalCell c{};
    c.text = texts.back()->data();
    c.length = texts.back()->size();
    c.codepoint = cp;
    c.foreground = fg;
    return r.emplace_back(c);
  }
  // Rows are rebuilt from nothing with pointers into the cell vectors, so adding cells afterwards
  // can leave them dangling, and a selection set on a row is lost by a second call. Cursor,
  // outline and scroll fields of the model are left as they were.
  const TerminalModel& build() {
    rows.clear();
    for (auto& r : cells) rows.push_back({r.data(), r.size(), 0, 0});
    model.rows = rows.data();
    model.rowCount = rows.size();
    model.background = {0, 0, 0, 1};
    model.foreground = kWhite;
    model.cursorColor = {0, 1, 0, 1};
    model.selectionColor = {0.2f, 0.4f, 1, 1};
    return model;
  }
};

// The content is the frame less 10 on each side. With the default metrics, column c starts at x =
// 10 + 7.8c and row r at y = 10 + 18r. The terminal is unfocused unless a test sets it.
TerminalDrawingContext contextFor(const TestList& list) {
  TerminalDrawingContext dc{};
  dc.paint = &kDefaultPaintContext;
  dc.identity = 5;
  dc.commandBudget = terminalCommandBudget(list.buffer.capacity);
  dc.content = {10, 10, 400, 300};
  dc.frame = {0, 0, 420, 320};
  return dc;
}

// Keeps drawing order. The pointers lead into the list itself, so the list must outlive them.
std::vector<const RenderCommand*> ofKind(const TestList& list, RenderCommandKind k) {
  std::vector<const RenderCommand*> out;
  for (std::uint64_t i = 0; i < list.count(); ++i)
    if (list.kind(i) == k) out.push_back(&list[i]);
  return out;
}

TEST(TerminalView, MetricsAndBudgets) {
  const TerminalMetrics m = terminalMetrics(kDefaultPaintContext);  // control text size 13
  // 1.4 x 13 = 18.2 rounds to 18 and 13 / 8 = 1.625 rounds to 2, while the cell width stays at 7.8
  // unrounded.
  EXPECT_FLOAT_EQ(m.lineHeight, 18);
  EXPECT_FLOAT_EQ(m.cellWidth, 0.6f * 13) << "the fixed-pitch estimate of 16 M";
  EXPECT_FLOAT_EQ(m.stroke, 2);
  PaintContext small = kDefaultPaintContext;
  // 3 / 8 = 0.375 would round to 0, so the lower bound of 1 decides the stroke.
  small.controlFontSize = 3;
  EXPECT_FLOAT_EQ(terminalMetrics(small).stroke, 1);
  small.controlFontSize = 12;
  EXPECT_FLOAT_EQ(terminalMetrics(small).stroke, 2) << "round(1.5) is 2";
  // The comparison is strict: 256 keeps all of its capacity, while 257 would leave a budget of 1.
  EXPECT_EQ(terminalCommandBudget(256), 256u);
  EXPECT_EQ(terminalCommandBudget(1000), 744u);
}

TEST(TerminalView, ZeroInsetsDrawEightPixelsInside) {
  Screen s;
  s.cell(s.row(), 'a');
  const TerminalModel& model = s.build();
  WidgetNode n{};
  n.id = 3;
  n.kind = 62;
  n.layoutFrame = {20, 30, 300, 200};
  n.terminal = &model;
  TestList list;
  ASSERT_EQ(drawTerminalView(list.buffer, itemFor(n), kDefaultPaintContext, false), PlatformError::Success);
  const auto clips = ofKind(list, RenderCommandKind::PushClip);
  ASSERT_EQ(clips.size(), 1u);
  // The node's paddings are all 0, so 8 is used: 20 + 8 = 28 and 30 + 8 = 38, with 16 taken off
  // the width and the height.
  EXPECT_FLOAT_EQ(clips[0]->clip.rect.x, 28);
  EXPECT_FLOAT_EQ(clips[0]->clip.rect.y, 38);
  EXPECT_FLOAT_EQ(clips[0]->clip.rect.width, 284);
  EXPECT_FLOAT_EQ(clips[0]->clip.rect.height, 184);
  EXPECT_EQ(list[0].fillRect.elementId, (3ULL << 24) | 0x610000);
  EXPECT_FLOAT_EQ(list[0].fillRect.rect.width, 300) << "the background fills the frame";

  // A frame without width is not an error: the call succeeds and adds no command, not even the
  // background.
  n.layoutFrame.width = 0;
  TestList none;
  ASSERT_EQ(drawTerminalView(none.buffer, itemFor(n), kDefaultPaintContext, false), PlatformError::Success);
  EXPECT_EQ(none.count(), 0u);
}

TEST(TerminalView, RunsBreakAtColourEmptyCellsWideAndCombiningCharacters) {
  Screen s;
  auto& r0 = s.row();
  s.cell(r0, 'a', kRed);
  s.cell(r0, 'b', kRed);
  s.cell(r0, 'c', kBlue);
  auto& r1 = s.row();
  s.cell(r1, 'x');
  s.cell(r1, 0);
  s.cell(r1, 'y');
  auto& r2 = s.row();
  // Width class 1 marks the first half of a wide character and 2 the second half, which carries no
  // text of its own.
  s.cell(r2, 0x4E2D).widthClass = 1;
  s.cell(r2, 0, kWhite, "").widthClass = 2;
  // Goes through r2[0] again because adding the second cell may have moved the first.
  r2[0].flags = 1;
  auto& r3 = s.row();
  s.cell(r3, 'e');
  s.cell(r3, 'e', kWhite, "e\xCC\x81");  // e and a combining acute accent
  s.cell(r3, 'f');
  TestList list;
  ASSERT_EQ(drawTerminal(s.build(), list.buffer, contextFor(list)), PlatformError::Success);
  const auto texts = ofKind(list, RenderCommandKind::DrawText);
  // Two runs in row 0, two in row 1, one in row 2 and three in row 3.
  ASSERT_EQ(texts.size(), 8u);
  auto text = [](const RenderCommand* c) { return std::string(c->text.source.text, c->text.source.textLength); };
  EXPECT_EQ(text(texts[0]), "ab");
  EXPECT_EQ(text(texts[1]), "c");
  EXPECT_EQ(text(texts[2]), "x");
  EXPECT_EQ(text(texts[3]), "y");
  // The empty cell draws nothing but still takes its column, so "y" starts at 10 + 15.6 = 25.6.
  EXPECT_FLOAT_EQ(texts[3]->text.source.originX, 10 + 2 * 7.8f);
  EXPECT_EQ(text(texts[4]), "\xE4\xB8\xAD");
  EXPECT_EQ(text(texts[5]), "e");
  EXPECT_EQ(text(texts[6]), "e\xCC\x81") << "a combining mark is a run of its own";
  EXPECT_EQ(text(texts[7]), "f");
  EXPECT_EQ(texts[0]->text.source.id, ((5ULL << 24) | 0x8000) + 0);
  // The row number is added from bit 16 up, so text ids of different rows stay apart.
  EXPECT_EQ(texts[2]->text.source.id, ((5ULL << 24) | 0x8000) + (1ULL << 16));
  // A text box of 1.25 x 13 = 16.25 is centred in the 18 high line, then the font size is added:
  // 10 + 0.875 + 13 = 23.875.
  EXPECT_FLOAT_EQ(texts[0]->text.source.originY, 10 + (18 - 1.25f * 13) / 2 + 13);
  EXPECT_EQ(texts[0]->text.source.hasLayout, 1u);
  EXPECT_EQ(texts[0]->text.source.face, kDefaultPaintContext.textStyles[1]);
  // The wide character's underline spans two cells.
  bool underline = false;
  for (std::uint64_t i = 0; i < list.count(); ++i)
    if (list.kind(i) == RenderCommandKind::FillRect &&
        list[i].fillRect.elementId == (((5ULL << 24) | 0xC000) + (2ULL << 16))) {
      underline = true;
      EXPECT_FLOAT_EQ(list[i].fillRect.rect.width, 2 * 7.8f);
      EXPECT_FLOAT_EQ(list[i].fillRect.rect.height, 1);
    }
  EXPECT_TRUE(underline);
}

TEST(TerminalView, BackgroundsSelectionCursorOutlineAndScrollIndicator) {
  Screen s;
  auto& r0 = s.row();
  for (int i = 0; i < 5; ++i) {
    TerminalCell& c = s.cell(r0, 'a' + static_cast<std::uint32_t>(i));
    // Cells 0 to 2 have a background and the colour changes at cell 2, so one run ends at a colour
    // change and the other where the backgrounds stop.
    c.hasBackground = i < 3 ? 1 : 0;
    c.background = i < 2 ? kRed : kBlue;
  }
  // Row 1 has no cells at all; its selection and the cursor on it must be drawn all the same.
  s.row();
  s.build();
  s.rows[1].hasSelection = 1;
  // The two halves of 16 bits hold the two end columns of the selection, both inclusive.
  s.rows[1].selection = 3 | (3u << 16);
  s.model.cursorVisible = 1;
  s.model.cursorColumn = 2;
  s.model.cursorRow = 1;
  s.model.cursorEmphasis = 1;
  s.model.outlineVisible = 1;
  s.model.outlineColumn = 1;
  s.model.totalLines = 100;
  s.model.visibleLines = 25;
  TestList list;
  TerminalDrawingContext dc = contextFor(list);
  dc.focused = 1;
  ASSERT_EQ(drawTerminal(s.model, list.buffer, dc), PlatformError::Success);
  // Background runs: cells 0-1 red, cell 2 blue.
  EXPECT_EQ(list[2].fillRect.elementId, ((5ULL << 24) | 1) + 0);
  // Entries 0 and 1 are the screen's background and the clip, so the runs of row 0 begin at index
  // 2.
  EXPECT_FLOAT_EQ(list[2].fillRect.rect.width, 2 * 7.8f);
  // The id of a run ends in its first column, here 2 for the blue cell.
  EXPECT_EQ(list[3].fillRect.elementId, ((5ULL << 24) | 1) + 2);
  // Searched by id because its position depends on how many commands row 0 produced.
  std::uint64_t i = 0;
  while (i < list.count() && !(list.kind(i) == RenderCommandKind::FillRect &&
                               list[i].fillRect.elementId == (((5ULL << 24) | 0x4000) + (1ULL << 16))))
    ++i;
  ASSERT_LT(i, list.count());
  EXPECT_FLOAT_EQ(list[i].fillRect.rect.width, 7.8f) << "3 to 3 is one cell";
  // The model's selection colour has alpha 1; it is drawn at 0.3.
  EXPECT_FLOAT_EQ(list[i].fillRect.paint.color.a, 0.3f);
  // Closing commands: cursor (filled: emphasis and focus), outline, scroll thumb, pop.
  const std::uint64_t n = list.count();
  EXPECT_EQ(list.kind(n - 1), RenderCommandKind::PopClip);
  EXPECT_EQ(list[n - 2].fillRect.elementId, (5ULL << 24) + 0x610004);
  EXPECT_FLOAT_EQ(list[n - 2].fillRect.rect.height, 75) << "25 % of 300";
  EXPECT_FLOAT_EQ(list[n - 2].fillRect.rect.y, 10) << "offset 0 sits at the top";
  EXPECT_EQ(list.kind(n - 3), RenderCommandKind::StrokeRect);
  EXPECT_EQ(list[n - 3].strokeRect.elementId, (5ULL << 24) + 0x610003);
  EXPECT_EQ(list.kind(n - 4), RenderCommandKind::FillRect);
  EXPECT_EQ(list[n - 4].fillRect.elementId, (5ULL << 24) | 0x610002);
  EXPECT_FLOAT_EQ(list[n - 4].fillRect.paint.color.a, 0.45f);

  // At the end of the buffer there is no indicator; unfocused the cursor is an outline.
  s.model.scrollOffset = 75;
  // Offset 75 plus 25 visible lines reaches the total of 100, which is what counts as the end. The
  // two changes are checked together in one list.
  dc.focused = 0;
  TestList end;
  ASSERT_EQ(drawTerminal(s.model, end.buffer, dc), PlatformError::Success);
  const std::uint64_t m = end.count();
  EXPECT_EQ(end.kind(m - 2), RenderCommandKind::StrokeRect) << "the outline, no thumb";
  EXPECT_EQ(end.kind(m - 3), RenderCommandKind::StrokeRect);
  EXPECT_FLOAT_EQ(end[m - 3].strokeRect.paint.color.a, 0.45f);
  s.model.cursorEmphasis = 0;
  TestList faint;
  ASSERT_EQ(drawTerminal(s.model, faint.buffer, dc), PlatformError::Success);
  // Without emphasis the cursor's alpha drops from 0.45 to 0.22. It is third from the end because
  // the outline and the pop follow it.
  EXPECT_FLOAT_EQ(faint[faint.count() - 3].strokeRect.paint.color.a, 0.22f);
}

TEST(TerminalView, ARowPastTheGlyphBudgetAndTheRowsAfterItAreNotDrawn) {
  Screen s;
  s.cell(s.row(), 'a');
  std::string many;
  for (std::uint32_t i = 0; i < 7680; ++i) many += utf8(0x4E00 + i);  // 7,680 new glyphs after "a"
  // All 7,680 characters sit in one cell, so the row needs few commands and the glyph count is
  // what stops it: 1 + 7,680 is one over the budget.
  s.cell(s.row(), 0x4E00, kWhite, many);
  s.cell(s.row(), 'b');
  s.build();
  s.model.cursorVisible = 1;
  s.model.totalLines = 100;
  s.model.visibleLines = 25;
  TestList list;
  ASSERT_EQ(drawTerminal(s.model, list.buffer, contextFor(list)), PlatformError::Success);
  const auto texts = ofKind(list, RenderCommandKind::DrawText);
  // Drawing ends at the first row that does not fit. The "b" row would fit by itself, but is not
  // tried.
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0]->text.source.textLength, 1u);
  const std::uint64_t n = list.count();
  EXPECT_EQ(list[n - 2].fillRect.elementId, (5ULL << 24) + 0x610004) << "the scroll indicator stays";
  EXPECT_EQ(list[n - 3].strokeRect.elementId, (5ULL << 24) | 0x610002) << "the cursor on row 0 stays";

  // One glyph fewer fits exactly.
  Screen fits;
  // Each of these characters takes three bytes, so this is the whole string; the glyph saved is
  // the "a" of the row that came before it above.
  fits.cell(fits.row(), 0x4E00, kWhite, many.substr(0, 3 * 7680));
  fits.cell(fits.row(), 'b');
  fits.build();
  TestList all;
  ASSERT_EQ(drawTerminal(fits.model, all.buffer, contextFor(all)), PlatformError::Success);
  EXPECT_EQ(ofKind(all, RenderCommandKind::DrawText).size(), 1u) << "7,680 glyphs, then b is the 7,681st";

  // A cursor on a row that was cut off is not drawn.
  s.model.cursorRow = 1;
  TestList cut;
  ASSERT_EQ(drawTerminal(s.model, cut.buffer, contextFor(cut)), PlatformError::Success);
  // An unfocused cursor is a stroked rectangle and no outline is set here, so any stroke would
  // have to be the cursor.
  EXPECT_EQ(ofKind(cut, RenderCommandKind::StrokeRect).size(), 0u);
}

TEST(TerminalView, RowsCutAtTheCommandBudgetAndTheTextTable) {
  Screen s;
  for (int r = 0; r < 10; ++r) s.cell(s.row(), 'a');
  s.build();
  TestList list(40);
  TerminalDrawingContext dc = contextFor(list);
  dc.commandBudget = 20;
  ASSERT_EQ(drawTerminal(s.model, list.buffer, dc), PlatformError::Success);
  // 2 opening commands; each row estimates 3 and must leave 8: rows while count + 3 + 8 <= 20.
  EXPECT_EQ(ofKind(list, RenderCommandKind::DrawText).size(), 8u);

  TestList crowded;
  crowded.side->textByteCount = kMaxRenderTextBytes;  // a full text table: the first row rolls back
  ASSERT_EQ(drawTerminal(s.model, crowded.buffer, contextFor(crowded)), PlatformError::Success);
  EXPECT_EQ(ofKind(crowded, RenderCommandKind::DrawText).size(), 0u);
  // Rolling back a row must leave the opening clip in place, and it still has to be popped.
  EXPECT_EQ(crowded.kind(crowded.count() - 1), RenderCommandKind::PopClip);

  TestList tiny(3);
  TerminalDrawingContext unbudgeted = contextFor(tiny);
  EXPECT_EQ(drawTerminal(s.model, tiny.buffer, unbudgeted), PlatformError::Success) << "a budget of 3 leaves no room";
  EXPECT_EQ(tiny.count(), 0u);
  // 0 switches the budget check off, so drawing goes on until the three slots are used up and the
  // failure is reported.
  unbudgeted.commandBudget = 0;
  EXPECT_EQ(drawTerminal(s.model, tiny.buffer, unbudgeted), PlatformError::DisplayListFull);
}

TEST(TerminalGlyphs, MergedRulesDoubleLinesArmsCornersAndShades) {
  Screen s;
  auto& r0 = s.row();
  for (int i = 0; i < 3; ++i) s.cell(r0, 0x2500);
  auto& r1 = s.row();
  s.cell(r1, 0x2550);
  auto& r2 = s.row();
  s.cell(r2, 0x253C);
  auto& r3 = s.row();
  s.cell(r3, 0x256D);
  auto& r4 = s.row();
  // A light shade covers a quarter, which is multiplied into the foreground's alpha: 0.8 x 0.25 =
  // 0.2.
  s.cell(r4, 0x2591, {1, 1, 1, 0.8f});
  s.build();
  TestList list;
  ASSERT_EQ(drawTerminal(s.model, list.buffer, contextFor(list)), PlatformError::Success);
  const float t = 2, cw = 7.8f, lh = 18;
  // Collects the box glyph commands of one row by their id range. Kinds other than fills and
  // stroked paths keep id 0, which is below every base, and are passed over.
  auto rowCommands = [&](std::uint64_t r) {
    std::vector<const RenderCommand*> out;
    const std::uint64_t base = ((5ULL << 24) | 0x6000) + (r << 16);
    for (std::uint64_t i = 0; i < list.count(); ++i) {
      const RenderCommand& c = list[i];
      std::uint64_t id = 0;
      if (list.kind(i) == RenderCommandKind::FillRect) id = c.fillRect.elementId;
      if (list.kind(i) == RenderCommandKind::StrokePath) id = c.strokePath.elementId;
      if (id >= base && id < base + 8) out.push_back(&c);
    }
    return out;
  };
  const auto rule = rowCommands(0);
  ASSERT_EQ(rule.size(), 1u) << "three cells, one rule";
  EXPECT_FLOAT_EQ(rule[0]->fillRect.rect.width, 3 * cw);
  EXPECT_FLOAT_EQ(rule[0]->fillRect.rect.height, t);
  // The rule is centred on the line: 10 + 9 - 1 = 18.
  EXPECT_FLOAT_EQ(rule[0]->fillRect.rect.y, 10 + lh / 2 - t / 2);
  const auto dbl = rowCommands(1);
  ASSERT_EQ(dbl.size(), 2u);
  EXPECT_FLOAT_EQ(dbl[1]->fillRect.rect.y - (dbl[0]->fillRect.rect.y + t), t) << "a gap of t";
  // Two strokes and the gap make 6, centred on row 1's middle at 37: the strokes start at 34 and
  // 38.
  EXPECT_FLOAT_EQ((dbl[0]->fillRect.rect.y + dbl[1]->fillRect.rect.y + t) / 2, 10 + lh + lh / 2);
  const auto cross = rowCommands(2);
  ASSERT_EQ(cross.size(), 4u);
  // The left arm is 3.9 + 1 = 4.9 wide and the next one starts 1 before the centre, so they
  // overlap there and the crossing has no hole.
  EXPECT_FLOAT_EQ(cross[0]->fillRect.rect.width, cw / 2 + t / 2) << "left arm past the centre by t / 2";
  EXPECT_FLOAT_EQ(cross[1]->fillRect.rect.x, 10 + cw / 2 - t / 2);
  const auto corner = rowCommands(3);
  ASSERT_EQ(corner.size(), 2u);
  // The rounded corner needs a stroked path ending in a curve, where the rules and arms above are
  // plain filled rectangles.
  EXPECT_EQ(corner[0]->strokePath.path.count, 3u);
  EXPECT_EQ(corner[0]->strokePath.path.elements[2].verb, static_cast<std::uint8_t>(PathVerb::QuadTo));
  EXPECT_FLOAT_EQ(corner[0]->strokePath.strokeWidth, t);
  const auto shade = rowCommands(4);
  ASSERT_EQ(shade.size(), 1u);
  EXPECT_FLOAT_EQ(shade[0]->fillRect.paint.color.a, 0.2f);

  // Arm weights are 1 for light, 2 for heavy and 3 for double: U+2552 goes down single and right
  // double. The diagonal U+2571 has no arms.
  EXPECT_EQ(boxDrawingArms(0x2552).down, 1);
  EXPECT_EQ(boxDrawingArms(0x2552).right, 3);
  EXPECT_EQ(boxDrawingArms(0x257C).left, 1);
  EXPECT_EQ(boxDrawingArms(0x257C).right, 2);
  EXPECT_EQ(boxDrawingArms(0x251D).right, 2);
  EXPECT_FALSE(boxDrawingArms(0x2571).present);
  // Estimates lie above what is drawn, since a row is checked against the budget beforehand: the
  // cross draws 4 commands against 5, and U+259A draws 2 against 4.
  EXPECT_EQ(boxGlyphCommandEstimate(0x2550), 3u);
  EXPECT_EQ(boxGlyphCommandEstimate(0x2551), 3u);
  EXPECT_EQ(boxGlyphCommandEstimate(0x2502), 2u);
  EXPECT_EQ(boxGlyphCommandEstimate(0x253C), 5u);
  EXPECT_EQ(boxGlyphCommandEstimate(0x2554), 5u);
  EXPECT_EQ(boxGlyphCommandEstimate(0x259A), 4u);
}

TEST(TerminalGlyphs, BlocksAndQuadrants) {
  struct Case {
    std::uint32_t cp;
    std::vector<RenderRect> want;  // in cell units: x, y as fractions of W and the line height
  };
  const Case cases[] = {
      {0x2588, {{0, 0, 1, 1}}},           {0x258C, {{0, 0, 0.5f, 1}}},
      {0x2584, {{0, 0.5f, 1, 0.5f}}},     {0x2590, {{0.5f, 0, 0.5f, 1}}},
      {0x2595, {{0.875f, 0, 0.125f, 1}}}, {0x259A, {{0, 0, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f, 0.5f}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cp);
    TestList list;
    // A cell 8 wide and 16 high at the origin keeps eighths exact: U+2595 starts at 0.875 x 8 = 7
    // and is 1 wide.
    const BoxGlyphGeometry g{0, 8, 0, 16, 1};
    ASSERT_EQ(drawBoxGlyph(list.buffer, c.cp, g, {1, 1, 1, 1}, 100, false, 0), BoxGlyphResult::Drawn);
    // No background or clip comes first here, so the glyph's rectangles are the entire list and
    // start at index 0.
    ASSERT_EQ(list.count(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_FLOAT_EQ(list[i].fillRect.rect.x, c.want[i].x * 8);
      EXPECT_FLOAT_EQ(list[i].fillRect.rect.y, c.want[i].y * 16);
      EXPECT_FLOAT_EQ(list[i].fillRect.rect.width, c.want[i].width * 8);
      EXPECT_FLOAT_EQ(list[i].fillRect.rect.height, c.want[i].height * 16);
    }
  }
}

// An appearance owner answering the border's radius (query 18) and colour (query 27).
std::size_t borderOwner(const void* question, std::size_t, void* answer, std::size_t) {
  // The second byte of the question is the query number. The return value is the size of the
  // answer in bytes: 4 for one float, 16 for a colour of four.
  const auto* q = static_cast<const std::uint8_t*>(question);
  auto* a = static_cast<float*>(answer);
  if (q[1] == 18) {
    a[0] = 5;
    return 4;
  }
  a[0] = 1, a[1] = 0, a[2] = 0, a[3] = 1;
  return 16;
}

TEST(TerminalView, TheAppearanceOwnerAnswersTheBordersRadiusAndColour) {
  WidgetNode n{};
  n.id = 3;
  n.kind = 62;
  n.layoutFrame = {20, 30, 300, 200};
  n.border = 1;
  // The node's own radius is set too, so the test shows which of the two wins.
  n.cornerRadiusOverride = 9, n.cornerRadiusOverridePresent = 1;
  TestList plain, owned;
  ASSERT_EQ(drawTerminalView(plain.buffer, itemFor(n), kDefaultPaintContext, false), PlatformError::Success);
  n.appearanceOwner = reinterpret_cast<const void*>(&borderOwner);
  ASSERT_EQ(drawTerminalView(owned.buffer, itemFor(n), kDefaultPaintContext, false), PlatformError::Success);
  // The owner changes values, not the number of commands, so the border is the last command in
  // both lists.
  ASSERT_EQ(plain.count(), owned.count());
  const StrokeRectCommand& a = plain[plain.count() - 1].strokeRect;
  const StrokeRectCommand& b = owned[owned.count() - 1].strokeRect;
  // Both radii grow by the same theme outset, which cancels in the difference and leaves 5 - 9 =
  // -4 whatever the theme says.
  EXPECT_FLOAT_EQ(b.radii.topLeft - a.radii.topLeft, 5 - 9) << "the owner's radius replaces the node's";
  EXPECT_FLOAT_EQ(b.paint.color.r, 1);
  EXPECT_FLOAT_EQ(b.paint.color.g, 0);
}

}  // namespace
}  // namespace ui::widgets
