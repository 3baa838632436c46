/*
 * Draws single list items, menu items and grid cells with kDefaultPaintContext and checks which
 * commands appear, in which order and with which identities and positions. A RecipeWidget supplies
 * the item and a RecipeList collects the commands of one drawing; tests that draw a widget twice
 * use a new list each time so the results don't mix. The expected numbers follow from the default
 * sizes: icon 16, label gap 8, and an inset of 12 for rows or 8 for grid cells.
 */
#include "ui/paint/row_recipes.h"

#include <gtest/gtest.h>

#include "ui/paint/control_frame.h"
#include "tests/support/ui_paint/builtin_appearance_program.h"
#include "tests/support/ui_paint/recipe_test_list.h"

namespace ui::paint {
namespace {

using recipe_testing::RecipeList;
using recipe_testing::RecipeWidget;
using K = RenderCommandKind;

TEST(ListItem, AtRestOnlyTheTextAndFocusedTheRingBeforeIt) {
  RecipeWidget w(42, {0, 0, 200, 32}, 7);
  w.label("Inbox");
  RecipeList rest;
  ASSERT_EQ(drawListItem(rest.buffer, w.item(), kDefaultPaintContext), PlatformError::Success);
  EXPECT_EQ(rest.kinds(), (std::vector<K>{K::DrawText}));
  // Drawing id 7 and text part 3 give 7 x 16 + 3 = 115.
  EXPECT_EQ(rest.identity(0), 7u * 16 + 3);
  EXPECT_FLOAT_EQ(rest[0].text.source.originX, 12);
  EXPECT_FLOAT_EQ(rest[0].text.source.size, 14);
  // Hovering brings the fill and focus brings the ring, so one drawing shows the order of both.
  w.hovered = true;
  w.focused = true;
  w.icon("app:thing");
  RecipeList focused;
  ASSERT_EQ(drawListItem(focused.buffer, w.item(), kDefaultPaintContext), PlatformError::Success);
  EXPECT_EQ(focused.kind(0), K::FillRoundedRect);
  EXPECT_FLOAT_EQ(focused[0].fillRoundedRect.radii.topLeft, 8);
  EXPECT_EQ(focused.kind(1), K::StrokeRect);
  EXPECT_EQ(focused.identity(1), 7u * 16 + 2);
  EXPECT_EQ(focused.kind(2), K::Transform);
  const std::uint64_t t = focused.find(K::DrawText);
  // find gives the list's size when the kind is absent, so this also proves that the text exists
  // before it is indexed.
  ASSERT_EQ(t, focused.size() - 1);
  // Icon 16 at the inset, then the label gap.
  EXPECT_FLOAT_EQ(focused[t].text.source.originX, 16 + 8 + 12);
  // 24 goes to the icon and its gap and 24 to the inset on both sides, which leaves 152.
  EXPECT_FLOAT_EQ(focused[t].text.source.layout.maxWidth, 200 - 24 - 24);
}

TEST(MenuItem, FocusedOrHoveredFillsPressedTakesTheActiveColour) {
  struct Case {
    bool hovered, pressed, focused;
    bool fills;
    float r;
  };
  const PaintContext& c = kDefaultPaintContext;
  // The last field is compared only when the case fills, so the 0 in the first row is never
  // checked.
  const Case cases[] = {{false, false, false, false, 0},
                        {true, false, false, true, c.controlHoverColor.r},
                        {false, false, true, true, c.controlHoverColor.r},
                        {false, true, false, true, c.controlActiveColor.r}};
  for (const Case& k : cases) {
    RecipeWidget w(41, {0, 0, 200, 32}, 7);
    w.label("Open");
    w.hovered = k.hovered;
    w.pressed = k.pressed;
    w.focused = k.focused;
    RecipeList l;
    ASSERT_EQ(drawMenuItem(l.buffer, w.item(), c), PlatformError::Success);
    // The label guarantees at least one command, so index 0 is valid even when there is no fill.
    EXPECT_EQ(l.kind(0) == K::FillRoundedRect, k.fills);
    if (k.fills) {
      EXPECT_FLOAT_EQ(l[0].fillRoundedRect.paint.color.r, k.r);
      // Menu items take their default radius from focusRingRadius, here 6, where the list item
      // above gets 8.
      EXPECT_FLOAT_EQ(l[0].fillRoundedRect.radii.topLeft, 6);
    }
    // No focus ring: the fill shows focus.
    EXPECT_EQ(l.find(K::StrokeRect), l.size());
  }
}

// An appearance owner that answers the state fill question with green and every other question
// by the built-in rules.
std::size_t greenStateFillProgram(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  const auto* r = static_cast<const std::uint8_t*>(question);
  // The length is compared first, so the op byte is read only from a request of the expected size.
  if (length == appearance_wire::kRequestSize && r[appearance_wire::kOpAt] == kAppearanceStateFill)
    return testing_programs::putAnswerColor(answer, {0, 1, 0, 1});
  return testing_programs::builtinAppearanceProgram(question, length, answer, capacity);
}

// A focused or hovered menu item's fill is the state fill, which a widget's appearance owner answers.
TEST(MenuItem, TheHoverFillIsAskedOfTheAppearanceOwner) {
  // Each round sets exactly one of the two flags, so hover and focus are each shown to reach the
  // question alone.
  for (const bool focused : {false, true}) {
    RecipeWidget w(41, {0, 0, 200, 32}, 7);
    w.label("Open");
    w.hovered = !focused;
    w.focused = focused;
    w.node.appearanceOwner = paintHookSlot(greenStateFillProgram);
    RecipeList l;
    ASSERT_EQ(drawMenuItem(l.buffer, w.item(), kDefaultPaintContext), PlatformError::Success);
    ASSERT_EQ(l.kind(0), K::FillRoundedRect) << focused;
    EXPECT_FLOAT_EQ(l[0].fillRoundedRect.paint.color.g, 1) << focused;
    EXPECT_FLOAT_EQ(l[0].fillRoundedRect.paint.color.r, 0) << focused;
  }
}

TEST(MenuItem, TheCheckColumnStaysFreeAndACheckedItemDrawsTheMark) {
  RecipeWidget w(41, {0, 0, 200, 32}, 7);
  w.label("Wrap");
  RecipeList plain;
  ASSERT_EQ(drawMenuItem(plain.buffer, w.item(), kDefaultPaintContext), PlatformError::Success);
  ASSERT_EQ(plain.size(), 1u);
  // The unchecked item already gives up 16 + 8 for the column and 24 for the insets, leaving 152.
  EXPECT_FLOAT_EQ(plain[0].text.source.layout.maxWidth, 200 - 16 - 8 - 24);
  // Setting expanded is what makes the item count as checked; the widget is otherwise unchanged.
  w.node.expanded = 1;
  RecipeList checked;
  ASSERT_EQ(drawMenuItem(checked.buffer, w.item(), kDefaultPaintContext), PlatformError::Success);
  ASSERT_EQ(checked.kind(1), K::Transform);
  // The mark's left edge: the frame's right edge less inset 12 and icon size 16, so 172.
  EXPECT_FLOAT_EQ(checked[1].transform.e, 200 - 12 - 16);
  EXPECT_EQ(checked.identity(2), iconOwnerIdentity(7, 12) * 16 + 12 + 1);
}

TEST(GridCell, NoBorderByDefaultNoTextWhenEmptyAndSpansLeaveTheChrome) {
  RecipeWidget w(44, {0, 0, 100, 24}, 9);
  RecipeList empty;
  ASSERT_EQ(drawGridCell(empty.buffer, w.item(), kDefaultPaintContext), PlatformError::Success);
  // With no label, state or border the cell adds nothing at all.
  EXPECT_EQ(empty.size(), 0u);
  w.label("42");
  w.node.textAlignment = 2;
  w.focused = true;
  RecipeList l;
  ASSERT_EQ(drawGridCell(l.buffer, w.item(), kDefaultPaintContext), PlatformError::Success);
  EXPECT_EQ(l.kinds(), (std::vector<K>{K::StrokeRect, K::DrawText}));
  // Drawing id 9 gives 9 x 16 = 144, so 147 is the focus ring (part 3) and 148 the text (part 4).
  EXPECT_EQ(l.identities(), (std::vector<std::uint64_t>{147, 148}));
  EXPECT_EQ(l[1].text.source.layout.align, 2);
  EXPECT_FLOAT_EQ(l[1].text.source.originX, 8);
  // A border colour that is present is enough to make the cell bordered; no width is set.
  w.node.overrideColors[kBorderOverride] = {1, 0, 0, 1, 1};
  w.node.expanded = 1;
  TextRun span{};
  // The node holds only a pointer, so span has to stay alive until drawGridCell returns.
  w.node.spans = &span;
  w.node.spanCount = 1;
  RecipeList spans;
  ASSERT_EQ(drawGridCell(spans.buffer, w.item(), kDefaultPaintContext), PlatformError::Success);
  // The label is still "42", yet no DrawText appears: spans replace the plain text. The fill comes
  // from expanded, and the two strokes are the border and then the ring.
  EXPECT_EQ(spans.kinds(), (std::vector<K>{K::FillRect, K::StrokeRect, K::StrokeRect}));
  EXPECT_EQ(spans.identities(), (std::vector<std::uint64_t>{145, 146, 147}));
  EXPECT_FLOAT_EQ(spans[1].strokeRect.paint.color.r, 1);
}

}  // namespace
}  // namespace ui::paint
