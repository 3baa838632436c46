/*
 * Turns the widget's value into path commands, by the built-in rules or through a plan owner.
 * drawIndicator settles the size, centre and colour, then hands over to drawByPlan when a control
 * extension hook is set, and otherwise to segments or arc by bit 0 of segmentedIndicator. The plan
 * route fills a fixed byte request and has checkPlan examine each answer before reading it. Each
 * route stops at the first error and leaves the commands already appended in the list.
 */
#include "ui/widgets/activity_indicator.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <string_view>

#include "ui/paint/appearance.h"
#include "ui/paint/appearance_hooks.h"
#include "ui/paint/control_hooks.h"
#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"
#include "ui/widgets/path_commands.h"

namespace ui::widgets {
namespace {

// Control distance of a cubic quarter circle, and of a 72-degree arc, per unit radius.
constexpr float kQuarterArc = 0.5522848f;
constexpr float kFifthArc = 0.4332263f;

RenderPoint add(RenderPoint a, RenderPoint d, float s) noexcept { return {a.x + d.x * s, a.y + d.y * s}; }
float radians(float degrees) noexcept { return degrees * std::numbers::pi_v<float> / 180; }
// NaN becomes 0 here because std::clamp would hand it back unchanged.
float clamp01(float v) noexcept { return std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f); }

// Gives each segment of one drawing its own identity in a block of 16: drawing 4 yields 65 for
// segment 0 and 79 for segment 14, and drawing 5 starts at 81. Identity 0 stays 0 for all
// segments.
std::uint64_t segmentIdentity(std::uint64_t I, std::uint64_t k) noexcept {
  if (I == 0) return 0;
  const std::uint64_t v = I * 16 + 1 + k;
  return v == 0 ? I : v;
}

// The stadium of one segment: axis along d from -u to +u at +-h across it, round caps of radius h.
void stadium(PathElement (&e)[8], RenderPoint s, RenderPoint d, float u, float h) noexcept {
  // p is d turned by a quarter: for a segment pointing up, d is (0, -1) and p is (1, 0). The
  // outline runs along the +p side to the outer end E, round its cap, back along the -p side and
  // round the cap at the inner end F. With u = 0 it is a circle of radius h.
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
  // Written as negated comparisons so that a NaN length or thickness also draws nothing.
  if (!(L > 0) || !(T > 0)) return PlatformError::Success;
  // The length includes both caps, so the straight half-length is L / 2 - h: L = 26 and T = 10
  // give h = 5 and u = 8. A segment thicker than it is long gets u = 0.
  const float D = C * std::max(context.indicatorSegmentDistance, 0.0f), h = T / 2, u = std::max(L / 2 - h, 0.0f);
  const float t = clamp01(value), m = clamp01(context.indicatorLow);
  for (std::uint64_t k = 0; k < n; ++k) {
    // The -90 puts segment 0 at the top; with y growing downwards the rest follow clockwise, so of
    // 8 segments number 2 lies at 0 degrees, on the right.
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
  // A value of 0 starts the arc at the top, 0.25 at 0 degrees on the right. k is the distance from
  // each end of a 72-degree piece to its control point along the tangent.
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

namespace ip = indicator_plan_wire;

void putColor(std::uint8_t* at, RenderColor c) noexcept {
  putF(at, c.r), putF(at + 4, c.g), putF(at + 8, c.b), putF(at + 12, c.a);
}

// Returns the text of the first broken rule. Counts are tested before offsets are computed from
// them: 15 commands end at 40 + 15 * 256 = 3880, exactly the result size, and 16 angles end at
// 104. drawByPlan relies on these limits and does not test them again.
std::string_view checkPlan(CompiledAnswerView a) noexcept {
  if (a.u32(ip::kResultVersionAt) != 1) return "invalid indicator plan result header";
  const std::uint32_t mode = a.u32(ip::kModeAt), count = a.u32(ip::kCountAt);
  if (mode > 1 || count > ip::kMaxCommands || (mode == 1 && count != 0)) return "invalid indicator plan shape";
  if (mode == 1) {
    const std::uint32_t angles = a.u32(ip::kAngleCountAt);
    if (angles > ip::kMaxAngles || !a.zero(20, ip::kBodyAt) || !a.zero(ip::kBodyAt + 4 * std::size_t(angles), a.size))
      return "invalid indicator appearance query";
    return "";
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t c = ip::kBodyAt + ip::kCommandSize * i;
    const std::uint32_t elements = a.u32(c + ip::kCommandCountAt);
    if (a.u32(c + ip::kCommandKindAt) > 1 || elements > ip::kMaxElements ||
        !a.zero(c + ip::kElementsAt + ip::kElementSize * elements, c + ip::kCommandSize))
      return "invalid indicator command";
    for (std::uint32_t k = 0; k < elements; ++k)
      if (a.u32(c + ip::kElementsAt + ip::kElementSize * k) > 3) return "invalid indicator path element";
  }
  const bool quiet = a.u32(ip::kAngleCountAt) == 0 && a.zero(20, ip::kBodyAt) &&
                     a.zero(ip::kBodyAt + ip::kCommandSize * std::size_t(count), a.size);
  return quiet ? "" : "invalid indicator plan tail";
}

void callIndicatorPlanOwner(ExtensionHook owner, const std::uint8_t* request, std::uint8_t* result) noexcept {
  callCompiledHook(owner, request, ip::kRequestSize, {result, ip::kResultSize},
                   exactAnswer("invalid indicator plan result length"), checkPlan);
}

// The stroke width of the arc: the appearance owner's scalar (query 24), else the node's, the
// record's or the default; never negative.
float arcStrokeWidth(const paint::PaintItem& item, const WidgetNode& n, const AppearanceFamily& record,
                     const PaintContext& context, float fallback) noexcept {
  if (item.appearanceHook != nullptr) return paint::askAppearanceScalar(item, context, 24, record, fallback);
  float width = fallback;
  if (n.chart.hasStrokeWidth != 0) width = n.chart.strokeWidth;
  else if (record.scalars[kBorderWidth].present != 0) width = record.scalars[kBorderWidth].value;
  return std::max(width, 0.0f);
}

PathElement wireElement(const std::uint8_t* e) noexcept {
  static constexpr PathVerb kVerbs[4] = {PathVerb::MoveTo, PathVerb::LineTo, PathVerb::CubicTo, PathVerb::Close};
  PathElement p{};
  for (int i = 0; i < 3; ++i) p.points[i] = {getF(e + 4 + 8 * i), getF(e + 8 + 8 * i)};
  const PathVerb verb = kVerbs[get32(e) & 3u];
  p.verb = static_cast<std::uint8_t>(verb);
  // A cubic needs all three points. The other verbs are rebuilt from at most the first point, so
  // whatever the owner left in the remaining ones does not reach the list.
  if (verb == PathVerb::CubicTo) return p;
  if (verb == PathVerb::Close) return pathClose();
  return pathPoint(verb, p.points[0]);
}

// Runs at most two rounds with the owner. In the first request the colour, stroke width and angle
// pairs are still zero; if the answer is a query (mode 1), they are filled in and the same request
// goes out again with the answered flag. The result buffer is reused, so the first answer is read
// out before the second call.
PlatformError drawByPlan(paint::DisplayListBuffer& list, const paint::PaintItem& item, const PaintContext& context,
                         const AppearanceFamily& record, RenderColor color) noexcept {
  const WidgetNode& n = *item.widget;
  const ExtensionHook owner = paint::paintHookFunction(context.controlExtensionHook);
  std::uint8_t request[ip::kRequestSize] = {};
  put16(request + ip::kOpAt, 51);
  request[ip::kVersionAt] = 1;
  request[ip::kSignedZeroAt] = paint::numericBehaviour().signedZeros;
  request[ip::kStyleAt] = static_cast<std::uint8_t>(context.segmentedIndicator & 1u);
  request[ip::kFlagsAt] = (context.snapGeometry & 1u) != 0 ? ip::kSnapping : 0;
  request[ip::kLayoutConstantAt] = ip::kLayoutConstant;
  // The frame and value go out as stored in the node: negative sizes are not turned round and the
  // value is not clamped, so the owner has to do both.
  const float frame[4] = {n.layoutFrame.x, n.layoutFrame.y, n.layoutFrame.width, n.layoutFrame.height};
  for (int i = 0; i < 4; ++i) putF(request + ip::kFrameAt + 4 * i, frame[i]);
  putF(request + ip::kValueAt, n.value);
  put64(request + ip::kIdentityAt, item.drawingId);
  put32(request + ip::kSegmentCountAt, context.indicatorSegments);
  const float factors[4] = {context.indicatorSegmentLength, context.indicatorSegmentThickness,
                            context.indicatorSegmentDistance, context.indicatorLow};
  for (int i = 0; i < 4; ++i) putF(request + ip::kFactorsAt + 4 * i, factors[i]);
  put32(request + ip::kUniformAt, context.indicatorUniformOpacity);
  putF(request + ip::kScaleAt, context.scale);
  std::uint8_t result[ip::kResultSize];
  callIndicatorPlanOwner(owner, request, result);
  if (get32(result + ip::kModeAt) == 1) {
    const float offered = getF(result + ip::kResultWidthAt);
    putColor(request + ip::kColorAt, color);
    putF(request + ip::kStrokeWidthAt,
         (context.segmentedIndicator & 1u) != 0 ? 0.0f : arcStrokeWidth(item, n, record, context, offered));
    const std::uint32_t angles = get32(result + ip::kAngleCountAt);
    for (std::uint32_t i = 0; i < angles; ++i) {
      const float angle = getF(result + ip::kBodyAt + 4 * std::size_t(i));
      // Pairs keep the order of the asked angles, which are in radians, at 8 bytes a pair; 16 of
      // them fill offsets 96 to 223 of the 256-byte request.
      putF(request + ip::kPairsAt + 8 * std::size_t(i), std::sin(angle));
      putF(request + ip::kPairsAt + 8 * std::size_t(i) + 4, std::cos(angle));
    }
    request[ip::kFlagsAt] |= ip::kAnswered;
    callIndicatorPlanOwner(owner, request, result);
    // A second query would leave no drawing to read, so one round of questions is the limit.
    requireCompiled(get32(result + ip::kModeAt) == 0, "indicator plan repeated its appearance query");
  }
  const std::uint32_t count = get32(result + ip::kCountAt);
  const float width = getF(result + ip::kResultWidthAt);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* c = result + ip::kBodyAt + ip::kCommandSize * i;
    PathElement elements[ip::kMaxElements];
    const std::uint32_t m = get32(c + ip::kCommandCountAt);
    for (std::uint32_t k = 0; k < m; ++k) elements[k] = wireElement(c + ip::kElementsAt + ip::kElementSize * k);
    std::uint64_t id;
    std::memcpy(&id, c, 8);
    const RenderColor paint{getF(c + ip::kCommandColorAt), getF(c + ip::kCommandColorAt + 4),
                            getF(c + ip::kCommandColorAt + 8), getF(c + ip::kCommandColorAt + 12)};
    PathStyle style;
    if (get32(c + ip::kCommandKindAt) == 1) {
      style.stroke = true;
      style.strokeWidth = width;
      style.roundCap = 1;
    }
    if (PlatformError e = appendPathCommand(list, id, elements, m, paint, style); e != PlatformError::Success) return e;
  }
  return PlatformError::Success;
}

}  // namespace

float indicatorSegmentOpacity(std::uint64_t k, std::uint64_t n, float t, float m) noexcept {
  float f = static_cast<float>(k) / static_cast<float>(n) - t;
  // Wraps the distance from the head into one turn: segment 0 of 8 at t = 0.25 gives -0.25, then
  // 0.75. A tiny negative value can round up to exactly 1, which counts as the head.
  f -= std::floor(f);
  if (f >= 1) f = 0;
  // Example with n = 8, t = 0, m = 0.2: segment 1 has f = 0.125, g = 0.875 and opacity 0.3;
  // segment 7 has g = 0.125 and opacity 0.9. f = 0 is singled out because 1 - f would make the
  // head the faintest.
  const float g = f == 0 ? 0.0f : 1 - f;
  return 1 - (1 - m) * g;
}

PlatformError drawIndicator(paint::DisplayListBuffer& list, const paint::PaintItem& item,
                            const PaintContext& context) noexcept {
  if (item.widget == nullptr) return PlatformError::Success;
  const WidgetNode& n = *item.widget;
  WidgetRect f = n.layoutFrame;
  // A negative size is turned into the same rectangle with a positive one: x = 100 and width = -40
  // become x = 60 and width = 40, centre 80.
  if (f.width < 0) f.x += f.width, f.width = -f.width;
  if (f.height < 0) f.y += f.height, f.height = -f.height;
  if (!(f.width > 0) || !(f.height > 0)) return PlatformError::Success;
  const float C = std::min(f.width, f.height);
  const RenderPoint centre{f.x + f.width / 2, f.y + f.height / 2};
  const AppearanceFamily record = paint::leafKindFamily(item, context);
  const OptionalColor& accent = record.colors[kContent];
  const PaintColor& fallback = context.palette.entries[4];
  const RenderColor base = accent.present != 0 ? RenderColor{accent.r, accent.g, accent.b, accent.a}
                                               : RenderColor{fallback.r, fallback.g, fallback.b, fallback.a};
  const RenderColor color = paint::queryAppearanceColor(item, context, base);
  if (context.controlExtensionHook != nullptr) return drawByPlan(list, item, context, record, color);
  if ((context.segmentedIndicator & 1u) != 0) return segments(list, item.drawingId, centre, C, color, n.value, context);
  return arc(list, item.drawingId, centre, C, color, n.value, arcStrokeWidth(item, n, record, context, C / 12));
}

}  // namespace ui::widgets
