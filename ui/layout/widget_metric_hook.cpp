#include "ui/layout/widget_metric_hook.h"

#include <cmath>
#include <cstring>
#include <string_view>

#include "ui/text/text_measure.h"
#include "ui/layout/layout_records.h"
#include "ui/layout/paragraph.h"
#include "ui/layout/widget_metrics.h"
#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"

namespace ui::layout {
namespace {

namespace wm = widget_metric;

void putFloats(std::uint8_t* at, std::initializer_list<float> values) noexcept {
  for (const float v : values) {
    putF(at, v);
    at += 4;
  }
}

// The bytes a presence leaves absent.
bool absentZero(CompiledAnswerView a, std::uint32_t presence) noexcept {
  switch (presence) {
    case wm::kValue: return a.zero(12, 32);
    case wm::kPair: return a.zero(8, 12) && a.zero(20, 32);
    case wm::kContinuation: return a.zero(8, 12) && a.zero(16, 20);
    case wm::kNoAnswer: return a.zero(8, 32);
    default: return a.zero(24, 32);
  }
}

bool presenceFits(std::uint8_t code, std::uint32_t presence) noexcept {
  if (code == 8 || code == 9) return presence == wm::kQuad;
  if (code == kMetricWholeWidget) return presence == wm::kPair || presence == wm::kNoAnswer;
  return presence == wm::kValue;
}

std::string_view checkContinuation(CompiledAnswerView a, std::uint8_t code, std::uint32_t flags) noexcept {
  const std::uint32_t action = a.u32(wm::kActionAt);
  const std::uint32_t digits = a.u32(wm::kContinuationDigitsAt);
  if (action != wm::kParagraph && a.u32(wm::kWidthLimitAt) != 0) return "invalid absent measurement width";
  if (action > wm::kDigits || (action != wm::kDigits && digits != 0) ||
      (action == wm::kDigits && (digits < 1 || digits > 20))) {
    return "invalid widget measurement descriptor";
  }
  if (action == wm::kParagraph) {
    if ((code != 8 && code != 9) || (flags & wm::kParagraphAnswered) != 0) return "invalid widget paragraph continuation";
    return "";
  }
  const bool codeTakesFont = code == kMetricNumberColumn || code == 9 || code == kMetricWholeWidget;
  if (!codeTakesFont || (flags & wm::kFontAnswered) != 0 || (action != wm::kDigits && code != kMetricWholeWidget)) {
    return "invalid widget font continuation";
  }
  return "";
}

std::uint64_t labelFamily(const LayoutContext& c) noexcept { return controlLabelFamily(c); }

void serveContinuation(std::uint8_t* q, const std::uint8_t* a, const WidgetNode& w, const LayoutContext& c) noexcept {
  const std::uint32_t action = get32(a + wm::kActionAt);
  const float font = getF(a + wm::kContinuationFontAt);
  std::uint32_t flags = get32(q + wm::kFlagsAt);
  if (action == wm::kParagraph) {
    TextLayoutParams p;
    p.textFamily = c.textFamily;
    p.monoFamily = c.monoFamily;
    p.measurer = c.hostTextMeasurer;
    p.scalarTextHook = c.scalarTextHook;
    p.fontSize = font;
    p.maxWidth = getF(a + wm::kWidthLimitAt);
    p.wrap = (w.noWrap & 1u) != 0 ? 0 : 1;
    p.align = static_cast<std::uint8_t>(w.textAlignment & 3u);
    LineItem items[kParagraphItemCapacity];
    putF(q + wm::kParagraphHeightAt, measureParagraph(w.spans, w.spanCount, p, items).totalHeight);
    put32(q + wm::kFlagsAt, flags | wm::kParagraphAnswered);
    return;
  }
  static constexpr char kZeros[] = "00000000000000000000";
  switch (action) {
    case wm::kLabelInTextFamily:
      putF(q + wm::kTextWidthAt, frame::measureTextWidth(c.hostTextMeasurer, c.scalarTextHook, c.textFamily, w.label,
                                                         w.labelLength, font));
      break;
    case wm::kLabelInLabelFamily:
      putF(q + wm::kTextWidthAt, frame::measureTextWidth(c.hostTextMeasurer, c.scalarTextHook, labelFamily(c), w.label,
                                                         w.labelLength, font));
      break;
    case wm::kRuns: {
      TextLayoutParams p;
      p.textFamily = c.textFamily;
      p.monoFamily = c.monoFamily;
      p.measurer = c.hostTextMeasurer;
      p.scalarTextHook = c.scalarTextHook;
      p.fontSize = font;
      putF(q + wm::kTextWidthAt, measureRunsWidth(w.spans, w.spanCount, p));
      float largest = 1.0f;
      const std::uint64_t n = w.spanCount < kParagraphRunLimit ? w.spanCount : kParagraphRunLimit;
      for (std::uint64_t r = 0; r < n; ++r) largest = runScale(w.spans[r]) > largest ? runScale(w.spans[r]) : largest;
      putF(q + wm::kRunScaleAt, largest);
      putF(q + wm::kNumberColumnAt, measureNumberColumnWidth(w, c));
      break;
    }
    default:
      putF(q + wm::kTextWidthAt, frame::measureTextWidth(c.hostTextMeasurer, c.scalarTextHook, c.monoFamily, kZeros,
                                                         get32(a + wm::kContinuationDigitsAt), font));
      break;
  }
  flags |= wm::kFontAnswered;
  put32(q + wm::kFlagsAt, flags);
}

}  // namespace

const WidgetNode& neutralMetricWidget() noexcept {
  static const WidgetNode neutral = [] {
    WidgetNode w{};
    w.kind = 26;
    return w;
  }();
  return neutral;
}

void collectWidgetMetrics(std::uint8_t* q, std::uint8_t code, const WidgetNode& w, const LayoutContext& c,
                          float argument) noexcept {
  if (w.childCount > UINT32_MAX) frameworkPanic("widget metric child count exceeds wire range");
  std::memset(q, 0, wm::kRequest);
  put16(q, wm::kOperation);
  q[wm::kCodeAt] = code;
  q[wm::kAbsentMaskAt] = 3;
  q[wm::kSizeClassAt] = static_cast<std::uint8_t>(w.sizeClass & 7u);
  q[wm::kDensityAt] = static_cast<std::uint8_t>(c.density & 3u);
  q[wm::kPanelThemeAt] = static_cast<std::uint8_t>(c.panelTheme & 1u);
  q[wm::kKindAt] = static_cast<std::uint8_t>(w.kind & 0x3Fu);
  q[wm::kFloatMaskAt] = floatSemanticsMask();
  std::uint32_t flags = 0;
  if (w.labelLength != 0) flags |= wm::kHasText;
  if (w.icon != 0) flags |= wm::kHasIcon;
  if (w.spanCount != 0) flags |= wm::kHasRuns;
  if ((w.measuresEmpty & 1u) != 0) flags |= wm::kMeasuresEmpty;
  if ((w.numberColumn & 0x80u) != 0) flags |= wm::kColumnShown;
  if ((c.pixelSnap & 1u) != 0) flags |= wm::kPixelSnap;
  put32(q + wm::kFlagsAt, flags);
  putF(q + wm::kArgumentAt, argument);
  putFloats(q + wm::kFontSizesAt, {c.fontSize, c.smallFontSize, c.buttonFontSize, c.headingFontSize,
                                   c.displayFontSize, c.overlayTitleFontSize});
  putFloats(q + wm::kControlHeightsAt, {c.controlHeightSmall, c.controlHeight, c.controlHeightLarge});
  putFloats(q + wm::kButtonAt, {c.buttonPaddingSmall, c.buttonPadding, c.buttonPaddingLarge, c.buttonFontStepDown,
                                c.buttonFontStepUp});
  putFloats(q + wm::kGapsAt, {c.iconGap, c.lineGap, c.chipHeight, c.sizeStep});
  putFloats(q + wm::kPillAt, {c.pillFontDelta, c.pillHeight, c.pillPadding, c.panelPadding});
  putFloats(q + wm::kSpacesAt, {c.spaceSm, c.spaceMd, c.spaceLg, c.spaceXs, c.pixelScale});
  putFloats(q + wm::kFrameAt, {w.frame.x, w.frame.y, w.frame.width, w.frame.height});
  putFloats(q + wm::kPaddingAt, {w.padding.left, w.padding.right, w.padding.top, w.padding.bottom});
  put32(q + wm::kDigitsAt, w.numberColumn & 0x7Fu);
  put32(q + wm::kChildCountAt, static_cast<std::uint32_t>(w.childCount));
  putFloats(q + wm::kMinimumAt, {w.minWidth, w.minHeight, w.spacing});
}

WidgetMetricAnswer askWidgetMetric(std::uint8_t code, const WidgetNode& w, const LayoutContext& c,
                                   float argument) noexcept {
  if (c.widgetMetricOwner == nullptr) frameworkPanic("missing widget metric owner");
  const auto owner = reinterpret_cast<ExtensionHook>(const_cast<void*>(c.widgetMetricOwner));
  alignas(8) std::uint8_t q[wm::kRequest];
  collectWidgetMetrics(q, code, w, c, argument);
  alignas(8) std::uint8_t a[wm::kResult];
  for (int call = 0; call < 3; ++call) {
    const std::uint32_t flags = get32(q + wm::kFlagsAt);
    callCompiledHook(owner, q, sizeof q, a, exactAnswer("invalid compiled widget metric length"),
                     [&](CompiledAnswerView v) -> std::string_view {
                       if (v.u32(wm::kVersionAt) != 1) return "invalid compiled widget metric length";
                       const std::uint32_t presence = v.u32(wm::kPresenceAt);
                       if (presence < 1 || presence > 5) return "invalid compiled widget metric presence";
                       if (!absentZero(v, presence)) return "invalid compiled absent widget metric fields";
                       if (presence == wm::kContinuation) {
                         // Three calls at most: the last one must answer.
                         if (call == 2) return "incomplete widget metric measurement";
                         return checkContinuation(v, code, flags);
                       }
                       return presenceFits(code, presence) ? "" : "invalid compiled widget metric operation result";
                     });
    if (get32(a + wm::kPresenceAt) != wm::kContinuation) {
      WidgetMetricAnswer out{get32(a + wm::kPresenceAt), {}};
      std::memcpy(out.values, a + wm::kValueAt, sizeof out.values);
      return out;
    }
    serveContinuation(q, a, w, c);
  }
  return {};  // not reached: the third call answers or ends the process
}

float measureWidget(std::uint8_t code, const WidgetNode& w, const LayoutContext& c, float argument) noexcept {
  return askWidgetMetric(code, w, c, argument).values[0];
}

}  // namespace ui::layout
