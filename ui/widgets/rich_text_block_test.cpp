/*
 * Draws small hand-built widget nodes into in-memory command lists and checks what comes out:
 * which pieces of text are drawn, where their baselines lie, and which colours and identities they
 * carry. Code text goes into a CodeView and styled text into a bare WidgetNode; a test passes the
 * node to one drawing function, usually with a clip, and reads the TestList back in command order.
 * Code mode, styled text, line decorations, selection and single text fields are covered in turn.
 * Nodes and runs only point at strings owned by the test, so those strings have to outlive the
 * draw calls.
 */
#include "ui/widgets/rich_text_block.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/ui_widgets/test_lists.h"
#include "ui/paint/chart_model.h"
#include "ui/widgets/text_recipes.h"

namespace ui::widgets {
namespace {

using testing::itemFor;
using testing::TestList;

// A code view over text: one plain colour span, code mode, no-wrap unless wrap.
struct CodeView {
  // The span and the node point into this member, and the node points at span, so a CodeView has
  // to stay where it was built: a copy would still refer to the old object.
  std::string text;
  TextRun span{};
  WidgetNode node{};
  explicit CodeView(std::string t, bool wrap = false) : text(std::move(t)) {
    // Taken from the member after the move; the parameter t no longer owns the bytes by now.
    span.text = text.data();
    span.length = text.size();
    span.monospace = 1;
    span.style.colorSlot = 6;
    span.style.hasColor = 1;
    node.id = 8;
    node.kind = 26;
    node.label = text.data();
    node.labelLength = text.size();
    node.spans = &span;
    node.spanCount = 1;
    node.monospace = 1;
    node.noWrap = wrap ? 0 : 1;
    // With the frame at the origin, line n of unwrapped text starts at y = n * kLine, which the
    // clips and expected positions below rely on.
    node.frame = node.layoutFrame = {0, 0, 400, 400};
  }
};

// The last line ends in a break too, so lines(3) holds line0, line1 and line2 followed by an empty
// fourth line.
std::string lines(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "line" + std::to_string(i) + "\n";
  return s;
}

// Copies the text of the DrawText commands in command order and skips other kinds. The explicit
// length matters because a drawn piece is a slice of a longer string and has no terminator of its
// own.
std::vector<std::string> drawnTexts(const TestList& list) {
  std::vector<std::string> out;
  for (std::uint64_t i = 0; i < list.count(); ++i)
    if (list.kind(i) == RenderCommandKind::DrawText)
      out.emplace_back(list[i].text.source.text, list[i].text.source.textLength);
  return out;
}

// 17.5, a value that floats hold exactly, so multiples of it stay exact in the positions below.
constexpr float kLine = 14 * 1.25f;  // the base size's line height

TEST(RichTextBlock, LineModeLaysOutTheClipsLinesWithOneLineOfMargin) {
  // Line 3 (above the clip) opens a block comment: line 4 is a comment only because line 3 was
  // highlighted as the margin line; lines 3 and 6 are laid out but lie outside the clip.
  std::string text = lines(10);
  // Five bytes replace five bytes, so the other lines keep their offsets. This has to happen
  // before the CodeView is built, because it takes its own copy of the text.
  text.replace(text.find("line3"), 5, "/*ab3");
  CodeView v(text);
  v.node.codeLanguage = 2;
  TestList list;
  ASSERT_EQ(
      drawRichTextBlock(list.buffer, itemFor(v.node), kDefaultPaintContext, {0, 4 * kLine, 400, 2 * kLine - 1}, {}),
      PlatformError::Success);
  EXPECT_EQ(drawnTexts(list), (std::vector<std::string>{"line4", "line5"}));
  EXPECT_FLOAT_EQ(list[0].text.source.originY, 4 * kLine + 14);
  EXPECT_EQ(list[0].text.color.r, kDefaultPaintContext.palette.entries[5].r)
      << "comment colour (slot 7 falls back to 5)";

  TestList above;
  ASSERT_EQ(drawRichTextBlock(above.buffer, itemFor(v.node), kDefaultPaintContext, {0, -100, 400, 110}, {}),
            PlatformError::Success);
  EXPECT_EQ(drawnTexts(above), (std::vector<std::string>{"line0"})) << "a clip above the content draws from line 0";
  TestList below;
  ASSERT_EQ(drawRichTextBlock(below.buffer, itemFor(v.node), kDefaultPaintContext, {0, 1000, 400, 50}, {}),
            PlatformError::Success);
  EXPECT_EQ(below.count(), 0u);

  // A font size of zero leaves nothing to lay out: the call succeeds and adds no command.
  PaintContext zero = kDefaultPaintContext;
  zero.baseFontSize = 0;
  TestList none;
  ASSERT_EQ(drawRichTextBlock(none.buffer, itemFor(v.node), zero, {0, 0, 400, 400}, {}), PlatformError::Success);
  EXPECT_EQ(none.count(), 0u);
}

TEST(RichTextBlock, ATextAreaInCodeModeScrollsByItsTextScrollOffsets) {
  // Each case draws a text area (kind 39) unscrolled and scrolled; every run moves by the
  // offsets the mode scrolls by, an offset that is not finite by none. The value differs from
  // the vertical text offset so that the code modes show they do not read it.
  struct Case {
    const char* name;
    bool codeMode, wrap;
    float scrollX, scrollY;
    float dx, dy;
  };
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  // Scrolling by a positive offset moves text up and left, hence the negative deltas. The span
  // mode case ignores both text offsets and moves by the value of 5 alone.
  const Case cases[] = {
      {"line mode", true, false, 30, 2 * kLine, -30, -2 * kLine},
      {"wrapped line mode", true, true, 30, 2 * kLine, -30, -2 * kLine},
      {"span mode: the value only", false, true, 30, 2 * kLine, 0, -5},
      {"line mode, offsets not finite", true, false, nan, -inf, 0, 0},
      {"wrapped line mode, offsets not finite", true, true, inf, nan, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CodeView v(lines(6), c.wrap);
    v.node.kind = 39;
    v.node.presentation = 1;
    v.node.monospace = c.codeMode ? 1 : 0;
    WidgetNode scrolled = v.node;
    scrolled.textScrollX = c.scrollX;
    scrolled.textScrollY = c.scrollY;
    scrolled.value = 5;
    // Far larger than the content, so scrolling by 30 and 35 pushes no line out of view and both
    // lists hold the same runs at the same indices.
    const RenderRect clip{-1000, -1000, 3000, 3000};
    TestList still, moved;
    ASSERT_EQ(drawRichTextBlock(still.buffer, itemFor(v.node), kDefaultPaintContext, clip, {}), PlatformError::Success);
    ASSERT_EQ(drawRichTextBlock(moved.buffer, itemFor(scrolled), kDefaultPaintContext, clip, {}),
              PlatformError::Success);
    ASSERT_EQ(drawnTexts(moved), drawnTexts(still));
    // Without this check, two empty lists would agree and the loop below would test nothing.
    ASSERT_FALSE(drawnTexts(still).empty());
    for (std::uint64_t i = 0; i < still.count(); ++i) {
      if (still.kind(i) != RenderCommandKind::DrawText) continue;
      EXPECT_FLOAT_EQ(moved[i].text.source.originX, still[i].text.source.originX + c.dx);
      EXPECT_FLOAT_EQ(moved[i].text.source.originY, still[i].text.source.originY + c.dy);
    }
  }
}

// The filler uses 24570 bytes of the text budget and leaves room for six. In the first case abcdef
// fills it exactly. In the second, abcde takes five and the next character needs two bytes, so the
// cut falls before it instead of splitting it.
TEST(RichTextBlock, TheTextBudgetCutsARunAtACharacterStartAndEndsTheCall) {
  static const std::string filler(24570, 'x');
  struct Case {
    std::string text;
    std::string want;
  };
  // The literal is split after the two-byte character because f is a hex digit and would otherwise
  // be read as part of the escape before it.
  const Case cases[] = {{"abcdefghij\nnext\n", "abcdef"},
                        {"abcde\xC3\xA9"
                         "fgh\nnext\n",
                         "abcde"}};
  for (const Case& c : cases) {
    CodeView v(c.text);
    TestList list;
    // Plants a command that looks already drawn. Setting count to 1 makes it part of the list, so
    // its bytes are charged to the budget before the call adds anything; it is also texts[0]
    // below.
    RenderCommand& used = list.commands[0];
    used.kind = static_cast<std::uint8_t>(RenderCommandKind::DrawText);
    used.text.source.text = filler.data();
    used.text.source.textLength = filler.size();
    list.buffer.count = 1;
    ASSERT_EQ(drawRichTextBlock(list.buffer, itemFor(v.node), kDefaultPaintContext, {0, 0, 400, 400}, {}),
              PlatformError::Success);
    const auto texts = drawnTexts(list);
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[1], c.want);
    // Only the case that uses up all six bytes can say that nothing follows. The other one leaves
    // a byte over, so its count is not checked.
    if (c.want.size() == 6) {
      EXPECT_EQ(texts.size(), 2u) << "no byte is left: the next run ends the call";
    }
  }
}

// Draws the same three lines twice, plainly and with an override. The override has to drop the
// line band, change the identity of each run and replace its colour.
TEST(RichTextBlock, AnIdentityOverrideRedrawsWithoutDecorationsUnderNewIdentities) {
  CodeView v(lines(3));
  v.node.numberColumn = 0x80;
  v.node.addedLines[0] = 1;
  TestList first, second;
  ASSERT_EQ(drawRichTextBlock(first.buffer, itemFor(v.node), kDefaultPaintContext, {0, 0, 400, 400}, {}),
            PlatformError::Success);
  TextDrawOverride o;
  o.identityOverride = 1;
  o.subIdentity = 2;
  o.useColor = 1;
  o.color = {1, 0, 0, 1};
  ASSERT_EQ(drawRichTextBlock(second.buffer, itemFor(v.node), kDefaultPaintContext, {0, 0, 400, 400}, o),
            PlatformError::Success);
  EXPECT_EQ(first.countOf(RenderCommandKind::FillRect), 1u) << "the band of line 1";
  EXPECT_EQ(second.countOf(RenderCommandKind::FillRect), 0u);
  ASSERT_EQ(first.countOf(RenderCommandKind::DrawText), 3u);
  ASSERT_EQ(second.count(), 3u);
  // The first list starts with the band, so its text for line i sits at i + 1; the second list has
  // no band and starts with text.
  for (std::uint64_t i = 0; i < 3; ++i) {
    EXPECT_NE(second[i].text.source.id, first[i + 1].text.source.id);
    EXPECT_EQ(second[i].text.color.r, 1);
  }
  // The expected identity is computed from the node, its id 8 and the run itself: line0 is the
  // five bytes at the start of the text.
  EXPECT_EQ(first[1].text.source.id, textRunIdentity(v.node, 8, 0, v.text.data(), 5));
}

// Every byte below 0x80 and every lead byte 10 wide, continuation bytes 0: a combining acute
// accent (U+0301, CC 81) has the width of its lead byte, so the test marks it zero-width by hand.
float tenEach(void*, std::uint64_t, const char* text, std::uint64_t n, float) {
  float w = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b == 0xCC || b == 0x81) continue;
    w += (b & 0xC0) == 0x80 ? 0 : 10;
  }
  return w;
}
// Writes one advance per byte, with the same values tenEach adds up, so the width of a piece and
// the sum of its advances agree. For a, CC, 81 that is 10, 0, 0.
bool tenEachAdvances(void*, std::uint64_t, const char* text, std::uint64_t n, float* out, std::uint64_t, float) {
  for (std::uint64_t i = 0; i < n; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    out[i] = (b == 0xCC || b == 0x81 || (b & 0xC0) == 0x80) ? 0.0f : 10.0f;
  }
  return true;
}

