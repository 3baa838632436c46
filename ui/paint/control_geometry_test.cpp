/*
 * Pins the geometry functions to numbers worked out by hand. Each test builds settings, either the
 * defaults or those from the snapping helper, and compares results field by field. The inputs
 * cover the normal path as well as the early returns and clamps, such as unusable scales, clear
 * flags, wide strokes and out-of-range values.
 */
#include "ui/paint/control_geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ui::paint {
namespace {

// The label tells failing calls apart, since they all report these same lines.
void expectRect(const RenderRect& r, float x, float y, float w, float h, const char* what) {
  EXPECT_FLOAT_EQ(r.x, x) << what;
  EXPECT_FLOAT_EQ(r.y, y) << what;
  EXPECT_FLOAT_EQ(r.width, w) << what;
  EXPECT_FLOAT_EQ(r.height, h) << what;
}

// Sets both flags because they are clear by default, and a clear flag would return inputs
// unchanged.
ControlGeometrySettings snapping(float scale) {
  ControlGeometrySettings s;
  s.scale = scale;
  s.snapGeometry = 1;
  s.snapText = 1;
  return s;
}

TEST(ControlGeometry, RectanglesAndPointsSnapOnlyWithAUsableScale) {
  expectRect(snapRectToDevicePixels({0.3f, 0, 10.2f, 5}, snapping(2)), 0.5f, 0, 10, 5, "scale 2");
  // The span runs from 5.6 to 10 once the negative width is turned round, and its edges round to 6
  // and 10.
  expectRect(snapRectToDevicePixels({10, 0, -4.4f, 2}, snapping(1)), 6, 0, 4, 2, "normalised");
  for (float bad : {0.0f, -1.0f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
    // The width stays negative here, which shows that an unusable scale returns before
    // normalising.
    expectRect(snapRectToDevicePixels({0.3f, 0, -10.2f, 5}, snapping(bad)), 0.3f, 0, -10.2f, 5, "unusable scale");
    EXPECT_FLOAT_EQ(snapPointToDevicePixels({0.3f, 0.6f}, snapping(bad)).x, 0.3f);
  }
  // The default scale of 1 is usable, so only the clear flag can stop the snap.
  expectRect(snapRectToDevicePixels({0.3f, 0, 10.2f, 5}, ControlGeometrySettings{}), 0.3f, 0, 10.2f, 5, "flag clear");
  const RenderPoint p = snapPointToDevicePixels({0.3f, 0.6f}, snapping(2));
  EXPECT_FLOAT_EQ(p.x, 0.5f);
  EXPECT_FLOAT_EQ(p.y, 0.5f);
}

TEST(ControlGeometry, ThinStrokesRunAlongPixelCentres) {
  struct Case {
    float width, scale;
    RenderRect expected;
    float expectedWidth, expectedRadius;
  };
  // A stroke of 2 at scale 1 moves each edge in by 1 and takes 1 off the radius of 4. At scale 2 a
  // stroke of 1 is also two pixels, but one pixel is then half a unit, so the result matches the
  // first case.
  const Case cases[] = {
      {1, 1, {0.5f, 0.5f, 9, 9}, 1, 3.5f},
      {1.5f, 1, {0.5f, 0.5f, 9, 9}, 1, 3.5f},  // rounds to 2 pixels, keeps floor(1.5) = 1
      {2, 1, {1, 1, 8, 8}, 2, 3},
      {3, 1, {0, 0, 10, 10}, 3, 4},  // wider strokes stay
      {1, 2, {0.5f, 0.5f, 9, 9}, 1, 3.5f},  // two device pixels: width 1 unit, inset one pixel
  };
  for (const Case& c : cases) {
    StrokeRectCommand s{};
    s.rect = {0, 0, 10, 10};
    s.strokeWidth = c.width;
    s.radii = {4, 4, 4, 4};
    const StrokeRectCommand out = snapStrokeRectToDevicePixels(s, snapping(c.scale));
    expectRect(out.rect, c.expected.x, c.expected.y, c.expected.width, c.expected.height, "stroke");
    EXPECT_FLOAT_EQ(out.strokeWidth, c.expectedWidth) << c.width << " at " << c.scale;
    EXPECT_FLOAT_EQ(out.radii.bottomLeft, c.expectedRadius) << c.width << " at " << c.scale;
  }
}

TEST(ControlGeometry, OutsetsBaselinesIndicatorsThumbsAndCorners) {
  ControlGeometrySettings s;
  // The default offset of 2 applies on each side, so both extents grow by 4.
  expectRect(outsetRectByThemeOutset({10, 10, 100, 30}, s), 8, 8, 104, 34, "outset");
  EXPECT_FLOAT_EQ(outsetCornerRadii({1, 2, 3, 4}, s).bottomLeft, 6);
  const RenderPoint o = textBaselineOrigin({0, 0, 100, 30}, 8, 12);
  EXPECT_FLOAT_EQ(o.x, 8);
  EXPECT_FLOAT_EQ(o.y, 12 + (30 - 15) / 2.0f);
  EXPECT_FLOAT_EQ(textBaselineOrigin({0, 0, 100, 4}, 0, 12).y, 12);  // never above one size down

  IndicatorLayout l = layoutIndicatorAndLabel({0, 0, 100, 20}, false, false, 16, 6, 40, 4);
  expectRect(l.indicator, 42, 2, 16, 16, "centred");
  expectRect(l.label, 0, 0, 0, 0, "no label");
  l = layoutIndicatorAndLabel({0, 0, 100, 20}, true, false, 16, 6, 40, 4);
  expectRect(l.indicator, 19, 2, 16, 16, "leading");  // group of 62 centred in 92
  expectRect(l.label, 41, 0, 55, 20, "label after");
  l = layoutIndicatorAndLabel({0, 0, 100, 20}, true, true, 16, 6, 40, 4);
  expectRect(l.indicator, 65, 2, 16, 16, "trailing");
  expectRect(l.label, 19, 0, 40, 20, "label before");

  expectRect(sliderThumbRect({0, 0, 100, 20}, 0, 0, s), 0, 4, 12, 12, "value 0");
  // The value counts as 1, which would centre the thumb at 100 and start it at 94; the clamp pulls
  // it back to 88 so that it stays inside the frame.
  expectRect(sliderThumbRect({0, 0, 100, 20}, 2, 0, s), 88, 4, 12, 12, "value 2 as 1");
  ControlGeometrySettings comfortable;
  comfortable.density = 2;
  EXPECT_FLOAT_EQ(sliderThumbRect({0, 0, 100, 20}, 0.5f, 1, comfortable).width, 12 * 1.125f * 0.875f);

  const ScrollObservation both{0, 100, 400, 1};
  const ScrollObservation fits{0, 100, 100, 1};
  EXPECT_FLOAT_EQ(scrollBarCornerInset({0, 0, 300, 200}, both, both, false, s), 3 + 3.75f);
  // 800 * 0.0125 is 10, above the regular limit of 6.
  EXPECT_FLOAT_EQ(scrollBarCornerInset({0, 0, 300, 800}, both, both, true, s), 3 + 6);  // capped
  // One axis fits its viewport, so only one bar shows and no corner is shared.
  EXPECT_FLOAT_EQ(scrollBarCornerInset({0, 0, 300, 200}, both, fits, false, s), 0);
}

}  // namespace
}  // namespace ui::paint
