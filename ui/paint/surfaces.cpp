/*
 * Draws panel and menu surfaces into the display list: an optional shadow, a rounded fill, a
 * border and, for a panel of kind 16, a grip of two lines. Each of the two entry points resolves
 * the item's family, then either packs the values into SurfaceInputs for drawSurfacePlan or
 * appends the commands itself. Both paths take fill, radius and line width from the same
 * functions, so a change to such a rule reaches both. A failed append ends the drawing and its
 * error is returned.
 */
#include "ui/paint/surfaces.h"

#include <algorithm>
#include <cmath>

#include "ui/paint/control_primitives.h"
#include "ui/paint/appearance_hooks.h"
#include "ui/paint/control_frame.h"
#include "ui/paint/control_queries.h"
#include "ui/paint/surface_plans.h"

namespace ui::paint {

namespace {

struct ShadowValues {
  float offsetY, blur, spread;
};

// Drops the present flag, so callers test it first.
RenderColor fromOptional(const OptionalColor& c) noexcept { return {c.r, c.g, c.b, c.a}; }

// Shadow (when wanted), fill and border of a surface in its family.
PlatformError drawSurfaceBody(DisplayListBuffer& list, const PaintItem& item, const AppearanceFamily& family,
                              const PaintContext& context, ShadowValues shadow, bool shadowOnlyWhenOpaque) noexcept {
  // One set of radii serves shadow, fill and border, which keeps their corners aligned.
  const CornerRadii radii = querySurfaceCornerRadius(item, family, context, context.cornerRadius);
  const RenderColor fill = queryFamilyStateColor(item, family, context);
  const bool wantsShadow = shadow.offsetY != 0 || shadow.blur != 0 || shadow.spread != 0;
  // Panels also need an opaque fill: at alpha 0.9 the shadow, which lies beneath, is left out.
  // Menus pass false and keep it. Parts 1, 2 and 3 are fixed, so leaving out the shadow does not
  // renumber the others.
  if (wantsShadow && (!shadowOnlyWhenOpaque || fill.a >= 1)) {
    RenderCommand c{};
    c.kind = static_cast<std::uint8_t>(RenderCommandKind::Shadow);
    c.shadow = {commandIdentity(item.drawingId, 1), item.frame, radii, 0, shadow.offsetY, shadow.blur, shadow.spread,
                toRenderColor(context.shadowColor)};
    if (const PlatformError e = appendCommand(list, c); e != PlatformError::Success) return e;
  }
  if (const PlatformError e = appendFillRoundedRect(list, commandIdentity(item.drawingId, 2), item.frame, radii, fill);
      e != PlatformError::Success)
    return e;
  // The item's override wins over the family colour, and that over the theme's. surfaceBorder
  // makes the same choice for the plan path, so the two must change together.
  RenderColor border = toRenderColor(context.borderColor);
  if (item.overrides[kBorderOverride].present != 0) border = fromOptional(item.overrides[kBorderOverride]);
  else if (family.colors[kBorder].present != 0) border = fromOptional(family.colors[kBorder]);
  const float width = surfaceLineWidth(item, family, context, context.surfaceBorderWidth);
  RenderCommand c{};
  c.kind = static_cast<std::uint8_t>(RenderCommandKind::StrokeRect);
  c.strokeRect = {commandIdentity(item.drawingId, 3), item.frame, radii, width, solidPaint(border)};
  c.strokeRect = snapStrokeRectToDevicePixels(c.strokeRect, context);
  return appendCommand(list, c);
}

// At scale 1.5, 10.3 becomes 15.45, then 15, then 10 in layout units. A scale that is zero,
// negative or not finite leaves v as it is and so never becomes a divisor.
float deviceRounded(float v, const PaintContext& c) noexcept {
  if ((c.snapGeometry & 1) == 0 || !std::isfinite(c.scale) || !(c.scale > 0)) return v;
  return std::round(v * c.scale) / c.scale;
}

// Two short vertical lines near the panel's trailing edge, centred on its height.
PlatformError drawGrip(DisplayListBuffer& list, const PaintItem& item, const AppearanceFamily& family,
                       const PaintContext& context) noexcept {
  const RenderRect& f = item.frame;
  // The negated comparisons also catch NaN. Having no room for a grip is not an error.
  if (!(f.width > 0) || !(f.height > 0)) return PlatformError::Success;
  const float k = densityFactor(context.density) * sizeFactor(item.sizeClass);
  const float inset = 6.0f * k, gap = 4.0f * k;
  // With k = 1, a height of 100 gives 48. At 16 the minimum of 10 exceeds the room between the
  // insets, so 16 - 12 = 4 remains; at 12 or less the length is 0 and no grip is drawn.
  const float length = std::min(std::max(10.0f * k, 0.48f * f.height), std::max(f.height - 2 * inset, 0.0f));
  if (!(length > 0)) return PlatformError::Success;
  RenderColor color = toRenderColor(context.mutedForegroundColor);
  if (family.colors[kContent].present != 0) color = fromOptional(family.colors[kContent]);
  else if (family.colors[kBorder].present != 0) color = fromOptional(family.colors[kBorder]);
  color = queryAppearanceColor(item, context, color);
  const float width = surfaceLineWidth(item, family, context, context.defaultBorderWidth);
  // For a frame from 0 to 200 with k = 1 the lines stand at 194 and 190. In one only 8 wide both
  // stop at the left inset, 6.
  const float right = std::max(f.x + inset, f.x + f.width - inset);
  const float left = std::max(f.x + inset, right - gap);
  const float y0 = f.y + (f.height - length) / 2;
  // The rounded ends are shared, so both lines stay equally long.
  const float top = deviceRounded(y0, context), bottom = deviceRounded(y0 + length, context);
  const float xl = deviceRounded(left, context), xr = deviceRounded(right, context);
  if (const PlatformError e = appendLine(list, commandIdentity(item.drawingId, 4), {xl, top}, {xl, bottom}, width, color);
      e != PlatformError::Success)
    return e;
  return appendLine(list, commandIdentity(item.drawingId, 5), {xr, top}, {xr, bottom}, width, color);
}

namespace w = surface_wire;

RenderColor surfaceBorder(const PaintItem& item, const AppearanceFamily& family, const PaintContext& context) noexcept {
  if (item.overrides[kBorderOverride].present != 0) return fromOptional(item.overrides[kBorderOverride]);
  if (family.colors[kBorder].present != 0) return fromOptional(family.colors[kBorder]);
  return toRenderColor(context.borderColor);
}

// The plan's inputs: the body's colours, radius, width and shadow, and for panels the grip's.
SurfaceInputs surfacePlanInputs(const PaintItem& item, const AppearanceFamily& family, const PaintContext& context,
                                ShadowValues shadow) noexcept {
  // The grip's values are not set here; drawPanelSurface adds them afterwards.
  SurfaceInputs in;
  in.colors[w::kFillColor] = queryFamilyStateColor(item, family, context);
  in.colors[w::kBorderColor] = surfaceBorder(item, family, context);
  in.colors[w::kShadowColor] = toRenderColor(context.shadowColor);
  in.scalars[w::kRadius] = querySurfaceCornerRadius(item, family, context, context.cornerRadius).topLeft;
  in.scalars[w::kBorderWidth] = surfaceLineWidth(item, family, context, context.surfaceBorderWidth);
  in.scalars[w::kShadowOffsetY] = shadow.offsetY;
  in.scalars[w::kShadowBlur] = shadow.blur;
  in.scalars[w::kShadowSpread] = shadow.spread;
  return in;
}

}  // namespace

float surfaceCornerRadius(const PaintItem& item, const AppearanceFamily& family, const PaintContext& context,
                          float defaultRadius) noexcept {
  return querySurfaceCornerRadius(item, family, context, defaultRadius).topLeft;
}

float surfaceLineWidth(const PaintItem& item, const AppearanceFamily& family, const PaintContext& context,
                       float defaultWidth) noexcept {
  // A hook's answer is held at 0 or above, so -2 gives 0. Border and grip ask under the same key
  // and differ just in the default width they pass.
  if (item.appearanceHook != nullptr)
    return std::max(askAppearanceScalar(item, context, kAppearanceSurfaceBorderWidth, family, defaultWidth), 0.0f);
  return lineWidthRule(item, family, defaultWidth);
}

PlatformError drawPanelSurface(DisplayListBuffer& list, const PaintItem& item, const PaintContext& context) noexcept {
  const AppearanceFamily family = resolveSurfaceFamily(item, context);
  const ShadowValues small{context.smallShadowOffsetY, context.smallShadowBlur, context.smallShadowSpread};
  if (surfacesDrawByPlan(context)) {
    SurfaceInputs in = surfacePlanInputs(item, family, context, small);
    // The same colour choice as in drawGrip, which the plan path does not reach; keep the two in
    // step.
    RenderColor grip = toRenderColor(context.mutedForegroundColor);
    if (family.colors[kContent].present != 0) grip = fromOptional(family.colors[kContent]);
    else if (family.colors[kBorder].present != 0) grip = fromOptional(family.colors[kBorder]);
    in.colors[w::kSecondaryColor] = queryAppearanceColor(item, context, grip);
    in.scalars[w::kGripWidth] = surfaceLineWidth(item, family, context, context.defaultBorderWidth);
    in.scalars[w::kSizeFactor] = densityFactor(context.density) * sizeFactor(item.sizeClass);
    return drawSurfacePlan(w::kPanelSurface, list, item, context, in);
  }
  if (const PlatformError e = drawSurfaceBody(list, item, family, context, small, true); e != PlatformError::Success)
    return e;
  // Other kinds drawn as panels end with the border.
  if (item.kind != 16) return PlatformError::Success;
  return drawGrip(list, item, family, context);
}

// Uses the large shadow, whatever the fill's alpha on the direct path, and adds no grip.
PlatformError drawMenuSurface(DisplayListBuffer& list, const PaintItem& item, const PaintContext& context) noexcept {
  const AppearanceFamily family = resolveSurfaceFamily(item, context);
  const ShadowValues large{context.shadowOffsetY, context.shadowBlur, context.shadowSpread};
  if (surfacesDrawByPlan(context))
    return drawSurfacePlan(w::kMenuSurface, list, item, context, surfacePlanInputs(item, family, context, large));
  return drawSurfaceBody(list, item, family, context, large, false);
}

}  // namespace ui::paint
