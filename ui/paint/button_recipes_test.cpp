/*
 * Draws buttons, icon buttons, select boxes and search or combo inputs into test lists and checks
 * the resulting commands: kinds, order, identities, geometry, text and colours. A RecipeWidget
 * describes the control, a draw function appends to a RecipeList, and the expectations read that
 * list back. Later tests hook the paint context with a control extension that supplies drawing
 * steps, or a query owner that answers metrics; hooks following the built-in rules must reproduce
 * the plain drawing. The hooks are plain functions, so the recording and scripted ones share
 * globals with their tests, which must be set or cleared before drawing.
 */
#include "ui/paint/button_recipes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <functional>
#include <utility>
#include <vector>

#include "ui/paint/control_frame.h"
#include "ui/paint/display_list_diff.h"
#include "tests/support/ui_paint/builtin_appearance_program.h"
#include "tests/support/ui_paint/builtin_control_program.h"
#include "tests/support/ui_paint/builtin_control_query_program.h"
#include "ui/paint/icons.h"
#include "ui/runtime/packet_fields.h"
#include "tests/support/ui_paint/recipe_test_list.h"

namespace ui::paint {
namespace {

using recipe_testing::FixedAdvanceMeasurer;
using recipe_testing::RecipeList;
using recipe_testing::RecipeWidget;
using K = RenderCommandKind;

// An appearance owner that answers the state fill question with green and every other question
// by the built-in rules.
std::size_t greenStateFillProgram(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  const auto* r = static_cast<const std::uint8_t*>(question);
  // Both the length and the operation must match, because the same hook receives questions of
  // other layouts; the length is tested first, so the operation byte is read only from a request
  // of the expected size.
  if (length == appearance_wire::kRequestSize && r[appearance_wire::kOpAt] == kAppearanceStateFill)
    return testing_programs::putAnswerColor(answer, {0, 1, 0, 1});
  return testing_programs::builtinAppearanceProgram(question, length, answer, capacity);
}

// The select box's fill is the state fill, which a widget's appearance owner answers, at rest,
// hovered and pressed.
TEST(SelectBox, TheFillIsAskedOfTheAppearanceOwner) {
  // State 0 sets neither flag and is the resting case, 1 is hovered and 2 is pressed, so the two
  // flags are never on together.
  for (int state = 0; state < 3; ++state) {
    RecipeWidget w(34, {0, 0, 160, 32}, 4);
    w.hovered = state == 1;
    w.pressed = state == 2;
    w.node.appearanceOwner = paintHookSlot(greenStateFillProgram);
    RecipeList l;
    ASSERT_EQ(drawSelectBox(l.buffer, w.item(), kDefaultPaintContext), PlatformError::Success);
    // The fill has to be the first command, as the colour checks below read the fillRoundedRect
    // member of command 0; the assertion stops the test before a wrong member is read.
    ASSERT_EQ(l.kind(0), K::FillRoundedRect) << state;
    EXPECT_FLOAT_EQ(l[0].fillRoundedRect.paint.color.g, 1) << state;
    EXPECT_FLOAT_EQ(l[0].fillRoundedRect.paint.color.r, 0) << state;
  }
}

// Drawing id 2 gives identities from 2 * 16 + 1 = 33 on, one for each of the four commands. Focus
// accounts for the second stroke, which comes before the text.
TEST(Button, LabelCentredInStyleThreeAtTheButtonFontSize) {
  RecipeWidget w(31, {0, 0, 120, 32}, 2);
  w.label("Save");
  w.focused = true;
  RecipeList l;
  ASSERT_EQ(drawButton(l.buffer, w.item(), kDefaultPaintContext), PlatformError::Success);
  EXPECT_EQ(l.kinds(), (std::vector<K>{K::FillRoundedRect, K::StrokeRect, K::StrokeRect, K::DrawText}));
  EXPECT_EQ(l.identities(), (std::vector<std::uint64_t>{33, 34, 35, 36}));
  const TextSource& s = l[3].text.source;
  EXPECT_EQ(s.face, 3u);
  EXPECT_FLOAT_EQ(s.size, 14);
  EXPECT_EQ(s.layout.align, 1);
  // The padding is 10 on both sides: the text starts at 10 and may take 120 - 2 * 10 = 100.
  // Alignment 1 centres it within that width, so no measurer is needed here.
  EXPECT_FLOAT_EQ(s.layout.maxWidth, 100);
  EXPECT_FLOAT_EQ(s.originX, 10);
  // A context with its own button text style replaces face 3 by 9, while the small size class
  // lowers the font size from 14 to 12.8. Both changes are made in one draw, since they affect
  // different fields of the same text source.
  PaintContext styled = kDefaultPaintContext;
  styled.buttonTextStyle = 9;
  styled.buttonTextStylePresent = 1;
  w.node.sizeClass = 1;
  RecipeList m;
  ASSERT_EQ(drawButton(m.buffer, w.item(), styled), PlatformError::Success);
  EXPECT_EQ(m[m.size() - 1].text.source.face, 9u);
  EXPECT_FLOAT_EQ(m[m.size() - 1].text.source.size, 12.8f);
}

TEST(Button, AnIconWithoutLabelIsCentredAndUnknownNamesDrawThePlaceholder) {
  // One known name, one unknown and one with a prefix. The expected path count is looked up below
  // by the same name, so the test holds whether or not a name resolves to a drawing.
  for (const std::string_view name : {"plus", "no-such-icon", "app:brand"}) {
    SCOPED_TRACE(name);
    RecipeWidget w(31, {0, 0, 120, 32}, 2);
    w.icon(name);
    RecipeList l;
    ASSERT_EQ(drawButton(l.buffer, w.item(), kDefaultPaintContext), PlatformError::Success);
    // find returns the list's size when there is no command of the kind, so equality here means
    // that no text was drawn.
    EXPECT_EQ(l.find(K::DrawText), l.size());
    ASSERT_EQ(l.kind(2), K::Transform);
    // A 16-unit icon centred in the frame.
    EXPECT_FLOAT_EQ(l[2].transform.e, 52);
    // Horizontally (120 - 16) / 2 = 52 and vertically (32 - 16) / 2 = 8.
    EXPECT_FLOAT_EQ(l[2].transform.f, 8);
    const VectorDrawing* known = lookupIcon(name);
    const VectorDrawing& drawn = known != nullptr ? *known : placeholderIcon();
    // Two commands for fill and border, two for the transform and its inverse around the icon, and
    // one for each path of the drawing.
    EXPECT_EQ(l.size(), 2 + 2 + drawn.pathCount);
  }
}

TEST(Button, AnIconLeadsTheLabel) {
  // The measurer reports a fixed advance of 10 for each byte, which makes "Add" 30 wide and the
  // layout sums exact. The context keeps only a pointer to it, so it has to outlive the draw.
  FixedAdvanceMeasurer m;
  PaintContext c = kDefaultPaintContext;
  c.textMeasurer = &m.measurer;
  RecipeWidget w(31, {0, 0, 120, 32}, 2);
  w.label("Add").icon("plus");
  RecipeList l;
  ASSERT_EQ(drawButton(l.buffer, w.item(), c), PlatformError::Success);
  // 16 + 6 + 30 = 52 used of 100, centred after the padding.
  EXPECT_FLOAT_EQ(l[2].transform.e, 10 + 24);
  const std::uint64_t text = l.find(K::DrawText);
  ASSERT_LT(text, l.size());
  // The text begins after the padding 10, the centring offset (100 - 52) / 2 = 24, the icon 16 and
  // the gap 6, at 56 in total. Alignment is 0 because the origin already holds the centring;
  // centring again in the layout would shift the label.
  EXPECT_FLOAT_EQ(l[text].text.source.originX, 10 + 24 + 22);
  EXPECT_EQ(l[text].text.source.layout.align, 0);
}

TEST(Button, JoinedGroupMembersSquareTheirInnerCornersAndClipTheirLeadingEdge) {
  // One row for each group position: 1 keeps the left corners round, 2 has none round and 3 keeps
  // the right ones. Position 0, the widget's state in the other tests, is left out.
  const CornerRadii want[3] = {{10, 0, 0, 10}, {0, 0, 0, 0}, {0, 10, 10, 0}};
  for (std::uint8_t position = 1; position <= 3; ++position) {
    SCOPED_TRACE(int(position));
    RecipeWidget w(31, {40.0f * position, 0, 40, 32}, position);
    w.groupPosition = position;
    RecipeList l;
    ASSERT_EQ(drawButton(l.buffer, w.item(), kDefaultPaintContext), PlatformError::Success);
    const CornerRadii& r = l[0].fillRoundedRect.radii;
    const CornerRadii& e = want[position - 1];
    EXPECT_FLOAT_EQ(r.topLeft, e.topLeft);
    EXPECT_FLOAT_EQ(r.topRight, e.topRight);
    EXPECT_FLOAT_EQ(r.bottomRight, e.bottomRight);
    EXPECT_FLOAT_EQ(r.bottomLeft, e.bottomLeft);
    // The first member strokes its border directly. Later members open a clip before the border,
    // so their leading edge does not double the edge of the neighbour.
    EXPECT_EQ(l.kind(1), position == 1 ? K::StrokeRect : K::PushClip);
  }
}

// All four buttons go into one list, because a collision can only show between commands of
// different drawing ids. Consecutive ids are the critical case: with 16 numbers for each id, a
// part numbered 17 of id 1 would equal part 1 of id 2.
TEST(Button, IconsOfNeighbouringDrawingIdsNeverShareAnIdentity) {
  // Many paths in one icon must not run into the next drawing id's parts.
  RecipeList l(256);
  for (std::uint64_t id = 1; id <= 4; ++id) {
    RecipeWidget w(31, {0, 0, 120, 32}, id);
    w.label("Settings").icon("settings");
    ASSERT_EQ(drawButton(l.buffer, w.item(), kDefaultPaintContext), PlatformError::Success);
  }
  std::vector<std::uint64_t> ids = l.identities();
  // Commands such as a clip's end carry identity 0 and may repeat, so they are taken out before
  // looking for duplicates. Sorting then brings equal identities together, which adjacent_find
  // relies on.
  std::erase(ids, 0u);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
}

// The size is 0.48 of the frame height, held between 12 and 20: 32 gives 15.36, 60 gives 28.8 and
// is cut to 20, and 10 gives 4.8 and is raised to 12. A frame without height falls back to the
// button font size, 12.8 in the small size class.
TEST(IconButton, GlyphSizeFollowsTheFrameHeight) {
  RecipeWidget w(33, {0, 0, 32, 32});
  EXPECT_FLOAT_EQ(iconButtonGlyphSize(w.item(), kDefaultPaintContext), 15.36f);
  w.frame.height = 60;
  EXPECT_FLOAT_EQ(iconButtonGlyphSize(w.item(), kDefaultPaintContext), 20);
  w.frame.height = 10;
  EXPECT_FLOAT_EQ(iconButtonGlyphSize(w.item(), kDefaultPaintContext), 12);
  w.frame.height = 0;
  w.node.sizeClass = 1;
  EXPECT_FLOAT_EQ(iconButtonGlyphSize(w.item(), kDefaultPaintContext), 12.8f);
}

// An icon name wins over the text, so "x" with "+" draws an icon. Without one, "plus" is tried as
// an icon name and found, while "+" and "app:plus" are not and are drawn as text. Text never leads
// to the placeholder here, unlike an unknown name given as the icon.
TEST(IconButton, IconNameThenAnIconNamedByTheTextThenTheTextAsAGlyph) {
  struct Case {
    std::string_view icon, text;
    bool drawsIcon;
  };
  for (const Case& c :
       {Case{"x", "+", true}, Case{"", "plus", true}, Case{"", "+", false}, Case{"", "app:plus", false}}) {
    SCOPED_TRACE(c.text);
    RecipeWidget w(33, {0, 0, 32, 32}, 4);
    w.icon(c.icon).label(c.text);
    RecipeList l;
    ASSERT_EQ(drawIconButton(l.buffer, w.item(), kDefaultPaintContext), PlatformError::Success);
    // Icon and text exclude each other: the text must be missing exactly when an icon is expected,
    // and a transform must be present exactly then.
    EXPECT_EQ(l.find(K::DrawText) == l.size(), c.drawsIcon);
    EXPECT_EQ(l.find(K::Transform) < l.size(), c.drawsIcon);
    if (!c.drawsIcon) {
      const TextSource& s = l[l.find(K::DrawText)].text.source;
      EXPECT_EQ(s.id, 4u * 16 + 3);
      EXPECT_FLOAT_EQ(s.size, 15.36f);
    }
  }
}

TEST(IconButton, TheGlyphIsCentredByItsMeasuredAdvance) {
  FixedAdvanceMeasurer m;
  PaintContext c = kDefaultPaintContext;
  c.textMeasurer = &m.measurer;
  // With an advance of 10 the glyph starts at 16 - 10 / 2 = 11. The vertical origin lies 6 below
  // the frame's middle at font size 16.
  const RenderPoint p = iconButtonGlyphOrigin({0, 0, 32, 32}, "+", 16, c);
  EXPECT_FLOAT_EQ(p.x, 11);
  EXPECT_FLOAT_EQ(p.y, 16 + 6);
  // A negative advance stands for a failed measurement. Taken literally, -1 would give 16 + 0.5 =
  // 16.5, so the bound below 16 shows that the recipe uses another width instead, and the bound
  // above 0 that this width stays smaller than the frame.
  m.advance = -1;
  const RenderPoint q = iconButtonGlyphOrigin({0, 0, 32, 32}, "+", 16, c);
  EXPECT_GT(q.x, 0);
  EXPECT_LT(q.x, 16);
}

// The same widget is drawn three times, gaining a hint and then a value with focus. Each step uses
// a new list, since the draw functions append to the one they are given.
TEST(SelectBox, ValueOrPlaceholderThenTheChevronAtTheTrailingEdge) {
  RecipeWidget w(34, {0, 0, 200, 32}, 5);
  RecipeList empty;
  ASSERT_EQ(drawSelectBox(empty.buffer, w.item(), kDefaultPaintContext), PlatformError::Success);
  EXPECT_EQ(empty.find(K::DrawText), empty.size());
  EXPECT_EQ(empty.kind(0), K::FillRoundedRect);
  EXPECT_EQ(empty.kind(1), K::StrokeRect);
  ASSERT_EQ(empty.kind(2), K::Transform);
  // A 16-unit chevron inset 12 from the trailing edge.
  EXPECT_FLOAT_EQ(empty[2].transform.e, 200 - 12 - 16);
  EXPECT_FLOAT_EQ(empty[2].transform.f, 8);

  static constexpr std::string_view kHint = "Choose";
  // The node takes a bare pointer and a length, so the characters must live as long as the widget
  // is drawn; a static string ensures that.
  w.node.hint = kHint.data();
  w.node.hintLength = kHint.size();
  RecipeList hinted;
  ASSERT_EQ(drawSelectBox(hinted.buffer, w.item(), kDefaultPaintContext), PlatformError::Success);
  ASSERT_EQ(hinted.kind(2), K::DrawText);
  EXPECT_EQ(hinted.text(2), "Choose");
  EXPECT_FLOAT_EQ(hinted[2].text.color.r, kDefaultPaintContext.mutedForegroundColor.r);
  // Of the 200, 24 go to the insets of 12 on both sides and a further 28 are kept free, which
  // leaves 148 for the text.
  EXPECT_FLOAT_EQ(hinted[2].text.source.layout.maxWidth, 200 - 24 - 28);
  EXPECT_FLOAT_EQ(hinted[2].text.source.originX, 12);

  w.label("Large");
  w.focused = true;
  RecipeList valued;
  ASSERT_EQ(drawSelectBox(valued.buffer, w.item(), kDefaultPaintContext), PlatformError::Success);
  // Focus puts one more command at index 2, with identity 5 * 16 + 6 = 86, and so moves the text
  // from index 2 to 3. The value takes the foreground colour, where the hint had the muted one.
  EXPECT_EQ(valued.identity(2), 5u * 16 + 6);
  EXPECT_EQ(valued.text(3), "Large");
  EXPECT_FLOAT_EQ(valued[3].text.color.r, kDefaultPaintContext.foregroundColor.r);
}

}  // namespace
}  // namespace ui::paint

