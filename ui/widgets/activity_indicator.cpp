#include "ui/widgets/activity_indicator.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "ui/paint/appearance.h"
#include "ui/widgets/path_commands.h"

namespace ui::widgets {
namespace {

// Control distance of a cubic quarter circle, and of a 72-degree arc, per unit radius.
constexpr float kQuarterArc = 0.5522848f;
constexpr float kFifthArc = 0.4332263f;

RenderPoint add(RenderPoint a, RenderPoint d, float s) noexcept { return {a.x + d.x * s, a.y + d.y * s}; }
float radians(float degrees) noexcept { return degrees * std::numbers::pi_v<float> / 180; }
float clamp01(float v) noexcept { return std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f); }

std::uint64_t segmentIdentity(std::uint64_t I, std::uint64_t k) noexcept {
  if (I == 0) return 0;
  const std::uint64_t v = I * 16 + 1 + k;
  return v == 0 ? I : v;
}

// The stadium of one segment: axis along d from -u to +u at +-h across it, round caps of radius h.
void stadium(PathElement (&e)[8], RenderPoint s, RenderPoint d, float u, float h) noexcept {
  const RenderPoint p{-d.y, d.x};
  const float k = kQuarterArc * h;
  const RenderPoint E = add(s, d, u), F = add(s, d, -u);
  e[0] = pathPoint(PathVerb::MoveTo, add(F, p, h));
  e[1] = pathPoint(PathVerb::LineTo, add(E, p, h));
  e[2] = pathCubic(add(add(E, p, h), d, k), add(add(E, d, h), p, k), add(E, d, h));
  e[3] = pathCubic(add(add(E, d, h), p, -k), add(add(E, p, -h), d, k), add(E, p, -h));
  e[4] = pathPoint(PathVerb::LineTo, add(F, p, -h));
  e[5] = pathCubic(add(add(F, p, -h), d, -k), add(add(F, d, -h), p, -k), add(F, d, -h));
  e[6] = pathCubic(add(add(F, d, -h), p, k), add(add(F, p, h), d, -k), add(F, p, h));
  e[7] = pathClose();
}

PlatformError segments(paint::DisplayListBuffer& list, std::uint64_t I, RenderPoint centre, float C, RenderColor color,
                       float value, const PaintContext& context) noexcept {
  const std::uint64_t n = std::clamp<std::uint64_t>(context.indicatorSegments, 3, 15);
  const float L = C * std::max(context.indicatorSegmentLength, 0.0f);
  const float T = C * std::max(context.indicatorSegmentThickness, 0.0f);
  if (!(L > 0) || !(T > 0)) return PlatformError::Success;
  const float D = C * std::max(context.indicatorSegmentDistance, 0.0f), h = T / 2, u = std::max(L / 2 - h, 0.0f);
  const float t = clamp01(value), m = clamp01(context.indicatorLow);
  for (std::uint64_t k = 0; k < n; ++k) {
    const float theta = radians(static_cast<float>(k) * 360.0f / static_cast<float>(n) - 90);
    const RenderPoint d{std::cos(theta), std::sin(theta)};
    PathElement e[8];
    stadium(e, add(centre, d, D), d, u, h);
    const float V = context.indicatorUniformOpacity != 0 ? 1.0f : indicatorSegmentOpacity(k, n, t, m);
    RenderColor c = color;
    c.a = std::clamp(color.a * V, 0.0f, 1.0f);
    if (PlatformError err = appendPathCommand(list, segmentIdentity(I, k), e, 8, c, {}); err != PlatformError::Success)
      return err;
  }
  return PlatformError::Success;
}

PlatformError arc(paint::DisplayListBuffer& list, std::uint64_t I, RenderPoint centre, float C, RenderColor color,
                  float value, float width) noexcept {
  const float r = 0.375f * C;
  if (!(r > 0)) return PlatformError::Success;
  const float a0 = clamp01(value) * 360 - 90, k = kFifthArc * r;
  auto at = [&](float degrees) {
    return RenderPoint{centre.x + r * std::cos(radians(degrees)), centre.y + r * std::sin(radians(degrees))};
  };
  auto tangent = [&](float degrees) { return RenderPoint{-std::sin(radians(degrees)), std::cos(radians(degrees))}; };
  PathElement e[5];
  e[0] = pathPoint(PathVerb::MoveTo, at(a0));
  for (int i = 0; i < 4; ++i) {
    const float from = a0 + 72.0f * static_cast<float>(i), to = from + 72;
    e[1 + i] = pathCubic(add(at(from), tangent(from), k), add(at(to), tangent(to), -k), at(to));
  }
  PathStyle style;
  style.stroke = true;
  style.strokeWidth = width;
  style.roundCap = 1;
  return appendPathCommand(list, I == 0 ? 0 : I * 16 + 2, e, 5, color, style);
}

}  // namespace

float indicatorSegmentOpacity(std::uint64_t k, std::uint64_t n, float t, float m) noexcept {
  float f = static_cast<float>(k) / static_cast<float>(n) - t;
  f -= std::floor(f);
  if (f >= 1) f = 0;
  const float g = f == 0 ? 0.0f : 1 - f;
  return 1 - (1 - m) * g;
}

PlatformError drawIndicator(paint::DisplayListBuffer& list, const paint::PaintItem& item,
                            const PaintContext& context) noexcept {
  if (context.controlExtensionHook != nullptr || item.appearanceHook != nullptr)
    return PlatformError::UnsupportedService;
  if (item.widget == nullptr) return PlatformError::Success;
  const WidgetNode& n = *item.widget;
  WidgetRect f = n.layoutFrame;
  if (f.width < 0) f.x += f.width, f.width = -f.width;
  if (f.height < 0) f.y += f.height, f.height = -f.height;
  if (!(f.width > 0) || !(f.height > 0)) return PlatformError::Success;
  const float C = std::min(f.width, f.height);
  const RenderPoint centre{f.x + f.width / 2, f.y + f.height / 2};
  const AppearanceFamily& record = context.leafFamilies[4];
  const OptionalColor& accent = record.colors[kContent];
  const PaintColor& fallback = context.palette.entries[4];
  const RenderColor base = accent.present != 0 ? RenderColor{accent.r, accent.g, accent.b, accent.a}
                                               : RenderColor{fallback.r, fallback.g, fallback.b, fallback.a};
  const RenderColor color = paint::queryAppearanceColor(item, context, base);
  if ((context.segmentedIndicator & 1u) != 0) return segments(list, item.drawingId, centre, C, color, n.value, context);
  float width = C / 12;
  if (n.chart.hasStrokeWidth != 0) width = n.chart.strokeWidth;
  else if (record.scalars[kBorderWidth].present != 0) width = record.scalars[kBorderWidth].value;
  return arc(list, item.drawingId, centre, C, color, n.value, std::max(width, 0.0f));
}

}  // namespace ui::widgets
