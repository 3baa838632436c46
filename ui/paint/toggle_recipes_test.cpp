/*
 * Draws each toggle into a RecipeList, mostly with the default paint context, and checks the
 * kinds, identities, geometry and colours of the commands. Expected numbers follow from the
 * density and size tables of the recipes, and identities from drawing id 1, so part n is 16 + n.
 * The later checkbox tests also shrink the room for path elements or commands to see what is left
 * after a failure.
 */
#include "ui/paint/toggle_recipes.h"

#include <gtest/gtest.h>

#include "tests/support/ui_paint/recipe_test_list.h"

namespace ui::paint {
namespace {

using recipe_testing::RecipeList;
using recipe_testing::RecipeWidget;
using K = RenderCommandKind;

void expectRect(const RenderRect& r, float x, float y, float w, float h) {
  EXPECT_FLOAT_EQ(r.x, x);
  EXPECT_FLOAT_EQ(r.y, y);
  EXPECT_FLOAT_EQ(r.width, w);
  EXPECT_FLOAT_EQ(r.height, h);
}

// The track is max(44, 1.75 * 24 = 42) = 44 wide, and the thumb is 24 - 2 * 2 = 20. It sits at 10
// + 2 = 12 when off and at 10 + 44 - 20 - 2 = 32 when on.
TEST(Switch, TrackThumbAndLabelInA200By24Frame) {
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on);
    RecipeWidget w(49, {10, 20, 200, 24}, 1);
    w.label("Wi-Fi");
    w.node.value = on ? 1.0f : 0.0f;
    RecipeList l;
    ASSERT_EQ(drawSwitch(l.buffer, w.item(), kDefaultPaintContext), PlatformError::Success);
    // No border colour anywhere: no border.
    EXPECT_EQ(l.kinds(), (std::vector<K>{K::FillRoundedRect, K::FillRoundedRect, K::DrawText}));
    // Part 2, the border, is missing, and the thumb and label keep 3 and 5.
    EXPECT_EQ(l.identities(), (std::vector<std::uint64_t>{17, 19, 21}));
    expectRect(l[0].fillRoundedRect.rect, 10, 20, 44, 24);
    EXPECT_FLOAT_EQ(l[0].fillRoundedRect.radii.topLeft, 12);
    expectRect(l[1].fillRoundedRect.rect, on ? 32 : 12, 22, 20, 20);
    EXPECT_FLOAT_EQ(l[1].fillRoundedRect.radii.topLeft, 10);
    EXPECT_FLOAT_EQ(l[0].fillRoundedRect.paint.color.r,
                    on ? kDefaultPaintContext.primaryColor.r : kDefaultPaintContext.controlActiveColor.r);
    // Track edge 10 + 44 = 54 plus a label gap of 8.
    EXPECT_FLOAT_EQ(l[2].text.source.originX, 62);
  }
}

TEST(Switch, TallFramesWidenTheTrackAndABorderColourAddsTheBorder) {
  RecipeWidget w(49, {0, 0, 200, 30});
  RecipeList l;
  ASSERT_EQ(drawSwitch(l.buffer, w.item(), kDefaultPaintContext), PlatformError::Success);
  // The width is 1.75 * 30 = 52.5, while the height stays at 24 and is centred with 3 above and
  // below.
  expectRect(l[0].fillRoundedRect.rect, 0, 3, 52.5f, 24);
  PaintContext c = kDefaultPaintContext;
  c.controlFamilies[3].colors[kBorder] = {1, 0, 0, 1, 1};
  w.focused = true;
  RecipeList b;
  ASSERT_EQ(drawSwitch(b.buffer, w.item(), c), PlatformError::Success);
  EXPECT_EQ(b.kinds(), (std::vector<K>{K::FillRoundedRect, K::StrokeRect, K::FillRoundedRect, K::StrokeRect}));
  EXPECT_FLOAT_EQ(b[1].strokeRect.strokeWidth, 1);
  // The fourth command is the focus ring, so both stroked rects are told apart by identity and
  // position, not by kind.
  EXPECT_EQ(b.identity(3), 16u + 4);
}