namespace ui::paint {
namespace {

using recipe_testing::RecipeList;
using recipe_testing::RecipeWidget;
using recipe_testing::withControlExtension;
using K = RenderCommandKind;

// The element ids of the icon parts a field drew (the first stroke of each icon).
bool hasIconPart(const RecipeList& l, std::uint64_t drawingId, std::uint64_t part) {
  // An icon's strokes are numbered under an owner identity made from the drawing id and the part,
  // not directly under the drawing id. Looking for the first stroke is enough to tell that the
  // icon is there, however many paths it has.
  const std::uint64_t first = iconOwnerIdentity(drawingId, part) * 16 + part + 1;
  for (std::uint64_t i = 0; i < l.size(); ++i)
    if (l.identity(i) == first) return true;
  return false;
}

// Part 3 is the search icon, part 15 the clear icon and part 9 the text. The three draws change
// one thing at a time: no text, then text, then the same text disabled, so the last check shows
// that disabling alone removes the clear icon.
TEST(SearchInput, TheHintWithoutTextTheClearIconOnlyWithTextAndEnabled) {
  static constexpr std::string_view kHint = "Search files";
  RecipeWidget w(37, {0, 0, 240, 32}, 3);
  w.node.hint = kHint.data();
  w.node.hintLength = kHint.size();
  RecipeList empty;
  ASSERT_EQ(drawSearchOrComboInput(empty.buffer, w.item(), kDefaultPaintContext), PlatformError::Success);
  EXPECT_EQ(empty.kind(0), K::FillRoundedRect);
  EXPECT_EQ(empty.kind(1), K::StrokeRect);
  EXPECT_TRUE(hasIconPart(empty, 3, 3));
  EXPECT_FALSE(hasIconPart(empty, 3, 15));
  const std::uint64_t t = empty.find(K::DrawText);
  ASSERT_LT(t, empty.size());
  EXPECT_EQ(empty.text(t), kHint);
  EXPECT_EQ(empty.identity(t), 3u * 16 + 9);
  EXPECT_FLOAT_EQ(empty[t].text.color.r, kDefaultPaintContext.mutedForegroundColor.r);

  w.label("a");
  RecipeList typed;
  ASSERT_EQ(drawSearchOrComboInput(typed.buffer, w.item(), kDefaultPaintContext), PlatformError::Success);
  EXPECT_TRUE(hasIconPart(typed, 3, 15));
  EXPECT_EQ(typed.text(typed.find(K::DrawText)), "a");
  w.node.disabled = 1;
  RecipeList disabled;
  ASSERT_EQ(drawSearchOrComboInput(disabled.buffer, w.item(), kDefaultPaintContext), PlatformError::Success);
  EXPECT_FALSE(hasIconPart(disabled, 3, 15));
}

// Unlike the search input, the combo draws no part 3 at the leading edge; its chevron is part 12.
// The long value makes the clip matter: the chevron has to come after the clip's end, or the
// text's clip would cut it too.
TEST(ComboInput, TheChevronComesLastAtTheTrailingEdge) {
  static constexpr std::string_view kLong = "a value far too long to fit inside this narrow combo input field";
  RecipeWidget w(38, {0, 0, 120, 32}, 4);
  w.label(kLong);
  w.focused = true;
  RecipeList l;
  ASSERT_EQ(drawSearchOrComboInput(l.buffer, w.item(), kDefaultPaintContext), PlatformError::Success);
  const std::uint64_t clip = l.find(K::PushClip), pop = l.find(K::PopClip);
  ASSERT_LT(pop, l.size());
  EXPECT_EQ(l.identity(clip), 4u * 16 + 7);
  EXPECT_EQ(l.identity(2), 4u * 16 + 14);
  // After the clip: the chevron's transform, its stroke, the inverse.
  ASSERT_EQ(l.kind(pop + 1), K::Transform);
  EXPECT_FLOAT_EQ(l[pop + 1].transform.e, 120 - 12 - 16);
  EXPECT_TRUE(hasIconPart(l, 4, 12));
  // The transform, one stroke and the inverse sit at pop + 1 to pop + 3, so a size of pop + 4
  // means that nothing follows the chevron.
  EXPECT_EQ(l.size(), pop + 4);
  EXPECT_FALSE(hasIconPart(l, 4, 3));
}

TEST(SearchInput, SelectionAcrossALineBreakIsOneRectangleAndACollapsedOneACaret) {
  RecipeWidget w(37, {0, 0, 240, 32}, 5);
  w.label("ab\ncd");
  // The first number marks the selection as present, the next two are its ends. From 1 to 4 the
  // range spans the line break, which the field draws as a space, so the text stays on one line
  // and one rectangle covers the whole range.
  w.node.selection = {1, 1, 4, 0, 0};
  RecipeList l;
  ASSERT_EQ(drawSearchOrComboInput(l.buffer, w.item(), kDefaultPaintContext), PlatformError::Success);
  std::uint64_t selections = 0;
  for (std::uint64_t i = 0; i < l.size(); ++i)
    if (l.kind(i) == K::FillRect && l.identity(i) == 5u * 16 + 8) ++selections;
  EXPECT_EQ(selections, 1u);
  EXPECT_EQ(l.text(l.find(K::DrawText)), "ab cd");
  // Equal ends make a collapsed selection. It draws a caret, part 11, only while the field has
  // focus, so the same widget is drawn without and then with it.
  w.node.selection = {1, 2, 2, 0, 0};
  RecipeList unfocused;
  ASSERT_EQ(drawSearchOrComboInput(unfocused.buffer, w.item(), kDefaultPaintContext), PlatformError::Success);
  for (std::uint64_t i = 0; i < unfocused.size(); ++i) EXPECT_NE(unfocused.identity(i), 5u * 16 + 11);
  w.focused = true;
  RecipeList caret;
  ASSERT_EQ(drawSearchOrComboInput(caret.buffer, w.item(), kDefaultPaintContext), PlatformError::Success);
  bool drewCaret = false;
  for (std::uint64_t i = 0; i < caret.size(); ++i) drewCaret = drewCaret || caret.identity(i) == 5u * 16 + 11;
  EXPECT_TRUE(drewCaret);
}

// --- Through the control extension's command programs -------------------------------------------

// One button or input case: how the widget is set up.
struct ProgramCase {
  const char* name;
  std::uint8_t kind;
  std::function<void(RecipeWidget&)> setUp;
};

// Both equality tests below run this whole table, so a new row is checked through the control
// extension and the query owner at once. Rows should differ in what they make a recipe decide:
// state, size class, icon, group position, selection, caret or composition.
const ProgramCase kProgramCases[] = {
    {"label", 31, [](RecipeWidget& w) { w.label("Save"); }},
    {"focused label", 32, [](RecipeWidget& w) { w.label("Save"), w.focused = true; }},
    {"hovered", 50, [](RecipeWidget& w) { w.label("Go"), w.hovered = true; }},
    {"pressed small", 31, [](RecipeWidget& w) { w.label("Go"), w.pressed = true, w.node.sizeClass = 1; }},
    {"disabled large", 31, [](RecipeWidget& w) { w.label("Go"), w.node.disabled = 1, w.node.sizeClass = 2; }},
    {"icon and label", 31, [](RecipeWidget& w) { w.label("Add").icon("plus"); }},
    {"icon alone", 32, [](RecipeWidget& w) { w.icon("plus"), w.focused = true; }},
    {"unknown icon", 31, [](RecipeWidget& w) { w.label("Brand").icon("app:brand"); }},
    {"empty", 31, [](RecipeWidget&) {}},
    {"group member", 31, [](RecipeWidget& w) { w.label("Mid"), w.groupPosition = 2; }},
    {"search hint", 37,
     [](RecipeWidget& w) {
       // Static, because the node still points at these characters after the lambda has returned.
       static constexpr std::string_view kHint = "Search files";
       w.node.hint = kHint.data(), w.node.hintLength = kHint.size();
     }},
    {"search typed", 37, [](RecipeWidget& w) { w.label("abc"), w.focused = true; }},
    {"search disabled", 37, [](RecipeWidget& w) { w.label("abc"), w.node.disabled = 1; }},
    {"search selection", 37, [](RecipeWidget& w) { w.label("ab\ncd"), w.node.selection = {1, 1, 4, 0, 0}; }},
    {"search caret", 37,
     [](RecipeWidget& w) { w.label("abcd"), w.node.selection = {1, 2, 2, 0, 0}, w.focused = true; }},
    {"search composing", 37, [](RecipeWidget& w) { w.label("abcd"), w.node.composition = {1, 1, 3, nullptr, 0}; }},
    {"combo long", 38,
     [](RecipeWidget& w) {
       w.label("a value far too long to fit inside this narrow combo input field"), w.focused = true;
     }},
    {"combo hovered", 38, [](RecipeWidget& w) { w.label("One"), w.hovered = true; }},
};

// Kinds other than 37 and 38 go to drawButton, so this is only for button and input rows. Icon
// buttons, kind 33, have their own draw function and are sent there by the caller.
PlatformError drawProgramCase(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c) {
  return item.kind == 37 || item.kind == 38 ? drawSearchOrComboInput(list, item, c) : drawButton(list, item, c);
}

// Each case is drawn without and with the control extension, and the two lists must match command
// for command. The pair shares the widget, measurer, scale and snapping, so a difference can only
// come from the extension.
TEST(ControlPrograms, BuiltInRuleProgramsDrawTheSameButtonsAndInputs) {
  FixedAdvanceMeasurer m;
  for (const float scale : {1.0f, 2.0f})
    for (const ProgramCase& pc : kProgramCases) {
      SCOPED_TRACE(testing::Message() << pc.name << " at scale " << scale);
      // The 30.5 height gives centred parts fractional positions: a 16-unit icon starts at 6 +
      // 7.25 = 13.25, which is 26.5 pixels at scale 2 and needs snapping. The condition also gives
      // button kind 50 the whole height of 32.
      RecipeWidget w(pc.kind, pc.kind >= 37 ? RenderRect{4, 6, 120, 32} : RenderRect{4, 6, 120, 30.5f}, 7);
      pc.setUp(w);
      PaintContext plain = kDefaultPaintContext;
      plain.textMeasurer = &m.measurer;
      plain.scale = scale;
      plain.snapGeometry = scale != 1 ? 1 : 0;
      PaintContext extended = plain;
      extended.controlExtensionHook = paintHookSlot(testing_programs::builtinControlProgram);
      RecipeList a(128), b(128);
      ASSERT_EQ(drawProgramCase(a.buffer, w.item(), plain), PlatformError::Success);
      ASSERT_EQ(drawProgramCase(b.buffer, w.item(), extended), PlatformError::Success);
      // Two lists that are both empty would compare equal, so the plain drawing must first have
      // produced something. Even the row without label and icon draws its fill and border.
      ASSERT_GT(a.size(), 1u);
      // A fatal failure inside the helper returns only from the helper. The wrapper carries it on
      // and ends the test, so the following cases do not pile up further failures.
      ASSERT_NO_FATAL_FAILURE(recipe_testing::expectSameCommands(a, b));
    }
}

// Every exchange a recipe asks, recorded (answered by the built-in rules).
std::vector<std::vector<std::uint8_t>> gAsked;

std::size_t recordingProgram(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  const auto* q = static_cast<const std::uint8_t*>(question);
  // The bytes are copied, as the question belongs to the caller and is read again only after the
  // draw has finished.
  gAsked.emplace_back(q, q + length);
  return testing_programs::builtinControlProgram(question, length, answer, capacity);
}

// Finds the nth recorded question of an operation, counting from 0. The result refers into gAsked,
// so it must not be used after the list is cleared or has grown by another draw.
const std::vector<std::uint8_t>& askedOp(std::uint16_t op, int nth = 0) {
  // nth is counted down only for entries whose operation matches, because the second condition is
  // not evaluated otherwise. With nth = 1 the first match lowers it to 0 and the second is
  // returned.
  for (const auto& r : gAsked)
    if (testing_programs::opOf(r.data()) == op && nth-- == 0) return r;
  // After the failure is recorded the caller goes on reading fields, so it gets a zeroed buffer
  // instead of a reference to nothing.
  static const std::vector<std::uint8_t> none(600, 0);
  ADD_FAILURE() << "op " << op << " not asked";
  return none;
}

// Operation 301 asks for the program, 46 for a colour and 302 for a part's geometry. The test
// reads the raw request fields, so it fixes what an extension is told and not just what is drawn.
TEST(ControlPrograms, TheRecipesAskWithTheirStateBitsAndMetrics) {
  namespace cw = command_wire;
  FixedAdvanceMeasurer m;
  PaintContext c = withControlExtension(recordingProgram);
  c.textMeasurer = &m.measurer;
  RecipeWidget button(31, {2, 4, 120, 32}, 2);
  button.label("Add").icon("plus");
  button.focused = true;
  button.node.sizeClass = 1;
  gAsked.clear();
  RecipeList a;
  ASSERT_EQ(drawButton(a.buffer, button.item(), c), PlatformError::Success);
  const std::vector<std::uint8_t>& q = askedOp(301);
  ASSERT_EQ(q.size(), cw::kRequestSize);
  EXPECT_EQ(q[cw::kCapabilityAt], cw::kButtonProgram);
  EXPECT_EQ(get32(q.data() + cw::kStateAt), cw::kFocused | cw::kSmall | cw::kHasIcon | cw::kHasText);
  EXPECT_FLOAT_EQ(getF(q.data() + cw::kWidthAt), 30);  // three bytes of 10
  // The rectangle is four floats in the order x, y, width, height: offset 0 holds the frame's x of
  // 2 and offset 12 its height of 32.
  EXPECT_FLOAT_EQ(getF(q.data() + cw::kRectAt), 2);
  EXPECT_FLOAT_EQ(getF(q.data() + cw::kRectAt + 12), 32);
  EXPECT_FLOAT_EQ(getF(q.data() + cw::kScalarAt), 12.8f);
  // The fill's colour: capability 0, variant 0, the focused state bit, the button's fill question.
  const std::vector<std::uint8_t>& fill = askedOp(46);
  EXPECT_EQ(fill[payload_color_wire::kCapabilityAt], cw::kButtonProgram);
  EXPECT_EQ(fill[payload_color_wire::kVariantAt], cw::kFillVariant);
  EXPECT_EQ(fill[payload_color_wire::kStateAt], 2);
  // The second colour question, nth 1, is the border's, so the colours are asked in the order in
  // which fill and border are drawn.
  EXPECT_EQ(askedOp(46, 1)[payload_color_wire::kVariantAt], cw::kBorderVariant);

  static constexpr std::string_view kHint = "Find";
  RecipeWidget search(37, {0, 0, 240, 32}, 3);
  search.label("abcd");
  search.node.selection = {1, 1, 3, 0, 0};
  search.node.composition = {1, 0, 2, nullptr, 0};
  search.node.hint = kHint.data(), search.node.hintLength = kHint.size();
  search.hovered = true;
  // From here on q and fill no longer refer to anything valid; the input's questions are looked up
  // anew below.
  gAsked.clear();
  RecipeList b;
  ASSERT_EQ(drawSearchOrComboInput(b.buffer, search.item(), c), PlatformError::Success);
  const std::vector<std::uint8_t>& in = askedOp(301);
  EXPECT_EQ(in[cw::kCapabilityAt], cw::kInputProgram);
  // Each set-up line above adds bits: the ends 1 and 3 differ, so the selection is both present
  // and a range, and text in an enabled search field brings the clear icon. The focused bit is
  // absent because only hovered was set.
  EXPECT_EQ(get32(in.data() + cw::kStateAt), cw::kHovered | cw::kHasText | cw::kHasPlaceholder |
                                                   cw::kSelectionPresent | cw::kSelectionRange | cw::kComposing |
                                                   cw::kClearIcon | cw::kSearchKind);
  // For an input this field carries the inset, where the button's question has the measured label
  // width.
  EXPECT_FLOAT_EQ(getF(in.data() + cw::kWidthAt), sizedInset(c.iconTextGap, search.item(), c));
  // The search icon's square: the frame, then (inset, font size, icon size extra, 0).
  const std::vector<std::uint8_t>& g = askedOp(302);
  EXPECT_EQ(g[payload_geometry_wire::kPartAt], cw::kSearchIconPart);
  // The first rectangle is the frame, with its width of 240 at offset 8. The second starts at
  // offset 16 and holds loose values, the first two equal to the width and scalar fields of the
  // program question.
  EXPECT_FLOAT_EQ(getF(g.data() + payload_geometry_wire::kRectsAt + 8), 240);
  EXPECT_FLOAT_EQ(getF(g.data() + payload_geometry_wire::kRectsAt + 16), getF(in.data() + cw::kWidthAt));
  EXPECT_FLOAT_EQ(getF(g.data() + payload_geometry_wire::kRectsAt + 20), getF(in.data() + cw::kScalarAt));
  EXPECT_FLOAT_EQ(getF(g.data() + payload_geometry_wire::kRectsAt + 24), c.iconSizeExtra);
}

// The program's steps, replaced by a test's own.
std::vector<ControlStep> gSteps;

// Only the program question is answered from gSteps; colours, geometry and the rest follow the
// built-in rules, so a test can change the steps without having to answer everything else.
std::size_t scriptedProgram(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  const auto* r = static_cast<const std::uint8_t*>(question);
  if (testing_programs::opOf(r) != 301) return testing_programs::builtinControlProgram(question, length, answer, capacity);
  auto* a = static_cast<std::uint8_t*>(answer);
  // Cleared first, so the step slots after the last one and the fields not written here are zero
  // rather than left over.
  std::memset(a, 0, command_wire::kAnswerSize);
  put32(a, 1);
  put32(a + command_wire::kCountAt, static_cast<std::uint32_t>(gSteps.size()));
  for (std::size_t i = 0; i < gSteps.size(); ++i) {
    std::uint8_t* s = a + command_wire::kStepsAt + command_wire::kStepSize * i;
    // A step is three 32-bit numbers in a row, capability, operand and value, at offsets 0, 4 and
    // 8.
    put32(s, gSteps[i].capability), put32(s + 4, gSteps[i].operand), put32(s + 8, static_cast<std::uint32_t>(gSteps[i].value));
  }
  return command_wire::kAnswerSize;
}

TEST(ControlPrograms, TheProgramDecidesWhatIsDrawnAndInWhichOrder) {
  RecipeWidget w(31, {0, 0, 120, 32}, 2);
  w.label("Save").icon("plus");
  // The label first, then the fill clipped to the payload geometry: no border, no icon.
  gSteps = {{4, 6, 1}, {12, 9, 0}, {0, 1, 0}, {13, 0, 0}};
  RecipeList l;
  ASSERT_EQ(drawButton(l.buffer, w.item(), withControlExtension(scriptedProgram)), PlatformError::Success);
  EXPECT_EQ(l.kinds(), (std::vector<K>{K::DrawText, K::PushClip, K::FillRoundedRect, K::PopClip}));
  EXPECT_EQ(l.identities(), (std::vector<std::uint64_t>{2 * 16 + 6, 2 * 16 + 9, 2 * 16 + 1, 0}));
  EXPECT_EQ(l[0].text.source.layout.align, 1);  // value 1: centred in the frame
  // The input: the placeholder in its own colour, and the clear icon only with text.
  RecipeWidget in(37, {0, 0, 240, 32}, 3);
  static constexpr std::string_view kHint = "Find";
  in.node.hint = kHint.data(), in.node.hintLength = kHint.size();
  // The second step asks for the clear icon, part 15. The field has only a hint and no text, so
  // the step draws nothing and the list ends with one command.
  gSteps = {{4, 9, 2}, {3, 15, 6}};
  RecipeList hint;
  ASSERT_EQ(drawSearchOrComboInput(hint.buffer, in.item(), withControlExtension(scriptedProgram)),
            PlatformError::Success);
  ASSERT_EQ(hint.size(), 1u);
  EXPECT_EQ(hint.text(0), kHint);
  EXPECT_FLOAT_EQ(hint[0].text.color.r, kDefaultPaintContext.mutedForegroundColor.r);
  gSteps.clear();
}

TEST(ControlPrograms, AFullListStopsTheProgramAndKeepsWhatCameBefore) {
  RecipeWidget w(31, {0, 0, 120, 32}, 2);
  w.label("Save");
  w.focused = true;
  // Room for two commands: fill and border fit, and the focus ring is the third and fails. The
  // error is returned, the text is not tried, and the two commands already written stay in the
  // list.
  RecipeList l(2);
  EXPECT_EQ(drawButton(l.buffer, w.item(), withControlExtension(testing_programs::builtinControlProgram)),
            PlatformError::DisplayListFull);
  EXPECT_EQ(l.kinds(), (std::vector<K>{K::FillRoundedRect, K::StrokeRect}));
}

// Draws a widget of the kind through a program of the one step.
void playOneStep(std::uint8_t kind, ControlStep step) {
  // In a death test this runs in the child process, so the step left in gSteps does not reach the
  // tests that follow in the parent.
  gSteps.assign(1, step);
  RecipeWidget w(kind, {0, 0, 120, 32}, 2);
  w.label("x");
  RecipeList l;
  (void)drawProgramCase(l.buffer, w.item(), withControlExtension(scriptedProgram));
}

// The thread-safe style runs the test binary again for each child instead of carrying on from a
// fork. The expected message is matched against what the child writes to standard error.
TEST(ControlProgramsDeathTest, AStepTheRecipeDoesNotPlayEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::uint8_t kind;
    ControlStep step;
  };
  // Which capabilities are played depends on the recipe: 12 opens a clip in a button, as tested
  // above, but ends the process for a search input. Each pair therefore names a kind along with
  // the step.
  const Case cases[] = {{31, {5, 0, 256}}, {31, {11, 0, 0}}, {37, {12, 0, 0}}, {38, {11, 0, 0}}, {37, {14, 0, 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.kind) << " capability " << c.step.capability);
    EXPECT_DEATH(playOneStep(c.kind, c.step), "^unsupported control drawing capability\n");
  }
  // A capability past the program's range is refused before any step is played.
  EXPECT_DEATH(playOneStep(31, ControlStep{15, 0, 0}), "^invalid control command capability\n");
}

// --- Through a control query owner ---------------------------------------------------------------

TEST(ControlQueryOwner, ABuiltInRuleOwnerDrawsTheButtonsAndInputsAsWithout) {
  FixedAdvanceMeasurer m;
  for (const float scale : {1.0f, 2.0f})
    for (const ProgramCase& pc : kProgramCases) {
      SCOPED_TRACE(testing::Message() << pc.name << " at scale " << scale);
      RecipeWidget w(pc.kind, pc.kind >= 37 ? RenderRect{4, 6, 120, 32} : RenderRect{4, 6, 120, 30.5f}, 7);
      pc.setUp(w);
      PaintContext plain = kDefaultPaintContext;
      plain.textMeasurer = &m.measurer;
      plain.scale = scale;
      // Text snapping is turned on here along with geometry snapping, so the owner's answers have
      // to lead to the same snapped text origins as well.
      plain.snapGeometry = plain.snapText = scale != 1 ? 1 : 0;
      PaintContext queried = plain;
      queried.controlQueryHook = paintHookSlot(testing_programs::builtinControlQueryProgram);
      PaintContext both = queried;
      both.controlExtensionHook = paintHookSlot(testing_programs::builtinControlProgram);
      RecipeList a(128);
      ASSERT_EQ(drawProgramCase(a.buffer, w.item(), plain), PlatformError::Success);
      for (const PaintContext* c : {&queried, &both}) {
        SCOPED_TRACE(c == &queried ? "query owner" : "query owner and extension");
        RecipeList b(128);
        ASSERT_EQ(drawProgramCase(b.buffer, w.item(), *c), PlatformError::Success);
        ASSERT_NO_FATAL_FAILURE(recipe_testing::expectSameCommands(a, b));
        ASSERT_EQ(a.identities(), b.identities());
      }
    }
}

// An owner with one answer of its own: the widget metric of gOwnCode answered gOwnValue (or, for
// kOwnOrigin, the glyph origin's content question answered (gOwnValue, gOwnValue + 20)); every
// other question by the built-in rules. The metric codes and arguments asked are recorded.
constexpr int kOwnOrigin = -1;
// Metric codes are read from a byte and lie between 0 and 255, so negative values cannot match
// one: -2 means that the owner has no answer of its own, and kOwnOrigin selects the glyph origin.
int gOwnCode = -2;
float gOwnValue = 0;
std::vector<std::pair<std::uint8_t, float>> gMetricsAsked;

std::size_t ownAnswerOwner(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  namespace wm = layout::widget_metric;
  namespace cc = control_content_wire;
  const auto* r = static_cast<const std::uint8_t*>(question);
  auto* a = static_cast<std::uint8_t*>(answer);
  const std::uint16_t op = testing_programs::opOf(r);
  if (op == wm::kOperation && length == wm::kRequest) {
    // Recorded before deciding who answers, so the list also holds the metric that the owner
    // answers itself.
    gMetricsAsked.emplace_back(r[wm::kCodeAt], getF(r + wm::kArgumentAt));
    if (r[wm::kCodeAt] == gOwnCode) {
      std::memset(a, 0, wm::kResult);
      put32(a + wm::kVersionAt, 1);
      // The presence field says that a value was given; the value itself is written next to it.
      // The fields not set stay zero from the clearing above.
      put32(a + wm::kPresenceAt, wm::kValue);
      putF(a + wm::kValueAt, gOwnValue);
      return wm::kResult;
    }
  }
  if (op == cc::kOperation && length == cc::kRequestSize && r[cc::kSubKindAt] == cc::kGlyphOrigin &&
      gOwnCode == kOwnOrigin) {
    std::memset(a, 0, cc::kAnswerSize);
    put32(a, 1);
    put32(a + 4, 8);
    // The origin's x and y are two floats in a row. A value of 5 gives (5, 25), and the differing
    // numbers would show the two being swapped.
    putF(a + 56, gOwnValue), putF(a + 60, gOwnValue + 20);
    return cc::kAnswerSize;
  }
  return testing_programs::builtinControlQueryProgram(question, length, answer, capacity);
}

// The first transform of the icon drawn as a part (its fitted square's origin).
const RenderCommand* iconTransform(const RecipeList& l, std::uint64_t drawingId, std::uint64_t part) {
  const std::uint64_t first = iconOwnerIdentity(drawingId, part) * 16 + part + 1;
  // Starts at 1 because a match looks at the command before it. The returned pointer goes into the
  // list, so it must not outlive it; null means that the part is missing or its stroke does not
  // directly follow a transform.
  for (std::uint64_t i = 1; i < l.size(); ++i)
    if (l.identity(i) == first && l.kind(i - 1) == K::Transform) return &l[i - 1];
  return nullptr;
}

// Each case replaces a single answer with a value unlike the built-in one and checks the number
// drawn from it. A recipe that asked but then used its own value would fail here, although it
// passes with the built-in rule owner.
TEST(ControlQueryOwner, TheOwnersOwnMetricIsWhatIsDrawn) {
  namespace cm = control_metric;
  struct Case {
    const char* name;
    int code;
    float value;
    std::uint8_t kind;
    RenderRect frame;
    std::function<void(RecipeWidget&)> setUp;
    std::function<void(const RecipeList&)> check;
  };
  // Returns a reference, so it cannot use the fatal assertions, which need a function returning
  // void. Without any text it records a failure and gives an empty source, which lets the check
  // read on.
  const auto textOf = [](const RecipeList& l) -> const TextSource& {
    static const TextSource none{};
    const std::uint64_t t = l.find(K::DrawText);
    EXPECT_LT(t, l.size());
    return t < l.size() ? l[t].text.source : none;
  };
  // With an icon of 26 the content is 26 + 6 + 30 = 62 wide, leaving (100 - 62) / 2 = 19 in front.
  // With a gap of 20 it is 16 + 20 + 30 = 66, leaving 17.
  const Case cases[] = {
      {"button font size", cm::kButtonFont, 17, 31, {0, 0, 120, 32}, [](RecipeWidget& w) { w.label("Save"); },
       [&](const RecipeList& l) { EXPECT_FLOAT_EQ(textOf(l).size, 17); }},
      {"button padding", cm::kButtonPadding, 20, 31, {0, 0, 120, 32}, [](RecipeWidget& w) { w.label("Save"); },
       [&](const RecipeList& l) {
         EXPECT_FLOAT_EQ(textOf(l).originX, 20);
         EXPECT_FLOAT_EQ(textOf(l).layout.maxWidth, 80);
       }},
      // Icon, gap and label (30 wide) centred in the 100 inside the padding.
      {"button icon size", cm::kButtonIconSize, 26, 31, {0, 0, 120, 32},
       [](RecipeWidget& w) { w.label("Add").icon("plus"); },
       [&](const RecipeList& l) { EXPECT_FLOAT_EQ(textOf(l).originX, 10 + 19 + 26 + 6); }},
      {"button icon gap", cm::kButtonIconGap, 20, 31, {0, 0, 120, 32},
       [](RecipeWidget& w) { w.label("Add").icon("plus"); },
       [&](const RecipeList& l) { EXPECT_FLOAT_EQ(textOf(l).originX, 10 + 17 + 16 + 20); }},
      {"search icon inset", cm::kInset, 30, 37, {0, 0, 240, 32}, [](RecipeWidget& w) { w.label("abc"); },
       [&](const RecipeList& l) {
         const RenderCommand* t = iconTransform(l, 2, 3);
         ASSERT_NE(t, nullptr);
         EXPECT_FLOAT_EQ(t->transform.e, 30);
       }},
      {"combo chevron inset", cm::kInset, 30, 38, {0, 0, 120, 32}, [](RecipeWidget& w) { w.label("One"); },
       [&](const RecipeList& l) {
         const RenderCommand* t = iconTransform(l, 2, 12);
         ASSERT_NE(t, nullptr);
         EXPECT_FLOAT_EQ(t->transform.e, 120 - 30 - 16);
       }},
      {"combo chevron size", cm::kChevronSize, 26, 38, {0, 0, 120, 32}, [](RecipeWidget& w) { w.label("One"); },
       [&](const RecipeList& l) {
         const RenderCommand* t = iconTransform(l, 2, 12);
         ASSERT_NE(t, nullptr);
         EXPECT_FLOAT_EQ(t->transform.e, 120 - 12 - 26);
         EXPECT_FLOAT_EQ(t->transform.f, 3);
       }},
      // min(max(m, 32 x 0.48), max(m, 20)) with the owner's minimum m.
      {"icon button glyph minimum", cm::kGlyphMinimumSize, 18, 33, {0, 0, 32, 32},
       [](RecipeWidget& w) { w.label("+"); }, [&](const RecipeList& l) { EXPECT_FLOAT_EQ(textOf(l).size, 18); }},
      {"icon button glyph preferred size", cm::kGlyphPreferredSize, 14, 33, {0, 0, 32, 32},
       [](RecipeWidget& w) { w.label("+"); }, [&](const RecipeList& l) { EXPECT_FLOAT_EQ(textOf(l).size, 14); }},
      {"icon button icon size", cm::kGlyphPreferredSize, 13, 33, {0, 0, 32, 32},
       [](RecipeWidget& w) { w.icon("plus"); },
       [&](const RecipeList& l) {
         const RenderCommand* t = iconTransform(l, 2, 3);
         ASSERT_NE(t, nullptr);
         EXPECT_FLOAT_EQ(t->transform.e, (32 - 13) / 2.0f);
       }},
      {"frameless icon button glyph", cm::kButtonFont, 17, 33, {0, 0, 32, 0}, [](RecipeWidget& w) { w.label("+"); },
       [&](const RecipeList& l) { EXPECT_FLOAT_EQ(textOf(l).size, 17); }},
      {"icon button glyph origin", kOwnOrigin, 5, 33, {0, 0, 32, 32}, [](RecipeWidget& w) { w.label("+"); },
       [&](const RecipeList& l) {
         EXPECT_FLOAT_EQ(textOf(l).originX, 5);
         EXPECT_FLOAT_EQ(textOf(l).originY, 25);
       }},
  };
  FixedAdvanceMeasurer m;
  PaintContext c = kDefaultPaintContext;
  c.textMeasurer = &m.measurer;
  c.controlQueryHook = paintHookSlot(ownAnswerOwner);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RecipeWidget w(k.kind, k.frame, 2);
    k.setUp(w);
    gOwnCode = k.code;
    // The hook reads both globals during the draw, so they must be set before it.
    gOwnValue = k.value;
    RecipeList l(128);
    const PaintItem item = w.item();
    ASSERT_EQ(k.kind == 33 ? drawIconButton(l.buffer, item, c) : drawProgramCase(l.buffer, item, c),
              PlatformError::Success);
    // The fatal assertions inside a check leave only that check, so the remaining cases still run.
    k.check(l);
  }
  gOwnCode = -2;
}

