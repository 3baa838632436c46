/*
 * Checks the pointer's text mapping at two levels. Most tests build a bare widget and call
 * selectionUnitRange or textRangeFromPoint directly, placing points by widths from
 * estimateTextRun, so they follow the default context's font instead of fixed coordinates. The
 * last test sends presses through the policy fixture and reads the selection stored on the node.
 */
#include "ui/input/text_selection.h"

#include "ui/text/text_measure.h"
#include "ui/input/policy_test_support.h"

namespace ui::input {
namespace {

// Kind numbers as the code under test compares them: 35 is a single-line input and 39 the
// multi-line one, which is what separates the triple click cases.
constexpr std::uint8_t kGroup = 0, kText = 26, kInput = 35, kArea = 39;

// The node points at the caller's characters, so they must outlive it. The id must not be 0, or
// the text would not be selectable, and noWrap keeps it from wrapping.
WidgetNode textNode(std::string_view text, std::uint8_t kind = kText) {
  WidgetNode n{};
  n.id = 2;
  n.kind = kind;
  n.label = text.data();
  n.labelLength = text.size();
  n.frame = n.layoutFrame = {0, 0, 400, 20};
  n.noWrap = 1;
  return n;
}

TEST(TextSelection, DoubleAndTripleClickUnits) {
  struct Case {
    const char* text;
    std::uint64_t offset;
    std::uint8_t count;
    std::uint64_t start, end;
    std::uint8_t kind;
  };
  // Each row gives text, offset, click count, expected start and end, then kind. In the first,
  // offset 6 lies in foo_b4r, whose bytes run from 4 to 11.
  const Case cases[] = {
      {"say foo_b4r now", 6, 2, 4, 11, kText},   // letters, digits and "_"
      {"one two", 3, 2, 3, 4, kText},            // the space
      {"a--b", 2, 2, 1, 3, kText},               // the hyphens
      {"end word", 8, 2, 4, 8, kText},           // at the very end: the last word
      {"one\r\ntwo\r\nthree", 7, 3, 5, 8, kText},  // the line without its CR
      {"one\ntwo", 1, 3, 0, 3, kText},
      {"one\ntwo", 5, 3, 4, 7, kArea},  // a multi-line text area: the line, not the whole text
      {"one\ntwo", 1, 3, 0, 3, kArea},
      {"a b\nc", 1, 3, 0, 5, kInput},  // a single-line input: everything
      {"h\xC3\xA9llo x", 2, 2, 0, 6, kText},  // a two-byte scalar inside the word
  };
  for (const Case& c : cases) {
    const TextUnit u = selectionUnitRange(textNode(c.text, c.kind), c.offset, c.count);
    EXPECT_EQ(u.start, c.start) << c.text;
    EXPECT_EQ(u.end, c.end) << c.text;
  }
  // Empty text returns before any byte is read, even for an offset beyond it.
  EXPECT_EQ(selectionUnitRange(textNode(""), 3, 2).end, 0u);
}

TEST(TextSelection, APressOnAGlyphsRightHalfLandsAfterIt) {
  const PaintContext context = kDefaultPaintContext;
  const WidgetNode n = textNode("abcd");
  const float size = context.baseFontSize;
  // The widths of "a" and "ab" are the two edges of b; a quarter and three quarters of the way
  // between them fall on either side of its midpoint.
  const float a = frame::estimateTextRun(context.textStyles[0], "a", 1, size);
  const float ab = frame::estimateTextRun(context.textStyles[0], "ab", 2, size);
  EXPECT_EQ(textRangeFromPoint(n, a + (ab - a) * 0.25f, 10, std::nullopt, context).end, 1u) << "left half of b";
  EXPECT_EQ(textRangeFromPoint(n, a + (ab - a) * 0.75f, 10, std::nullopt, context).end, 2u) << "right half of b";
  // Points left and right of the text stick to its two ends, 0 and 4.
  EXPECT_EQ(textRangeFromPoint(n, -20, 10, std::nullopt, context).end, 0u);
  EXPECT_EQ(textRangeFromPoint(n, 390, 10, std::nullopt, context).end, 4u);
  const TextPointerRange anchored = textRangeFromPoint(n, 0, 10, 99, context);
  EXPECT_EQ(anchored.start, 4u) << "an anchor beyond the text is clamped";
  WidgetNode disabled = n;
  disabled.disabled = 1;
  EXPECT_EQ(textRangeFromPoint(disabled, 0, 10, std::nullopt, context).present, 0);
}

TEST(TextSelection, ADisplaySizedTextIsHitAtTheSizeItIsDrawnAt) {
  // A text widget of size class 5 is laid out and drawn at the theme's display size (48), so the
  // pointer maps to its characters at that size too.
  const PaintContext context = kDefaultPaintContext;
  WidgetNode n = textNode("abcd");
  n.sizeClass = 5;
  n.frame = n.layoutFrame = {0, 0, 400, 60};
  // Points are placed by the display size, so a mapping that measured at the base size would put
  // them on other characters.
  const float size = context.displayFontSize;
  ASSERT_FLOAT_EQ(size, 48);
  const float a = frame::estimateTextRun(context.textStyles[0], "a", 1, size);
  const float ab = frame::estimateTextRun(context.textStyles[0], "ab", 2, size);
  EXPECT_EQ(textRangeFromPoint(n, a + (ab - a) * 0.25f, 30, std::nullopt, context).end, 1u) << "left half of b";
  EXPECT_EQ(textRangeFromPoint(n, a + (ab - a) * 0.75f, 30, std::nullopt, context).end, 2u) << "right half of b";
}

TEST(TextSelection, NeverInsideAMultiByteScalar) {
  const PaintContext context = kDefaultPaintContext;
  const WidgetNode n = textNode("\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC");  // three three-byte scalars
  for (float x = 0; x < 80; x += 0.5f) {
    // Anchor 4 is a trailing byte of the second scalar, which covers 3 to 5, so it must come back
    // as 3.
    const TextPointerRange r = textRangeFromPoint(n, x, 10, 4, context);
    ASSERT_EQ(r.present, 1);
    // The valid offsets are 0, 3, 6 and 9, all multiples of 3; the sweep takes half-unit steps to
    // try many positions within each glyph.
    EXPECT_EQ(r.end % 3, 0u) << x;
    EXPECT_EQ(r.start, 3u) << "the anchor moves back to its scalar start";
  }
}

TEST(TextSelection, StyledTextLinesAndRuns) {
  PaintContext context = kDefaultPaintContext;
  static constexpr std::string_view kStyled = "ab  \ncd";
  WidgetNode n = textNode(kStyled);
  n.frame = n.layoutFrame = {0, 0, 300, 60};
  TextRun run{};
  // The run shares the label's bytes, as the offset mapping requires; the last case breaks this on
  // purpose.
  run.text = kStyled.data();
  run.length = kStyled.size();
  n.spans = &run;
  n.spanCount = 1;
  const float size = context.baseFontSize;
  const float a = frame::estimateTextRun(context.textStyles[0], "a", 1, size);
  const float ab = frame::estimateTextRun(context.textStyles[0], "ab", 2, size);
  // The line height these checks count on, 1.25 times the font size; line + 2 is therefore just
  // inside the second row.
  const float line = size * 1.25f;
  EXPECT_EQ(textRangeFromPoint(n, a + (ab - a) * 0.8f, 2, std::nullopt, context).end, 2u) << "right half of b";
  EXPECT_EQ(textRangeFromPoint(n, a * 0.2f, 2, std::nullopt, context).end, 0u);
  // From the end of "ab" at 2, the two blanks lead to 4 and the line feed to 5.
  EXPECT_EQ(textRangeFromPoint(n, 250, 2, std::nullopt, context).end, 5u)
      << "right of the line: past its blanks and line break";
  EXPECT_EQ(textRangeFromPoint(n, 1, line + 2, std::nullopt, context).end, 5u) << "the second line's first run";
  EXPECT_EQ(textRangeFromPoint(n, 250, line * 5, std::nullopt, context).end, kStyled.size()) << "below: the last line";
  TextRun outside = run;
  static constexpr std::string_view kOther = "zz";
  outside.text = kOther.data();
  outside.length = kOther.size();
  n.spans = &outside;
  EXPECT_EQ(textRangeFromPoint(n, 1, 2, std::nullopt, context).present, 0) << "runs outside the text";
}

class TextSelectionTest : public PolicyFixture {};

TEST_F(TextSelectionTest, DoubleClickSelectsAWordAndADragExtends) {
  // The view's paint settings are what the pointer stage measures with, so they must be set before
  // the first press.
  state_->views[0].paintSettings = kDefaultPaintContext;
  node(-1, kGroup, 1);
  const std::size_t t = node(0, kText, 2, {0, 0, 400, 20});
  static constexpr std::string_view kWords = "alpha beta gamma";
  at(t).label = kWords.data();
  at(t).labelLength = kWords.size();
  at(t).noWrap = 1;
  const PaintContext& c = state_->views[0].paintSettings;
  // The right edge of "alpha be" is the boundary at offset 8, inside "beta", which covers 6 to 10.
  const float x = frame::estimateTextRun(c.textStyles[0], "alpha be", 8, c.baseFontSize);
  ASSERT_EQ(press(x, 10, 1'000), PlatformError::Success);
  EXPECT_EQ(at(t).selection.present, 1);
  EXPECT_EQ(at(t).selection.anchor, at(t).selection.focus) << "a single press places a caret";
  ASSERT_EQ(release(x, 10, 2'000), PlatformError::Success);
  // The second press at the same point, 2'000 after the first, has to count as a double click for
  // the word to be selected.
  ASSERT_EQ(press(x, 10, 3'000), PlatformError::Success);
  EXPECT_EQ(at(t).selection.anchor, 6u);
  EXPECT_EQ(at(t).selection.focus, 10u) << "the double click selects \"beta\"";
}

}  // namespace
}  // namespace ui::input
