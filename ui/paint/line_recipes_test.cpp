/*
 * Draws separators, dividers and skeletons from single test widgets and compares the recorded
 * commands with worked-out rectangles, colours and identities. Most cases use the built-in rules
 * with the default paint context. Two small hook programs wrap the built-in answers and change one
 * kind of answer each, which shows whether the divider asks that hook.
 */
#include "ui/paint/line_recipes.h"

#include <gtest/gtest.h>

#include "tests/support/ui_paint/builtin_appearance_program.h"
#include "tests/support/ui_paint/builtin_control_query_program.h"
#include "tests/support/ui_paint/recipe_test_list.h"

namespace ui::paint {
namespace {

using recipe_testing::RecipeList;
using recipe_testing::RecipeWidget;

void expectRect(const RenderRect& r, float x, float y, float w, float h) {
  EXPECT_FLOAT_EQ(r.x, x);
  EXPECT_FLOAT_EQ(r.y, y);
  EXPECT_FLOAT_EQ(r.width, w);
  EXPECT_FLOAT_EQ(r.height, h);
}

TEST(Separator, RunsAlongTheLongerSideCentred) {
  struct Case {
    RenderRect frame;
    float borderWidth;  // 0: none
    RenderRect line;
  };
  // The square frame takes the horizontal form at y 10 + (20 - 1) / 2 = 19.5. The last frame has a
  // negative width, so its line must start at 80 and run 20 to the right, at y (4 - 1) / 2 = 1.5.
  const Case cases[] = {
      {{0, 0, 100, 1}, 0, {0, 0, 100, 1}},     {{0, 0, 1, 100}, 0, {0, 0, 1, 100}},
      {{5, 10, 20, 20}, 0, {5, 19.5f, 20, 1}}, {{0, 0, 100, 10}, 3, {0, 3.5f, 100, 3}},
      {{100, 0, -20, 4}, 0, {80, 1.5f, 20, 1}},
  };
  for (const Case& c : cases) {
    RecipeWidget w(53, c.frame, 4);
    // The override is marked present only for a positive width; otherwise the thickness comes from
    // the theme's border width.
    if (c.borderWidth > 0) {
      w.node.overrideScalar = c.borderWidth;
      w.node.overrideScalarPresent = 1;
    }
    RecipeList l;
    ASSERT_EQ(drawSeparator(l.buffer, w.item(), kDefaultPaintContext), PlatformError::Success);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l.kind(0), RenderCommandKind::FillRect);
    // Drawing id 4 and part 1 give 4 x 16 + 1 = 65.
    EXPECT_EQ(l.identity(0), 65u);
    expectRect(l[0].fillRect.rect, c.line.x, c.line.y, c.line.width, c.line.height);
    EXPECT_FLOAT_EQ(l[0].fillRect.paint.color.r, kDefaultPaintContext.borderColor.r);
  }
  // A frame without width must succeed and append nothing, rather than report an error.
  RecipeWidget empty(53, {0, 0, 0, 10});
  RecipeList l;
  ASSERT_EQ(drawSeparator(l.buffer, empty.item(), kDefaultPaintContext), PlatformError::Success);
  EXPECT_EQ(l.size(), 0u);
}

TEST(Divider, ThickensWhenHoveredAndRingsItsFrameWhenFocused) {
  struct Case {
    bool hovered;
    float override;  // 0: none
    float x, width;
  };
  // On a frame 8 wide, thickness 2 starts at x 3 and thickness 4 at x 2. The override of 0.5 is
  // raised to 2 while hovered, so it gives the same line as no override.
  for (const Case& c : {Case{false, 0, 3.5f, 1}, Case{true, 0, 3, 2}, Case{true, 4, 2, 4}, Case{true, 0.5f, 3, 2}}) {
    RecipeWidget w(58, {0, 0, 8, 300}, 5);
    w.hovered = c.hovered;
    if (c.override > 0) {
      w.node.overrideScalar = c.override;
      w.node.overrideScalarPresent = 1;
    }
    RecipeList l;
    ASSERT_EQ(drawDivider(l.buffer, w.item(), kDefaultPaintContext), PlatformError::Success);
    ASSERT_EQ(l.size(), 1u);
    expectRect(l[0].fillRect.rect, c.x, 0, c.width, 300);
    EXPECT_FLOAT_EQ(l[0].fillRect.paint.color.r,
                    c.hovered ? kDefaultPaintContext.primaryColor.r : kDefaultPaintContext.borderColor.r);
  }
  RecipeWidget w(58, {10, 0, 8, 300}, 5);
  w.focused = true;
  RecipeList l;
  ASSERT_EQ(drawDivider(l.buffer, w.item(), kDefaultPaintContext), PlatformError::Success);
  // Drawing id 5 gives 81 for the line and 82 for the ring, in that order.
  EXPECT_EQ(l.identities(), (std::vector<std::uint64_t>{81, 82}));
  const StrokeRectCommand& ring = l[1].strokeRect;
  // The ring's rectangle equals the frame, with no outset.
  expectRect(ring.rect, 10, 0, 8, 300);
  EXPECT_FLOAT_EQ(ring.radii.topLeft, 6);
  EXPECT_FLOAT_EQ(ring.strokeWidth, 2);
  // With room for a single command the line fits and the ring fails: the error is returned and the
  // line stays in the list.
  RecipeList full(1);
  EXPECT_EQ(drawDivider(full.buffer, w.item(), kDefaultPaintContext), PlatformError::DisplayListFull);
  EXPECT_EQ(full.size(), 1u);
}

// A control query owner that answers by the built-in rules, except that it moves every snapped
// rectangle 100 units to the right.
std::size_t movingSnapProgram(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  // The built-in program answers first, and its answer is then patched in place, so every other
  // question keeps its normal result.
  const std::size_t n = testing_programs::builtinControlQueryProgram(question, length, answer, capacity);
  const auto* r = static_cast<const std::uint8_t*>(question);
  std::uint16_t op;
  // Copying the bytes reads the operation without needing the question to be aligned for a 16-bit
  // value.
  std::memcpy(&op, r, 2);
  if (op == control_content_wire::kOperation && r[control_content_wire::kSubKindAt] == control_content_wire::kSnapRect) {
    auto* a = static_cast<std::uint8_t*>(answer);
    // The float at byte 8 of the answer is the rectangle's x.
    putF(a + 8, getF(a + 8) + 100);
  }
  return n;
}

// The divider's line and its ring are snapped by the built-in rule: a control query owner is
// not asked to place them.
TEST(Divider, ItsLineAndRingAreNotPlacedByTheControlQueryOwner) {
  RecipeWidget w(58, {10, 0, 8, 300}, 5);
  w.focused = true;
  PaintContext c = kDefaultPaintContext;
  c.controlQueryHook = paintHookSlot(movingSnapProgram);
  RecipeList l;
  ASSERT_EQ(drawDivider(l.buffer, w.item(), c), PlatformError::Success);
  ASSERT_EQ(l.size(), 2u);
  // The built-in place is 10 + (8 - 1) / 2 = 13.5. Had the hook been asked, the line would stand
  // at 113.5 and the ring at 110.
  expectRect(l[0].fillRect.rect, 13.5f, 0, 1, 300);
  expectRect(l[1].strokeRect.rect, 10, 0, 8, 300);
}

// Answers the focus ring's colour with green, the rest by the built-in rules.
std::size_t greenRingProgram(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  const auto* r = static_cast<const std::uint8_t*>(question);
  // The length is compared first, so the operation byte is read only from a request of the
  // expected size.
  if (length == appearance_wire::kRequestSize && r[appearance_wire::kOpAt] == kAppearanceFocusRing)
    return testing_programs::putAnswerColor(answer, {0, 1, 0, 1});
  return testing_programs::builtinAppearanceProgram(question, length, answer, capacity);
}

TEST(Divider, TheFocusRingTakesTheAppearanceOwnersColour) {
  RecipeWidget w(58, {10, 0, 8, 300}, 5);
  w.focused = true;
  PaintItem item = w.item();
  // The hook is set on the item, not on the paint context, because the ring's colour is looked up
  // through the item.
  item.appearanceHook = paintHookSlot(greenRingProgram);
  RecipeList l;
  ASSERT_EQ(drawDivider(l.buffer, item, kDefaultPaintContext), PlatformError::Success);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[1].strokeRect.paint.color.g, 1.0f);
  EXPECT_EQ(l[1].strokeRect.paint.color.r, 0.0f);
}

