/*
 * Lets a compiled hook decide how a widget is measured while this code does the measuring. Each
 * function packs widget fields into a zeroed byte packet, calls the hook, checks the answer in a
 * callback that returns an empty string to accept it, and only then acts on it. A wrapped plan
 * takes one call; the span, wrapped height and axis exchanges loop, with the hook asking for one
 * measurement per round until it gives a final answer; virtual flow asks twice. In the loops the
 * request packet is the only memory between rounds: measured values and their answered marks are
 * written back into it, and the checks use those marks to refuse a repeated question.
 */
#include "ui/layout/measurement_hooks.h"

#include <cstring>
#include <span>
#include <string_view>

#include "ui/layout/internal/packet_buffer.h"
#include "ui/layout/intrinsic.h"
#include "ui/layout/layout_hooks.h"
#include "ui/layout/layout_program.h"
#include "ui/layout/layout_records.h"
#include "ui/layout/widget_metric_hook.h"
#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"

namespace ui::layout {
namespace {

// Anchored widgets and kinds 19 to 21 take no room in the flow. Counting, packing and checking all
// use this one test, and they must agree, because packet sizes and child positions are derived
// from it.
bool inFlow(const WidgetNode& w) noexcept {
  const unsigned kind = w.kind & 0x3Fu;
  return w.anchored == 0 && (kind < 19 || kind > 21);
}

// A comparison with NaN is false, so both helpers then return their second operand: largerOf(NaN,
// 0) is 0, but largerOf(0, NaN) is NaN. The order of the arguments therefore matters.
float largerOf(float a, float b) noexcept { return a > b ? a : b; }
float smallerOf(float a, float b) noexcept { return a < b ? a : b; }

// max(max(minimum, 0), v held to the maximum when it is set), as the built-in measurement holds it.
float heldToLimits(float v, float minimum, float maximum) noexcept {
  // The minimum is applied last and wins a conflict: v = 50 with minimum 40 and maximum 30 is
  // first held to 30, then raised to 40. A maximum of 0 or less sets no limit.
  const float held = maximum > 0.0f ? smallerOf(v, maximum) : v;
  return largerOf(largerOf(minimum, 0.0f), held);
}

// Whether a kind-15 child of a column is measured at most at 80 % of the column's width.
bool limitedTo80(const WidgetNode& child) noexcept {
  // A declared width, a maximum width or sizing mode 4 each lift the limit. The negated
  // comparisons make a NaN width count as not set.
  return (child.kind & 0x3Fu) == 15 && !(child.frame.width > 0.0f) && !(child.maxWidth > 0.0f) &&
         (child.sizingMode & 7u) != 4;
}

}  // namespace

// Gets a whole plan from one hook call and then carries it out. The plan is either a finished
// height, the widget's intrinsic height, a rich-text width, or one record for each in-flow child
// saying how wide to measure it. The hook never sees a measured child height; combining the
// heights happens here.
float planWrappedLayout(ExtensionHook hook, const WidgetNode& w, const LayoutContext& c, std::uint64_t depth,
                        float width) noexcept {
  namespace wp = wrapped_plan;
  // Counts and depth travel as 32-bit fields, so a larger value stops here instead of being cut
  // short by the casts below.
  if (w.childCount > UINT32_MAX) frameworkPanic("wrapped child count exceeds wire range");
  if (depth > UINT32_MAX) frameworkPanic("wrapped depth exceeds wire range");
  std::uint64_t n = 0;
  // Only in-flow children get an entry, so entry k and result record k belong to the k-th in-flow
  // child, not to children[k].
  for (std::uint64_t i = 0; i < w.childCount; ++i) n += inFlow(w.children[i]) ? 1 : 0;
  const std::size_t size = wp::kHeader + wp::kEntry * n;
  const std::size_t resultSize = wp::kResultHeader + wp::kRecord * n;
  internal::PacketBuffer<wp::kLocalPacket> request(size, "wrapped layout allocation failed");
  internal::PacketBuffer<wp::kLocalPacket> result(resultSize, "wrapped layout allocation failed");
  std::uint8_t* q = request.data();
  // Fields written only for some kinds, such as the icon and gap values of kind 17, must read as 0
  // for the others.
  std::memset(q, 0, size);
  const std::uint8_t kind = static_cast<std::uint8_t>(w.kind & 0x3Fu);
  put16(q, wp::kProgram);
  q[wp::kKindCodeAt] = static_cast<std::uint8_t>(widgetKindWireCode(w.kind));
  // The bits add up: an expanded widget with a label and children, but no spans and not
  // virtualized, sends 1 + 4 + 16 = 21. A value of 0.5 or more counts as expanded.
  q[wp::kFlagsAt] = static_cast<std::uint8_t>(((w.expanded & 1u) != 0 || w.value >= 0.5f ? 1u : 0u) |
                                              ((w.virtualized & 1u) != 0 ? 2u : 0u) | (w.labelLength > 0 ? 4u : 0u) |
                                              (w.spanCount != 0 ? 8u : 0u) | (w.childCount != 0 ? 16u : 0u));
  put32(q + wp::kCountAt, static_cast<std::uint32_t>(n));
  put32(q + wp::kDepthAt, static_cast<std::uint32_t>(depth));
  putF(q + wp::kWidthAt, width);
  const float limits[4] = {w.minWidth, w.minHeight, w.maxWidth, w.maxHeight};
  std::memcpy(q + wp::kLimitsAt, limits, sizeof limits);
  putF(q + wp::kDeclaredHeightAt, w.frame.height);
  const WidgetInsets p = effectivePadding(w, c);
  const float padding[4] = {p.top, p.right, p.bottom, p.left};
  std::memcpy(q + wp::kPaddingAt, padding, sizeof padding);
  putF(q + wp::kSpacingAt, w.spacing);
  q[wp::kKindAt] = kind;
  // The theme's parts of the two kinds whose rules use them (asked only for those kinds, so no
  // other widget asks the metric owner anything more).
  if (kind == 14) putF(q + wp::kLeadAt, measureWidgetMinimum(w, c).height);
  if (kind == 17) {
    const float font = textFontSize(w, c);
    putF(q + wp::kLeadAt, 1.25f * font);
    putF(q + wp::kIconAt, themeScaled(16, w, c));
    putF(q + wp::kIconGapAt, classPadding(c.spaceMd, w, c));
    putF(q + wp::kLabelGapAt, densityScaled(c.spaceXs, c));
    // The lead above and this minimum both use 1.25 * font, 17.5 at font size 14, so a change to
    // the factor has to be made in both places.
    putF(q + wp::kPanelMinimumAt, largerOf(themeScaled(52, w, c), 2 * panelPadding(w, c) + 1.25f * font));
  }
  {
    std::uint64_t k = 0;
    for (std::uint64_t i = 0; i < w.childCount; ++i) {
      const WidgetNode& child = w.children[i];
      if (!inFlow(child)) continue;
      // k moves on only for in-flow children, which packs the entries without holes. With child 1
      // anchored, child 2 lands in entry 1, and the stored child index is the way back to it.
      std::uint8_t* e = q + wp::kHeader + wp::kEntry * k++;
      put32(e + wp::kChildFlagsAt, wp::kInFlow | (limitedTo80(child) ? wp::kLimitedTo80 : 0u));
      putF(e + wp::kChildWidthAt, child.frame.width);
      put32(e + wp::kChildIndexAt, static_cast<std::uint32_t>(i));
    }
  }
  std::uint8_t* r = result.data();
  static constexpr std::string_view kBroken = "invalid compiled wrapped plan";
  callCompiledHook(hook, q, size, std::span<std::uint8_t>(r, resultSize), exactAnswer(kBroken),
                   [&](CompiledAnswerView v) -> std::string_view {
                     // The code after the call uses mode, combination and records without testing
                     // them again, so their ranges are settled here. The two bytes at 6 and 7 have
                     // to be 0.
                     const std::uint8_t mode = v.u8(wp::kModeAt), combine = v.u8(wp::kCombineAt);
                     if (v.u32(wp::kVersionAt) != 1 || mode > wp::kRichText || combine > wp::kSum ||
                         v.u8(6) != 0 || v.u8(7) != 0) {
                       return kBroken;
                     }
                     // Only a plan of child measurements carries a combination, a gap, a floor
                     // and child records; a rich-text plan carries its width, a plain height the
                     // height, the intrinsic height nothing.
                     if (mode != wp::kChildren) {
                       if (combine != 0 || !v.zero(wp::kGapAt, resultSize)) return kBroken;
                       if (mode == wp::kIntrinsic && v.u32(wp::kValueAt) != 0) return kBroken;
                       return "";
                     }
                     for (std::uint64_t k = 0; k < n; ++k) {
                       const std::size_t at = wp::kResultHeader + wp::kRecord * k;
                       const std::uint32_t how = v.u32(at + wp::kHowAt);
                       const std::uint32_t flags = get32(q + wp::kHeader + wp::kEntry * k + wp::kChildFlagsAt);
                       // A skipped child may not carry a width, and the 80 % rule is accepted only
                       // for a child whose request entry was flagged for it.
                       if (how > wp::kAtRowWidth || (how == wp::kSkip && v.u32(at + wp::kRecordWidthAt) != 0) ||
                           (how == wp::kAtLimitedWidth && (flags & wp::kLimitedTo80) == 0)) {
                         return kBroken;
                       }
                     }
                     return "";
                   });
  const std::uint8_t mode = r[wp::kModeAt];
  const float value = getF(r + wp::kValueAt);
  // A plain height is final: neither padding nor the widget's limits are applied to it.
  if (mode == wp::kHeight) return value;
  // The intrinsic height is held to the limits, but no padding is added to it here.
  if (mode == wp::kIntrinsic) return heldToLimits(measureIntrinsicSize(w, c, 0).height, w.minHeight, w.maxHeight);
  float content = 0.0f;
  if (mode == wp::kRichText) {
    content = measureRichTextHeight(w, c, value);
  } else {
    const bool sum = r[wp::kCombineAt] == wp::kSum;
    const float gap = getF(r + wp::kGapAt);
    float combined = 0.0f;
    std::uint64_t measured = 0;
    for (std::uint64_t k = 0; k < n; ++k) {
      const std::uint8_t* record = r + wp::kResultHeader + wp::kRecord * k;
      const std::uint32_t how = get32(record + wp::kHowAt);
      if (how == wp::kSkip) continue;
      // Translates record k back to the child's real index, which both children[] and
      // rowChildWidth need.
      const std::uint32_t i = get32(q + wp::kHeader + wp::kEntry * k + wp::kChildIndexAt);
      const WidgetNode& child = w.children[i];
      float at = getF(record + wp::kRecordWidthAt);
      if (how == wp::kAtRowWidth) {
        at = rowChildWidth(w, i, c, at);
      } else if (how == wp::kAtLimitedWidth) {
        const float given = at;
        // The child gets its intrinsic width, but no more than the given width and no more than
        // the larger of 80 % of it and its own minimum. Given 200 and an intrinsic width of 300,
        // the result is 160; with a minimum width of 180 it is 180. A given width of 0 or less
        // skips the 80 % step.
        at = smallerOf(given, measureIntrinsicSize(child, c, depth + 1).width);
        if (given > 0.0f) at = smallerOf(at, largerOf(0.8f * given, largerOf(child.minWidth, 0.0f)));
      }
      const float h = measureHeightForWidth(child, c, depth + 1, at);
      combined = sum ? combined + h : largerOf(combined, h);
      ++measured;
    }
    if (sum) {
      // Gaps lie only between measured children, so skipped ones add none: three heights of 20
      // with gap 4 give 60 + 8 = 68, and the plan's value is added on top.
      if (measured >= 2) combined += gap * static_cast<float>(measured - 1);
      content = value + combined;
    } else {
      // Here the children share one row, so the tallest counts and the gap appears once, between
      // the value and that row: value 10, gap 4 and heights 20 and 30 give 44. If no child has
      // height, the gap is dropped.
      content = value + (combined > 0.0f ? gap : 0.0f) + combined;
    }
    // The floor applies to the content before padding, while the widget's own limits below apply
    // to the padded height.
    content = largerOf(content, getF(r + wp::kFloorAt));
  }
  return heldToLimits(p.top + content + p.bottom, w.minHeight, w.maxHeight);
}

// Finds out whether a subtree holds span content by letting the hook choose which children to look
// into. The hook either answers or names one child; that child is searched by containsSpanContent,
// its result is stored in the request, and the hook is called again. A hook that can decide early
// leaves the other children unsearched.
bool compiledSpanContent(ExtensionHook hook, const WidgetNode& w, std::uint64_t depth,
                         const LayoutContext& c) noexcept {
  namespace sc = span_content;
  if (w.childCount > UINT32_MAX) frameworkPanic("span child count exceeds wire range");
  const std::size_t size = sc::kHeader + 4 * w.childCount;
  internal::PacketBuffer<4096> request(size, "span subtree allocation failed");
  std::uint8_t* q = request.data();
  std::memset(q, 0, size);
  put16(q, sc::kOperation);
  q[sc::kKindAt] = static_cast<std::uint8_t>(w.kind & 0x3Fu);
  q[sc::kRunsAt] = w.spanCount != 0 ? 1 : 0;
  // Depth saturates here, unlike in the wrapped requests, which panic. A huge depth thus stays
  // huge instead of wrapping round to a small one that would look far from the limit.
  put32(q + sc::kDepthAt, depth > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(depth));
  put32(q + sc::kLimitAt, static_cast<std::uint32_t>(kLayoutDepthLimit));
  put32(q + sc::kCountAt, static_cast<std::uint32_t>(w.childCount));
  alignas(4) std::uint8_t a[sc::kResult];
  // Each child is asked about once, so the exchange ends after at most childCount + 1 answers.
  for (;;) {
    callCompiledHook(hook, q, size, a, exactAnswer("invalid span subtree result"),
                     [&](CompiledAnswerView v) -> std::string_view {
                       if (v.u32(sc::kVersionAt) != 1 || v.u32(sc::kAskAt) > 1 || v.u32(sc::kAnswerAt) > 1) {
                         return "invalid span subtree result";
                       }
                       // A final answer must name child 0 and a question must leave the answer
                       // field 0, so a reply cannot be both at once.
                       if (v.u32(sc::kAskAt) == 0) return v.u32(sc::kChildAt) == 0 ? "" : "invalid absent measurement fields";
                       if (v.u32(sc::kAnswerAt) != 0) return "invalid absent measurement fields";
                       const std::uint32_t child = v.u32(sc::kChildAt);
                       // A non-zero slot means this child has been answered already. Refusing to
                       // repeat it is what bounds the loop.
                       if (child >= w.childCount || get32(q + sc::kAnswersAt + 4 * std::size_t{child}) != 0) {
                         return "invalid span child continuation";
                       }
                       return "";
                     });
    if (get32(a + sc::kAskAt) == 0) return get32(a + sc::kAnswerAt) == 1;
    const std::uint32_t child = get32(a + sc::kChildAt);
    const bool yes = containsSpanContent(w.children[child], depth + 1, c);
    // 1 means no and 2 means yes, because 0 has to keep meaning not asked yet.
    put32(q + sc::kAnswersAt + 4 * std::size_t{child}, yes ? 2 : 1);
  }
}

// Computes a wrapped height by question and answer. The hook may ask for the widget's intrinsic
// size, its rich-text height, or a width or height of one child; the value is stored in the
// request and the hook is called again. Unlike planWrappedLayout, the hook sees the measured
// numbers and does the combining, so its final value is returned as it is, without padding or
// limits added here.
float compiledWrappedHeight(ExtensionHook hook, const WidgetNode& w, const LayoutContext& c, std::uint64_t depth,
                            float width) noexcept {
  namespace wh = wrapped_height;
  if (w.childCount > UINT32_MAX) frameworkPanic("wrapped child count exceeds wire range");
  if (depth > UINT32_MAX) frameworkPanic("wrapped depth exceeds wire range");
  // Out-of-flow children get entries too, so the child number in an answer indexes both the
  // entries and children[] directly.
  const std::size_t size = wh::kChildrenAt + wh::kEntry * w.childCount;
  internal::PacketBuffer<4096> request(size, "wrapped measurement allocation failed");
  std::uint8_t* q = request.data();
  std::memset(q, 0, size);
  put16(q, wh::kOperation);
  q[wh::kKindAt] = static_cast<std::uint8_t>(w.kind & 0x3Fu);
  // These bits differ from those in planWrappedLayout: here 2 is theme padding and 4 is
  // virtualized, so the two expressions cannot be swapped.
  q[wh::kFlagsAt] = static_cast<std::uint8_t>(((w.expanded & 1u) != 0 || w.value >= 0.5f ? 1u : 0u) |
                                              ((w.usesThemePadding & 1u) != 0 ? 2u : 0u) |
                                              ((w.virtualized & 1u) != 0 ? 4u : 0u));
  put32(q + wh::kCountAt, static_cast<std::uint32_t>(w.childCount));
  put32(q + wh::kDepthAt, static_cast<std::uint32_t>(depth));
  put32(q + wh::kLimitAt, static_cast<std::uint32_t>(kLayoutDepthLimit));
  putF(q + wh::kWidthAt, width);
  putF(q + wh::kMaxHeightAt, w.maxHeight);
  const WidgetInsets p = effectivePadding(w, c);
  const float padding[4] = {p.top, p.right, p.bottom, p.left};
  std::memcpy(q + wh::kPaddingAt, padding, sizeof padding);
  collectWidgetMetrics(q + wh::kMetricsAt, 0, w, c, 0.0f);
  for (std::uint64_t i = 0; i < w.childCount; ++i) {
    const WidgetNode& child = w.children[i];
    std::uint8_t* e = q + wh::kChildrenAt + i * wh::kEntry;
    // The hook receives the separate facts behind the 80 % rule, together with the widths below,
    // rather than the verdict that limitedTo80 gives.
    put32(e + wh::kChildFlagsAt, (inFlow(child) ? 1u : 0u) | ((child.kind & 0x3Fu) == 15 ? 2u : 0u) |
                                     ((child.sizingMode & 7u) == 4 ? 4u : 0u));
    putF(e + wh::kChildWidthAt, child.frame.width);
    putF(e + wh::kChildMinWidthAt, child.minWidth);
    putF(e + wh::kChildMaxWidthAt, child.maxWidth);
  }
  alignas(4) std::uint8_t a[wh::kResult];
  for (;;) {
    callCompiledHook(hook, q, size, a, exactAnswer("invalid wrapped measurement result"),
                     [&](CompiledAnswerView v) -> std::string_view {
                       const std::uint32_t step = v.u32(wh::kStepAt), child = v.u32(wh::kChildAt);
                       if (v.u32(wh::kVersionAt) != 1 || step > wh::kChildHeight || !v.zero(16, wh::kResult)) {
                         return "invalid wrapped measurement result";
                       }
                       const std::uint32_t answered = get32(q + wh::kAnsweredAt);
                       // The comparison relies on the order of the step codes: those up to
                       // kRichText concern the widget itself and must name child 0, and those
                       // above it concern one child.
                       if (step <= wh::kRichText) {
                         if (child != 0) return "invalid absent measurement fields";
                         if ((step == wh::kIntrinsic && (answered & 1u) != 0) ||
                             (step == wh::kRichText && (answered & 2u) != 0)) {
                           return "repeated wrapped measurement";
                         }
                         return "";
                       }
                       // The range test has to come first, since inFlow reads children[child].
                       if (child >= w.childCount || !inFlow(w.children[child])) return "invalid wrapped child continuation";
                       const std::uint32_t slots = get32(q + wh::kChildrenAt + std::size_t{child} * wh::kEntry + wh::kSlotsAt);
                       // Each child has one width slot, bit 1, and one height slot, bit 2. Row
                       // width and intrinsic width share the first, so only one of them can be
                       // asked per child. With three in-flow children there are at most 2 + 3 * 2
                       // = 8 questions before the hook has to finish.
                       if ((step == wh::kChildHeight ? slots & 2u : slots & 1u) != 0) return "repeated wrapped measurement";
                       return "";
                     });
    const std::uint32_t step = get32(a + wh::kStepAt);
    const float value = getF(a + wh::kValueAt);
    if (step == wh::kDone) return value;
    if (step == wh::kIntrinsic) {
      const Size s = measureIntrinsicSize(w, c, 0);
      putF(q + wh::kIntrinsicAt, s.width);
      putF(q + wh::kIntrinsicAt + 4, s.height);
      // The mark goes in together with the values: it tells a measured 0 from a missing one, and
      // the check above uses it to refuse the same question again.
      put32(q + wh::kAnsweredAt, get32(q + wh::kAnsweredAt) | 1u);
      continue;
    }
    if (step == wh::kRichText) {
      putF(q + wh::kRichTextAt, measureRichTextHeight(w, c, value));
      put32(q + wh::kAnsweredAt, get32(q + wh::kAnsweredAt) | 2u);
      continue;
    }
    const std::uint32_t i = get32(a + wh::kChildAt);
    std::uint8_t* e = q + wh::kChildrenAt + std::size_t{i} * wh::kEntry;
    if (step == wh::kChildHeight) {
      // For this step the answer's value is the width at which the child is to be measured.
      putF(e + wh::kHeightSlotAt, measureHeightForWidth(w.children[i], c, depth + 1, value));
      put32(e + wh::kSlotsAt, get32(e + wh::kSlotsAt) | 2u);
    } else {
      // A row width depends on the value sent by the hook, while an intrinsic width ignores it.
      // Both end in the same slot.
      const float answer = step == wh::kRowWidth ? rowChildWidth(w, i, c, value)
                                                 : measureIntrinsicSize(w.children[i], c, depth + 1).width;
      putF(e + wh::kWidthSlotAt, answer);
      put32(e + wh::kSlotsAt, get32(e + wh::kSlotsAt) | 1u);
    }
  }
}

// Gets the content extent of a virtual list or grid in two calls. The first answer tells whether a
// measured row extent is needed, measureRowExtent supplies it if so, and the second answer carries
// the extent. All children get an entry by index, with out-of-flow ones left zero.
float compiledVirtualFlow(ExtensionHook hook, const WidgetNode& w, const LayoutContext& c, float viewport,
                          FlowRowExtent measureRowExtent) noexcept {
  namespace vf = virtual_flow;
  if (w.childCount > UINT32_MAX) frameworkPanic("virtual flow child count exceeds wire range");
  std::uint32_t n = 0;
  for (std::uint64_t i = 0; i < w.childCount; ++i) n += inFlow(w.children[i]) ? 1u : 0u;
  // A kind-3 widget without in-flow children is not treated as a grid, so no grid plan is asked
  // for with a count of 0.
  const bool grid = (w.kind & 0x3Fu) == 3 && n > 0;
  std::size_t size = 0, resultSize = 0;
  // Both sizes are computed with overflow checks before any memory is taken, since a wrapped size
  // would give buffers smaller than the writes below.
  if (__builtin_mul_overflow(w.childCount, vf::kEntry, &size) || __builtin_add_overflow(size, vf::kHeader, &size) ||
      __builtin_mul_overflow(w.childCount, std::size_t{32}, &resultSize) ||
      __builtin_add_overflow(resultSize, vf::kResultHeader, &resultSize)) {
    frameworkPanic("virtual content allocation failed");
  }
  internal::PacketBuffer<vf::kLocalPacket> request(size, "virtual content allocation failed");
  internal::PacketBuffer<vf::kLocalPacket> result(resultSize, "virtual content allocation failed");
  std::uint8_t* q = request.data();
  std::memset(q, 0, size);
  q[0] = vf::kProgram;
  q[vf::kOptionsAt] = static_cast<std::uint8_t>((grid ? 1u : 0u) | (w.itemCount != 0 ? 2u : 0u) |
                                                (w.contentExtent > 0.0f ? 4u : 0u));
  put32(q + vf::kCountAt, static_cast<std::uint32_t>(w.childCount));
  const float frame[4] = {w.frame.x, w.frame.y, w.frame.width, w.frame.height};
  std::memcpy(q + vf::kFrameAt, frame, sizeof frame);
  putF(q + vf::kSpacingAt, w.spacing);
  putF(q + vf::kRowExtentAt, w.rowExtent);
  putF(q + vf::kViewportAt, viewport);
  putF(q + vf::kOffsetAt, w.value);
  put64(q + vf::kItemCountAt, w.itemCount);
  put64(q + vf::kLeadingAt, w.leadingItemCount);
  put64(q + vf::kColumnsAt, w.columns);
  putF(q + vf::kContentExtentAt, w.contentExtent);
  put32(q + vf::kInFlowAt, n);
  for (std::uint64_t i = 0; i < w.childCount; ++i) {
    const WidgetNode& child = w.children[i];
    if (!inFlow(child)) continue;
    // Uses i, not a running count, so skipped children leave zeroed entries whose flow field stays
    // 0.
    std::uint8_t* e = q + vf::kHeader + i * vf::kEntry;
    put32(e + vf::kEntryFlowAt, 1);
    put32(e + vf::kEntryKindAt, child.kind & 0x3Fu);
    const float box[8] = {child.frame.x,   child.frame.y,     child.frame.width, child.frame.height,
                          child.minWidth,  child.minHeight,   child.maxWidth,    child.maxHeight};
    std::memcpy(e + vf::kEntryFrameAt, box, sizeof box);
  }
  std::uint64_t cols = 1;
  if (grid) {
    // The grid plan comes first because its columns and rows are part of the request, and its
    // column count is also what measureRowExtent is given. Anything but a grid measures with one
    // column.
    const GridPlan plan = queryGridPlan(hook, GridPlanRequest{2, n, w.columns, 0, w.frame, w.spacing, w.rowExtent, w.value});
    put32(q + vf::kPlanColumnsAt, plan.columns);
    put32(q + vf::kPlanRowsAt, plan.rows);
    cols = plan.columns;
  }
  // The answer must begin with the same four bytes as the request. They are read once, after the
  // header has been filled, and compared in both calls.
  const std::uint32_t first = get32(q);
  auto ask = [&] {
    callCompiledHook(hook, q, size, std::span<std::uint8_t>(result.data(), resultSize),
                     exactAnswer("invalid compiled virtual flow plan"), [&](CompiledAnswerView v) -> std::string_view {
                       return v.u32(0) == first ? "" : "invalid compiled virtual flow plan";
                     });
  };
  ask();
  // Measuring is skipped when the first answer's need field is 2 or when the widget declares a
  // positive row extent.
  if (get32(result.data() + vf::kNeedAt) != 2 && !(w.rowExtent > 0.0f)) {
    putF(q + vf::kMeasuredAt, measureRowExtent(w, c, cols));
  }
  // The extent is read from this second answer, which can take the measured row extent into
  // account. The call is made even when nothing was measured.
  ask();
  return getF(result.data() + vf::kExtentAt);
}

}  // namespace ui::layout