// The question carries the value the built-in rules would use, so an owner can adjust it instead
// of computing it again. Comparing the whole list also fixes the order and that a button asks each
// of its four metrics once.
TEST(ControlQueryOwner, EachMetricIsAskedWithItsBuiltInValue) {
  namespace cm = control_metric;
  FixedAdvanceMeasurer m;
  PaintContext c = kDefaultPaintContext;
  c.textMeasurer = &m.measurer;
  c.controlQueryHook = paintHookSlot(ownAnswerOwner);
  gOwnCode = -2;
  using Asked = std::vector<std::pair<std::uint8_t, float>>;
  RecipeWidget button(31, {0, 0, 120, 32}, 2);
  button.label("Add").icon("plus");
  button.node.sizeClass = 1;
  gMetricsAsked.clear();
  RecipeList a;
  ASSERT_EQ(drawButton(a.buffer, button.item(), c), PlatformError::Success);
  EXPECT_EQ(gMetricsAsked, (Asked{{cm::kButtonFont, 12.8f}, {cm::kButtonPadding, 10},
                                  {cm::kButtonIconSize, 14.8f}, {cm::kButtonIconGap, 6}}));
  // Through the control extension the same metrics are asked.
  PaintContext extended = c;
  // The program then comes from the extension, while the metrics still go to the query owner with
  // the same arguments.
  extended.controlExtensionHook = paintHookSlot(testing_programs::builtinControlProgram);
  gMetricsAsked.clear();
  RecipeList b;
  ASSERT_EQ(drawButton(b.buffer, button.item(), extended), PlatformError::Success);
  EXPECT_EQ(gMetricsAsked, (Asked{{cm::kButtonFont, 12.8f}, {cm::kButtonPadding, 10},
                                  {cm::kButtonIconSize, 14.8f}, {cm::kButtonIconGap, 6}}));

  RecipeWidget combo(38, {0, 0, 120, 32}, 3);
  combo.label("One");
  gMetricsAsked.clear();
  RecipeList d;
  ASSERT_EQ(drawSearchOrComboInput(d.buffer, combo.item(), c), PlatformError::Success);
  // Reads the global list at the time of the call, so it serves both the combo and the icon button
  // draw after each clearing. It returns the first match and ignores the order, unlike the
  // button's checks.
  const auto askedCode = [](std::uint8_t code) {
    for (const auto& [asked, argument] : gMetricsAsked)
      if (asked == code) return argument;
    ADD_FAILURE() << "metric " << int(code) << " not asked";
    return -1.0f;
  };
  EXPECT_FLOAT_EQ(askedCode(cm::kInset), 12);
  EXPECT_FLOAT_EQ(askedCode(cm::kChevronSize), 16);

  RecipeWidget icon(33, {0, 0, 32, 32}, 4);
  icon.label("+");
  icon.node.sizeClass = 2;
  gMetricsAsked.clear();
  RecipeList e;
  ASSERT_EQ(drawIconButton(e.buffer, icon.item(), c), PlatformError::Success);
  // In size class 2 the minimum is asked with its base value, while the preferred size is 21, one
  // above the 20 that limits the glyph in the default class.
  EXPECT_FLOAT_EQ(askedCode(cm::kGlyphMinimumSize), cm::kGlyphMinimumBase);
  EXPECT_FLOAT_EQ(askedCode(cm::kGlyphPreferredSize), 21);
}

}  // namespace
}  // namespace ui::paint
