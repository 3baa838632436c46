#include "ui/paint/slider_recipes.h"

#include <algorithm>

#include "ui/paint/control_frame.h"
#include "ui/paint/control_queries.h"

namespace ui::paint {

namespace {

RenderColor dimmed(RenderColor c, const PaintContext& context) noexcept {
  c.a = std::clamp(c.a * context.disabledOpacity, 0.0f, 1.0f);
  return c;
}

}  // namespace

PlatformError drawProgressBar(DisplayListBuffer& list, const PaintItem& item, const PaintContext& context) noexcept {
  const float fraction = clampedFraction(itemValue(item));
  const AppearanceFamily family = controlKindFamily(item, context);
  const RenderRect& f = item.frame;
  const CornerRadii radii =
      uniformRadii(cornerRadiusRule(item, family, std::min(context.smallCornerRadius, f.height / 2)));
  if (fraction < 1) {
    const RenderColor track = queryFillOverrideColor(item, familyColorOr(family, kRestFill, context.controlHoverColor));
    if (PlatformError e = appendFillRoundedRect(list, commandIdentity(item.drawingId, 1), f, radii, track);
        e != PlatformError::Success)
      return e;
  }
  if (!(fraction > 0)) return PlatformError::Success;
  const RenderRect fill = snapRectToDevicePixels(RenderRect{f.x, f.y, f.width * fraction, f.height}, context);
  const RenderColor color = queryAccentOverrideColor(item, familyColorOr(family, kSelectedFill, context.primaryColor));
  return appendFillRoundedRect(list, commandIdentity(item.drawingId, 2), fill, radii, color);
}

PlatformError drawSlider(DisplayListBuffer& list, const PaintItem& item, const PaintContext& context) noexcept {
  const float v = clampedFraction(itemValue(item));
  const ControlGeometrySettings settings = controlGeometrySettings(context);
  const float factor = densityFactor(context.density) * sizeFactor(item.sizeClass);
  const AppearanceFamily family = controlKindFamily(item, context);
  const RenderRect& f = item.frame;
  const float t = std::min(f.height, context.sliderTrackThickness * factor);
  const RenderRect track = snapRectToDevicePixels(RenderRect{f.x, f.y + (f.height - t) / 2, f.width, t}, settings);
  const RenderRect fill = snapRectToDevicePixels(RenderRect{track.x, track.y, track.width * v, track.height}, settings);
  const RenderRect thumb = sliderThumbRect(f, v, item.sizeClass, settings);
  const CornerRadii trackRadii = uniformRadii(track.height / 2);
  const CornerRadii thumbRadii =
      uniformRadii(cornerRadiusRule(item, family, std::min(context.thumbWidth, context.thumbHeight) / 2));
  const bool hasDisabledSlot =
      family.colors[kDisabledFill].present != 0 || family.colors[kDisabledContent].present != 0;
  const bool dim = item.disabled && !hasDisabledSlot;

  RenderColor trackColor = queryFillOverrideColor(item, familyColorOr(family, kRestFill, context.controlHoverColor));
  if (dim) trackColor = dimmed(trackColor, context);
  if (PlatformError e = appendFillRoundedRect(list, commandIdentity(item.drawingId, 1), track, trackRadii, trackColor);
      e != PlatformError::Success)
    return e;
  if (v > 0) {
    RenderColor fillColor = queryAccentOverrideColor(item, familyColorOr(family, kSelectedFill, context.primaryColor));
    if (item.disabled)
      fillColor = family.colors[kDisabledFill].present != 0 ? optionalColorOf(family.colors[kDisabledFill])
                                                            : dimmed(fillColor, context);
    if (PlatformError e = appendFillRoundedRect(list, commandIdentity(item.drawingId, 2), fill, trackRadii, fillColor);
        e != PlatformError::Success)
      return e;
  }
  const RenderColor white{1, 1, 1, 1};
  RenderColor thumbColor = queryFillOverrideColor(
      item, family.colors[kContent].present != 0 ? optionalColorOf(family.colors[kContent]) : white);
  thumbColor = resolveDisabledContentColor(item, family, context, thumbColor);
  if (PlatformError e = appendFillRoundedRect(list, commandIdentity(item.drawingId, 3), thumb, thumbRadii, thumbColor);
      e != PlatformError::Success)
    return e;
  RenderColor border = familyColorOr(family, kBorder, context.focusRingColor);
  if (dim) border = dimmed(border, context);
  if (item.overrides[kBorderOverride].present != 0) border = optionalColorOf(item.overrides[kBorderOverride]);
  RenderCommand c{};
  c.kind = static_cast<std::uint8_t>(RenderCommandKind::StrokeRect);
  c.strokeRect = {commandIdentity(item.drawingId, 4), thumb, thumbRadii,
                  lineWidthRule(item, family, context.defaultBorderWidth), solidPaint(border)};
  c.strokeRect = snapStrokeRectToDevicePixels(c.strokeRect, settings);
  if (PlatformError e = appendCommand(list, c); e != PlatformError::Success) return e;
  if (!item.focused) return PlatformError::Success;
  return drawFocusRing(list, item, context, 5, thumb, thumbRadii);
}

}  // namespace ui::paint