namespace ui::layout {
namespace {

// The intrinsic size of a child along or across a main axis; a separator's main size is its
// intrinsic height and its cross size its width on either axis.
float axisIntrinsic(const WidgetNode& child, bool vertical, bool main, const LayoutContext& c) noexcept {
  const Size s = measureIntrinsicSize(child, c, 0);
  if ((child.kind & 0x3Fu) == 53) return main ? s.height : s.width;
  // The test covers four cases at once: height is the main size on a vertical axis and the cross
  // size on a horizontal one, and width is the reverse.
  return vertical == main ? s.height : s.width;
}

// Turns a child's frame into main and cross terms without measuring anything; both intrinsic sizes
// stay 0. It marks the child as in flow without testing it, so out-of-flow children have to be
// left out by the caller.
AxisChildEntry declaredAxisEntry(const WidgetNode& child, bool vertical, const LayoutContext& c) noexcept {
  namespace ac = axis_child;
  const unsigned kind = child.kind & 0x3Fu;
  // Stretching needs kind 12, a sizing mode whose low three bits are 0 or 1, and both theme bits
  // set.
  const bool stretch = kind == 12 && (child.sizingMode & 6u) == 0 && (c.panelTheme & 1u) != 0 && (c.fillTheme & 1u) != 0;
  AxisChildEntry e{};
  // This flag looks only at kind and sizing mode, unlike limitedTo80; the declared width and the
  // maximum travel in the entry's other fields.
  e.flags = ac::kInFlow | (stretch ? ac::kStretch : 0u) | (kind == 15 && (child.sizingMode & 7u) != 4 ? ac::kLimitedTo80 : 0u);
  e.weight = child.weight;
  // On a vertical axis a frame 100 wide and 40 high gives main 40 and cross 100; on a horizontal
  // one the two change places.
  e.declaredMain = vertical ? child.frame.height : child.frame.width;
  e.declaredCross = vertical ? child.frame.width : child.frame.height;
  e.offsetMain = vertical ? child.frame.y : child.frame.x;
  e.offsetCross = vertical ? child.frame.x : child.frame.y;
  e.minWidth = child.minWidth;
  e.minHeight = child.minHeight;
  e.maxWidth = child.maxWidth;
  e.maxHeight = child.maxHeight;
  return e;
}

// A positive declared size or a positive weight settles the main size, so no intrinsic one is
// needed. The cross size has no weight and is measured only when the caller wants it.
bool measuresMain(const AxisChildEntry& e) noexcept { return !(e.declaredMain > 0.0f) && !(e.weight > 0.0f); }
bool measuresCross(const AxisChildEntry& e, bool wantCross) noexcept { return wantCross && !(e.declaredCross > 0.0f); }

}  // namespace

// Describes one child for a row or column, through the hook when the context carries one and
// otherwise by measuring here. Both ways leave an intrinsic size at 0 when measuresMain or
// measuresCross rules it out.
AxisChildEntry describeAxisChild(const WidgetNode& child, bool vertical, bool wantCross,
                                 const LayoutContext& c) noexcept {
  if (c.wrappedMeasurementHook != nullptr) {
    return askAxisMeasurement(layoutHookFunction(c.wrappedMeasurementHook), child, vertical, wantCross, c);
  }
  AxisChildEntry e = declaredAxisEntry(child, vertical, c);
  if (measuresMain(e)) e.intrinsicMain = axisIntrinsic(child, vertical, true, c);
  if (measuresCross(e, wantCross)) e.intrinsicCross = axisIntrinsic(child, vertical, false, c);
  return e;
}

// Lets the hook build the axis entry, measuring the child's main or cross size on request. Each
// size can be asked for once, so the loop ends after at most three calls: two questions and the
// final entry.
AxisChildEntry askAxisMeasurement(ExtensionHook hook, const WidgetNode& child, bool vertical, bool wantCross,
                                  const LayoutContext& c) noexcept {
  namespace am = axis_measurement;
  namespace ac = axis_child;
  // Serves only to check the hook's answer: it tells which intrinsic sizes may be non-zero. The
  // entry returned is the hook's own.
  const AxisChildEntry declared = declaredAxisEntry(child, vertical, c);
  alignas(8) std::uint8_t q[am::kRequest] = {};
  put16(q, am::kOperation);
  q[am::kAxisAt] = vertical ? 1 : 0;
  q[am::kFlagsAt] = static_cast<std::uint8_t>((wantCross ? am::kWantsCross : 0u) |
                                              ((c.panelTheme & 1u) != 0 ? am::kPanelTheme : 0u) |
                                              ((c.fillTheme & 1u) != 0 ? am::kFillTheme : 0u));
  q[am::kKindAt] = static_cast<std::uint8_t>(child.kind & 0x3Fu);
  q[am::kSizingAt] = static_cast<std::uint8_t>(child.sizingMode & 7u);
  const float box[9] = {child.frame.x,   child.frame.y,  child.frame.width, child.frame.height, child.minWidth,
                        child.minHeight, child.maxWidth, child.maxHeight,   child.weight};
  std::memcpy(q + am::kFrameAt, box, sizeof box);
  alignas(8) std::uint8_t a[am::kResult];
  for (;;) {
    callCompiledHook(hook, q, sizeof q, a, exactAnswer("invalid axis measurement result"),
                     [&](CompiledAnswerView v) -> std::string_view {
                       const std::uint32_t step = v.u32(am::kContinuationAt);
                       if (v.u32(am::kVersionAt) != 1 || step > am::kCross) return "invalid axis measurement result";
                       if (!v.zero(8, am::kEntryAt)) return "invalid absent measurement fields";
                       if (step != am::kFinal) {
                         // A question must leave the whole entry zero, so a half-filled entry
                         // cannot pass for a final one.
                         if (!v.zero(am::kEntryAt, am::kResult)) return "invalid absent measurement fields";
                         const std::uint8_t bit = step == am::kMain ? 1 : 2;
                         // Bit 1 marks the main size as answered and bit 2 the cross size. A cross
                         // question is also refused when the caller did not want that size.
                         if ((q[am::kAnsweredAt] & bit) != 0 || (step == am::kCross && !wantCross)) {
                           return "invalid axis continuation";
                         }
                         return "";
                       }
                       const std::uint32_t flags = v.u32(am::kEntryAt + ac::kFlagsAt);
                       // The final entry must keep the in-flow flag and may not set flags above
                       // the known limit.
                       if (flags > ac::kFlagsLimit || (flags & ac::kInFlow) == 0) return "invalid axis child flags";
                       // Sizes the question rules out stay 0.
                       if ((!measuresMain(declared) && v.f32(am::kEntryAt + ac::kIntrinsicMainAt) != 0.0f) ||
                           (!measuresCross(declared, wantCross) && v.f32(am::kEntryAt + ac::kIntrinsicCrossAt) != 0.0f)) {
                         return "invalid wrapped measurement query";
                       }
                       return "";
                     });
    const std::uint32_t step = get32(a + am::kContinuationAt);
    if (step == am::kFinal) break;
    const bool main = step == am::kMain;
    // The two answers sit side by side, main at offset 0 and cross at offset 4, and the bit set
    // below tells the hook which of them is filled in.
    putF(q + am::kIntrinsicAt + (main ? 0 : 4), axisIntrinsic(child, vertical, main, c));
    q[am::kAnsweredAt] = static_cast<std::uint8_t>(q[am::kAnsweredAt] | (main ? 1u : 2u));
  }
  const std::uint8_t* e = a + am::kEntryAt;
  AxisChildEntry out{};
  out.flags = get32(e + ac::kFlagsAt);
  out.weight = getF(e + ac::kWeightAt);
  out.declaredMain = getF(e + ac::kDeclaredMainAt);
  out.declaredCross = getF(e + ac::kDeclaredCrossAt);
  out.offsetMain = getF(e + ac::kOffsetMainAt);
  out.offsetCross = getF(e + ac::kOffsetCrossAt);
  // The four limits are consecutive floats in the order minimum width, minimum height, maximum
  // width, maximum height. They stay in width and height terms and are not turned to the axis.
  out.minWidth = getF(e + ac::kLimitsAt);
  out.minHeight = getF(e + ac::kLimitsAt + 4);
  out.maxWidth = getF(e + ac::kLimitsAt + 8);
  out.maxHeight = getF(e + ac::kLimitsAt + 12);
  out.intrinsicMain = getF(e + ac::kIntrinsicMainAt);
  out.intrinsicCross = getF(e + ac::kIntrinsicCrossAt);
  return out;
}

}  // namespace ui::layout
