#include "ui/paint/toggle_recipes.h"

#include <algorithm>

#include "ui/paint/control_frame.h"
#include "ui/paint/control_queries.h"

namespace ui::paint {

namespace {

// Indicator sizes by density 0, 1, 2 before the size factor; density 3 gives 0.
struct IndicatorSizes {
  float trackWidth, trackHeight, thumbInset, lower, upper;
};
constexpr IndicatorSizes kSizes[4] = {
    {38.5f, 21, 1.75f, 14, 17.5f}, {44, 24, 2, 16, 20}, {49.5f, 27, 2.25f, 18, 22.5f}, {0, 0, 0, 0, 0}};

enum class Toggle { Switch, Radio, Checkbox };

const IndicatorSizes& sizesOf(const PaintContext& c) noexcept { return kSizes[c.density & 3]; }

// The indicator at the frame's left edge, vertically centred, snapped.
RenderRect indicatorRect(Toggle t, const PaintItem& item, const PaintContext& c) noexcept {
  const RenderRect& f = item.frame;
  const IndicatorSizes& z = sizesOf(c);
  const float s = sizeFactor(item.sizeClass);
  if (t == Toggle::Switch) {
    const float th = std::min(f.height, z.trackHeight * s);
    const float tw = std::min(f.width, std::max(z.trackWidth * s, 1.75f * f.height));
    return snapRectToDevicePixels(RenderRect{f.x, f.y + (f.height - th) / 2, tw, th}, c);
  }
  const float a = std::min(std::max(z.lower * s, 0.55f * f.height), z.upper * s);
  return snapRectToDevicePixels(RenderRect{f.x, f.y + (f.height - a) / 2, a, a}, c);
}

// The switch and radio radius: the override, else the family's stepped by size class, else
// half of height unstepped.
float roundRadius(const PaintItem& item, const AppearanceFamily& family, float height) noexcept {
  if (item.cornerRadius.present != 0) return std::max(item.cornerRadius.value, 0.0f);
  if (family.scalars[kCornerRadius].present != 0) return cornerRadiusRule(item, family, 0);
  return std::max(height / 2, 0.0f);
}

RenderColor accentOn(const PaintItem& item, const AppearanceFamily& family, const PaintContext& c) noexcept {
  return queryAccentOverrideColor(item, familyColorOr(family, kSelectedFill, c.primaryColor));
}

RenderColor offFill(const PaintItem& item, const AppearanceFamily& family, const PaintColor& fallback) noexcept {
  return queryFillOverrideColor(item, pickControlStateFill(family, false, isHoverShown(item), toRenderColor(fallback)));
}

PlatformError strokeIndicator(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c, RenderRect r,
                              float radius, float width, RenderColor color) noexcept {
  RenderCommand cmd{};
  cmd.kind = static_cast<std::uint8_t>(RenderCommandKind::StrokeRect);
  cmd.strokeRect = {commandIdentity(item.drawingId, 2), r, uniformRadii(radius), width, solidPaint(color)};
  cmd.strokeRect = snapStrokeRectToDevicePixels(cmd.strokeRect, c);
  return appendCommand(list, cmd);
}

RenderColor markColor(const PaintItem& item, const AppearanceFamily& family, const PaintContext& c) noexcept {
  const OptionalColor& o = item.overrides[kAccentContentOverride];
  const RenderColor base = o.present != 0 ? optionalColorOf(o) : familyColorOr(family, kContent, c.primaryContentColor);
  return resolveDisabledContentColor(item, family, c, base);
}

PlatformError drawLabel(DisplayListBuffer& list, const PaintItem& item, const AppearanceFamily& family,
                        const PaintContext& c, RenderRect indicator, std::uint64_t part) noexcept {
  const float gap = sizedInset(c.labelGap, item, c);
  const OptionalColor& o = item.overrides[kContentOverride];
  const RenderColor base = o.present != 0 ? optionalColorOf(o) : familyColorOr(family, kContent, c.foregroundColor);
  return drawControlLabel(list, item, c, part, resolveDisabledContentColor(item, family, c, base),
                          indicator.x + indicator.width + gap);
}

}  // namespace

PlatformError drawSwitch(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c) noexcept {
  const AppearanceFamily family = controlKindFamily(item, c);
  const bool on = isControlOn(item);
  const RenderRect track = indicatorRect(Toggle::Switch, item, c);
  const float r = roundRadius(item, family, track.height);
  RenderColor fill = on ? accentOn(item, family, c) : offFill(item, family, c.controlActiveColor);
  fill = resolveDisabledFillColor(item, family, c, fill);
  if (PlatformError e = appendFillRoundedRect(list, commandIdentity(item.drawingId, 1), track, uniformRadii(r), fill);
      e != PlatformError::Success)
    return e;
  // Without a border colour anywhere the track has no border.
  const bool bordered = item.overrides[kBorderOverride].present != 0 || family.colors[kBorder].present != 0;
  const float width = lineWidthRule(item, family, bordered ? c.defaultBorderWidth : 0);
  if (width > 0) {
    RenderColor border = queryBorderOverrideColor(item, familyColorOr(family, kBorder, c.borderColor));
    border = dimmedBorderColor(item, family, c, border);
    if (PlatformError e = strokeIndicator(list, item, c, track, r, width, border); e != PlatformError::Success)
      return e;
  }
  const float inset = sizesOf(c).thumbInset * sizeFactor(item.sizeClass);
  const float d = std::max(track.height - 2 * inset, 0.0f);
  const float tx = on ? track.x + track.width - d - inset : track.x + inset;
  const RenderRect thumb = snapRectToDevicePixels(RenderRect{tx, track.y + inset, d, d}, c);
  const float tr = roundRadius(item, family, thumb.height);
  if (PlatformError e = appendFillRoundedRect(list, commandIdentity(item.drawingId, 3), thumb, uniformRadii(tr),
                                              markColor(item, family, c));
      e != PlatformError::Success)
    return e;
  if (item.focused)
    if (PlatformError e = drawFocusRing(list, item, c, 4, track, uniformRadii(r)); e != PlatformError::Success)
      return e;
  return drawLabel(list, item, family, c, track, 5);
}

PlatformError drawRadio(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c) noexcept {
  const AppearanceFamily family = controlKindFamily(item, c);
  const RenderRect circle = indicatorRect(Toggle::Radio, item, c);
  const float r = roundRadius(item, family, circle.height);
  const RenderColor fill = resolveDisabledFillColor(item, family, c, offFill(item, family, c.controlColor));
  if (PlatformError e = appendFillRoundedRect(list, commandIdentity(item.drawingId, 1), circle, uniformRadii(r), fill);
      e != PlatformError::Success)
    return e;
  RenderColor border = queryBorderOverrideColor(item, familyColorOr(family, kBorder, c.borderColor));
  border = dimmedBorderColor(item, family, c, border);
  if (PlatformError e =
          strokeIndicator(list, item, c, circle, r, lineWidthRule(item, family, c.defaultBorderWidth), border);
      e != PlatformError::Success)
    return e;
  if (item.focused)
    if (PlatformError e = drawFocusRing(list, item, c, 3, circle, uniformRadii(r)); e != PlatformError::Success)
      return e;
  if (isControlOn(item)) {
    const float g = std::max(circle.height / 2, 0.0f);
    const RenderRect dot = snapRectToDevicePixels(
        RenderRect{circle.x + (circle.width - g) / 2, circle.y + (circle.height - g) / 2, g, g}, c);
    const RenderColor color = resolveDisabledContentColor(item, family, c, accentOn(item, family, c));
    if (PlatformError e =
            appendFillRoundedRect(list, commandIdentity(item.drawingId, 4), dot, uniformRadii(dot.height / 2), color);
        e != PlatformError::Success)
      return e;
  }
  return drawLabel(list, item, family, c, circle, 5);
}

PlatformError drawCheckbox(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c) noexcept {
  const AppearanceFamily family = controlKindFamily(item, c);
  const bool on = isControlOn(item);
  const RenderRect box = indicatorRect(Toggle::Checkbox, item, c);
  const float r = cornerRadiusRule(item, family, 4);
  RenderColor fill = on ? accentOn(item, family, c) : offFill(item, family, c.controlColor);
  fill = resolveDisabledFillColor(item, family, c, fill);
  if (PlatformError e = appendFillRoundedRect(list, commandIdentity(item.drawingId, 1), box, uniformRadii(r), fill);
      e != PlatformError::Success)
    return e;
  // A checked box's border takes its fill colour.
  RenderColor border = on ? queryAccentOverrideColor(item, family.colors[kBorder].present != 0
                                                               ? optionalColorOf(family.colors[kBorder])
                                                               : familyColorOr(family, kSelectedFill, c.primaryColor))
                          : queryBorderOverrideColor(item, familyColorOr(family, kBorder, c.borderColor));
  border = dimmedBorderColor(item, family, c, border);
  if (PlatformError e =
          strokeIndicator(list, item, c, box, r, lineWidthRule(item, family, c.defaultBorderWidth), border);
      e != PlatformError::Success)
    return e;
  if (item.focused)
    if (PlatformError e = drawFocusRing(list, item, c, 3, box, uniformRadii(r)); e != PlatformError::Success) return e;
  if (on) {
    if (list.side->pathElementCount > kMaxRenderPathElements - 3) return PlatformError::ChartPathElementListFull;
    PathElement mark[3]{};
    const float xs[3] = {0.26f, 0.43f, 0.76f}, ys[3] = {0.54f, 0.70f, 0.32f};
    for (int i = 0; i < 3; ++i) {
      mark[i].points[0] = snapPathPointToDevicePixels({box.x + xs[i] * box.width, box.y + ys[i] * box.height}, c);
      mark[i].verb = i == 0 ? 0 : 1;
    }
    RenderCommand cmd{};
    cmd.kind = static_cast<std::uint8_t>(RenderCommandKind::StrokePath);
    cmd.strokePath = {commandIdentity(item.drawingId, 4), {mark, 3}, 2, solidPaint(markColor(item, family, c)), 1};
    if (PlatformError e = appendCommand(list, cmd); e != PlatformError::Success) return e;
  }
  return drawLabel(list, item, family, c, box, 6);
}

}  // namespace ui::paint
