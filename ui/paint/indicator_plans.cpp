/*
 * Finds an indicator's centre, either with built-in geometry or by asking the control extension
 * hook. When the hook is set it takes precedence, and its centre is returned as it stands, with no
 * normalising or snapping here. The hook path packs the item and paint settings into a fixed-size
 * request, has the answer checked before any field is used, and unpacks it into a plan.
 */
#include "ui/paint/indicator_plans.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "ui/paint/appearance_hooks.h"
#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"

namespace ui::paint {

namespace {

namespace w = indicator_anchor_wire;

// How min and max treat a signalling NaN here (the same probe as the effect plans'), once.
std::uint8_t floatBehaviour() noexcept {
  // The volatile operand keeps the calls from being folded at compile time. Functions that return
  // the number beside a NaN give 1; functions that pass the NaN on give 6 + 24 = 30.
  static const std::uint8_t probe = [] {
    volatile float nan = std::numeric_limits<float>::signaling_NaN();
    std::uint8_t p = 0;
    if (std::fmin(std::fmax(nan, 0.0f), 1.0f) == 0.0f) p |= 1;
    if (std::isnan(std::fmin(nan, 44.0f))) p |= 6;
    if (std::isnan(std::fmax(nan, 0.0f))) p |= 24;
    return p;
  }();
  return probe;
}

}  // namespace

IndicatorPlan queryIndicatorPlan(const PaintItem& item, const PaintContext& c) noexcept {
  const ExtensionHook hook = paintHookFunction(c.controlExtensionHook);
  requireCompiled(hook != nullptr, "missing indicator plan owner");
  // Zeroed first, so the gaps between fields, such as bytes 36 to 51, reach the hook as zeros.
  std::uint8_t request[w::kRequestSize] = {};
  put16(request + w::kKindAt, 307);
  request[w::kVersionAt] = 1;
  request[w::kThreeAt] = 3;
  request[w::kIndicatorFlagAt] = static_cast<std::uint8_t>(c.segmentedIndicator & 1u);
  request[w::kSnappingAt] = (c.snapGeometry & 1u) != 0 ? 2 : 0;
  request[w::kFloatBehaviourAt] = floatBehaviour();
  // The frame goes out as given, negative sizes included; normalising is left to the hook.
  putF(request + w::kFrameAt, item.frame.x), putF(request + w::kFrameAt + 4, item.frame.y);
  putF(request + w::kFrameAt + 8, item.frame.width), putF(request + w::kFrameAt + 12, item.frame.height);
  putF(request + w::kValueAt, item.widget != nullptr ? item.widget->value : 0.0f);
  put64(request + w::kDrawingIdAt, item.drawingId);
  put32(request + w::kSegmentsAt, c.indicatorSegments);
  putF(request + w::kSettingsAt, c.indicatorSegmentLength);
  putF(request + w::kSettingsAt + 4, c.indicatorSegmentThickness);
  putF(request + w::kSettingsAt + 8, c.indicatorSegmentDistance);
  putF(request + w::kSettingsAt + 12, c.indicatorLow);
  put32(request + w::kMotionDurationAt, c.longMotionDurationMs);
  putF(request + w::kScaleAt, c.scale);
  std::uint8_t answer[w::kAnswerSize];
  callCompiledHook(hook, request, sizeof request, answer, exactAnswer("invalid indicator plan result length"),
                   [](CompiledAnswerView a) -> std::string_view {
                     if (a.u32(0) != 1) return "invalid indicator plan result header";
                     // Widened to 64 bits so that 8 * n below cannot wrap for a huge count.
                     const std::uint64_t n = a.u32(w::kCountAt);
                     // The count is tested before it places the start of the trailing zeros: 4
                     // anchors end at byte 72, and 15 end exactly at 160, leaving nothing to test.
                     // The same limit keeps the copy loop inside plan.anchors.
                     const bool ok = a.zero(4, w::kCountAt) && a.u32(w::kZeroAt) == 0 && n >= 3 && n <= w::kMaxAnchors &&
                                     a.zero(w::kAnchorsAt + 8 * n, w::kAnswerSize);
                     return ok ? "" : "invalid indicator anchors";
                   });
  IndicatorPlan plan{};
  plan.anchorCount = get32(answer + w::kCountAt);
  std::memcpy(&plan.extra, answer + w::kExtraAt, 8);
  plan.centre = {getF(answer + w::kCentreAt), getF(answer + w::kCentreAt + 4)};
  for (std::uint64_t i = 0; i < plan.anchorCount; ++i)
    plan.anchors[i] = {getF(answer + w::kAnchorsAt + 8 * i), getF(answer + w::kAnchorsAt + 8 * i + 4)};
  return plan;
}

RenderPoint indicatorCenter(const PaintItem& item, const PaintContext& context) noexcept {
  if (context.controlExtensionHook != nullptr) return queryIndicatorPlan(item, context).centre;
  RenderRect f = item.frame;
  // A negative width means x is the right edge: x 30 with width -20 becomes x 10 with width 20.
  if (f.width < 0) f.x += f.width, f.width = -f.width;
  if (f.height < 0) f.y += f.height, f.height = -f.height;
  const float s = context.scale;
  if ((context.snapGeometry & 1) != 0 && std::isfinite(s) && s > 0) {
    // Snaps both edges rather than origin and size. With scale 2, x 10.3 and width 5, the edges
    // 20.6 and 30.6 round to 21 and 31, or 10.5 and 15.5, so the centre is 13 instead of 12.8.
    const float x0 = std::round(f.x * s) / s, x1 = std::round((f.x + f.width) * s) / s;
    const float y0 = std::round(f.y * s) / s, y1 = std::round((f.y + f.height) * s) / s;
    f = {x0, y0, std::max(x1 - x0, 0.0f), std::max(y1 - y0, 0.0f)};
  }
  return {f.x + f.width / 2, f.y + f.height / 2};
}

}  // namespace ui::paint
