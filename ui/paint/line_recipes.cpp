#include "ui/paint/line_recipes.h"

#include <algorithm>

#include "ui/paint/control_frame.h"
#include "ui/paint/control_queries.h"

namespace ui::paint {

namespace {

RenderRect normalised(RenderRect r) noexcept {
  if (r.width < 0) r.x += r.width, r.width = -r.width;
  if (r.height < 0) r.y += r.height, r.height = -r.height;
  return r;
}

}  // namespace

PlatformError drawSkeleton(DisplayListBuffer& list, const PaintItem& item, const PaintContext& context) noexcept {
  const AppearanceFamily family = leafKindFamily(item, context);
  const RenderColor color = queryFillOverrideColor(item, familyColorOr(family, kRestFill, context.controlHoverColor));
  const float r = cornerRadiusRule(item, family, context.smallCornerRadius);
  return appendFillRoundedRect(list, commandIdentity(item.drawingId, 1), item.frame, uniformRadii(r), color);
}

PlatformError drawSeparator(DisplayListBuffer& list, const PaintItem& item, const PaintContext& context) noexcept {
  const RenderRect f = normalised(item.frame);
  if (f.width == 0 || f.height == 0) return PlatformError::Success;
  const AppearanceFamily family = leafKindFamily(item, context);
  const float t = lineWidthRule(item, family, context.surfaceBorderWidth);
  const RenderRect line = f.width >= f.height ? RenderRect{f.x, f.y + (f.height - t) / 2, f.width, t}
                                              : RenderRect{f.x + (f.width - t) / 2, f.y, t, f.height};
  RenderColor color = toRenderColor(context.borderColor);
  if (family.colors[kRestFill].present != 0)
    color = optionalColorOf(family.colors[kRestFill]);
  else if (family.colors[kBorder].present != 0)
    color = optionalColorOf(family.colors[kBorder]);
  return appendFillRect(list, commandIdentity(item.drawingId, 1), snapRectToDevicePixels(line, context),
                        queryFillOverrideColor(item, color));
}

PlatformError drawDivider(DisplayListBuffer& list, const PaintItem& item, const PaintContext& context) noexcept {
  const RenderRect f = normalised(item.frame);
  if (f.width == 0 || f.height == 0) return PlatformError::Success;
  const AppearanceFamily family = leafKindFamily(item, context);
  const bool emphasised = item.hovered || item.pressed;
  const float base = lineWidthRule(item, family, context.surfaceBorderWidth);
  const float t = emphasised ? std::max(base, 2.0f) : base;
  const RenderColor color = emphasised
                                ? queryAccentOverrideColor(item, toRenderColor(context.primaryColor))
                                : queryBorderOverrideColor(item, familyColorOr(family, kBorder, context.borderColor));
  const RenderRect line = snapRectToDevicePixels(RenderRect{f.x + (f.width - t) / 2, f.y, t, f.height}, context);
  if (PlatformError e = appendFillRect(list, commandIdentity(item.drawingId, 1), line, color);
      e != PlatformError::Success)
    return e;
  if (!item.focused) return PlatformError::Success;
  // The divider's own ring hugs its frame: no theme outset.
  const OptionalColor& ring = item.overrides[kFocusRingOverride];
  RenderCommand c{};
  c.kind = static_cast<std::uint8_t>(RenderCommandKind::StrokeRect);
  c.strokeRect = {commandIdentity(item.drawingId, 2), snapRectToDevicePixels(f, context),
                  uniformRadii(context.focusRingRadius), context.focusRingWidth,
                  solidPaint(ring.present != 0 ? optionalColorOf(ring) : toRenderColor(context.focusRingColor))};
  c.strokeRect = snapStrokeRectToDevicePixels(c.strokeRect, context);
  return appendCommand(list, c);
}

}  // namespace ui::paint
