/*
 * Builds one self-contained text command from a widget node and the paint context. The font size
 * is settled first, because the line height and the baseline offset both follow from it; the
 * origin comes last and is rounded to device pixels only when snapping is on and the scale can be
 * divided by.
 */
#include "ui/paint/text_field_text.h"

#include <algorithm>
#include <cmath>

#include "ui/layout/widget_metrics.h"
#include "ui/paint/control_frame.h"

namespace ui::paint {

namespace {

// Guards the division in snapped: with a zero, negative, infinite or NaN scale the origin stays
// unsnapped.
bool scaleUsable(float scale) noexcept { return std::isfinite(scale) && scale > 0; }

// Halves round away from zero.
float snapped(float v, float scale) noexcept { return std::round(v * scale) / scale; }

float sizeClassFontSize(const WidgetNode& node, const PaintContext& context) noexcept {
  return layout::textSizeForClass(context.baseFontSize, context.titleFontSize, context.displayFontSize, node.kind,
                                  node.sizeClass);
}

}  // namespace

float textWidgetFontSize(const WidgetNode& node, const PaintContext& context) noexcept {
  return controlMetric(control_metric::kBodyFont, node, context, sizeClassFontSize(node, context));
}

float centredBaselineOffset(float frameHeight, float fontSize) noexcept {
  return std::max(fontSize, fontSize + (frameHeight - 1.25f * fontSize) / 2);
}

void textFieldTextOrigin(DrawTextCommand& out, const WidgetNode& node, const PaintContext& context) noexcept {
  const float size = textWidgetFontSize(node, context);
  const WidgetRect& f = node.frame;
  // Clears whatever the caller's command held, so a reused command carries nothing over into
  // fields that are not set below.
  out = DrawTextCommand{};
  out.source.id = 0;
  out.source.face = context.textStyles[(node.secondStyle & 1u) != 0 ? 1 : 0];
  out.source.text = node.label;
  // A null label forces the length to 0 whatever labelLength says, so pointer and length stay
  // consistent.
  out.source.textLength = node.label != nullptr ? node.labelLength : 0;
  out.source.measurer = context.textMeasurer;
  out.source.layout.measurer = context.textMeasurer;
  out.source.layout.maxWidth = f.width;
  out.source.layout.lineHeight = 1.25f * size;
  out.source.layout.wrap = (node.noWrap & 1u) != 0 ? 0 : 1;
  out.source.layout.align = static_cast<std::uint8_t>(node.textAlignment & 3u);
  out.source.layout.overflow = static_cast<std::uint8_t>(node.clipsContent != 0 ? 1 : 0);
  out.source.hasLayout = 1;
  out.source.size = size;
  float x = f.x, y = f.y + centredBaselineOffset(f.height, size);
  if ((context.snapText & 1u) != 0 && scaleUsable(context.scale)) {
    x = snapped(x, context.scale);
    y = snapped(y, context.scale);
  }
  out.source.originX = x;
  out.source.originY = y;
  const PaintColor& c = context.foregroundColor;
  out.color = {c.r, c.g, c.b, c.a};
}

}  // namespace ui::paint
