#include "ui/paint/tab_recipes.h"

#include <algorithm>
#include <cmath>

#include "ui/paint/control_frame.h"
#include "ui/paint/control_queries.h"

namespace ui::paint {

namespace {

bool underline(const PaintContext& c) noexcept { return (c.underlineTabs & 1) != 0; }

float stepBySize(float v, std::uint8_t sizeClass, float step, float floor) noexcept {
  switch (sizeClass & 7) {
    case 1:
      return std::max(v - step, floor);
    case 2:
      return v + step;
    default:
      return v;
  }
}

float tabFontSize(const PaintItem& item, const PaintContext& c) noexcept {
  float f = c.controlFontSize;
  if (underline(c)) f = std::max(f + c.tabFontSizeStep, 8.0f);
  return stepBySize(f, item.sizeClass, 1, 8);
}

float tabPaddingFor(const PaintItem& item, const PaintContext& c) noexcept {
  const float p = underline(c) ? std::max(c.underlineTabPadding, 0.0f) : c.tabPadding;
  return stepBySize(p, item.sizeClass, c.spacingSizeStep, 0) * densityFactor(c.density);
}

float tabRadius(const PaintItem& item, const AppearanceFamily& family, const PaintContext& c) noexcept {
  if (item.cornerRadius.present != 0) return std::max(item.cornerRadius.value, 0.0f);
  if (family.scalars[kCornerRadius].present != 0) return cornerRadiusRule(item, family, 0);
  if (underline(c)) return 0;
  const OptionalScalar& container = c.panelFamily.scalars[kCornerRadius];
  const float base = container.present != 0 ? container.value : c.cornerRadius;
  return std::max(stepBySize(base, item.sizeClass, 2, 0) - 3, 0.0f);
}

bool isSelectedTab(const PaintItem& item) noexcept { return isControlOn(item); }

}  // namespace

std::optional<RenderRect> tabIndicatorRect(const PaintItem& item, const PaintContext& c) noexcept {
  RenderRect f = item.frame;
  if (!underline(c) || f.width == 0 || f.height == 0) return std::nullopt;
  if (f.width < 0) f.x += f.width, f.width = -f.width;
  if (f.height < 0) f.y += f.height, f.height = -f.height;
  const float m = std::min(f.height, c.tabIndicatorThickness * densityFactor(c.density) * sizeFactor(item.sizeClass));
  const float size = tabFontSize(item, c);
  const std::string_view label = itemLabel(item);
  const float t = measureItemText(item, c, label, size);
  float u = 0;
  if (!itemIconName(item).empty())
    u = c.tabIconSizeExtra + size + (label.empty() ? 0 : c.tabIconGap * densityFactor(c.density));
  const float p = tabPaddingFor(item, c);
  const float b = t + u > 0 ? std::min(f.width, t + u + 2 * p) : f.width;
  return snapRectToDevicePixels(RenderRect{f.x + (f.width - b) / 2, f.y + f.height - m, b, m}, c);
}

PlatformError drawTab(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c) noexcept {
  const AppearanceFamily family = controlKindFamily(item, c);
  const bool selected = isSelectedTab(item);
  const float f = tabFontSize(item, c);
  const float p = tabPaddingFor(item, c);
  const CornerRadii radii = uniformRadii(tabRadius(item, family, c));
  const bool hasFill = item.overrides[kFillOverride].present != 0 || family.colors[kRestFill].present != 0;
  const auto plainBackground = [&]() -> PlatformError {
    if (!hasFill) return PlatformError::Success;
    const RenderColor fallback = item.overrides[kFillOverride].present != 0
                                     ? optionalColorOf(item.overrides[kFillOverride])
                                     : optionalColorOf(family.colors[kRestFill]);
    const RenderColor color =
        queryFillOverrideColor(item, pickControlStateFill(family, false, isHoverShown(item), fallback));
    return appendFillRoundedRect(list, commandIdentity(item.drawingId, 1), item.frame, radii, color);
  };
  if (underline(c) || !selected) {
    if (PlatformError e = plainBackground(); e != PlatformError::Success) return e;
    if (underline(c) && selected)
      if (const std::optional<RenderRect> bar = tabIndicatorRect(item, c)) {
        const RenderColor color =
            queryAccentOverrideColor(item, familyColorOr(family, kSelectedFill, c.foregroundColor));
        if (PlatformError e = appendFillRect(list, commandIdentity(item.drawingId, 2), *bar, color);
            e != PlatformError::Success)
          return e;
      }
  } else {
    const RenderColor pill = queryAccentOverrideColor(item, familyColorOr(family, kSelectedFill, c.controlColor));
    if (PlatformError e = appendFillRoundedRect(list, commandIdentity(item.drawingId, 1), item.frame, radii, pill);
        e != PlatformError::Success)
      return e;
    const OptionalColor& o = item.overrides[kBorderOverride];
    const RenderColor border = o.present != 0 ? optionalColorOf(o) : familyColorOr(family, kBorder, c.borderColor);
    RenderCommand cmd{};
    cmd.kind = static_cast<std::uint8_t>(RenderCommandKind::StrokeRect);
    cmd.strokeRect = {commandIdentity(item.drawingId, 2), item.frame, radii,
                      lineWidthRule(item, family, c.defaultBorderWidth), solidPaint(border)};
    cmd.strokeRect = snapStrokeRectToDevicePixels(cmd.strokeRect, c);
    if (PlatformError e = appendCommand(list, cmd); e != PlatformError::Success) return e;
  }
  if (item.focused)
    if (PlatformError e = drawFocusRing(list, item, c, 4, item.frame, radii); e != PlatformError::Success) return e;

  RenderColor color{};
  if (underline(c)) {
    const bool active = selected || (item.hovered && !item.disabled);
    if (active) {
      const OptionalColor& o = item.overrides[kContentOverride];
      color = o.present != 0 ? optionalColorOf(o) : familyColorOr(family, kContent, c.foregroundColor);
    } else {
      color = queryAppearanceColor(item, c, familyColorOr(family, kContent, c.mutedForegroundColor));
    }
  } else {
    color = queryAppearanceColor(
        item, c, familyColorOr(family, kContent, selected ? c.foregroundColor : c.mutedForegroundColor));
  }
  const std::string_view label = itemLabel(item);
  const std::string_view icon = itemIconName(item);
  TextLine line{};
  line.identity = commandIdentity(item.drawingId, 3);
  line.text = label;
  line.fontSize = f;
  line.color = color;
  // Pill tabs show their label alone.
  return drawIconAndLabel(list, item, c, line, underline(c) ? icon : std::string_view{}, c.tabIconSizeExtra + f,
                          c.tabIconGap * densityFactor(c.density), p);
}

}  // namespace ui::paint
