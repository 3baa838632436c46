#include "ui/layout/measurement_hooks.h"

#include <cstring>
#include <string_view>

#include "ui/layout/internal/packet_buffer.h"
#include "ui/layout/layout_hooks.h"
#include "ui/layout/layout_program.h"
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
