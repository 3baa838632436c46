#include "ui/paint/control_queries.h"

#include <algorithm>

namespace ui::paint {

ControlGeometrySettings controlGeometrySettings(const PaintContext& c) noexcept {
  ControlGeometrySettings s;
  s.scale = c.scale;
  s.snapGeometry = c.snapGeometry;
  s.snapText = c.snapText;
  s.density = c.density;
  s.defaultBorderWidth = c.defaultBorderWidth;
  s.focusRingWidth = c.focusRingWidth;
  s.focusRingOffset = c.focusRingOffset;
  s.thumbWidth = c.thumbWidth;
  s.thumbHeight = c.thumbHeight;
  return s;
}

RenderRect snapRectToDevicePixels(RenderRect r, const PaintContext& c) noexcept {
  return snapRectToDevicePixels(r, controlGeometrySettings(c));
}

RenderPoint snapPointToDevicePixels(RenderPoint p, const PaintContext& c) noexcept {
  return snapPointToDevicePixels(p, controlGeometrySettings(c));
}

StrokeRectCommand snapStrokeRectToDevicePixels(StrokeRectCommand s, const PaintContext& c) noexcept {
  return snapStrokeRectToDevicePixels(s, controlGeometrySettings(c));
}

RenderRect outsetRectByThemeOutset(RenderRect r, const PaintContext& c) noexcept {
  return outsetRectByThemeOutset(r, controlGeometrySettings(c));
}

CornerRadii outsetCornerRadii(CornerRadii r, const PaintContext& c) noexcept {
  return outsetCornerRadii(r, controlGeometrySettings(c));
}

TextBoxRecord textBoxMetrics(RenderRect r, float fontSize, float padding, std::uint8_t alignment, std::uint8_t flag,
                             const PaintContext& context) noexcept {
  TextBoxRecord b{};
  b.textSource = context.textSource;
  b.maxLineWidth = std::max(r.width - 2 * padding, 1.0f);
  b.lineHeight = fontSize * 1.25f;
  b.layoutMode = 0;
  b.alignment = static_cast<std::uint8_t>(alignment & 3);
  b.flag = static_cast<std::uint8_t>(flag & 1);
  return b;
}

TextLayoutOptions textBoxLayoutOptions(const TextBoxRecord& box, const PaintContext& context) noexcept {
  TextLayoutOptions o{};
  o.measurer = context.textMeasurer;
  o.hook = box.hook;
  o.maxWidth = box.maxLineWidth;
  o.lineHeight = box.lineHeight;
  o.wrap = box.layoutMode == 0 ? 0 : 1;
  o.align = box.alignment;
  o.overflow = box.flag;
  return o;
}

CornerRadii queryControlContentExtent(CornerRadii radii, const PaintContext& context) noexcept {
  return outsetCornerRadii(radii, context);
}

IndicatorLayout layoutIndicatorAndLabel(const PaintItem& item, float indicatorSize, float gap, float labelWidth,
                                        float padding, bool hasLabel) noexcept {
  const bool trailing = item.widget != nullptr && (item.widget->trailingIndicator & 1) != 0;
  return layoutIndicatorAndLabel(item.frame, hasLabel, trailing, indicatorSize, gap, labelWidth, padding);
}

RenderRect sliderThumbRect(const PaintItem& item, const PaintContext& context) noexcept {
  const float value = item.widget != nullptr ? item.widget->value : 0.0f;
  return sliderThumbRect(item.frame, value, item.sizeClass, controlGeometrySettings(context));
}

float queryControlShape(RenderRect r, const ScrollObservation& a, const ScrollObservation& b,
                        const PaintContext& context, bool vertical) noexcept {
  return scrollBarCornerInset(r, a, b, vertical, controlGeometrySettings(context));
}

}  // namespace ui::paint