// With a track 44 wide at x 0, the thumb is at 44 - 20 - 2 = 22 when on and at the inset, 2, when
// off.
TEST(Switch, HalfCountsAsOnAndJustBelowAsOff) {
  for (const auto& [value, thumbX] : {std::pair{0.5f, 22.0f}, std::pair{0.49f, 2.0f}}) {
    RecipeWidget w(49, {0, 0, 200, 24});
    w.node.value = value;
    RecipeList l;
    ASSERT_EQ(drawSwitch(l.buffer, w.item(), kDefaultPaintContext), PlatformError::Success);
    EXPECT_FLOAT_EQ(l[1].fillRoundedRect.rect.x, thumbX) << value;
  }
  RecipeWidget selected(49, {0, 0, 200, 24});
  // The value is left alone here: the expanded field by itself turns the switch on.
  selected.node.expanded = 1;
  RecipeList l;
  ASSERT_EQ(drawSwitch(l.buffer, selected.item(), kDefaultPaintContext), PlatformError::Success);
  EXPECT_FLOAT_EQ(l[1].fillRoundedRect.rect.x, 22);
}

TEST(Radio, CircleAndDotFollowTheFrameHeight) {
  RecipeWidget w(48, {0, 0, 100, 40}, 1);
  w.node.value = 1;
  w.focused = true;
  w.label("One");
  RecipeList l;
  ASSERT_EQ(drawRadio(l.buffer, w.item(), kDefaultPaintContext), PlatformError::Success);
  EXPECT_EQ(l.kinds(),
            (std::vector<K>{K::FillRoundedRect, K::StrokeRect, K::StrokeRect, K::FillRoundedRect, K::DrawText}));
  EXPECT_EQ(l.identities(), (std::vector<std::uint64_t>{17, 18, 19, 20, 21}));
  // 0.55 * 40 = 22 is cut to the upper bound 20. The dot is half of that, centred at 5 inside the
  // circle.
  expectRect(l[0].fillRoundedRect.rect, 0, 10, 20, 20);
  expectRect(l[3].fillRoundedRect.rect, 5, 15, 10, 10);
  EXPECT_FLOAT_EQ(l[3].fillRoundedRect.radii.topLeft, 5);
  RecipeWidget low(48, {0, 0, 100, 10});
  RecipeList s;
  ASSERT_EQ(drawRadio(s.buffer, low.item(), kDefaultPaintContext), PlatformError::Success);
  ASSERT_EQ(s.size(), 2u);
  // 0.55 * 10 = 5.5 is raised to the lower bound 16, so the circle reaches 3 past the frame above
  // and below. With no dot, ring or label, only fill and border are drawn.
  expectRect(s[0].fillRoundedRect.rect, 0, -3, 16, 16);
}

TEST(Checkbox, TheMarkStrokesThreePointsAtWidthTwo) {
  RecipeWidget w(47, {0, 0, 100, 16}, 1);
  w.node.expanded = 1;
  RecipeList l;
  ASSERT_EQ(drawCheckbox(l.buffer, w.item(), kDefaultPaintContext), PlatformError::Success);
  EXPECT_EQ(l.kinds(), (std::vector<K>{K::FillRoundedRect, K::StrokeRect, K::StrokePath}));
  expectRect(l[0].fillRoundedRect.rect, 0, 0, 16, 16);
  EXPECT_FLOAT_EQ(l[0].fillRoundedRect.radii.topLeft, 4);
  // The checked border takes the checked fill.
  EXPECT_FLOAT_EQ(l[1].strokeRect.paint.color.r, kDefaultPaintContext.primaryColor.r);
  const StrokePathCommand& mark = l[2].strokePath;
  EXPECT_EQ(mark.elementId, 20u);
  EXPECT_FLOAT_EQ(mark.strokeWidth, 2);
  ASSERT_EQ(mark.path.count, 3u);
  // The mark's fractions times 16, such as 0.26 * 16 = 4.16. The default context leaves these
  // fractional points in place, and the tolerance covers float rounding only.
  const float want[3][2] = {{4.16f, 8.64f}, {6.88f, 11.2f}, {12.16f, 5.12f}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(mark.path.elements[i].verb, i == 0 ? 0 : 1);
    EXPECT_NEAR(mark.path.elements[i].points[0].x, want[i][0], 1e-5);
    EXPECT_NEAR(mark.path.elements[i].points[0].y, want[i][1], 1e-5);
  }
  EXPECT_EQ(l.side->pathElementCount, 3u);
}

