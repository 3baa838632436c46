/*
 * Checks the built-in drawing of both controls by recording commands into a list and comparing
 * kinds, identities, rectangles and colours. No test installs a control extension, so the command
 * program path is not exercised here. Each test builds a widget, sets its node's value or state,
 * and calls w.item() for the drawing, so changes to the node show up in the next call.
 */
#include "ui/paint/slider_recipes.h"

#include <cmath>

#include <gtest/gtest.h>

#include "tests/support/ui_paint/recipe_test_list.h"

namespace ui::paint {
namespace {

using recipe_testing::RecipeList;
using recipe_testing::RecipeWidget;
using K = RenderCommandKind;

// The last command tells the parts apart: with drawing id 7 the track is 7 x 16 + 1 = 113 and the
// fill 114. The cases -3 and 7 pin the limiting of the value, and NAN must draw like 1, a full
// fill with no track.
TEST(ProgressBar, DrawsTheTrackBelowOneAndTheFillAboveZero) {
  struct Case {
    float value;
    std::vector<K> kinds;
    float fillWidth;
  };
  const Case cases[] = {{0, {K::FillRoundedRect}, 0},
                        {0.5f, {K::FillRoundedRect, K::FillRoundedRect}, 100},
                        {1, {K::FillRoundedRect}, 200},
                        {-3, {K::FillRoundedRect}, 0},
                        {7, {K::FillRoundedRect}, 200},
                        {NAN, {K::FillRoundedRect}, 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    RecipeWidget w(52, {10, 0, 200, 10}, 7);
    w.node.value = c.value;
    RecipeList l;
    ASSERT_EQ(drawProgressBar(l.buffer, w.item(), kDefaultPaintContext), PlatformError::Success);
    EXPECT_EQ(l.kinds(), c.kinds);
    const RenderCommand& last = l[l.size() - 1];
    if (c.fillWidth > 0) {
      EXPECT_EQ(last.fillRoundedRect.elementId, 114u);
      EXPECT_FLOAT_EQ(last.fillRoundedRect.rect.width, c.fillWidth);
      EXPECT_FLOAT_EQ(last.fillRoundedRect.paint.color.r, kDefaultPaintContext.primaryColor.r);
    } else {
      EXPECT_EQ(last.fillRoundedRect.elementId, 113u);
      EXPECT_FLOAT_EQ(last.fillRoundedRect.paint.color.r, kDefaultPaintContext.controlHoverColor.r);
    }
  }
}

// Before the size class counts, the radius is min(8, height / 2): 5 for height 10 and 8 for height
// 40. The expected values show class 1 taking 2 off and class 2 adding 2, as in 5 to 3 and 8 to
// 10.
TEST(ProgressBar, RadiusIsAPillForLowBarsAndIdentitiesFollowTheDrawingId) {
  struct Case {
    float height;
    std::uint8_t sizeClass;
    float radius;
  };
  for (const Case& c : {Case{10, 0, 5}, Case{40, 0, 8}, Case{10, 1, 3}, Case{40, 1, 6}, Case{40, 2, 10}}) {
    RecipeWidget w(52, {0, 0, 100, c.height}, 0);
    w.node.value = 0.5f;
    w.node.sizeClass = c.sizeClass;
    RecipeList l;
    ASSERT_EQ(drawProgressBar(l.buffer, w.item(), kDefaultPaintContext), PlatformError::Success);
    ASSERT_EQ(l.size(), 2u);
    EXPECT_FLOAT_EQ(l[0].fillRoundedRect.radii.topLeft, c.radius) << c.height << " " << int(c.sizeClass);
    EXPECT_FLOAT_EQ(l[1].fillRoundedRect.radii.bottomRight, c.radius);
    // Drawing id 0 gives identity 0 for both parts instead of 1 and 2.
    EXPECT_EQ(l.identities(), (std::vector<std::uint64_t>{0, 0}));
  }
}

TEST(ProgressBar, AFullListKeepsTheTrackAndDisabledChangesNothing) {
  RecipeWidget w(52, {0, 0, 100, 10}, 7);
  w.node.value = 0.5f;
  // Room for one command, so the track fits and the fill is the append that fails.
  RecipeList l(1);
  EXPECT_EQ(drawProgressBar(l.buffer, w.item(), kDefaultPaintContext), PlatformError::DisplayListFull);
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l.identity(0), 113u);
  w.node.disabled = 1;
  RecipeList d;
  ASSERT_EQ(drawProgressBar(d.buffer, w.item(), kDefaultPaintContext), PlatformError::Success);
  EXPECT_FLOAT_EQ(d[0].fillRoundedRect.paint.color.a, 1);
  EXPECT_FLOAT_EQ(d[1].fillRoundedRect.paint.color.a, 1);
}

// Traced with drawing id 2: identities run from 2 x 16 + 1 = 33 to 37. The fill is 200 x 0.25 = 50
// wide, so the thumb's centre lies at 10 + 50 = 60, and its top at 30 + (20 - 12) / 2 = 34.
TEST(Slider, AQuarterSliderDrawsTrackFillAndACentredThumb) {
  RecipeWidget w(51, {10, 30, 200, 20}, 2);
  w.node.value = 0.25f;
  w.focused = true;
  RecipeList l;
  ASSERT_EQ(drawSlider(l.buffer, w.item(), kDefaultPaintContext), PlatformError::Success);
  EXPECT_EQ(l.kinds(), (std::vector<K>{K::FillRoundedRect, K::FillRoundedRect, K::FillRoundedRect, K::StrokeRect,
                                      K::StrokeRect}));
  EXPECT_EQ(l.identities(), (std::vector<std::uint64_t>{33, 34, 35, 36, 37}));
  const FillRoundedRectCommand& track = l[0].fillRoundedRect;
  EXPECT_FLOAT_EQ(track.rect.x, 10);
  EXPECT_FLOAT_EQ(track.rect.y, 38);
  EXPECT_FLOAT_EQ(track.rect.width, 200);
  EXPECT_FLOAT_EQ(track.rect.height, 4);
  EXPECT_FLOAT_EQ(track.radii.topLeft, 2);
  EXPECT_FLOAT_EQ(l[1].fillRoundedRect.rect.width, 50);
  EXPECT_FLOAT_EQ(l[1].fillRoundedRect.radii.topRight, 2);
  const FillRoundedRectCommand& thumb = l[2].fillRoundedRect;
  EXPECT_FLOAT_EQ(thumb.rect.x + thumb.rect.width / 2, 60);
  EXPECT_FLOAT_EQ(thumb.rect.y, 34);
  EXPECT_FLOAT_EQ(thumb.rect.width, 12);
  EXPECT_FLOAT_EQ(thumb.rect.height, 12);
  EXPECT_FLOAT_EQ(thumb.radii.topLeft, 6);
  EXPECT_FLOAT_EQ(thumb.paint.color.g, 1);
  EXPECT_FLOAT_EQ(l[3].strokeRect.strokeWidth, 1);
  EXPECT_FLOAT_EQ(l[3].strokeRect.paint.color.r, kDefaultPaintContext.focusRingColor.r);
  // The ring grows around the thumb by the theme offset.
  EXPECT_FLOAT_EQ(l[4].strokeRect.rect.width, 16);
}

TEST(Slider, ValueZeroHasNoFillAndLowFramesLimitTheTrackAndThumb) {
  RecipeWidget w(51, {0, 0, 200, 3});
  RecipeList l;
  ASSERT_EQ(drawSlider(l.buffer, w.item(), kDefaultPaintContext), PlatformError::Success);
  // Track, thumb and border; with no fill, index 1 is the thumb.
  ASSERT_EQ(l.size(), 3u);
  EXPECT_FLOAT_EQ(l[0].fillRoundedRect.rect.height, 3);
  EXPECT_FLOAT_EQ(l[1].fillRoundedRect.rect.height, 3);
  // At value 0 the thumb's left edge sits on the frame's edge. Centred on the value it would begin
  // outside the frame.
  EXPECT_FLOAT_EQ(l[1].fillRoundedRect.rect.x, 0);
  RecipeWidget small(51, {0, 0, 200, 20});
  small.node.sizeClass = 1;
  PaintContext compact = kDefaultPaintContext;
  compact.density = 0;
  RecipeList s;
  ASSERT_EQ(drawSlider(s.buffer, small.item(), compact), PlatformError::Success);
  // The quarter slider's track is 4 high, so compact density and size class 1 together scale it by
  // 0.765625. The result stays fractional, which shows that snapping does not round it to a whole
  // unit here.
  EXPECT_FLOAT_EQ(s[0].fillRoundedRect.rect.height, 3.0625f);
}

TEST(Slider, DisabledDimsByTheFamilysDisabledSlots) {
  RecipeWidget w(51, {0, 0, 200, 20});
  w.node.value = 0.5f;
  w.node.disabled = 1;
  RecipeList plain;
  ASSERT_EQ(drawSlider(plain.buffer, w.item(), kDefaultPaintContext), PlatformError::Success);
  // Track, fill and thumb are opaque when enabled, so an alpha of 0.5 is the disabled opacity
  // itself.
  for (std::uint64_t i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(plain[i].fillRoundedRect.paint.color.a, 0.5f) << i;
  EXPECT_FLOAT_EQ(plain[3].strokeRect.paint.color.a, 0.5f);
  // A border override is used at full alpha.
  w.node.overrideColors[kBorderOverride] = {1, 0, 0, 1, 1};
  RecipeList over;
  ASSERT_EQ(drawSlider(over.buffer, w.item(), kDefaultPaintContext), PlatformError::Success);
  EXPECT_FLOAT_EQ(over[3].strokeRect.paint.color.a, 1);
  // Cleared so that the last border check goes through the family and theme colours; the override
  // would give alpha 1 by itself.
  w.node.overrideColors[kBorderOverride] = {};
  PaintContext c = kDefaultPaintContext;
  // Slot 4 is the family the slider resolves to. Its blue disabled fill must colour the value fill
  // alone, while the other parts merely stop being dimmed.
  c.controlFamilies[4].colors[kDisabledFill] = {0, 0, 1, 1, 1};
  RecipeList fam;
  ASSERT_EQ(drawSlider(fam.buffer, w.item(), c), PlatformError::Success);
  EXPECT_FLOAT_EQ(fam[0].fillRoundedRect.paint.color.a, 1);
  EXPECT_FLOAT_EQ(fam[1].fillRoundedRect.paint.color.b, 1);
  EXPECT_FLOAT_EQ(fam[1].fillRoundedRect.paint.color.r, 0);
  EXPECT_FLOAT_EQ(fam[2].fillRoundedRect.paint.color.a, 1);
  EXPECT_FLOAT_EQ(fam[3].strokeRect.paint.color.a, 1);
}

}  // namespace
}  // namespace ui::paint
