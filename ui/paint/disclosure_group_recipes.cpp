#include "ui/paint/disclosure_group_recipes.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "ui/text/text_measure.h"
#include "ui/layout/intrinsic.h"
#include "ui/paint/appearance.h"
#include "ui/paint/control_frame.h"
#include "ui/paint/control_primitives.h"
#include "ui/paint/control_queries.h"
#include "ui/paint/icons.h"
#include "ui/paint/surface_plans.h"
#include "ui/paint/surface_recipes.h"
#include "ui/paint/surfaces.h"
#include "ui/paint/appearance_hooks.h"
#include "ui/paint/text_rects.h"

namespace ui::paint {

namespace {

RenderColor withAlpha(RenderColor c, float a) noexcept { return {c.r, c.g, c.b, a}; }
PaintColor paintColor(RenderColor c) noexcept { return {c.r, c.g, c.b, c.a}; }

bool snapping(const PaintContext& c) noexcept {
  return (c.snapGeometry & 1u) != 0 && std::isfinite(c.scale) && c.scale > 0;
}

float snapValue(float v, const PaintContext& c) noexcept {
  return static_cast<float>(std::round(double(v) * c.scale) / c.scale);
}

bool isOpen(const PaintItem& item) noexcept {
  return item.selected || (item.widget != nullptr && item.widget->value >= 0.5f);
}

namespace w = surface_wire;

float captionFontSize(const PaintItem& item, const PaintContext& c) noexcept {
  return sizedFontSize(c.controlFontSize, item.sizeClass);
}

// A caption's plan is told its font size and the colours of its halo, pill and text.
SurfaceInputs captionInputs(const PaintItem& item, const PaintContext& c) noexcept {
  SurfaceInputs in;
  in.colors[w::kContentColor] = toRenderColor(c.foregroundColor);
  in.colors[w::kHaloColor] = toRenderColor(c.surfaceColor);
  in.colors[w::kPillColor] = toRenderColor(c.controlHoverColor);
  in.scalars[w::kFontSize] = captionFontSize(item, c);
  return in;
}


}  // namespace

PlatformError drawDisclosureHeader(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c) noexcept {
  const RenderRect f = item.frame;
  if (f.width == 0 || f.height == 0) return PlatformError::Success;
  const AppearanceFamily family = resolveSurfaceFamily(item, c);
  const std::uint64_t id = item.drawingId;
  const OptionalColor& fill = item.overrides[kFillOverride];
  const bool hasFill = fill.present != 0 || family.colors[kRestFill].present != 0;
  const float fillRadius = surfaceCornerRadius(item, family, c, 0);
  const OptionalColor& border = item.overrides[kBorderOverride];
  const RenderColor dividerColor = border.present != 0                     ? colorOf(border)
                                   : family.colors[kBorder].present != 0 ? colorOf(family.colors[kBorder])
                                                                           : toRenderColor(c.borderColor);
  const float dividerWidth = surfaceLineWidth(item, family, c, c.surfaceBorderWidth);
  const WidgetInsets pad = item.widget != nullptr ? item.widget->padding : WidgetInsets{};
  const float contentHeight = std::max(f.height - pad.top - pad.bottom, 0.0f);
  const float size = sizedFontSize(c.baseFontSize, item.sizeClass);
  const float chevron = surfaceIconSize(item.sizeClass, c.density);
  float gap = c.iconTextGap;
  if ((item.sizeClass & 7u) == 1) gap = std::max(gap - c.spacingSizeStep, 0.0f);
  else if ((item.sizeClass & 7u) == 2) gap += c.spacingSizeStep;
  gap *= surfaceDensityFactor(c.density);
  const RenderColor labelColor = queryAppearanceColor(
      item, c, family.colors[kContent].present != 0 ? colorOf(family.colors[kContent]) : toRenderColor(c.foregroundColor));
  const RenderColor chevronColor = queryAppearanceColor(item, c, toRenderColor(c.mutedForegroundColor));
  const bool owned = item.appearanceHook != nullptr;
  const float ringRadius =
      owned ? std::max(askAppearanceScalar(item, c, kAppearanceFocusRingRadius, family, c.smallCornerRadius), 0.0f)
      : item.cornerRadius.present != 0 ? std::max(item.cornerRadius.value, 0.0f)
                                       : sizedRadius(c.smallCornerRadius, item.sizeClass);
  const OptionalColor& ringOverride = item.overrides[kFocusRingOverride];
  const RenderColor ringColor =
      owned ? askAppearanceColor(item, c, kAppearanceFocusRing, family, toRenderColor(c.focusRingColor))
      : ringOverride.present != 0 ? colorOf(ringOverride)
                                  : toRenderColor(c.focusRingColor);
  // The row height the label and chevron centre on: the widget's measured minimum, at most the
  // content height.
  const auto rowHeight = [&]() noexcept {
    float minimum = contentHeight;
    if (item.widget != nullptr) minimum = layout::measureWidgetMinimum(*item.widget, paintLayoutContext(c)).height;
    return std::min(contentHeight, minimum);
  };

  if (surfacesDrawByPlan(c)) {
    SurfaceInputs in;
    if (hasFill) in.state |= w::kFirstColorPresent;
    in.colors[w::kFillColor] = hasFill ? (fill.present != 0 ? colorOf(fill) : colorOf(family.colors[kRestFill]))
                                       : RenderColor{};
    in.colors[w::kBorderColor] = dividerColor;
    in.colors[w::kContentColor] = labelColor;
    in.colors[w::kSecondaryColor] = chevronColor;
    in.colors[w::kFocusRingColor] = ringColor;
    in.scalars[w::kRadius] = fillRadius;
    in.scalars[w::kBorderWidth] = dividerWidth;
    in.scalars[w::kFontSize] = size;
    in.scalars[w::kIconSize] = chevron;
    in.scalars[w::kGap] = gap;
    in.scalars[w::kFocusRingWidth] = c.focusRingWidth;
    in.scalars[w::kFocusRingOffset] = c.focusRingOffset;
    in.scalars[w::kFocusRingRadius] = ringRadius;
    in.scalars[w::kRowHeight] = rowHeight();
    in.scalars[w::kPaddingTop] = pad.top;
    in.scalars[w::kPaddingRight] = pad.right;
    in.scalars[w::kPaddingBottom] = pad.bottom;
    in.scalars[w::kPaddingLeft] = pad.left;
    return drawSurfacePlan(w::kDisclosureHeader, list, item, c, in);
  }

  if (hasFill) {
    const RenderColor color = fill.present != 0 ? colorOf(fill) : colorOf(family.colors[kRestFill]);
    if (PlatformError e = appendFillRoundedRect(list, commandIdentity(id, 1), f, uniformRadii(fillRadius), color);
        e != PlatformError::Success)
      return e;
  }
  // The divider along the bottom edge.
  float x0 = f.x, x1 = f.x + f.width, y = f.y + f.height;
  if (snapping(c)) x0 = snapValue(x0, c), x1 = snapValue(x1, c), y = snapValue(y, c);
  if (PlatformError e = appendLine(list, commandIdentity(id, 2), {x0, y}, {x1, y}, dividerWidth, dividerColor);
      e != PlatformError::Success)
    return e;
  const float left = f.x + std::min(pad.left, f.width), top = f.y + std::min(pad.top, f.height);
  const float contentWidth = std::max(f.width - pad.left - pad.right, 0.0f);
  if (contentWidth == 0 || contentHeight == 0) return PlatformError::Success;
  const float l = rowHeight();

  const std::string_view text = textOf(item);
  if (!text.empty()) {
    const std::uint8_t alignment =
        item.widget != nullptr ? static_cast<std::uint8_t>(item.widget->textAlignment & 3u) : 0;
    if (PlatformError e =
            appendSurfaceText(list, item, c, commandIdentity(id, 6), text, size, {left, top + (0.7f * size + l) / 2},
                              contentWidth - chevron - gap, alignment, labelColor);
        e != PlatformError::Success)
      return e;
  }
  if (const VectorDrawing* drawing = lookupIcon("chevron-down")) {
    RenderRect box{left + contentWidth - chevron, top + (l - chevron) / 2, chevron, chevron};
    if (snapping(c)) box = snapRectToDevicePixels(box, c);
    if (box.width > 0 && box.height > 0) {
      if (isOpen(item)) {
        const float cx = box.x + box.width / 2, cy = box.y + box.height / 2;
        const RenderTransform turn{-1, 0, 0, -1, 2 * cx, 2 * cy};
        if (PlatformError e = appendTransform(list, turn); e != PlatformError::Success) return e;
        if (PlatformError e = drawItemIcon(list, item, 4, box, chevronColor, *drawing); e != PlatformError::Success)
          return e;
        if (PlatformError e = appendTransform(list, turn); e != PlatformError::Success) return e;
      } else if (PlatformError e = drawItemIcon(list, item, 4, box, chevronColor, *drawing);
                 e != PlatformError::Success) {
        return e;
      }
    }
  }
  if (!item.focused) return PlatformError::Success;
  const RenderRect ring = outsetRectByThemeOutset(f, c);
  RenderCommand cmd{};
  cmd.kind = static_cast<std::uint8_t>(RenderCommandKind::StrokeRect);
  cmd.strokeRect = snapStrokeRectToDevicePixels(
      StrokeRectCommand{commandIdentity(id, 7), ring, outsetCornerRadii(uniformRadii(ringRadius), c), c.focusRingWidth,
                        solidPaint(ringColor)},
      c);
  return appendCommand(list, cmd);
}

PlatformError drawGroupBackground(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c) noexcept {
  const float r = item.cornerRadius.present != 0 ? std::max(item.cornerRadius.value, 0.0f)
                                                 : std::max(c.cornerRadius, 0.0f) + 12;
  const CornerRadii radii = uniformRadii(r);
  const AppearanceFamily& family = c.groupContainerFamily;
  const unsigned tone = item.tone & 7u;
  const OptionalColor& fill = item.overrides[kFillOverride];
  std::optional<RenderColor> color;
  if (fill.present != 0) color = colorOf(fill);
  else if (tone == 0 || tone == 2)
    color =
        family.colors[kRestFill].present != 0 ? colorOf(family.colors[kRestFill]) : toRenderColor(c.controlHoverColor);
  else if (tone == 1)
    color = item.overrides[kAccentOverride].present != 0 ? colorOf(item.overrides[kAccentOverride])
                                                         : toRenderColor(c.primaryColor);
  else if (tone == 3)
    color = toRenderColor(c.surfaceColor);
  else if (tone >= 5)
    color = c.toneFamilies[5].colors[kRestFill].present != 0 ? colorOf(c.toneFamilies[5].colors[kRestFill])
                                                             : withAlpha(toRenderColor(c.tintColor), 0.1f);
  const OptionalColor& border = item.overrides[kBorderOverride];
  const bool bordered = border.present != 0 || tone == 3;
  const RenderColor borderColor = border.present != 0                     ? colorOf(border)
                                  : family.colors[kBorder].present != 0 ? colorOf(family.colors[kBorder])
                                                                          : toRenderColor(c.borderColor);
  const float borderWidth = surfaceLineWidth(item, family, c, c.surfaceBorderWidth);
  if (surfacesDrawByPlan(c)) {
    SurfaceInputs in;
    in.state = (color ? w::kFirstColorPresent : 0u) | (bordered ? w::kSecondColorPresent : 0u);
    in.colors[w::kFillColor] = color ? *color : RenderColor{};
    in.colors[w::kBorderColor] = bordered ? borderColor : RenderColor{};
    in.scalars[w::kRadius] = r;
    in.scalars[w::kBorderWidth] = borderWidth;
    return drawSurfacePlan(w::kGroupBackground, list, item, c, in);
  }
  const std::uint64_t id = item.drawingId;
  if (color)
    if (PlatformError e = appendFillRoundedRect(list, commandIdentity(id, 2), item.frame, radii, *color);
        e != PlatformError::Success)
      return e;
  if (!bordered) return PlatformError::Success;
  RenderCommand cmd{};
  cmd.kind = static_cast<std::uint8_t>(RenderCommandKind::StrokeRect);
  cmd.strokeRect = snapStrokeRectToDevicePixels(
      StrokeRectCommand{commandIdentity(id, 3), item.frame, radii, borderWidth, solidPaint(borderColor)},
      c);
  return appendCommand(list, cmd);
}

PaintContext groupContentPaintContext(const PaintItem& item, const PaintContext& c) noexcept {
  PaintContext out = c;
  const AppearanceFamily& family = c.groupContainerFamily;
  const unsigned tone = item.tone & 7u;
  if (surfacesDrawByPlan(c)) {
    SurfaceInputs in;
    const OptionalColor& accent = item.overrides[kAccentContentOverride];
    if (family.colors[kContent].present != 0) {
      in.state |= w::kFirstColorPresent;
      in.colors[w::kFillColor] = colorOf(family.colors[kContent]);
    }
    if (accent.present != 0) {
      in.state |= w::kSecondColorPresent;
      in.colors[w::kBorderColor] = colorOf(accent);
    }
    in.colors[w::kContentColor] = toRenderColor(c.primaryContentColor);
    in.colors[w::kSecondaryColor] = toRenderColor(c.tintColor);
    SurfacePlan plan;
    querySurfacePlan(plan, w::kGroupInk, item, c, in);
    if ((plan.flags() & w::kInk) != 0) {
      out.foregroundColor = paintColor(plan.ink(0));
      out.mutedForegroundColor = paintColor(plan.ink(1));
    }
    return out;
  }
  RenderColor ink{};
  if (tone == 0 || tone == 2) {
    if (family.colors[kContent].present == 0) return out;
    ink = colorOf(family.colors[kContent]);
  } else if (tone == 1) {
    const OptionalColor& accent = item.overrides[kAccentContentOverride];
    ink = accent.present != 0                     ? colorOf(accent)
          : family.colors[kContent].present != 0 ? colorOf(family.colors[kContent])
                                                   : toRenderColor(c.primaryContentColor);
  } else if (tone >= 5) {
    ink = toRenderColor(c.tintColor);
  } else {
    return out;
  }
  out.foregroundColor = paintColor(ink);
  out.mutedForegroundColor = paintColor(withAlpha(ink, 0.7f));
  return out;
}

std::optional<RenderRect> layoutGroupCaption(const PaintItem& item, const PaintContext& c) noexcept {
  const std::string_view text = textOf(item);
  const RenderRect f = item.frame;
  if (surfacesDrawByPlan(c)) {
    SurfacePlan plan;
    querySurfacePlan(plan, w::kCaptionLayout, item, c, captionInputs(item, c));
    if ((plan.flags() & w::kPill) == 0) return std::nullopt;
    return plan.geometry();
  }
  if (item.kind != 15 || text.empty() || f.width == 0 || f.height == 0) return std::nullopt;
  const float size = captionFontSize(item, c);
  const float h = 1.25f * size + 4;
  const bool second = item.widget != nullptr && (item.widget->secondStyle & 1u) != 0;
  const float textWidth = frame::measureTextWidth(c.textMeasurer, nullptr, c.textStyles[second ? 1 : 0], text.data(),
                                                  text.size(), size);
  const float w = std::max(h, std::ceil(textWidth) + 12);
  const unsigned alignment = item.widget != nullptr ? item.widget->textAlignment & 3u : 0;
  const float x = alignment == 0 ? f.x + 12 : alignment == 1 ? f.x + (f.width - w) / 2 : f.x + f.width - 12 - w;
  return RenderRect{x, f.y + f.height - h / 4, w, h};
}

PlatformError drawGroupCaption(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c) noexcept {
  if (surfacesDrawByPlan(c)) return drawSurfacePlan(w::kCaption, list, item, c, captionInputs(item, c));
  std::optional<RenderRect> laid = layoutGroupCaption(item, c);
  if (!laid) return PlatformError::Success;
  RenderRect box = *laid;
  if (snapping(c)) box = snapRectToDevicePixels(box, c);
  const std::uint64_t id = item.drawingId;
  const RenderRect halo{box.x - 3, box.y - 3, box.width + 6, box.height + 6};
  if (PlatformError e = appendFillRoundedRect(list, commandIdentity(id, 4), halo, uniformRadii(halo.height / 2),
                                              toRenderColor(c.surfaceColor));
      e != PlatformError::Success)
    return e;
  if (PlatformError e = appendFillRoundedRect(list, commandIdentity(id, 5), box, uniformRadii(box.height / 2),
                                              toRenderColor(c.controlHoverColor));
      e != PlatformError::Success)
    return e;
  const float size = sizedFontSize(c.controlFontSize, item.sizeClass);
  const float h = 1.25f * size + 4;
  return appendSurfaceText(list, item, c, commandIdentity(id, 6), textOf(item), size,
                     {box.x + 6, box.y + std::max(size, size + (h - 1.25f * size) / 2)}, box.width - 6, 0,
                     toRenderColor(c.foregroundColor));
}

}  // namespace ui::paint