// In span mode the slot of the span counts even when its colour flag is clear. In line mode a run
// without a colour takes slot 6, whatever slot the span names.
TEST(RichTextBlock, ARunTakesItsSpansSlotColourAndSlot6InLineModesWithoutAColour) {
  PaintContext context = kDefaultPaintContext;
  context.foregroundColor = {0.5f, 0.25f, 0.125f, 1};  // differs from every slot colour below
  struct Case {
    const char* name;
    bool codeMode, hasColor;
    std::uint8_t slot, wantSlot;
  };
  const Case cases[] = {
      {"span mode, a slot without the colour flag", false, false, 3, 3},
      {"span mode, a coloured slot", false, true, 9, 9},
      {"line mode: the highlighter's run without a colour", true, false, 3, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CodeView v("hello");
    v.node.monospace = c.codeMode ? 1 : 0;
    v.span.style.hasColor = c.hasColor ? 1 : 0;
    v.span.style.colorSlot = c.slot;
    TestList list;
    ASSERT_EQ(drawRichTextBlock(list.buffer, itemFor(v.node), context, {0, 0, 400, 400}, {}), PlatformError::Success);
    const PaintColor want = paint::resolveThemeSlotColor(context.palette, c.wantSlot);
    std::size_t texts = 0;
    for (std::uint64_t i = 0; i < list.count(); ++i) {
      if (list.kind(i) != RenderCommandKind::DrawText) continue;
      ++texts;
      EXPECT_FLOAT_EQ(list[i].text.color.r, want.r);
      EXPECT_FLOAT_EQ(list[i].text.color.g, want.g);
      EXPECT_FLOAT_EQ(list[i].text.color.b, want.b);
    }
    // Also keeps the loop from passing without having compared a colour.
    EXPECT_EQ(texts, 1u);
  }
}

// The characters are 10 wide, so character i covers 10 * i to 10 * i + 10 and the expected cuts
// can be worked out by hand.
TEST(RichTextBlock, RunsAreCutToTheClipWithOneVisibleCharacterOfMargin) {
  TextMeasurer measurer{nullptr, tenEach, tenEachAdvances, nullptr};
  const std::string text = "abcdefghij";
  TextRun span{};
  span.text = text.data();
  span.length = text.size();
  layout::TextLayoutParams style;
  style.measurer = &measurer;
  // The width of 100 is ten characters of 10 and has to agree with what the measurer reports for
  // the text.
  layout::LineItem run{0, text.data(), text.size(), 0, 2, 0, 100, 10, 14};
  struct Case {
    const char* name;
    float from, to;
    std::string want;
    float x;
  };
  // For 35 to 55 the range touches d, e and f; one more on each side gives cdefg, which starts at
  // 20. For 0 to 25 it touches a, b and c, and d is the margin. For 75 to 100 it touches h, i and
  // j, and g is the margin, at 60.
  const Case cases[] = {
      {"whole", -5, 200, "abcdefghij", 0},
      {"middle", 35, 55, "cdefg", 20},  // d starts before 35 and e ends after 55: one more each side
      {"from the start", 0, 25, "abcd", 0},
      {"to the end", 75, 100, "ghij", 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ClippedRun r = clipRunToRange(style, run, span, c.from, c.to);
    ASSERT_TRUE(r.valid);
    EXPECT_EQ(std::string(r.text, r.length), c.want);
    EXPECT_FLOAT_EQ(r.xOffset, c.x);
  }
  // A combining mark never ends the kept part: it stays with its base character.
  const std::string accented =
      "abc\xCC\x81"
      "def";
  TextRun accentedSpan{};
  accentedSpan.text = accented.data();
  accentedSpan.length = accented.size();
  const layout::LineItem accentedRun{0, accented.data(), accented.size(), 0, 2, 0, 60, 10, 14};
  // The range 0 to 15 touches a and b, and c is the margin character. Its accent adds no width, so
  // the cut has to move past the two accent bytes as well.
  const ClippedRun r = clipRunToRange(style, accentedRun, accentedSpan, 0, 15);
  ASSERT_TRUE(r.valid);
  EXPECT_EQ(std::string(r.text, r.length), "abc\xCC\x81");
  // Without a measurer the prefix widths of the estimate decide, with the same margins.
  layout::TextLayoutParams estimated;
  estimated.monoFamily = 2;
  TextRun mono = span;
  mono.monospace = 1;
  // One measured character serves as the unit, so 3.5 to 5.5 cells is the same cut as 35 to 55
  // above without fixing the estimated width.
  const float cell = layout::measureSpanWidth(mono, text.data(), 1, estimated);
  const layout::LineItem monoRun{0, text.data(), text.size(), 0, 2, 0, 10 * cell, 10, 14};
  const ClippedRun e = clipRunToRange(estimated, monoRun, mono, 3.5f * cell, 5.5f * cell);
  ASSERT_TRUE(e.valid);
  EXPECT_EQ(std::string(e.text, e.length), "cdefg");
  // A run of no bytes has nothing to keep and comes back as not valid.
  EXPECT_FALSE(clipRunToRange(style, layout::LineItem{0, text.data(), 0, 0, 2, 0, 0, 10, 14}, span, 0, 5).valid);
}

TEST(RichTextBlock, WrappedLineModeStacksEachLinesRows) {
  // The first line wraps at the content width; the second starts below all its rows.
  std::string text(120, 'w');
  // Turns each tenth byte into a space, which gives twelve words of nine letters and places to
  // wrap.
  for (std::size_t i = 9; i < text.size(); i += 10) text[i] = ' ';
  text += "\nnext\n";
  CodeView v(text, true);
  // Narrows the frame from 400 to 200 so that the first line needs more than one row.
  v.node.frame = v.node.layoutFrame = {0, 0, 200, 400};
  TestList list;
  ASSERT_EQ(drawRichTextBlock(list.buffer, itemFor(v.node), kDefaultPaintContext, {0, 0, 200, 400}, {}),
            PlatformError::Success);
  const auto texts = drawnTexts(list);
  ASSERT_GE(texts.size(), 3u);
  EXPECT_EQ(texts.back(), "next");
  const float firstTop = list[0].text.source.originY;
  const float nextTop = list[list.count() - 1].text.source.originY;
  // The distance between the first and the last baseline, counted in rows. With n pieces drawn,
  // next sits n - 1 rows below the first piece, so no two pieces share a row and none is skipped.
  const float rows = (nextTop - firstTop) / kLine;
  EXPECT_FLOAT_EQ(rows, static_cast<float>(texts.size() - 1)) << "one visual row per wrapped piece";
  EXPECT_GT(rows, 1);
}

// Each of the 400 lines is one row, so the clip at 300 * kLine covers r300 and r301. It ends
// exactly where r302 starts, and merely touching that edge does not draw the line.
TEST(StyledText, AClipDeepInTheTextShapesFromItsChunkAndKeepsIdentities) {
  std::string text;
  for (int i = 0; i < 400; ++i) text += "r" + std::to_string(i) + "\n";
  TextRun span{};
  span.text = text.data();
  span.length = text.size();
  WidgetNode n{};
  n.id = 13;
  n.kind = 26;
  n.label = text.data();
  n.labelLength = text.size();
  n.spans = &span;
  n.spanCount = 1;
  n.frame = n.layoutFrame = {0, 0, 300, 400 * kLine};
  TestList deep, lower;
  ASSERT_EQ(drawTextContent(deep.buffer, itemFor(n), kDefaultPaintContext, {0, 300 * kLine, 300, 2 * kLine}),
            PlatformError::Success);
  EXPECT_EQ(drawnTexts(deep), (std::vector<std::string>{"r300", "r301"}));
  ASSERT_EQ(drawTextContent(lower.buffer, itemFor(n), kDefaultPaintContext, {0, 301 * kLine, 300, 2 * kLine}),
            PlatformError::Success);
  ASSERT_EQ(drawnTexts(lower), (std::vector<std::string>{"r301", "r302"}));
  // r301 is the second text of the first list and the first of the second, so an identity based on
  // the position in the list would differ here.
  EXPECT_EQ(deep[1].text.source.id, lower[0].text.source.id) << "scrolling keeps the identity of r301";
}

// The limits fit a reserve of an eighth of the capacity, rounded down and capped at 256: 15 keeps
// 1 back, 1000 keeps 125, and 4096 keeps 256 instead of 512.
TEST(RichTextBlock, TheCommandReserveGrowsWithTheListUpTo256) {
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {{8, 7}, {15, 14}, {16, 14}, {1000, 875}, {4096, 3840}};
  for (auto [capacity, limit] : cases) {
    SCOPED_TRACE(capacity);
    TestList list(capacity);
    EXPECT_EQ(textDrawBudget(list.buffer).commandLimit, limit);
  }
  // A list without room has a limit of zero.
  TestList none(0);
  EXPECT_EQ(textDrawBudget(none.buffer).commandLimit, 0u);
}

TEST(CodeDecorations, BandsMarkersAndLineNumbers) {
  CodeView v(lines(130));
  v.node.numberColumn = 0x80;
  v.node.addedLines[0] = v.node.addedLines[1] = ~0ULL;
  v.node.removedLines[0] = 2;  // line 2 is in both masks: added
  const layout::TextLayoutParams style = spanLayoutParams(v.node, kDefaultPaintContext, 14, 0);
  const RenderRect all{0, 0, 400, 10000};
  {
    TestList list;
    TextDrawBudget budget = textDrawBudget(list.buffer);
    ASSERT_EQ(
        drawCodeDecorations(list.buffer, itemFor(v.node), kDefaultPaintContext, all, style, kLine, budget, 60, 0, 0),
        PlatformError::Success);
    EXPECT_EQ(list.count(), 128u) << "bands only, lines 1 to 128";
    EXPECT_EQ(list.countOf(RenderCommandKind::FillRect), 128u);
    const RenderColor c = list[1].fillRect.paint.color;
    EXPECT_FLOAT_EQ(c.r, 218.0f / 255);
    EXPECT_FLOAT_EQ(c.g, 246.0f / 255);
    EXPECT_FLOAT_EQ(c.b, 218.0f / 255);
  }
  {
    PaintContext dark = kDefaultPaintContext;
    // Only palette entry 0 changes, and that alone has to switch the bands to their darker
    // colours: the green part drops from 246 to 54.
    dark.palette.entries[0] = {0.1f, 0.1f, 0.1f, 1};
    TestList list;
    TextDrawBudget budget = textDrawBudget(list.buffer);
    ASSERT_EQ(drawCodeDecorations(list.buffer, itemFor(v.node), dark, all, style, kLine, budget, 60, 0, 0),
              PlatformError::Success);
    EXPECT_FLOAT_EQ(list[0].fillRect.paint.color.g, 54.0f / 255);
  }
  // The masks are still set, but without 0x80 no bands are drawn, so the commands that follow are
  // line numbers alone.
  v.node.numberColumn = 3;
  {
    TestList list;
    TextDrawBudget budget = textDrawBudget(list.buffer);
    ASSERT_EQ(
        drawCodeDecorations(list.buffer, itemFor(v.node), kDefaultPaintContext, all, style, kLine, budget, 60, 0, 0),
        PlatformError::Success);
    EXPECT_EQ(list.count(), 0u) << "numbers need the gutter permission";
    // The same list can be used again because the call above added nothing. Only the last argument
    // differs; it is the gutter permission.
    ASSERT_EQ(
        drawCodeDecorations(list.buffer, itemFor(v.node), kDefaultPaintContext, all, style, kLine, budget, 60, 0, 1),
        PlatformError::Success);
    const auto texts = drawnTexts(list);
    ASSERT_EQ(texts.size(), 131u) << "130 lines and the empty line after the final line break";
    // Numbers start at 1, so index 6 holds 7.
    EXPECT_EQ(texts[6], "7");
    EXPECT_EQ(texts[99], "100");
    EXPECT_EQ(list[6].text.source.layout.align, 2u);
    // The text starts at 60, and 60 - 12 = 48.
    EXPECT_FLOAT_EQ(list[6].text.source.layout.maxWidth, 48) << "numbers end 12 before the text";
  }
}

TEST(TextSelection, SeventyRowsDrawSixtyFourRectangles) {
  std::string text;
  for (int i = 0; i < 70; ++i) text += "ab\n";
  TextRun span{};
  span.text = text.data();
  // Leaves out the final line break, so the text has 70 rows and no empty row after them.
  span.length = text.size() - 1;
  WidgetNode n{};
  n.id = 9;
  n.kind = 26;
  n.label = text.data();
  n.labelLength = text.size() - 1;
  n.spans = &span;
  n.spanCount = 1;
  n.frame = n.layoutFrame = {0, 0, 300, 3000};
  // The end is one byte past the label, which was shortened by the final break; the selection
  // still ends at the last row.
  n.selection = {1, 0, text.size(), 0, 0};
  TestList list;
  ASSERT_EQ(drawTextSelection(list.buffer, itemFor(n), kDefaultPaintContext, list.buffer.capacity),
            PlatformError::Success);
  ASSERT_EQ(list.count(), 64u);
  // Rectangles 0 to 62 leave seven rows for the last one, which therefore starts at row 63 and is
  // 7 * kLine high.
  const RenderRect last = list[63].fillRoundedRect.rect;
  EXPECT_FLOAT_EQ(last.y, 63 * kLine);
  EXPECT_FLOAT_EQ(last.y + last.height, 70 * kLine) << "the last covers rows 63 to 69";
  EXPECT_FLOAT_EQ(list[0].fillRoundedRect.paint.color.a, kDefaultPaintContext.selectionOpacity);

  // Equal ends select nothing.
  n.selection = {1, 5, 5, 0, 0};
  TestList empty;
  ASSERT_EQ(drawTextSelection(empty.buffer, itemFor(n), kDefaultPaintContext, 100), PlatformError::Success);
  EXPECT_EQ(empty.count(), 0u);
  n.selection = {1, 3, 0, 0, 0};
  n.kind = 35;
  ASSERT_EQ(drawTextSelection(empty.buffer, itemFor(n), kDefaultPaintContext, 100), PlatformError::Success);
  EXPECT_EQ(empty.count(), 0u) << "text inputs draw their own selection";
  EXPECT_EQ(selectedByteRange(WidgetNode{}).hi, 0u);
  std::string wide =
      "a\xE2\x82\xAC"
      "b";
  WidgetNode w{};
  w.label = wide.data();
  w.labelLength = wide.size();
  // The ends are given in reverse. The 10 is limited to the five bytes of the label, and 2 lies
  // inside the three-byte character that starts at 1.
  w.selection = {1, 10, 2, 0, 0};
  EXPECT_EQ(selectedByteRange(w).lo, 1u) << "moved back to the character's first byte";
  EXPECT_EQ(selectedByteRange(w).hi, 5u);
}

// A node without spans goes through drawTextFieldText, which wraps the text in a clip pair when
// clipsContent is set. The same node with a link span then goes through drawTextContent.
TEST(TextFieldText, BaselineClipAndLinkUnderline) {
  const std::string text = "hi";
  WidgetNode n{};
  n.id = 2;
  n.kind = 26;
  n.label = text.data();
  n.labelLength = text.size();
  n.frame = n.layoutFrame = {5, 10, 100, 20};
  n.clipsContent = 1;
  TestList list;
  ASSERT_EQ(drawTextFieldText(list.buffer, itemFor(n), kDefaultPaintContext), PlatformError::Success);
  ASSERT_EQ(list.count(), 3u);
  // Identities are the node id times 16 plus a number for the part, so the clip gets 41 and the
  // text 33.
  EXPECT_EQ(list[0].clip.elementId, 2u * 16 + 9);
  EXPECT_EQ(list[1].text.source.id, 2u * 16 + 1);
  EXPECT_FLOAT_EQ(list[1].text.source.originY, 10 + 15.25f);
  EXPECT_EQ(list.kind(2), RenderCommandKind::PopClip);

  TextRun link{};
  link.text = text.data();
  link.length = text.size();
  link.link = 1;
  link.style.underline = 1;
  link.style.strikethrough = 1;
  n.spans = &link;
  n.spanCount = 1;
  PaintContext ten = kDefaultPaintContext;
  ten.baseFontSize = 10;
  TestList styled;
  ASSERT_EQ(drawTextContent(styled.buffer, itemFor(n), ten, {0, 0, 400, 400}), PlatformError::Success);
  // The text comes first, then the underline and the strikethrough as filled rectangles. This path
  // adds no clip pair although clipsContent is still set.
  ASSERT_EQ(styled.count(), 3u);
  const TextSource& t = styled[0].text.source;
  EXPECT_EQ(styled[0].text.color.b, kDefaultPaintContext.primaryColor.b) << "a link takes the accent colour";
  EXPECT_FLOAT_EQ(styled[1].fillRect.rect.y, t.originY + 1);
  EXPECT_FLOAT_EQ(styled[2].fillRect.rect.y, t.originY - 3);
  EXPECT_FLOAT_EQ(styled[1].fillRect.rect.height, 1);
}

// An appearance owner answering query 17 with its default colour made opaque, and recording the
// default it was offered.
float gOfferedAlpha = -1;
std::size_t selectionOwner(const void* question, std::size_t, void* answer, std::size_t) {
  const auto* q = static_cast<const std::uint8_t*>(question);
  float offered[4];
  // Byte 1 of the question holds the query number and offset 472 the offered colour as four
  // floats. memcpy reads them without assuming that the bytes are aligned for float.
  std::memcpy(offered, q + 472, 16);
  // Alpha is the fourth float. A result of -2 means another query was asked last, and -1 that the
  // owner was not called at all.
  gOfferedAlpha = q[1] == 17 ? offered[3] : -2;
  offered[3] = 1;
  std::memcpy(answer, offered, 16);
  // The size of the answer in bytes: four floats.
  return 16;
}

TEST(TextSelection, TheAppearanceOwnerAnswersTheColour) {
  const std::string text = "select me";
  TextRun span{};
  span.text = text.data();
  span.length = text.size();
  WidgetNode n{};
  n.id = 9;
  n.kind = 26;
  n.label = text.data();
  n.labelLength = text.size();
  n.spans = &span;
  n.spanCount = 1;
  n.frame = n.layoutFrame = {0, 0, 300, 100};
  n.selection = {1, 0, 6, 0, 0};
  // The owner is passed as an untyped pointer, so the compiler cannot check its signature; it has
  // to match the one the drawing code calls.
  n.appearanceOwner = reinterpret_cast<const void*>(&selectionOwner);
  TestList list;
  ASSERT_EQ(drawTextSelection(list.buffer, itemFor(n), kDefaultPaintContext, 100), PlatformError::Success);
  ASSERT_EQ(list.count(), 1u);
  EXPECT_FLOAT_EQ(gOfferedAlpha, kDefaultPaintContext.selectionOpacity) << "the built-in colour is the default";
  EXPECT_FLOAT_EQ(list[0].fillRoundedRect.paint.color.a, 1);
}

}  // namespace
}  // namespace ui::widgets
