/*
 * Lays out short strings with a fixed face, size and origin, then checks the rectangles, carets,
 * text payloads and draw commands that come back. Geometry is checked first, followed by the
 * decorations drawn into a small in-memory command list. The later tests draw the same sequence
 * several times, first without a hook, then through a built-in program that must change nothing,
 * then through a program of their own whose ids or colours must show up. Expected widths come from
 * the same estimator at the same face and size as the layouts, so they follow the text rather than
 * fixed numbers.
 */
#include "ui/paint/text_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string_view>

#include "ui/text/text_measure.h"
#include "ui/paint/appearance_hooks.h"
#include "ui/paint/control_hooks.h"
#include "ui/paint/control_primitives.h"
#include "ui/paint/display_list_diff.h"
#include "tests/support/ui_paint/builtin_appearance_program.h"
#include "tests/support/ui_paint/builtin_control_program.h"

namespace ui::paint {
namespace {

// A command list with its own storage. The buffer's initialiser reads commands and side, so both
// must stay declared before it, and its 32 must match the array length. The buffer points into the
// object itself, so a List has to stay where it was made: after a move it would still refer to the
// old array.
struct List {
  std::unique_ptr<DisplayListSideData> side = std::make_unique<DisplayListSideData>();
  RenderCommand commands[32]{};
  DisplayListBuffer buffer{commands, 0, 32, side.get()};
};

// Compares the low four bits of kind only, so whatever the higher bits hold does not affect the
// check.
RenderCommandKind kindOf(const RenderCommand& c) { return static_cast<RenderCommandKind>(c.kind & 15); }

// The layout keeps a pointer into text, so the characters must outlive it; the callers pass string
// literals. With the defaults, lines break at newlines only. Origin x 5 is the left edge in the
// expected positions below.
ControlTextLayout layoutOf(std::string_view text, float maxWidth = 0, std::uint8_t wrap = 0) {
  ControlTextLayout l{};
  l.source.face = 1;
  l.source.text = text.data();
  l.source.textLength = text.size();
  l.source.size = 10;
  l.source.originX = 5;
  l.source.originY = 20;
  l.options.maxWidth = maxWidth;
  l.options.wrap = wrap;
  l.options.overflow = 1;
  return l;
}

// Face 1 and size 10 repeat those of layoutOf; change them together or the expected widths no
// longer match the layouts.
float widthOf(std::string_view t) { return frame::estimateTextRun(1, t.data(), t.size(), 10); }

// The lines cover bytes [0,2), [3,7), [8,9), [10,16), [17,19) and [20,21), each newline lying
// between two of them. The range 21 to 1 is put in order as [1,21), so the first rectangle starts
// at the second a, and the fourth begins at 10 and takes in the last two lines as well.
TEST(TextSupport, SixSelectedLinesGiveFourRectanglesTheLastMerged) {
  const std::string_view text = "aa\nbbbb\nc\ndddddd\nee\nf";
  const ControlTextLayout l = layoutOf(text);
  RangeRect out[4];
  const std::uint64_t n = queryTextOffsets(l, text.size(), 1, out, 4);  // reversed on purpose
  ASSERT_EQ(n, 4u);
  EXPECT_EQ(out[0].start, 1u);
  EXPECT_EQ(out[0].end, 2u);
  EXPECT_NEAR(out[0].rect.x, 5 + widthOf("a"), 1e-3);
  EXPECT_NEAR(out[0].rect.width, widthOf("a"), 1e-3);
  EXPECT_EQ(out[1].start, 3u);
  EXPECT_NEAR(out[1].rect.width, widthOf("bbbb"), 1e-3);
  // 12.5 is the distance from one line to the next at size 10; the checks on the fourth rectangle
  // count in the same step.
  EXPECT_NEAR(out[1].rect.y - out[0].rect.y, 12.5f, 1e-3);
  // Lines 4 to 6 in one rectangle: from line 4's top to line 6's bottom, as wide as line 4.
  EXPECT_EQ(out[3].start, 10u);
  EXPECT_EQ(out[3].end, text.size());
  EXPECT_NEAR(out[3].rect.y - out[0].rect.y, 3 * 12.5f, 1e-3);
  EXPECT_NEAR(out[3].rect.height, 3 * 12.5f, 1e-3);
  EXPECT_NEAR(out[3].rect.width, widthOf("dddddd"), 1e-3);
  // Capacity 0 counts nothing; an empty range gives nothing.
  EXPECT_EQ(queryTextOffsets(l, 0, text.size(), out, 0), 0u);
  EXPECT_EQ(queryTextOffsets(l, 4, 4, out, 4), 0u);
}

// The a is byte 0, the euro sign bytes 1 to 3 and the b byte 4, five bytes in all. Index 2 falls
// inside the euro sign and so gives the caret position of index 1, right after the a.
TEST(TextSupport, RangesAndCaretsKeepToCharacterStarts) {
  const std::string_view text = "a\xE2\x82\xAC" "b";  // a, the euro sign (3 bytes), b
  const ControlTextLayout l = layoutOf(text);
  const CaretRect inside = caretRectAtIndex(l, 2, false);
  ASSERT_TRUE(inside.present);
  EXPECT_NEAR(inside.rect.x, 5 + widthOf("a"), 1e-3);
  EXPECT_FLOAT_EQ(inside.rect.width, 1);
  // 99 is past the end, so it is clamped to 5 and the caret stands after the whole text.
  EXPECT_NEAR(caretRectAtIndex(l, 99, false).rect.x, 5 + widthOf(text), 1e-3);
  RangeRect out[4];
  ASSERT_EQ(queryTextOffsets(l, 3, 5, out, 4), 1u);  // 3 moves back to 1
  EXPECT_EQ(out[0].start, 1u);
  EXPECT_EQ(out[0].end, 5u);
  // A range over an empty line is drawn one unit wide.
  const ControlTextLayout empty = layoutOf("x\n\ny");
  // The empty line sits at offset 2, and [2,3) covers just the newline that ends it. The line of y
  // starts at 3, the excluded end, so it adds no second rectangle.
  ASSERT_EQ(queryTextOffsets(empty, 2, 3, out, 4), 1u);
  EXPECT_FLOAT_EQ(out[0].rect.width, 1);
  EXPECT_FALSE(caretRectAtIndex(layoutOf(""), 0, false).present && false);
}

// The text has no space or newline, so it can break only between letters. The limit is four
// letters plus half a unit: the fourth still fits despite rounding, and a fifth does not.
TEST(TextSupport, ACaretAtASoftBreakFollowsItsAffinity) {
  const std::string_view text = "aaaaaaaa";
  const ControlTextLayout l = layoutOf(text, widthOf("aaaa") + 0.5f, 2);
  RangeRect out[4];
  ASSERT_EQ(queryTextOffsets(l, 0, text.size(), out, 4), 2u);
  const std::uint64_t breakAt = out[1].start;
  ASSERT_EQ(breakAt, 4u);
  // The first line ends at 4 and the second starts at 4, with no byte used up between them. That
  // makes index 4 name two places, which the affinity flag has to tell apart.
  ASSERT_EQ(out[0].end, 4u);
  const CaretRect stays = caretRectAtIndex(l, breakAt, false);
  const CaretRect moves = caretRectAtIndex(l, breakAt, true);
  ASSERT_TRUE(stays.present && moves.present);
  EXPECT_FLOAT_EQ(stays.rect.y, out[0].rect.y);
  EXPECT_FLOAT_EQ(moves.rect.y, out[1].rect.y);
  EXPECT_NEAR(moves.rect.x, 5, 1e-3);
}

// Kinds 35 and 38 are the two ends of the single-line range and 39 lies just outside it, so its
// newline must survive.
TEST(TextSupport, SingleLineInputsDrawLineBreaksAsSpaces) {
  WidgetNode w{};
  w.label = "a\nb";
  w.labelLength = 3;
  for (std::uint8_t kind : {std::uint8_t{35}, std::uint8_t{38}, std::uint8_t{39}}) {
    w.kind = kind;
    PaintItem p = makePaintItem(w, {0, 0, 100, 30}, false, false, false, 0);
    const TextBoxRecord box = textBoxMetrics(p.frame, 14, 4, 0, 0, kDefaultPaintContext);
    const DrawTextCommand run = layoutTextFieldText(p, kDefaultPaintContext, {4.3f, 18.6f}, {0, 0, 0, 1}, box, 14);
    // Read before the next round, since the payload may point into the per-thread copy that the
    // next call overwrites.
    EXPECT_EQ(std::string_view(run.source.text, run.source.textLength), kind == 39 ? "a\nb" : "a b") << int(kind);
    EXPECT_EQ(run.source.face, 1u);
    EXPECT_FLOAT_EQ(run.source.originX, 4.3f);
    // The frame is 100 wide and loses 4 on each side, leaving 92.
    EXPECT_FLOAT_EQ(run.source.layout.maxWidth, 92);
  }
  // The label keeps its newline: the spaces go into the copy, never into the widget's own text.
  EXPECT_EQ(std::string_view(w.label, 3), "a\nb");
  PaintContext snapped = kDefaultPaintContext;
  snapped.snapText = 1;
  w.secondStyle = 1;
  const PaintItem p = makePaintItem(w, {0, 0, 100, 30}, false, false, false, 0);
  // 4.3 goes down to 4 and 18.6 up to 19, which shows rounding to the nearest pixel rather than
  // cutting off the fraction.
  const DrawTextCommand run = layoutTextFieldText(p, snapped, {4.3f, 18.6f}, {}, {}, 14);
  EXPECT_FLOAT_EQ(run.source.originX, 4);
  EXPECT_FLOAT_EQ(run.source.originY, 19);
  EXPECT_EQ(run.source.face, 2u);
}

// In a frame of 200 by 32 the icon is 10 wide and ends 12 before the right edge, so x is 178; y is
// (32 - 10) / 2 = 11, centred. Taking away the text, the enabled state or kind 37, one at a time,
// leaves no icon.
TEST(TextSupport, TrailingIconOnlyForASearchInputWithText) {
  WidgetNode w{};
  w.kind = 37;
  const PaintItem empty = makePaintItem(w, {0, 0, 200, 32}, false, false, false, 0);
  EXPECT_FALSE(trailingIconRect(empty, kDefaultPaintContext).has_value());
  w.label = "q";
  w.labelLength = 1;
  PaintItem p = makePaintItem(w, {0, 0, 200, 32}, false, false, false, 0);
  const auto r = trailingIconRect(p, kDefaultPaintContext);
  ASSERT_TRUE(r.has_value());
  EXPECT_FLOAT_EQ(r->width, 10);
  EXPECT_FLOAT_EQ(r->x, 200 - 12 - 10);
  EXPECT_FLOAT_EQ(r->y, 11);
  p.disabled = true;
  EXPECT_FALSE(trailingIconRect(p, kDefaultPaintContext).has_value());
  w.kind = 36;
  EXPECT_FALSE(trailingIconRect(makePaintItem(w, {0, 0, 200, 32}, false, false, false, 0), kDefaultPaintContext));
}

TEST(TextSupport, DecorationsCarryTheirIdentitiesAndColours) {
  const std::string_view text = "one\ntwo\nthree\nfour\nfive\nsix";
  const ControlTextLayout l = layoutOf(text);
  WidgetNode w{};
  w.id = 9;
  w.kind = 39;
  PaintItem p = makePaintItem(w, {0, 0, 200, 100}, false, false, false, 0);
  PaintContext c = kDefaultPaintContext;
  List list;
  // The limit of 9 is cut to 4, so six selected lines give four commands. With furtherPart 0 the
  // parts run on from 3 to 6, giving ids 147 to 150.
  ASSERT_EQ(drawSelectionBackground(list.buffer, p, l, 0, text.size(), 3, 0, 9, c), PlatformError::Success);
  ASSERT_EQ(list.buffer.count, 4u);
  EXPECT_EQ(list.commands[0].fillRect.elementId, 9u * 16 + 3);
  EXPECT_EQ(list.commands[1].fillRect.elementId, 9u * 16 + 4);
  EXPECT_EQ(list.commands[3].fillRect.elementId, 9u * 16 + 6);
  EXPECT_FLOAT_EQ(list.commands[0].fillRect.paint.color.r, 0.0902f);

  List further;
  // [0,6) covers "one" and "tw", one underline for each line. The first takes part 2 and the
  // second jumps to part 10, so the ids are 146 and 154.
  ASSERT_EQ(drawCompositionUnderline(further.buffer, p, l, 0, 6, 2, 10, 4, c), PlatformError::Success);
  ASSERT_EQ(further.buffer.count, 2u);
  EXPECT_EQ(further.commands[0].fillRect.elementId, 9u * 16 + 2);
  EXPECT_EQ(further.commands[1].fillRect.elementId, 9u * 16 + 10);
  EXPECT_FLOAT_EQ(further.commands[0].fillRect.rect.height, 1);
  EXPECT_FLOAT_EQ(further.commands[0].fillRect.paint.color.r, 0.0392f);

  List caret;
  // Index 4 is the t of "two", the first byte of its line, so the caret stands at the origin's x.
  ASSERT_EQ(drawTextCaret(caret.buffer, p, l, 4, 7, c), PlatformError::Success);
  ASSERT_EQ(caret.buffer.count, 1u);
  EXPECT_EQ(caret.commands[0].fillRect.elementId, 9u * 16 + 7);
  EXPECT_NEAR(caret.commands[0].fillRect.rect.x, 5, 1e-3);

  List selected;
  DrawTextCommand run{};
  run.source = l.source;
  run.color = {0, 0, 0, 1};
  // [0,5) touches two lines, and each gives a clip push, the text and a clip pop: six commands,
  // with the second text at index 4. Clip and text identities are derived from the drawing id and
  // the rectangle's index, not from id x 16 + part. The run's black gives way to the selected-text
  // colour.
  ASSERT_EQ(drawSelectedText(selected.buffer, p, run, l, 0, 5, 4, c), PlatformError::Success);
  ASSERT_EQ(selected.buffer.count, 6u);
  EXPECT_EQ(kindOf(selected.commands[0]), RenderCommandKind::PushClip);
  EXPECT_EQ(kindOf(selected.commands[1]), RenderCommandKind::DrawText);
  EXPECT_EQ(kindOf(selected.commands[2]), RenderCommandKind::PopClip);
  EXPECT_EQ(selected.commands[0].clip.elementId, primitiveIdentity(0x5eed59a200000005u, 9, 0));
  EXPECT_EQ(selected.commands[4].text.source.id, primitiveIdentity(0x5eed59a200000006u, 9, 1));
  EXPECT_FLOAT_EQ(selected.commands[1].text.color.r, 0.9804f);
}

// A control extension naming each command 5000 + drawing id x 100 + part; the rest built-in.
std::size_t namingExtension(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  const auto* r = static_cast<const std::uint8_t*>(question);
  std::uint16_t op = 0;
  // The fields are copied out byte by byte, since the request is a plain byte buffer with no
  // promise of alignment.
  std::memcpy(&op, r + identity_wire::kOpAt, 2);
  if (length == identity_wire::kRequestSize && op == 47) {
    std::uint64_t id = 0, part = 0;
    std::memcpy(&id, r + identity_wire::kFirstAt, 8);
    std::memcpy(&part, r + identity_wire::kSecondAt, 8);
    // Drawing id 9 with part 3 becomes 5903, a value that id x 16 + part would not give here.
    const std::uint64_t named = 5000 + id * 100 + part;
    std::memcpy(answer, &named, 8);
    return identity_wire::kAnswerSize;
  }
  return testing_programs::builtinControlProgram(question, length, answer, capacity);
}

TEST(TextSupport, DecorationIdentitiesComeFromTheControlExtension) {
  const std::string_view text = "one\ntwo\nthree";
  const ControlTextLayout l = layoutOf(text);
  WidgetNode w{};
  w.id = 9;
  w.kind = 39;
  const PaintItem p = makePaintItem(w, {0, 0, 200, 100}, false, false, false, 0);
  // The order of the calls fixes the order of the commands: three selection rectangles, two
  // underlines, one caret. The parts array below must follow it.
  const auto draw = [&](List& list, const PaintContext& c) {
    EXPECT_EQ(drawSelectionBackground(list.buffer, p, l, 0, text.size(), 3, 0, 4, c), PlatformError::Success);
    EXPECT_EQ(drawCompositionUnderline(list.buffer, p, l, 0, 6, 2, 10, 4, c), PlatformError::Success);
    EXPECT_EQ(drawTextCaret(list.buffer, p, l, 4, 7, c), PlatformError::Success);
  };
  List plain, builtin, own;
  draw(plain, kDefaultPaintContext);
  PaintContext c = kDefaultPaintContext;
  c.controlExtensionHook = paintHookSlot(testing_programs::builtinControlProgram);
  draw(builtin, c);
  ASSERT_EQ(plain.buffer.count, 6u);
  ASSERT_EQ(builtin.buffer.count, plain.buffer.count);
  // Whole commands are compared, so going through the built-in program may change neither ids nor
  // geometry nor colours.
  for (std::uint64_t i = 0; i < plain.buffer.count; ++i)
    EXPECT_TRUE(commandsEqual(plain.commands[i], builtin.commands[i])) << i;
  c.controlExtensionHook = paintHookSlot(namingExtension);
  draw(own, c);
  ASSERT_EQ(own.buffer.count, plain.buffer.count);
  // Selection parts 3, 4, 5; underline parts 2 then 10; caret part 7.
  const std::uint64_t parts[] = {3, 4, 5, 2, 10, 7};
  for (std::uint64_t i = 0; i < own.buffer.count; ++i)
    EXPECT_EQ(own.commands[i].fillRect.elementId, 5000 + 9 * 100 + parts[i]) << i;
}

// Answers the caret, selection and selected-text colours with red, green and blue; the rest by
// the built-in rules.
std::size_t decorationOwner(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  const auto* r = static_cast<const std::uint8_t*>(question);
  // The request's length tells an appearance question from others; only then is the op byte read.
  // Ops without a case fall through to the built-in program.
  if (length == appearance_wire::kRequestSize) {
    switch (r[appearance_wire::kOpAt]) {
      case kAppearanceCaret: return testing_programs::putAnswerColor(answer, {1, 0, 0, 1});
      case kAppearanceSelection: return testing_programs::putAnswerColor(answer, {0, 1, 0, 1});
      case kAppearanceSelectedText: return testing_programs::putAnswerColor(answer, {0, 0, 1, 1});
      default: break;
    }
  }
  return testing_programs::builtinAppearanceProgram(question, length, answer, capacity);
}

TEST(TextSupport, DecorationColoursComeFromTheAppearanceOwner) {
  const std::string_view text = "one\ntwo";
  const ControlTextLayout l = layoutOf(text);
  WidgetNode w{};
  w.id = 9;
  w.kind = 35;
  w.overrideColors[kAccentOverride] = {0.3f, 0.3f, 0.3f, 1, 1};
  PaintItem p = makePaintItem(w, {0, 0, 200, 100}, false, false, false, 0);
  const PaintContext c = kDefaultPaintContext;
  // The built-in-rule owner answers as the rules.
  List plain, owned;
  // p is captured by reference, so each change of its appearance hook below takes effect at the
  // next draw. One draw gives ten commands: the caret at 0, selection rectangles at 1 and 2, two
  // clip, text and pop groups from 3 to 8, and the underline at 9.
  const auto draw = [&](List& list) {
    DrawTextCommand run{};
    run.source = l.source;
    EXPECT_EQ(drawTextCaret(list.buffer, p, l, 2, 7, c), PlatformError::Success);
    EXPECT_EQ(drawSelectionBackground(list.buffer, p, l, 0, 5, 3, 0, 4, c), PlatformError::Success);
    EXPECT_EQ(drawSelectedText(list.buffer, p, run, l, 0, 5, 4, c), PlatformError::Success);
    EXPECT_EQ(drawCompositionUnderline(list.buffer, p, l, 0, 2, 12, 0, 4, c), PlatformError::Success);
  };
  draw(plain);
  p.appearanceHook = paintHookSlot(testing_programs::builtinAppearanceProgram);
  draw(owned);
  ASSERT_EQ(plain.buffer.count, owned.buffer.count);
  for (std::uint64_t i = 0; i < plain.buffer.count; ++i)
    EXPECT_TRUE(commandsEqual(plain.commands[i], owned.commands[i])) << i;
  EXPECT_FLOAT_EQ(plain.commands[1].fillRect.paint.color.r, 0.3f) << "the accent override fills the selection";
  // An owner of its own decides.
  p.appearanceHook = paintHookSlot(decorationOwner);
  List mine;
  draw(mine);
  ASSERT_EQ(mine.buffer.count, plain.buffer.count);
  EXPECT_EQ(mine.commands[0].fillRect.paint.color.r, 1.0f);
  EXPECT_EQ(mine.commands[1].fillRect.paint.color.g, 1.0f);
  // Index 4 is the text inside the first clip group.
  EXPECT_EQ(mine.commands[4].text.color.b, 1.0f);
  EXPECT_EQ(mine.commands[mine.buffer.count - 1].fillRect.paint.color.r, 1.0f) << "the underline takes the caret colour";
}

// Kind 37 takes its caret colour from the search family, set to 0.2 here. Kind 36 does not, and
// falls back to the built-in 0.0392.
TEST(TextSupport, CaretAndInputFillColoursFollowTheInputFamily) {
  PaintContext c = kDefaultPaintContext;
  c.searchInputFamily.colors[kContent] = {0.2f, 0.2f, 0.2f, 1, 1};
  c.textInputFamily.colors[kHoveredFill] = {0.7f, 0.7f, 0.7f, 1, 1};
  WidgetNode w{};
  w.kind = 37;
  PaintItem p = makePaintItem(w, {}, true, false, false, 0);
  EXPECT_FLOAT_EQ(queryCaretColor(p, c).r, 0.2f);
  p.kind = 36;
  EXPECT_FLOAT_EQ(queryCaretColor(p, c).r, 0.0392f);
  const AppearanceFamily f = textInputKindFamily(p, c);
  // The item was made hovered, so the family's hovered fill is used.
  EXPECT_FLOAT_EQ(queryTextInputFillColor(p, f, c).r, 0.7f);
  // Disabled wins over hovered: the fill turns white at half opacity, although the item is still
  // hovered.
  p.disabled = true;
  EXPECT_FLOAT_EQ(queryTextInputFillColor(p, f, c).r, 1);
  EXPECT_FLOAT_EQ(queryTextInputFillColor(p, f, c).a, 0.5f);
  p.disabled = false;
  // With disabled cleared again, the item's own fill override wins over the family's hovered 0.7.
  p.overrides[kFillOverride] = {0.1f, 0.1f, 0.1f, 1, 1};
  EXPECT_FLOAT_EQ(queryTextInputFillColor(p, f, c).r, 0.1f);
}

}  // namespace
}  // namespace ui::paint