TEST(Checkbox, AlmostFullPathTableRefusesTheMarkAfterTheRing) {
  RecipeWidget w(47, {0, 0, 100, 16}, 1);
  w.node.expanded = 1;
  w.focused = true;
  w.label("Agree");
  RecipeList l;
  // Three more elements would make 2049, one over the limit. The 2045 used further down makes
  // exactly 2048 and passes.
  l.side->pathElementCount = 2046;
  EXPECT_EQ(drawCheckbox(l.buffer, w.item(), kDefaultPaintContext), PlatformError::ChartPathElementListFull);
  // No path and no text: the mark fails before it is appended and the label is never reached.
  EXPECT_EQ(l.kinds(), (std::vector<K>{K::FillRoundedRect, K::StrokeRect, K::StrokeRect}));
  l.buffer.count = 0;
  l.side->pathElementCount = 2045;
  EXPECT_EQ(drawCheckbox(l.buffer, w.item(), kDefaultPaintContext), PlatformError::Success);
  // The fifth command is the label, part 6 of a checkbox: 16 + 6.
  EXPECT_EQ(l.identity(4), 22u);
  // A full list at the mark leaves its elements used.
  RecipeList full(3);
  // Fill, border and focus ring take the three places, so the mark is the command that finds the
  // list full.
  EXPECT_EQ(drawCheckbox(full.buffer, w.item(), kDefaultPaintContext), PlatformError::DisplayListFull);
  EXPECT_EQ(full.side->pathElementCount, 3u);
}

TEST(Checkbox, DisabledAndCheckedDimsEverythingAndSmallMovesTheLabelCloser) {
  RecipeWidget w(47, {0, 0, 100, 16}, 1);
  w.node.expanded = 1;
  w.node.disabled = 1;
  w.label("Off");
  RecipeList l;
  ASSERT_EQ(drawCheckbox(l.buffer, w.item(), kDefaultPaintContext), PlatformError::Success);
  EXPECT_FLOAT_EQ(l[0].fillRoundedRect.paint.color.a, 0.5f);
  EXPECT_FLOAT_EQ(l[1].strokeRect.paint.color.a, 0.5f);
  EXPECT_FLOAT_EQ(l[2].strokePath.paint.color.a, 0.5f);
  EXPECT_FLOAT_EQ(l[3].text.color.a, 0.5f);
  // Box width 16 plus the gap of 8; being disabled does not move the label.
  EXPECT_FLOAT_EQ(l[3].text.source.originX, 24);
  RecipeWidget small(47, {0, 0, 100, 16}, 1);
  small.node.sizeClass = 1;
  small.label("Small");
  RecipeList s;
  ASSERT_EQ(drawCheckbox(s.buffer, small.item(), kDefaultPaintContext), PlatformError::Success);
  const RenderRect box = s[0].fillRoundedRect.rect;
  // The box is read back from its own command, so this checks the smaller gap of 6 without
  // depending on the size of a small box.
  EXPECT_FLOAT_EQ(s[2].text.source.originX, box.x + box.width + 6);
}

}  // namespace
}  // namespace ui::paint