TEST(Skeleton, RadiusBySizeClassUnlessOverriddenAndAlwaysDrawn) {
  // The width of 0 is deliberate: unlike the separator, a skeleton must still append its block.
  RecipeWidget w(54, {0, 0, 0, 20}, 2);
  RecipeList l;
  ASSERT_EQ(drawSkeleton(l.buffer, w.item(), kDefaultPaintContext), PlatformError::Success);
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l.identity(0), 33u);
  EXPECT_FLOAT_EQ(l[0].fillRoundedRect.radii.topLeft, 8);
  EXPECT_FLOAT_EQ(l[0].fillRoundedRect.paint.color.r, kDefaultPaintContext.controlHoverColor.r);
  // The same list is drawn into again, so each further draw is checked at the next index.
  w.node.sizeClass = 2;
  ASSERT_EQ(drawSkeleton(l.buffer, w.item(), kDefaultPaintContext), PlatformError::Success);
  EXPECT_FLOAT_EQ(l[1].fillRoundedRect.radii.topLeft, 10);
  w.node.cornerRadiusOverride = 3;
  w.node.cornerRadiusOverridePresent = 1;
  ASSERT_EQ(drawSkeleton(l.buffer, w.item(), kDefaultPaintContext), PlatformError::Success);
  // The explicit radius wins although the size class is still 2.
  EXPECT_FLOAT_EQ(l[2].fillRoundedRect.radii.topLeft, 3);
}

}  // namespace
}  // namespace ui::paint
