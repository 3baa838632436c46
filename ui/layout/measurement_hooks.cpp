#include "ui/layout/measurement_hooks.h"

#include <cstring>
#include <string_view>

#include "ui/layout/internal/packet_buffer.h"
#include "ui/layout/intrinsic.h"
#include "ui/layout/layout_hooks.h"
#include "ui/layout/layout_program.h"
#include "ui/layout/widget_metric_hook.h"
#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"

namespace ui::layout {
namespace {

bool inFlow(const WidgetNode& w) noexcept {
  const unsigned kind = w.kind & 0x3Fu;
  return w.anchored == 0 && (kind < 19 || kind > 21);
}

}  // namespace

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
                       if (v.u32(sc::kAskAt) == 0) return v.u32(sc::kChildAt) == 0 ? "" : "invalid absent measurement fields";
                       if (v.u32(sc::kAnswerAt) != 0) return "invalid absent measurement fields";
                       const std::uint32_t child = v.u32(sc::kChildAt);
                       if (child >= w.childCount || get32(q + sc::kAnswersAt + 4 * std::size_t{child}) != 0) {
                         return "invalid span child continuation";
                       }
                       return "";
                     });
    if (get32(a + sc::kAskAt) == 0) return get32(a + sc::kAnswerAt) == 1;
    const std::uint32_t child = get32(a + sc::kChildAt);
    const bool yes = containsSpanContent(w.children[child], depth + 1, c);
    put32(q + sc::kAnswersAt + 4 * std::size_t{child}, yes ? 2 : 1);
  }
}

float compiledWrappedHeight(ExtensionHook hook, const WidgetNode& w, const LayoutContext& c, std::uint64_t depth,
                            float width) noexcept {
  namespace wh = wrapped_height;
  if (w.childCount > UINT32_MAX) frameworkPanic("wrapped child count exceeds wire range");
  if (depth > UINT32_MAX) frameworkPanic("wrapped depth exceeds wire range");
  const std::size_t size = wh::kChildrenAt + wh::kEntry * w.childCount;
  internal::PacketBuffer<4096> request(size, "wrapped measurement allocation failed");
  std::uint8_t* q = request.data();
  std::memset(q, 0, size);
  put16(q, wh::kOperation);
  q[wh::kKindAt] = static_cast<std::uint8_t>(w.kind & 0x3Fu);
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
                       if (step <= wh::kRichText) {
                         if (child != 0) return "invalid absent measurement fields";
                         if ((step == wh::kIntrinsic && (answered & 1u) != 0) ||
                             (step == wh::kRichText && (answered & 2u) != 0)) {
                           return "repeated wrapped measurement";
                         }
                         return "";
                       }
                       if (child >= w.childCount || !inFlow(w.children[child])) return "invalid wrapped child continuation";
                       const std::uint32_t slots = get32(q + wh::kChildrenAt + std::size_t{child} * wh::kEntry + wh::kSlotsAt);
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
      putF(e + wh::kHeightSlotAt, measureHeightForWidth(w.children[i], c, depth + 1, value));
      put32(e + wh::kSlotsAt, get32(e + wh::kSlotsAt) | 2u);
    } else {
      const float answer = step == wh::kRowWidth ? rowChildWidth(w, i, c, value)
                                                 : measureIntrinsicSize(w.children[i], c, depth + 1).width;
      putF(e + wh::kWidthSlotAt, answer);
      put32(e + wh::kSlotsAt, get32(e + wh::kSlotsAt) | 1u);
    }
  }
}

float compiledVirtualFlow(ExtensionHook hook, const WidgetNode& w, const LayoutContext& c, float viewport,
                          FlowRowExtent measureRowExtent) noexcept {
  namespace vf = virtual_flow;
  if (w.childCount > UINT32_MAX) frameworkPanic("virtual flow child count exceeds wire range");
  std::uint32_t n = 0;
  for (std::uint64_t i = 0; i < w.childCount; ++i) n += inFlow(w.children[i]) ? 1u : 0u;
  const bool grid = (w.kind & 0x3Fu) == 3 && n > 0;
  std::size_t size = 0, resultSize = 0;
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
    std::uint8_t* e = q + vf::kHeader + i * vf::kEntry;
    put32(e + vf::kEntryFlowAt, 1);
    put32(e + vf::kEntryKindAt, child.kind & 0x3Fu);
    const float box[8] = {child.frame.x,   child.frame.y,     child.frame.width, child.frame.height,
                          child.minWidth,  child.minHeight,   child.maxWidth,    child.maxHeight};
    std::memcpy(e + vf::kEntryFrameAt, box, sizeof box);
  }
  std::uint64_t cols = 1;
  if (grid) {
    const GridPlan plan = queryGridPlan(hook, GridPlanRequest{2, n, w.columns, 0, w.frame, w.spacing, w.rowExtent, w.value});
    put32(q + vf::kPlanColumnsAt, plan.columns);
    put32(q + vf::kPlanRowsAt, plan.rows);
    cols = plan.columns;
  }
  const std::uint32_t first = get32(q);
  auto ask = [&] {
    callCompiledHook(hook, q, size, std::span<std::uint8_t>(result.data(), resultSize),
                     exactAnswer("invalid compiled virtual flow plan"), [&](CompiledAnswerView v) -> std::string_view {
                       return v.u32(0) == first ? "" : "invalid compiled virtual flow plan";
                     });
  };
  ask();
  if (get32(result.data() + vf::kNeedAt) != 2 && !(w.rowExtent > 0.0f)) {
    putF(q + vf::kMeasuredAt, measureRowExtent(w, c, cols));
  }
  ask();
  return getF(result.data() + vf::kExtentAt);
}

}  // namespace ui::layout
