#include "ui/paint/control_queries.h"

#include <gtest/gtest.h>

namespace ui::paint {
namespace {

TEST(ControlQueries, ThePaintContextDecidesSnapping) {
  PaintContext c = kDefaultPaintContext;
  const RenderRect unsnapped = snapRectToDevicePixels({0.3f, 0, 10.2f, 5}, c);
  EXPECT_FLOAT_EQ(unsnapped.x, 0.3f);
  c.snapGeometry = 1;
  c.scale = 2;
  const RenderRect r = snapRectToDevicePixels({0.3f, 0, 10.2f, 5}, c);
  EXPECT_FLOAT_EQ(r.x, 0.5f);
  EXPECT_FLOAT_EQ(r.width, 10);
  EXPECT_FLOAT_EQ(r.height, 5);
  c.scale = 1;
  StrokeRectCommand s{};
  s.rect = {0, 0, 10, 10};
  s.strokeWidth = 1;
  s.radii = {4, 4, 4, 4};
  s = snapStrokeRectToDevicePixels(s, c);
  EXPECT_FLOAT_EQ(s.rect.x, 0.5f);
  EXPECT_FLOAT_EQ(s.rect.y, 0.5f);
  EXPECT_FLOAT_EQ(s.rect.width, 9);
  EXPECT_FLOAT_EQ(s.rect.height, 9);
  EXPECT_FLOAT_EQ(s.radii.topLeft, 3.5f);
  EXPECT_FLOAT_EQ(snapPointToDevicePixels({0.4f, 0.6f}, c).x, 0.4f) << "text snapping is a flag of its own";
  c.snapText = 1;
  EXPECT_FLOAT_EQ(snapPointToDevicePixels({0.4f, 0.6f}, c).y, 1);
}

TEST(ControlQueries, OutsetsAndTextBoxes) {
  PaintContext c = kDefaultPaintContext;
  const RenderRect o = outsetRectByThemeOutset({10, 10, 100, 30}, c);
  EXPECT_FLOAT_EQ(o.x, 8);
  EXPECT_FLOAT_EQ(o.height, 34);
  c.focusRingOffset = -3;
  EXPECT_FLOAT_EQ(outsetRectByThemeOutset({10, 10, 100, 30}, c).x, 10);
  c.focusRingOffset = 3;
  EXPECT_FLOAT_EQ(queryControlContentExtent({1, 2, 3, 4}, c).bottomLeft, 7);
  const TextBoxRecord b = textBoxMetrics({0, 0, 100, 30}, 16, 8, 5, 3, kDefaultPaintContext);
  EXPECT_FLOAT_EQ(b.maxLineWidth, 84);
  EXPECT_FLOAT_EQ(b.lineHeight, 20);
  EXPECT_EQ(b.alignment, 1);
  EXPECT_EQ(b.flag, 1);
  EXPECT_EQ(b.layoutMode, 0);
  EXPECT_EQ(b.textSource, kDefaultPaintContext.textSource);
  EXPECT_FLOAT_EQ(textBoxMetrics({0, 0, 10, 30}, 16, 8, 0, 0, kDefaultPaintContext).maxLineWidth, 1);
  const TextLayoutOptions options = textBoxLayoutOptions(b, kDefaultPaintContext);
  EXPECT_FLOAT_EQ(options.maxWidth, 84);
  EXPECT_EQ(options.wrap, 0);
  EXPECT_EQ(options.align, 1);
}

TEST(ControlQueries, PaintItemFormsOfTheGeometry) {
  WidgetNode w{};
  w.value = 2;  // acts as 1
  w.sizeClass = 1;
  PaintContext c = kDefaultPaintContext;
  c.density = 2;
  const PaintItem p = makePaintItem(w, {0, 0, 200, 20}, false, false, false, 0);
  const RenderRect thumb = sliderThumbRect(p, c);
  EXPECT_FLOAT_EQ(thumb.width, 12 * 1.125f * 0.875f);
  EXPECT_FLOAT_EQ(thumb.x + thumb.width, 200);
  const IndicatorLayout centred = layoutIndicatorAndLabel(p, 16, 8, 40, 4, false);
  EXPECT_FLOAT_EQ(centred.indicator.x, 92);
  EXPECT_FLOAT_EQ(centred.label.width, 0);
  w.trailingIndicator = 1;
  const PaintItem t = makePaintItem(w, {0, 0, 200, 20}, false, false, false, 0);
  const IndicatorLayout trailing = layoutIndicatorAndLabel(t, 16, 8, 40, 4, true);
  EXPECT_GT(trailing.indicator.x, trailing.label.x);
  EXPECT_FLOAT_EQ(densityFactor(0), 0.875f);
  EXPECT_FLOAT_EQ(densityFactor(3), 0);
  EXPECT_FLOAT_EQ(sizeFactor(2), 1.125f);
  EXPECT_FLOAT_EQ(sizeFactor(7), 0);
}

}  // namespace
}  // namespace ui::paint
