#include "ui/paint/row_recipes.h"

#include <algorithm>

#include "ui/paint/control_frame.h"
#include "ui/paint/control_queries.h"
#include "ui/paint/effect_plans.h"
#include "ui/paint/icons.h"
#include "ui/paint/widget_recipes.h"

namespace ui::paint {

namespace {

bool has(const AppearanceFamily& f, int slot) noexcept { return f.colors[slot].present != 0; }

RenderColor textColor(const PaintItem& item, const AppearanceFamily& family, const PaintContext& c) noexcept {
  return queryAppearanceColor(item, c, familyColorOr(family, kContent, c.foregroundColor));
}

// The leading icon square, and the text rectangle moved past it.
PlatformError drawLeadingIcon(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c, float inset,
                              float iconSize, RenderColor color, RenderRect& textRect) noexcept {
  const std::string_view icon = itemIconName(item);
  if (icon.empty()) return PlatformError::Success;
  const RenderRect& f = item.frame;
  const RenderRect square{f.x + inset, f.y + (f.height - iconSize) * 0.5f, iconSize, iconSize};
  if (PlatformError e = drawItemIcon(list, item, 4, square, color, iconOrPlaceholder(icon));
      e != PlatformError::Success)
    return e;
  const float g = sizedInset(c.labelGap, item, c);
  textRect.x += iconSize + g;
  textRect.width = std::max(textRect.width - (iconSize + g), 1.0f);
  return PlatformError::Success;
}

PlatformError drawRowText(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c, RenderRect rect,
                          float inset, std::uint64_t part, std::uint8_t alignment, RenderColor color) noexcept {
  TextLine line{};
  line.identity = commandIdentity(item.drawingId, part);
  line.text = itemLabel(item);
  line.rect = rect;
  line.inset = inset;
  line.fontSize = bodyFontSize(item, c);
  line.alignment = alignment;
  line.color = color;
  return appendTextLine(list, item, c, line);
}

RenderColor menuFill(const PaintItem& item, const AppearanceFamily& f, const PaintContext& c) noexcept {
  RenderColor color{0, 0, 0, 0};
  if (item.pressed) {
    color = toRenderColor(c.controlActiveColor);
    for (const int s : {kPressedFill, kSelectedFill, kHoveredFill, kRestFill})
      if (has(f, s)) {
        color = optionalColorOf(f.colors[s]);
        break;
      }
  } else if (item.focused || isHoverShown(item)) {
    color = pickControlStateFill(f, false, true, toRenderColor(c.controlHoverColor));
  }
  const OptionalColor& o = item.overrides[kFillOverride];
  return o.present != 0 ? optionalColorOf(o) : color;
}

}  // namespace

PlatformError drawRowFocusRing(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c,
                               std::uint64_t part) noexcept {
  float r = c.smallCornerRadius;
  if (item.cornerRadius.present != 0)
    r = std::max(item.cornerRadius.value, 0.0f);
  else if ((item.sizeClass & 7) == 1)
    r = std::max(r - 2, 0.0f);
  else if ((item.sizeClass & 7) == 2)
    r += 2;
  return drawFocusRing(list, item, c, part, item.frame, uniformRadii(r));
}

PlatformError drawListItem(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c) noexcept {
  const AppearanceFamily family = rowAppearanceFamily(item, c);
  const CornerRadii radii = uniformRadii(cornerRadiusRule(item, family, c.smallCornerRadius));
  const RenderColor fill = rowStateColor(item, family, c);
  if (fill.a > 0)
    if (PlatformError e = appendFillRoundedRect(list, commandIdentity(item.drawingId, 1), item.frame, radii, fill);
        e != PlatformError::Success)
      return e;
  if (item.focused)
    if (PlatformError e = drawRowFocusRing(list, item, c, 2); e != PlatformError::Success) return e;
  const float inset = sizedInset(c.iconTextGap, item, c);
  const RenderColor color = textColor(item, family, c);
  RenderRect rect = item.frame;
  if (PlatformError e = drawLeadingIcon(list, item, c, inset, iconSizeFor(bodyFontSize(item, c), c), color, rect);
      e != PlatformError::Success)
    return e;
  return drawRowText(list, item, c, rect, inset, 3, 0, color);
}

PlatformError drawMenuItem(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c) noexcept {
  const AppearanceFamily family = rowAppearanceFamily(item, c);
  const CornerRadii radii = uniformRadii(cornerRadiusRule(item, family, c.focusRingRadius));
  const RenderColor fill = menuFill(item, family, c);
  if (fill.a > 0)
    if (PlatformError e = appendFillRoundedRect(list, commandIdentity(item.drawingId, 1), item.frame, radii, fill);
        e != PlatformError::Success)
      return e;
  const float inset = sizedInset(c.iconTextGap, item, c);
  const float s = iconSizeFor(bodyFontSize(item, c), c);
  const RenderColor color = textColor(item, family, c);
  const RenderRect& f = item.frame;
  // The trailing check column stays free whether or not the item is checked.
  RenderRect rect{f.x, f.y, std::max(f.width - s - sizedInset(c.labelGap, item, c), 1.0f), f.height};
  if (PlatformError e = drawLeadingIcon(list, item, c, inset, s, color, rect); e != PlatformError::Success) return e;
  if (PlatformError e = drawRowText(list, item, c, rect, inset, 3, 0, color); e != PlatformError::Success) return e;
  if (!item.selected) return PlatformError::Success;
  const VectorDrawing* check = lookupIcon("check");
  if (check == nullptr) return PlatformError::Success;
  return drawItemIcon(list, item, 12, RenderRect{f.x + f.width - inset - s, f.y + (f.height - s) * 0.5f, s, s}, color,
                      *check);
}

namespace {

PlatformError gridCellChrome(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c,
                             const AppearanceFamily& family) noexcept {
  const RenderColor fill = rowStateColor(item, family, c);
  if (fill.a > 0)
    if (PlatformError e = appendFillRect(list, commandIdentity(item.drawingId, 1), item.frame, fill);
        e != PlatformError::Success)
      return e;
  const bool bordered = item.overrides[kBorderOverride].present != 0 || item.borderWidth.present != 0 ||
                        has(family, kBorder) || family.scalars[kBorderWidth].present != 0;
  if (bordered) {
    const OptionalColor& o = item.overrides[kBorderOverride];
    RenderCommand cmd{};
    cmd.kind = static_cast<std::uint8_t>(RenderCommandKind::StrokeRect);
    cmd.strokeRect = {commandIdentity(item.drawingId, 2),
                      item.frame,
                      {},
                      lineWidthRule(item, family, c.surfaceBorderWidth),
                      solidPaint(o.present != 0 ? optionalColorOf(o) : familyColorOr(family, kBorder, c.borderColor))};
    cmd.strokeRect = snapStrokeRectToDevicePixels(cmd.strokeRect, c);
    if (PlatformError e = appendCommand(list, cmd); e != PlatformError::Success) return e;
  }
  if (!item.focused) return PlatformError::Success;
  return drawRowFocusRing(list, item, c, 3);
}

}  // namespace

PlatformError drawGridCellChrome(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c) noexcept {
  return gridCellChrome(list, item, c, rowAppearanceFamily(item, c));
}

PlatformError drawGridCell(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c) noexcept {
  const AppearanceFamily family = rowAppearanceFamily(item, c);
  if (PlatformError e = gridCellChrome(list, item, c, family); e != PlatformError::Success) return e;
  if (item.widget != nullptr && item.widget->spanCount > 0) return drawInstalledTextContent(list, item, c, item.frame);
  if (itemLabel(item).empty()) return PlatformError::Success;
  const auto alignment = static_cast<std::uint8_t>(item.widget != nullptr ? item.widget->textAlignment & 3 : 0);
  return drawRowText(list, item, c, item.frame, sizedInset(c.labelGap, item, c), 4, alignment,
                     textColor(item, family, c));
}

}  // namespace ui::paint
