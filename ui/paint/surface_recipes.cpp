/*
 * Draws cards, overlays, menu surfaces and notice banners as display-list commands from a paint
 * item and a paint context. Colours and sizes are resolved first; if surfacesDrawByPlan holds they
 * go to drawSurfacePlan as SurfaceInputs, otherwise the commands are appended here. Both routes
 * use the same helpers for these values, so a change to a helper shows in both. Commands are
 * appended from back to front, with ids made from the drawing id and a part number that must
 * differ within one item. The first append that fails ends the draw with its error, and the
 * commands before it stay in the list.
 */
#include "ui/paint/surface_recipes.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "ui/paint/appearance.h"
#include "ui/paint/control_frame.h"
#include "ui/paint/control_primitives.h"
#include "ui/paint/control_queries.h"
#include "ui/paint/effect_plans.h"
#include "ui/paint/icons.h"
#include "ui/paint/surface_plans.h"
#include "ui/paint/surfaces.h"

namespace ui::paint {

namespace {

std::uint8_t alignmentOf(const PaintItem& item) noexcept {
  return item.widget != nullptr ? item.widget->textAlignment : 0;
}

// Moves the padding one step down for size class 1 and one up for 2, then applies the density, so
// the step is scaled too. With base 12, step 4 and density 2, the classes give (12 - 4) x 1.125 =
// 9 and (12 + 4) x 1.125 = 18. The floor of 0 keeps a step larger than the base from turning the
// padding negative.
float sizedPadding(float base, const PaintItem& item, const PaintContext& c) noexcept {
  float p = base;
  if ((item.sizeClass & 7u) == 1) p = std::max(p - c.spacingSizeStep, 0.0f);
  else if ((item.sizeClass & 7u) == 2) p += c.spacingSizeStep;
  return p * surfaceDensityFactor(c.density);
}

// Refuses zero, negative, infinite and NaN scales, since snapping divides by the scale.
bool usableScale(const PaintContext& c) noexcept { return std::isfinite(c.scale) && c.scale > 0; }

// Rounds to whole device pixels when snapping is on: at scale 2, 10.3 becomes 20.6, rounds to 21
// and returns as 10.5. Without a usable scale the point passes through unchanged.
RenderPoint textOrigin(RenderPoint p, const PaintContext& c) noexcept {
  if ((c.snapText & 1u) == 0 || !usableScale(c)) return p;
  const auto r = [s = c.scale](float v) { return static_cast<float>(std::round(double(v) * s) / s); };
  return {r(p.x), r(p.y)};
}

// The item's own override wins over the family's colour, which wins over the context's default.
RenderColor surfaceBorderColor(const PaintItem& item, const AppearanceFamily& family, const PaintContext& c) noexcept {
  const OptionalColor& o = item.overrides[kBorderOverride];
  if (o.present != 0) return colorOf(o);
  if (family.colors[kBorder].present != 0) return colorOf(family.colors[kBorder]);
  return toRenderColor(c.borderColor);
}

RenderColor surfaceTextColor(const PaintItem& item, const AppearanceFamily& family, const PaintContext& c) noexcept {
  // The family or foreground colour is just the starting point; the query also gets the item and
  // decides the result.
  return queryAppearanceColor(item, c, family.colors[kContent].present != 0 ? colorOf(family.colors[kContent])
                                                                            : toRenderColor(c.foregroundColor));
}

PlatformError appendStroke(DisplayListBuffer& list, std::uint64_t id, RenderRect r, CornerRadii radii, float width,
                           RenderColor color, const PaintContext& c) noexcept {
  RenderCommand cmd{};
  cmd.kind = static_cast<std::uint8_t>(RenderCommandKind::StrokeRect);
  // Snapping happens here, so callers pass the plain frame and width.
  cmd.strokeRect = snapStrokeRectToDevicePixels(StrokeRectCommand{id, r, radii, width, solidPaint(color)}, c);
  return appendCommand(list, cmd);
}

PlatformError appendShadow(DisplayListBuffer& list, std::uint64_t id, RenderRect r, CornerRadii radii,
                           const PaintContext& c) noexcept {
  // A shadow with all three values zero counts as absent and is a success without a command. One
  // non-zero value is enough to draw it.
  if (c.shadowOffsetY == 0 && c.shadowBlur == 0 && c.shadowSpread == 0) return PlatformError::Success;
  RenderCommand cmd{};
  cmd.kind = static_cast<std::uint8_t>(RenderCommandKind::Shadow);
  cmd.shadow = {id, r, radii, 0, c.shadowOffsetY, c.shadowBlur, c.shadowSpread, toRenderColor(c.shadowColor)};
  return appendCommand(list, cmd);
}


namespace w = surface_wire;

// What the plan of a surface with a body (fill, border, optional shadow and text) is told.
SurfaceInputs bodyInputs(const PaintItem& item, const AppearanceFamily& family, const PaintContext& c,
                         float defaultRadius, bool shadow, float fontSize, float padding) noexcept {
  SurfaceInputs in;
  in.colors[w::kFillColor] = queryFamilyStateColor(item, family, c);
  in.colors[w::kBorderColor] = surfaceBorderColor(item, family, c);
  in.colors[w::kContentColor] = surfaceTextColor(item, family, c);
  in.colors[w::kShadowColor] = toRenderColor(c.shadowColor);
  in.scalars[w::kRadius] = surfaceCornerRadius(item, family, c, defaultRadius);
  in.scalars[w::kBorderWidth] = surfaceLineWidth(item, family, c, c.surfaceBorderWidth);
  // Without a shadow these scalars are not filled in, although its colour above is passed either
  // way.
  if (shadow) {
    in.scalars[w::kShadowOffsetY] = c.shadowOffsetY;
    in.scalars[w::kShadowBlur] = c.shadowBlur;
    in.scalars[w::kShadowSpread] = c.shadowSpread;
  }
  // A font size of 0 stands for a surface without text, as drawElevatedSurface passes it.
  if (fontSize > 0) {
    in.scalars[w::kFontSize] = sizedFontSize(fontSize, item.sizeClass);
    in.scalars[w::kPadding] = sizedPadding(padding, item, c);
  }
  return in;
}


// Shadow (overlays and the elevated surface), fill, border and, with text, its line.
PlatformError drawSurface(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c, float defaultRadius,
                          bool shadow, std::uint64_t fillPart, float fontSize, float padding,
                          std::uint64_t textPart, std::uint8_t planType) noexcept {
  const AppearanceFamily family = resolveSurfaceFamily(item, c);
  // The part numbers are not handed on, because a plan's commands bring their own.
  if (surfacesDrawByPlan(c))
    return drawSurfacePlan(planType, list, item, c, bodyInputs(item, family, c, defaultRadius, shadow, fontSize, padding));
  const CornerRadii radii = uniformRadii(surfaceCornerRadius(item, family, c, defaultRadius));
  const std::uint64_t id = item.drawingId;
  // Part 1 is reserved for the shadow. Surfaces that have one start their fill at 2, so border and
  // text get 3 and 4; the card has none and uses 1, 2 and 3.
  if (shadow)
    if (PlatformError e = appendShadow(list, commandIdentity(id, 1), item.frame, radii, c); e != PlatformError::Success)
      return e;
  if (PlatformError e = appendFillRoundedRect(list, commandIdentity(id, fillPart), item.frame, radii,
                                              queryFamilyStateColor(item, family, c));
      e != PlatformError::Success)
    return e;
  if (PlatformError e = appendStroke(list, commandIdentity(id, fillPart + 1), item.frame, radii,
                                     surfaceLineWidth(item, family, c, c.surfaceBorderWidth),
                                     surfaceBorderColor(item, family, c), c);
      e != PlatformError::Success)
    return e;
  const std::string_view text = textOf(item);
  // A textPart of 0 suppresses the text even if the item has a label.
  if (textPart == 0 || text.empty()) return PlatformError::Success;
  const float f = sizedFontSize(fontSize, item.sizeClass);
  const float p = sizedPadding(padding, item, c);
  // The text starts one padding in and one font size below the top padding. A frame at (10, 20)
  // and 200 wide, with padding 12 and size 16, gives the origin (22, 48) and a width of 176.
  return appendSurfaceText(list, item, c, commandIdentity(id, textPart), text, f,
                           {item.frame.x + p, item.frame.y + p + f}, item.frame.width - 2 * p, alignmentOf(item),
                           surfaceTextColor(item, family, c));
}

}  // namespace

// Appends one line of text as a DrawText command. The source takes a pointer and a length, so text
// needs no terminator. The origin is snapped in here, and callers pass it unrounded.
PlatformError appendSurfaceText(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c, std::uint64_t id,
                                std::string_view text, float size, RenderPoint origin, float maxWidth,
                                std::uint8_t alignment, RenderColor color) noexcept {
  RenderCommand cmd{};
  cmd.kind = static_cast<std::uint8_t>(RenderCommandKind::DrawText);
  TextSource& s = cmd.text.source;
  // Only the low bit counts, and an item without a widget uses the first style.
  const bool second = item.widget != nullptr && (item.widget->secondStyle & 1u) != 0;
  s.id = id;
  s.face = c.textStyles[second ? 1 : 0];
  s.text = text.data();
  s.textLength = text.size();
  s.measurer = c.textMeasurer;
  // Alignment 3 means the end as 2 does; the text layout knows only 2 as the end.
  const std::uint8_t align = (alignment & 3u) == 3 ? 2 : static_cast<std::uint8_t>(alignment & 3u);
  TextBoxRecord box = textBoxMetrics({0, 0, maxWidth, size * 1.25f}, size, 0, align, itemTextFlag(item), c);
  // Padding can use up the whole frame: 20 wide with 12 on both sides leaves -4. The limit is
  // therefore held at 1 or more.
  box.maxLineWidth = std::max(maxWidth, 1.0f);
  s.layout = textBoxLayoutOptions(box, c);
  s.hasLayout = 1;
  s.size = size;
  const RenderPoint o = textOrigin(origin, c);
  s.originX = o.x;
  s.originY = o.y;
  cmd.text.color = color;
  return appendCommand(list, cmd);
}

// Only the low two bits are read. The value 3 yields 0, which makes every padding that is scaled
// by it vanish.
float surfaceDensityFactor(std::uint8_t density) noexcept {
  switch (density & 3u) {
    case 0: return 0.875f;
    case 1: return 1.0f;
    case 2: return 1.125f;
    default: return 0.0f;
  }
}

float surfaceIconSize(std::uint8_t sizeClass, std::uint8_t density) noexcept {
  static constexpr float kByDensity[4] = {14, 16, 18, 0};
  const unsigned s = sizeClass & 7u;
  const float bySize = s == 1 ? 0.875f : s == 2 ? 1.125f : s >= 6 ? 0.0f : 1.0f;
  return kByDensity[density & 3u] * bySize;
}

PlatformError drawNoticeBanner(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c) noexcept {
  const AppearanceFamily family = resolveSurfaceFamily(item, c);
  const float radius = surfaceCornerRadius(item, family, c, c.cornerRadius);
  const CornerRadii radii = uniformRadii(radius);
  const float width = surfaceLineWidth(item, family, c, c.surfaceBorderWidth);
  const RenderColor fill = queryFamilyFillColor(item, family, c), border = queryFamilyBorderColor(item, family, c);
  const float f = sizedFontSize(c.baseFontSize, item.sizeClass);
  const float l = 1.25f * f;
  const float p = sizedPadding(c.surfacePadding, item, c);
  const float s = surfaceIconSize(item.sizeClass, c.density);
  const float g = sizedPadding(c.iconTextGap, item, c);
  // Only the low three bits count, so a tone of 13 is an alert as well (13 & 7 = 5).
  const bool alert = (item.tone & 7u) == 5;
  const OptionalColor& accent = item.overrides[kAccentOverride];
  // An alert starts from the accent override or else the tint, other tones from the family's
  // content colour or else the foreground. Icon and text share the result.
  const RenderColor base = alert ? (accent.present != 0 ? colorOf(accent) : toRenderColor(c.tintColor))
                                 : (family.colors[kContent].present != 0 ? colorOf(family.colors[kContent])
                                                                         : toRenderColor(c.foregroundColor));
  const RenderColor color = queryAppearanceColor(item, c, base);
  if (surfacesDrawByPlan(c)) {
    SurfaceInputs in;
    in.colors[w::kFillColor] = fill;
    in.colors[w::kBorderColor] = border;
    in.colors[w::kContentColor] = color;
    in.scalars[w::kRadius] = radius;
    in.scalars[w::kBorderWidth] = width;
    in.scalars[w::kFontSize] = f;
    in.scalars[w::kPadding] = p;
    in.scalars[w::kIconSize] = s;
    in.scalars[w::kGap] = g;
    return drawSurfacePlan(w::kBanner, list, item, c, in);
  }
  const std::uint64_t id = item.drawingId;
  if (PlatformError e = appendFillRoundedRect(list, commandIdentity(id, 1), item.frame, radii, fill);
      e != PlatformError::Success)
    return e;
  if (PlatformError e = appendStroke(list, commandIdentity(id, 2), item.frame, radii, width, border, c);
      e != PlatformError::Success)
    return e;
  const std::string_view text = textOf(item);
  // Without text the banner is just fill and border; the icon is left out too.
  if (text.empty()) return PlatformError::Success;
  // Centres the icon on the text line: font size 16 gives a line of 20, so a 16 high icon sits (20
  // - 16) / 2 = 2 below the padding.
  RenderRect icon{item.frame.x + p, item.frame.y + p + (l - s) / 2, s, s};
  if ((c.snapGeometry & 1u) != 0 && usableScale(c)) icon = snapRectToDevicePixels(icon, c);
  // A missing icon is no error: with an empty box or no drawing under that name, the text still
  // follows at the same place.
  if (icon.width > 0 && icon.height > 0)
    if (const VectorDrawing* drawing = lookupIcon(alert ? "alert" : "info"))
      if (PlatformError e = drawItemIcon(list, item, 3, icon, color, *drawing); e != PlatformError::Success) return e;
  // The text starts after padding, icon and gap, and its y lies (0.7 x 16 + 20) / 2 = 15.6 below
  // the top padding for size 16. With padding 12, icon 16 and gap 8, a banner 200 wide leaves 152
  // for the text.
  return appendSurfaceText(list, item, c, commandIdentity(id, 10), text, f,
                           {item.frame.x + p + s + g, item.frame.y + p + (0.7f * f + l) / 2},
                           item.frame.width - 2 * p - s - g, alignmentOf(item), color);
}

PlatformError drawTitledCard(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c) noexcept {
  // The title is one unit larger than the base font size.
  return drawSurface(list, item, c, c.cornerRadius, false, 1, c.baseFontSize + 1, c.surfacePadding, 3, w::kCard);
}

PlatformError drawOverlaySurface(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c,
                                 float defaultRadius) noexcept {
  return drawSurface(list, item, c, defaultRadius, true, 2, c.headingFontSize, c.overlayPadding, 4, w::kOverlay);
}

PlatformError drawLargeOverlaySurface(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c) noexcept {
  return drawOverlaySurface(list, item, c, c.overlayCornerRadius);
}

PlatformError drawStandardOverlaySurface(DisplayListBuffer& list, const PaintItem& item,
                                         const PaintContext& c) noexcept {
  return drawOverlaySurface(list, item, c, c.cornerRadius);
}

PlatformError drawOverlayBackdrop(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c,
                                  RenderRect area) noexcept {
  // With an extension hook set, the planned version takes over before any of the checks below.
  if (c.controlExtensionHook != nullptr) return drawPlannedOverlayBackdrop(list, item, c, area);
  // Needs the low backdrop bit and an item kind from 19 to 21, both included; other items succeed
  // without drawing.
  if (item.widget == nullptr || (item.widget->backdrop & 1u) == 0 || item.kind < 19 || item.kind > 21)
    return PlatformError::Success;
  const float blur = std::max(c.backdropBlurRadius, 0.0f);
  // Written as !(x > 0) so that NaN counts as nothing to draw, just like zero and negative values.
  if (!(c.scrimColor.a > 0) && !(blur > 0)) return PlatformError::Success;
  if (!(area.width > 0) || !(area.height > 0)) return PlatformError::Success;
  // The blur goes first so that it works on what lies behind, and the scrim then covers the
  // blurred result. Either can be drawn without the other.
  if (blur > 0) {
    RenderCommand cmd{};
    cmd.kind = static_cast<std::uint8_t>(RenderCommandKind::Blur);
    cmd.blur = {commandIdentity(item.drawingId, 13), area, blur};
    if (PlatformError e = appendCommand(list, cmd); e != PlatformError::Success) return e;
  }
  if (c.scrimColor.a > 0)
    return appendFillRect(list, commandIdentity(item.drawingId, 14), area, toRenderColor(c.scrimColor));
  return PlatformError::Success;
}

PlatformError drawElevatedSurface(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c) noexcept {
  // The zeros for font size, padding and text part leave shadow, fill and border only, under parts
  // 1, 2 and 3.
  return drawSurface(list, item, c, c.overlayCornerRadius, true, 2, 0, 0, 0, w::kMenuSurface);
}

}  // namespace ui::paint
