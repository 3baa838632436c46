/*
 * Draws text inputs (kinds 35 and 36) and text areas (kind 39) into in-memory display lists and
 * checks which commands appear, in what order and where. The fixtures build a widget with id 9, so
 * a command is looked up by 9 * 16 plus its part number, or in areas also by a hash of a seed and
 * an index. Measuring gives 10 units per byte, which makes widths easy to work out by hand. The
 * area tests run without an installed rich text recipe, so the text block itself adds no commands.
 * The last test paints a whole widget tree through a canvas.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/ui_canvas.h"
#include "ui/frame/canvas_frame.h"
#include "ui/frame/commands/render_command_list.h"
#include "ui/paint/control_primitives.h"
#include "ui/paint/text_area_recipes.h"
#include "ui/paint/text_input_recipes.h"
#include "ui/paint/text_rects.h"

namespace ui::paint {
namespace {

// Counts bytes, not characters, and ignores the face and the font size, so a two-byte letter is 20
// wide.
float tenPerByte(void*, std::uint64_t, const char*, std::uint64_t length, float) {
  return 10.0f * static_cast<float>(length);
}

// A display list with room for capacity commands and its own side tables.
struct List {
  // The buffer points into the vector and the side table, so neither may be resized or replaced
  // while the list is in use. A small capacity lets a test run the list full.
  explicit List(std::uint64_t capacity = 256) : commands(capacity), side(std::make_unique<DisplayListSideData>()) {
    buffer = {commands.data(), 0, capacity, side.get()};
  }
  std::vector<RenderCommand> commands;
  std::unique_ptr<DisplayListSideData> side;
  DisplayListBuffer buffer;

  // The kind is held in the low four bits, so the rest of the byte is masked off before comparing.
  RenderCommandKind kind(std::uint64_t i) const { return static_cast<RenderCommandKind>(commands[i].kind & 15u); }
  std::uint64_t id(std::uint64_t i) const { return frame::renderCommandElementId(commands[i]); }
  // The position of the first command with the identity, or the count.
  std::uint64_t find(std::uint64_t identity) const {
    // A result below the count means the command is there, and one equal to the count means it is
    // not. The tests check for presence before they index with it.
    for (std::uint64_t i = 0; i < buffer.count; ++i)
      if (id(i) == identity) return i;
    return buffer.count;
  }
  std::uint64_t countKind(RenderCommandKind k) const {
    std::uint64_t n = 0;
    for (std::uint64_t i = 0; i < buffer.count; ++i) n += kind(i) == k;
    return n;
  }
  // Collects the drawn strings in drawing order. They are copied by length, because the text in a
  // command need not end in a zero.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (std::uint64_t i = 0; i < buffer.count; ++i)
      if (kind(i) == RenderCommandKind::DrawText)
        out.emplace_back(commands[i].text.source.text, commands[i].text.source.textLength);
    return out;
  }
};

// Each test gets its own copy of the default context, so a changed colour or measurer does not
// reach the next test.
class TextFields : public ::testing::Test {
 protected:
  void SetUp() override { context_.textMeasurer = &measurer_; }
  // The node keeps the pointer to the text, so the string has to live as long as the node is
  // drawn.
  WidgetNode field(std::uint8_t kind, const char* text) {
    WidgetNode n{};
    n.id = 9;
    n.kind = kind;
    n.label = text;
    n.labelLength = std::char_traits<char>::length(text);
    return n;
  }
  PaintItem itemOf(const WidgetNode& n, bool focused = false, RenderRect frame = {10, 10, 200, 32}) {
    return makePaintItem(n, frame, false, false, focused, 0);
  }
  TextMeasurer measurer_{nullptr, tenPerByte, nullptr, nullptr};
  PaintContext context_ = kDefaultPaintContext;
};

TEST(TextRanges, NormalisedOntoCharacterStarts) {
  const char text[] = "a\xC3\xA9" "b";  // a, e-acute (two bytes), b
  struct Case {
    std::uint64_t a, b, low, high;
  };
  // The bytes are a at 0, e-acute at 1 and 2, and b at 3. Offset 2 lies inside the letter and
  // moves back to 1, reversed ends are swapped, and 9 is cut to the length 4.
  const Case cases[] = {{2, 4, 1, 4}, {4, 2, 1, 4}, {3, 3, 3, 3}, {2, 2, 1, 1}, {9, 0, 0, 4}, {1, 3, 1, 3}};
  for (const Case& c : cases) {
    const TextByteRange r = normaliseTextRange(text, 4, c.a, c.b);
    EXPECT_EQ(r.low, c.low) << c.a << "," << c.b;
    EXPECT_EQ(r.high, c.high) << c.a << "," << c.b;
  }
  EXPECT_EQ(fieldClipIdentity(0), 0u);
  // 3 * 16 + 16 = 64, which keeps the clip clear of parts 0 to 15 of the same widget.
  EXPECT_EQ(fieldClipIdentity(3), 64u);
  // 0 would read as "no identity", so the wrapped sum is replaced by the largest value.
  EXPECT_EQ(fieldClipIdentity(0xFFFFFFFFFFFFFFFFULL), 0xFFFFFFFFFFFFFFFFULL) << "x 16 + 16 wraps to 0";
}

TEST_F(TextFields, EmptyFocusedFieldDrawsFrameRingAndCaretButNoText) {
  WidgetNode n = field(35, "");
  // The fields are the presence flag followed by the two ends of the range; equal ends make a
  // caret.
  n.selection = {1, 0, 0, 0, 0};
  List list;
  ASSERT_EQ(drawTextInput(list.buffer, itemOf(n, true), context_), PlatformError::Success);
  // Background, border, focus ring and caret, and nothing else: an empty text adds no command.
  ASSERT_EQ(list.buffer.count, 4u);
  EXPECT_EQ(list.id(0), 9u * 16 + 1);
  EXPECT_EQ(list.kind(0), RenderCommandKind::FillRoundedRect);
  EXPECT_EQ(list.id(1), 9u * 16 + 2);
  EXPECT_EQ(list.kind(1), RenderCommandKind::StrokeRect);
  EXPECT_EQ(list.id(2), 9u * 16 + 7) << "focus ring";
  EXPECT_EQ(list.id(3), 9u * 16 + 6) << "caret";
  EXPECT_EQ(list.countKind(RenderCommandKind::DrawText), 0u);
  // Unfocused: neither ring nor caret; a placeholder draws in the muted colour at part 4.
  n.placeholder = "Search";
  n.placeholderLength = 6;
  List quiet;
  ASSERT_EQ(drawTextInput(quiet.buffer, itemOf(n), context_), PlatformError::Success);
  EXPECT_EQ(quiet.texts(), std::vector<std::string>{"Search"});
  const std::uint64_t text = quiet.find(9u * 16 + 4);
  ASSERT_LT(text, quiet.buffer.count);
  EXPECT_FLOAT_EQ(quiet.commands[text].text.color.r, context_.mutedForegroundColor.r);
  EXPECT_EQ(quiet.find(9u * 16 + 6), quiet.buffer.count);
}

TEST_F(TextFields, LineFeedsDrawAsSpacesInsideTheFieldClip) {
  const WidgetNode n = field(35, "one\ntwo");
  List list;
  ASSERT_EQ(drawTextInput(list.buffer, itemOf(n), context_), PlatformError::Success);
  // At 70 units this text fits the 200-unit field, so the clip checked below comes from the line
  // break and not from the width.
  EXPECT_EQ(list.texts(), std::vector<std::string>{"one two"});
  const std::uint64_t clip = list.find(9u * 16 + 16);
  ASSERT_LT(clip, list.buffer.count);
  EXPECT_EQ(list.kind(clip), RenderCommandKind::PushClip);
  EXPECT_LT(clip, list.find(9u * 16 + 3));
  EXPECT_EQ(list.kind(list.buffer.count - 1), RenderCommandKind::PopClip);
  // The copy lives in the list's own text table.
  const RenderCommand& t = list.commands[list.find(9u * 16 + 3)];
  // Replacing the break needs a changed copy of the text. The command must point into the list's
  // side table, as a temporary buffer would be gone by the time the list is read.
  EXPECT_GE(t.text.source.text, list.side->textBytes);
  EXPECT_LT(t.text.source.text, list.side->textBytes + kMaxRenderTextBytes);
  // Short text without breaks needs no clip.
  List plain;
  ASSERT_EQ(drawTextInput(plain.buffer, itemOf(field(35, "hi")), context_), PlatformError::Success);
  EXPECT_EQ(plain.countKind(RenderCommandKind::PushClip), 0u);
  // Text wider than the content box is clipped.
  List wide;
  // 30 bytes measure 300 units, more than the whole 200-unit frame.
  ASSERT_EQ(drawTextInput(wide.buffer, itemOf(field(36, "a rather long value of a field")), context_),
            PlatformError::Success);
  EXPECT_EQ(wide.countKind(RenderCommandKind::PushClip), 1u);
}

// Part 3 is the text in a plain field, but with a selection it becomes the highlight and the text
// moves to part 4. The underline must follow the redrawn selected text so that it stays visible
// over it.
TEST_F(TextFields, CompositionWithSelectionMovesTheTextAndUnderlinesBeforeTheCaret) {
  WidgetNode n = field(35, "hello");
  n.selection = {1, 1, 3, 0, 0};
  // The composition covers all five bytes of the label, while the selection covers bytes 1 to 3.
  n.composition = {1, 0, 5, nullptr, 0};
  List list;
  ASSERT_EQ(drawTextInput(list.buffer, itemOf(n, true), context_), PlatformError::Success);
  const std::uint64_t highlight = list.find(9u * 16 + 3), text = list.find(9u * 16 + 4),
                      underline = list.find(9u * 16 + 5);
  ASSERT_LT(highlight, list.buffer.count);
  ASSERT_LT(text, list.buffer.count);
  ASSERT_LT(underline, list.buffer.count);
  EXPECT_EQ(list.kind(highlight), RenderCommandKind::FillRect) << "part 3 is the selection highlight";
  EXPECT_EQ(list.kind(text), RenderCommandKind::DrawText);
  EXPECT_LT(highlight, text);
  EXPECT_EQ(list.texts().size(), 2u) << "the text and its selected redraw";
  // Position text + 1 at least is taken by the selected redraw, so the underline cannot directly
  // follow the first text.
  EXPECT_GT(underline, text + 1) << "after the selected text";
  EXPECT_EQ(list.find(9u * 16 + 6), list.buffer.count) << "no caret for a non-empty selection";
  // A collapsed selection with the composition: the caret comes after the underline.
  n.selection = {1, 2, 2, 0, 0};
  List caret;
  ASSERT_EQ(drawTextInput(caret.buffer, itemOf(n, true), context_), PlatformError::Success);
  ASSERT_LT(caret.find(9u * 16 + 6), caret.buffer.count);
  EXPECT_LT(caret.find(9u * 16 + 5), caret.find(9u * 16 + 6));
}

TEST_F(TextFields, AnonymousFieldsWriteNoIdentities) {
  WidgetNode n = field(36, "text");
  // Without an id the part numbers alone would be the same in all such widgets, so each command
  // has to carry 0.
  n.id = 0;
  n.selection = {1, 2, 2, 0, 0};
  List list;
  ASSERT_EQ(drawTextInput(list.buffer, itemOf(n, true), context_), PlatformError::Success);
  // Makes sure the loop below has commands to look at: background, border, ring, text and caret.
  ASSERT_GE(list.buffer.count, 5u);
  for (std::uint64_t i = 0; i < list.buffer.count; ++i) EXPECT_EQ(list.id(i), 0u) << i;
}

// With room for two commands the third append fails. The error reaches the caller, and the
// commands already written stay in the list.
TEST_F(TextFields, AFullListStopsAfterBackgroundAndBorder) {
  List list(2);
  EXPECT_EQ(drawTextInput(list.buffer, itemOf(field(35, "x"), true), context_), PlatformError::DisplayListFull);
  ASSERT_EQ(list.buffer.count, 2u);
  EXPECT_EQ(list.id(0), 9u * 16 + 1);
  EXPECT_EQ(list.id(1), 9u * 16 + 2);
}

TEST_F(TextFields, RadiusAndBorderFollowOverridesAndSizeClass) {
  WidgetNode n = field(35, "");
  // Size class 2 alone gives a radius of 10. Below, class 1 is combined with an explicit radius of
  // 4, which must come through unscaled, and with a border width of 3.
  n.sizeClass = 2;
  List large;
  ASSERT_EQ(drawTextInput(large.buffer, itemOf(n), context_), PlatformError::Success);
  EXPECT_FLOAT_EQ(large.commands[0].fillRoundedRect.radii.topLeft, 10);
  n.sizeClass = 1;
  n.cornerRadiusOverride = 4;
  n.cornerRadiusOverridePresent = 1;
  n.overrideScalar = 3;
  n.overrideScalarPresent = 1;
  List small;
  ASSERT_EQ(drawTextInput(small.buffer, itemOf(n), context_), PlatformError::Success);
  EXPECT_FLOAT_EQ(small.commands[0].fillRoundedRect.radii.topLeft, 4) << "an explicit radius is kept";
  EXPECT_FLOAT_EQ(small.commands[1].strokeRect.strokeWidth, 3);
}

// Text areas: kind 39 with presentation bit 0.
class TextAreas : public TextFields {
 protected:
  // Presentation bit 0 makes a kind 39 widget a text area; it is also required for the gutter.
  WidgetNode area(const char* text) {
    WidgetNode n = field(39, text);
    n.presentation = 1;
    return n;
  }
  // A frame at the origin lets expected positions be read directly as offsets of the text.
  PaintItem areaItem(const WidgetNode& n, bool focused = false) { return itemOf(n, focused, {0, 0, 300, 200}); }
  // Repeats the identity the area gives its own commands when the context has no control extension
  // hook; 9 is the id set by field().
  std::uint64_t hashed(std::uint64_t seed, std::uint64_t index) { return primitiveIdentity(seed, 9, index); }
};

TEST_F(TextAreas, BandAndCaretOnlyWhenFocusedWithACollapsedSelection) {
  WidgetNode n = area("one\ntwo\nthree");
  // Byte 4 is the start of "two", so the caret is on the second line.
  n.selection = {1, 4, 4, 0, 0};
  List quiet;
  ASSERT_EQ(drawTextArea(quiet.buffer, areaItem(n), context_), PlatformError::Success);
  EXPECT_EQ(quiet.find(hashed(kTextAreaBandSeed, 0)), quiet.buffer.count);
  EXPECT_EQ(quiet.find(9u * 16 + 6), quiet.buffer.count);
  // The selection is present but collapsed and the area has no focus, so neither band nor
  // highlight is added between push and pop.
  EXPECT_EQ(quiet.buffer.count, 2u) << "only the clip pair: the text block draws nothing yet";
  EXPECT_EQ(quiet.id(0), 9u * 16 + 16);

  List focused;
  ASSERT_EQ(drawTextArea(focused.buffer, areaItem(n, true), context_), PlatformError::Success);
  const std::uint64_t band = focused.find(hashed(kTextAreaBandSeed, 0));
  ASSERT_LT(band, focused.buffer.count);
  EXPECT_FLOAT_EQ(focused.commands[band].fillRect.rect.width, 300) << "the frame's full width";
  EXPECT_LT(band, focused.find(9u * 16 + 6));

  // Bytes 0 to 5 run over the first line feed into "two", which gives one selection rectangle and
  // one clip per line.
  n.selection = {1, 0, 5, 0, 0};
  List selected;
  ASSERT_EQ(drawTextArea(selected.buffer, areaItem(n, true), context_), PlatformError::Success);
  EXPECT_EQ(selected.find(hashed(kTextAreaBandSeed, 0)), selected.buffer.count) << "no band for a range";
  EXPECT_LT(selected.find(hashed(kTextAreaSelectionClipSeed, 0)), selected.buffer.count);
  EXPECT_LT(selected.find(hashed(kTextAreaSelectionClipSeed, 1)), selected.buffer.count) << "two lines selected";
}

TEST_F(TextAreas, GutterNumbersAndMarkers) {
  std::string text;
  // 140 lines go past the 128 that the marker masks can hold, which the scrolled part of the test
  // relies on.
  for (int i = 0; i < 140; ++i) text += "l\n";
  WidgetNode n = area(text.c_str());
  // The top bit turns markers on and the low bits ask for line numbers.
  n.numberColumn = 0x80 | 3;
  n.addedLines[0] = 1u << 1;             // line 1 added
  n.removedLines[0] = (1u << 1) | (1u << 2);  // line 1 also removed: drawn as added; line 2 removed
  n.addedLines[1] = ~0ULL;               // lines 64 to 127
  n.addedLines[1] |= 0;
  List list;
  ASSERT_EQ(drawTextArea(list.buffer, areaItem(n), context_), PlatformError::Success);
  EXPECT_LT(list.find(hashed(kTextAreaGutterSeed, 0)), list.buffer.count);
  EXPECT_LT(list.find(hashed(kTextAreaLineNumberSeed, 1)), list.buffer.count);
  const std::uint64_t added = list.find(hashed(kTextAreaMarkerGlyphSeed, 2)),
                      removed = list.find(hashed(kTextAreaMarkerGlyphSeed, 3));
  ASSERT_LT(added, list.buffer.count);
  ASSERT_LT(removed, list.buffer.count);
  EXPECT_EQ(std::string(list.commands[added].text.source.text, 1), "+");
  EXPECT_EQ(std::string(list.commands[removed].text.source.text, 1), "-");
  EXPECT_NEAR(list.commands[added].text.color.g, 122.0f / 255, 1e-6);
  EXPECT_NEAR(list.commands[removed].text.color.r, 203.0f / 255, 1e-6);
  const std::uint64_t band = list.find(hashed(kTextAreaMarkerBandSeed, 2));
  ASSERT_LT(band, list.buffer.count);
  EXPECT_NEAR(list.commands[band].fillRect.paint.color.r, 218.0f / 255, 1e-6) << "light theme added band";

  // Scrolled to lines 120 and later: line 127 has its marker, line 128 (index) never does.
  n.value = 120 * 17.5f;
  List scrolled;
  ASSERT_EQ(drawTextArea(scrolled.buffer, areaItem(n), context_), PlatformError::Success);
  EXPECT_LT(scrolled.find(hashed(kTextAreaLineNumberSeed, 129)), scrolled.buffer.count) << "line 129 is visible";
  EXPECT_LT(scrolled.find(hashed(kTextAreaMarkerGlyphSeed, 128)), scrolled.buffer.count) << "index 127 marked";
  EXPECT_EQ(scrolled.find(hashed(kTextAreaMarkerGlyphSeed, 129)), scrolled.buffer.count) << "index 128 is not";
  EXPECT_EQ(scrolled.find(hashed(kTextAreaLineNumberSeed, 1)), scrolled.buffer.count) << "only visible lines";

  // Digit setting 0 with the marker bit: markers only.
  n.value = 0;
  n.numberColumn = 0x80;
  List markersOnly;
  ASSERT_EQ(drawTextArea(markersOnly.buffer, areaItem(n), context_), PlatformError::Success);
  EXPECT_LT(markersOnly.find(hashed(kTextAreaMarkerGlyphSeed, 2)), markersOnly.buffer.count);
  EXPECT_EQ(markersOnly.find(hashed(kTextAreaLineNumberSeed, 1)), markersOnly.buffer.count);

  // Gutter setting 0: no gutter and no reserved width.
  n.numberColumn = 0;
  List none;
  ASSERT_EQ(drawTextArea(none.buffer, areaItem(n), context_), PlatformError::Success);
  // Push and pop of the frame's clip are all that is left.
  EXPECT_EQ(none.buffer.count, 2u);
  EXPECT_FLOAT_EQ(computeTextContentRect(areaItem(n), context_).x, 0);
}

// Comparing two drawings instead of fixed coordinates keeps the test independent of the gutter's
// width and the padding.
TEST_F(TextAreas, CaretBandSelectionAndGutterFollowTheTextsScroll) {
  // Each case draws an area unscrolled and scrolled; the caret, the selection and its clips move
  // by the offsets the text block scrolls its text by in that mode, the band and the gutter's
  // line numbers by the vertical one. The value differs from the vertical text offset so that
  // the code modes show they do not read it.
  struct Case {
    const char* name;
    bool codeMode, noWrap;
    float scrollX, scrollY, value;
    float dx, dy;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // dx and dy are the scroll offsets with their sign turned, because scrolling forward moves the
  // content left and up. In the last case the value is 5 but nothing moves, so a bad offset counts
  // as 0 and does not fall back to the value.
  const Case cases[] = {
      {"line mode", true, true, 30, 35, 5, -30, -35},
      {"wrapped line mode", true, false, 30, 35, 5, -30, -35},
      {"span mode: the value only", false, false, 30, 35, 5, 0, -5},
      {"line mode, offsets not finite", true, true, std::nanf(""), inf, 5, 0, 0},
  };
  // Lines of 17.5: line 3 holds the caret, the selection runs from line 3 into line 4.
  static constexpr char kText[] = "zero line\none line\ntwo line\nthree line\nfour line";
  // The three lines before it take 10 + 9 + 9 bytes, so this is offset 28.
  const std::uint64_t line3 = std::string_view(kText).find("three");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WidgetNode still = area(kText);
    still.monospace = c.codeMode ? 1 : 0;
    still.noWrap = c.noWrap ? 1 : 0;
    still.numberColumn = 2;
    WidgetNode moved = still;
    moved.textScrollX = c.scrollX;
    moved.textScrollY = c.scrollY;
    moved.value = c.value;
    // Takes the node by value, so setting the selection here leaves still and moved as they are
    // for the next call.
    const auto draw = [this](WidgetNode n, std::uint64_t from, std::uint64_t to, List& out) {
      n.selection = {1, from, to, 0, 0};
      ASSERT_EQ(drawTextArea(out.buffer, areaItem(n, true), context_), PlatformError::Success);
    };
    // Clips and fills keep their rectangle in different members of the command, so the kind has to
    // be checked first.
    const auto rectOf = [](const List& l, std::uint64_t i) {
      return l.kind(i) == RenderCommandKind::PushClip ? l.commands[i].clip.rect : l.commands[i].fillRect.rect;
    };
    const auto expectMoved = [&](const List& a, const List& b, std::uint64_t identity, float dx, float dy) {
      const std::uint64_t i = a.find(identity), j = b.find(identity);
      ASSERT_LT(i, a.buffer.count) << identity;
      ASSERT_LT(j, b.buffer.count) << identity;
      const RenderRect r = rectOf(a, i), m = rectOf(b, j);
      EXPECT_FLOAT_EQ(m.x, r.x + dx) << identity;
      EXPECT_FLOAT_EQ(m.y, r.y + dy) << identity;
      EXPECT_FLOAT_EQ(m.width, r.width) << identity;
      EXPECT_FLOAT_EQ(m.height, r.height) << identity;
    };
    List caretStill, caretMoved, rangeStill, rangeMoved;
    draw(still, line3 + 2, line3 + 2, caretStill);
    draw(moved, line3 + 2, line3 + 2, caretMoved);
    draw(still, line3 + 1, line3 + 14, rangeStill);
    draw(moved, line3 + 1, line3 + 14, rangeMoved);
    expectMoved(caretStill, caretMoved, 9u * 16 + 6, c.dx, c.dy);                  // the caret
    expectMoved(caretStill, caretMoved, hashed(kTextAreaBandSeed, 0), 0, c.dy);   // the full-width band
    expectMoved(rangeStill, rangeMoved, 9u * 16 + 3, c.dx, c.dy);                  // selection, line 3
    expectMoved(rangeStill, rangeMoved, 9u * 16 + 13, c.dx, c.dy);                 // and line 4
    expectMoved(rangeStill, rangeMoved, hashed(kTextAreaSelectionClipSeed, 0), c.dx, c.dy);
    expectMoved(rangeStill, rangeMoved, hashed(kTextAreaSelectionClipSeed, 1), c.dx, c.dy);
    // The number of line 4 (index 3) stays in its column and moves with the line.
    const std::uint64_t a = caretStill.find(hashed(kTextAreaLineNumberSeed, 4)),
                        b = caretMoved.find(hashed(kTextAreaLineNumberSeed, 4));
    ASSERT_LT(a, caretStill.buffer.count);
    ASSERT_LT(b, caretMoved.buffer.count);
    // The gutter's column stays where it is when the text scrolls sideways, so only the vertical
    // position changes.
    EXPECT_FLOAT_EQ(caretMoved.commands[b].text.source.originX, caretStill.commands[a].text.source.originX);
    EXPECT_FLOAT_EQ(caretMoved.commands[b].text.source.originY, caretStill.commands[a].text.source.originY + c.dy);
  }
}

TEST_F(TextAreas, ACodeAreaMeasuresItsCaretInTheMonospaceFace) {
  // The second text style is the monospace face: 6 per byte there, 10 in every other face.
  static constexpr std::uint64_t kMono = 77;
  // The measurer takes a plain function pointer, so the lambda must not capture anything.
  TextMeasurer byFace{nullptr,
                      [](void*, std::uint64_t face, const char*, std::uint64_t length, float) {
                        return (face == kMono ? 6.0f : 10.0f) * static_cast<float>(length);
                      },
                      nullptr, nullptr};
  // The context holds the address of a local measurer, which lives until the end of this test
  // body.
  context_.textMeasurer = &byFace;
  context_.textStyles[0] = 5;
  context_.textStyles[1] = kMono;
  struct Case {
    bool codeMode;
    float advance;  // of the caret over three bytes
  };
  for (const Case c : {Case{true, 18}, Case{false, 30}}) {
    SCOPED_TRACE(c.codeMode ? "code mode" : "plain");
    // The caret is drawn at byte 0 and at byte 3. Subtracting the two positions removes the text's
    // origin and leaves the width of three bytes: 3 * 6 = 18 in code mode, 3 * 10 = 30 otherwise.
    float x[2] = {};
    for (const std::uint64_t at : {0u, 3u}) {
      WidgetNode n = area("abcdef");
      n.monospace = c.codeMode ? 1 : 0;
      n.noWrap = 1;
      n.selection = {1, at, at, 0, 0};
      List l;
      ASSERT_EQ(drawTextArea(l.buffer, areaItem(n, true), context_), PlatformError::Success);
      const std::uint64_t i = l.find(9u * 16 + 6);
      ASSERT_LT(i, l.buffer.count);
      x[at == 0 ? 0 : 1] = l.commands[i].fillRect.rect.x;
    }
    EXPECT_FLOAT_EQ(x[1] - x[0], c.advance);
  }
}

TEST_F(TextAreas, DarkThemesTakeDarkMarkerBands) {
  WidgetNode n = area("a\nb\n");
  n.numberColumn = 0x80;
  n.addedLines[0] = 1;
  // With all channels equal the luminance is 0.1, below the limit of 0.5, so the dark colours are
  // chosen.
  context_.surfaceColor = {0.1f, 0.1f, 0.1f, 1};
  List list;
  ASSERT_EQ(drawTextArea(list.buffer, areaItem(n), context_), PlatformError::Success);
  const std::uint64_t band = list.find(hashed(kTextAreaMarkerBandSeed, 1));
  ASSERT_LT(band, list.buffer.count);
  EXPECT_NEAR(list.commands[band].fillRect.paint.color.g, 54.0f / 255, 1e-6);
}

// Goes through the canvas instead of calling the recipes, so it checks that the kind and the
// presentation bit lead to the right drawing function.
TEST(TextFieldDispatch, TheWalkDrawsInputsAndAreasByKind) {
  testing_support::UiCanvas canvas(320, 240);
  WidgetNode root{};
  root.frame = {0, 0, 320, 240};
  std::vector<WidgetNode> children(2);
  children[0].id = 3;
  children[0].kind = 35;
  children[0].frame = {0, 0, 200, 32};
  children[1].id = 4;
  children[1].kind = 39;
  children[1].presentation = 1;
  children[1].frame = {0, 40, 200, 100};
  // The root holds a pointer into the vector, which must not grow after this.
  root.children = children.data();
  root.childCount = children.size();
  ASSERT_EQ(canvas.setTree(&root), PlatformError::Success);
  ASSERT_EQ(canvas.paint().error, PlatformError::Success);
  const CanvasRenderState& r = *frame::canvasRenderState(canvas.state(), 0, false);
  // Searches the commands of the painted frame, as the List helper is not used here.
  const auto has = [&r](std::uint64_t id) {
    for (std::uint64_t i = 0; i < r.commandCount; ++i)
      if (frame::renderCommandElementId(r.commands[i]) == id) return true;
    return false;
  };
  EXPECT_TRUE(has(3 * 16 + 1)) << "the input's background";
  EXPECT_TRUE(has(4 * 16 + 16)) << "the area's clip";
  // Part 1 is the background of a single-line input. Its absence shows that the second child was
  // not drawn as an input as well.
  EXPECT_FALSE(has(4 * 16 + 1)) << "an area draws no field background";
}

}  // namespace
}  // namespace ui::paint
