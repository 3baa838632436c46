/*
 * Computes control geometry from its arguments alone and keeps nothing between calls. The snapping
 * functions test their flag bit and the scale first and return the input untouched when either
 * rules snapping out; otherwise they round in device pixels and divide back to view units. The
 * slider thumb multiplies the density and size factors and ends in the rectangle snap, so it obeys
 * the same flag.
 */
#include "ui/paint/control_geometry.h"

#include <algorithm>
#include <cmath>

namespace ui::paint {

namespace {

bool scaleUsable(float scale) noexcept { return std::isfinite(scale) && scale > 0; }

// The origin moves before the sign flips, because the move needs the negative value: x 10 with
// width -4 becomes x 6 with width 4.
RenderRect normalised(RenderRect r) noexcept {
  if (r.width < 0) r.x += r.width, r.width = -r.width;
  if (r.height < 0) r.y += r.height, r.height = -r.height;
  return r;
}

// Content that exactly fits, such as 100 in a viewport of 100, shows no bar.
bool barShows(const ScrollObservation& o) noexcept {
  const float viewport = std::max(o.viewport, 0.0f), content = std::max(o.content, 0.0f);
  return o.present != 0 && viewport > 0 && content > viewport;
}

}  // namespace

float densityFactor(std::uint8_t density) noexcept {
  switch (density & 3) {
    case 0: return 0.875f;
    case 1: return 1.0f;
    case 2: return 1.125f;
    default: return 0.0f;
  }
}

float sizeFactor(std::uint8_t sizeClass) noexcept {
  switch (sizeClass & 7) {
    case 1: return 0.875f;
    case 2: return 1.125f;
    case 6:
    case 7: return 0.0f;
    default: return 1.0f;
  }
}

RenderRect snapRectToDevicePixels(RenderRect r, const ControlGeometrySettings& s) noexcept {
  if ((s.snapGeometry & 1) == 0 || !scaleUsable(s.scale)) return r;
  r = normalised(r);
  const float k = s.scale;
  // Rounds both edges instead of origin and width, so rectangles that share an edge still share
  // it. At scale 2, x 0.3 and width 10.2 give edges 0.6 and 21, rounded to 1 and 21, hence x 0.5
  // and width 10.
  const float x0 = std::round(r.x * k) / k, x1 = std::round((r.x + r.width) * k) / k;
  const float y0 = std::round(r.y * k) / k, y1 = std::round((r.y + r.height) * k) / k;
  return {x0, y0, std::max(x1 - x0, 0.0f), std::max(y1 - y0, 0.0f)};
}

RenderPoint snapPointToDevicePixels(RenderPoint p, const ControlGeometrySettings& s) noexcept {
  if ((s.snapText & 1) == 0 || !scaleUsable(s.scale)) return p;
  return {std::round(p.x * s.scale) / s.scale, std::round(p.y * s.scale) / s.scale};
}

StrokeRectCommand snapStrokeRectToDevicePixels(StrokeRectCommand c, const ControlGeometrySettings& s) noexcept {
  if ((s.snapGeometry & 1) == 0 || !scaleUsable(s.scale)) return c;
  const float k = s.scale;
  // The rounded width only decides whether the stroke counts as thin. The drawn width is the
  // floor, at least one pixel: 1.5 pixels rounds to 2 and is drawn as 1, while 0.6 rounds to 1 and
  // is raised to 1.
  const float n = std::round(std::max(c.strokeWidth, 0.0f) * k);
  if (n < 1 || n > 2) return c;
  const RenderRect r = normalised(c.rect);
  if (!(r.width > 0) || !(r.height > 0)) return c;
  const float m = std::max(std::floor(c.strokeWidth * k), 1.0f), half = m / 2;
  const float ax = (std::round(r.x * k) + half) / k, bx = (std::round((r.x + r.width) * k) - half) / k;
  const float ay = (std::round(r.y * k) + half) / k, by = (std::round((r.y + r.height) * k) - half) / k;
  // In a rectangle too small for the stroke the inset edges meet or cross. Nothing in c has
  // changed yet, so the caller gets the original command.
  if (ax >= bx || ay >= by) return c;
  c.rect = {ax, ay, bx - ax, by - ay};
  c.strokeWidth = m / k;
  // The radii shrink by the same half stroke as the edges, stopping at 0.
  const float d = half / k;
  c.radii = {std::max(c.radii.topLeft - d, 0.0f), std::max(c.radii.topRight - d, 0.0f),
             std::max(c.radii.bottomRight - d, 0.0f), std::max(c.radii.bottomLeft - d, 0.0f)};
  return c;
}

RenderRect outsetRectByThemeOutset(RenderRect r, const ControlGeometrySettings& s) noexcept {
  r = normalised(r);
  const float o = std::max(s.focusRingOffset, 0.0f);
  return {r.x - o, r.y - o, r.width + 2 * o, r.height + 2 * o};
}

CornerRadii outsetCornerRadii(CornerRadii r, const ControlGeometrySettings& s) noexcept {
  const float o = std::max(s.focusRingOffset, 0.0f);
  return {r.topLeft + o, r.topRight + o, r.bottomRight + o, r.bottomLeft + o};
}

RenderPoint textBaselineOrigin(RenderRect r, float inset, float fontSize) noexcept {
  // For size 12 in a height of 30 the line box is 15, leaving 7.5 above it, so the baseline sits
  // 19.5 down.
  return {r.x + inset, r.y + std::max(fontSize, fontSize + (r.height - 1.25f * fontSize) / 2)};
}

IndicatorLayout layoutIndicatorAndLabel(RenderRect f, bool hasLabel, bool trailing, float size, float gap,
                                        float labelWidth, float padding) noexcept {
  IndicatorLayout out{};
  const float iy = f.y + (f.height - size) / 2;
  if (!hasLabel) {
    out.indicator = {f.x + (f.width - size) / 2, iy, size, size};
    return out;
  }
  const float available = std::max(f.width - 2 * padding, 0.0f);
  // A group wider than the room is cut to it, which makes the centring term 0 and starts the group
  // at the padding.
  const float used = std::min(available, size + gap + labelWidth);
  const float start = f.x + padding + std::max((available - used) / 2, 0.0f);
  if (!trailing) {
    out.indicator = {start, iy, size, size};
    const float lx = start + size + gap;
    out.label = {lx, f.y, std::max(f.x + f.width - padding - lx, 1.0f), f.height};
  } else {
    // The indicator ends where the group ends, and the label takes what lies between the group's
    // start and the gap.
    const float ix = start + used - size;
    out.indicator = {ix, iy, size, size};
    out.label = {start, f.y, std::max(ix - gap - start, 1.0f), f.height};
  }
  return out;
}

RenderRect sliderThumbRect(RenderRect f, float value, std::uint8_t sizeClass, const ControlGeometrySettings& s) noexcept {
  const float factor = densityFactor(s.density) * sizeFactor(sizeClass);
  const float tw = std::min(f.width, s.thumbWidth * factor), th = std::min(f.height, s.thumbHeight * factor);
  // NaN is caught first because std::clamp would pass it through.
  const float v = std::isnan(value) ? 0.0f : std::clamp(value, 0.0f, 1.0f);
  // The inner max keeps the upper bound from falling below the lower one, which std::clamp
  // requires.
  const float x = std::clamp(f.x + f.width * v - tw / 2, f.x, f.x + std::max(f.width - tw, 0.0f));
  return snapRectToDevicePixels({x, f.y + (f.height - th) / 2, tw, th}, s);
}

float scrollBarCornerInset(RenderRect r, const ScrollObservation& a, const ScrollObservation& b, bool vertical,
                           const ControlGeometrySettings& s) noexcept {
  if (!barShows(a) || !barShows(b)) return 0;
  static constexpr float kMargin[4] = {2.625f, 3.0f, 3.375f, 0.0f};
  static constexpr float kThickness[4] = {5.25f, 6.0f, 6.75f, 0.0f};
  const float margin = kMargin[s.density & 3], maxThickness = kThickness[s.density & 3];
  const float e = vertical ? r.height : r.width;
  // Regular density at an extent of 300 gives 3.75, within 3 to 6, plus the margin of 3: 6.75.
  // Density 3 has zeros in both tables and yields 0.
  return margin + std::min(std::max(e * 0.0125f, margin), maxThickness);
}

}  // namespace ui::paint
