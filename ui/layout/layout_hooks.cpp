#include "ui/layout/layout_hooks.h"

#include <cstring>

#include "ui/runtime/compiled_hook.h"

namespace ui::layout {
namespace {

void putRect(std::uint8_t* at, WidgetRect r) noexcept {
  const float v[4] = {r.x, r.y, r.width, r.height};
  std::memcpy(at, v, sizeof v);
}

}  // namespace

LayoutAdmission admitCompiledLayout(ExtensionHook hook, const WidgetNode& w, std::uint64_t depth,
                                    std::uint64_t count, std::uint64_t capacity) noexcept {
  namespace la = layout_admission;
  alignas(8) std::uint8_t q[la::kRequest] = {};
  const std::uint16_t op = la::kOperation;
  std::memcpy(q, &op, 2);
  q[la::kKindAt] = w.kind;
  q[la::kFlagsAt] = static_cast<std::uint8_t>(((w.virtualized & 1u) != 0 ? 1u : 0u) | (w.spanCount != 0 ? 2u : 0u));
  std::memcpy(q + la::kDepthAt, &depth, 8);
  std::memcpy(q + la::kCountAt, &count, 8);
  std::memcpy(q + la::kCapacityAt, &capacity, 8);
  std::uint8_t a[la::kResult];
  callCompiledHook(hook, q, sizeof q, a, exactAnswer("invalid layout admission result"),
                   [](CompiledAnswerView v) -> std::string_view {
                     if (v.u8(0) > la::kRefuseFull || v.u8(1) > 13) return "invalid layout admission result";
                     if (!v.zero(2, 4) || (v.u8(0) != la::kAdmit && v.u8(1) != 0)) return "invalid absent layout fields";
                     return "";
                   });
  if (a[0] == la::kRefuseDepth) return {PlatformError::WidgetDepthExceeded, LayoutCapability::none};
  if (a[0] == la::kRefuseFull || count >= capacity) return {PlatformError::WidgetLayoutListFull, LayoutCapability::none};
  return {PlatformError::Success, static_cast<LayoutCapability>(a[1])};
}

WidgetRect compiledCaptionFrame(ExtensionHook hook, WidgetRect frame, WidgetRect caption) noexcept {
  namespace cf = caption_frame;
  alignas(4) std::uint8_t q[cf::kRequest] = {3, 2, 1, 1};
  putRect(q + cf::kFrameAt, frame);
  putRect(q + cf::kCaptionAt, caption);
  std::uint8_t a[cf::kResult];
  callCompiledHook(hook, q, sizeof q, a, exactAnswer("invalid compiled surface frame"),
                   [](CompiledAnswerView v) -> std::string_view {
                     if (v.u8(0) == 0) return "invalid compiled caption frame";
                     return v.u8(0) == 1 ? "" : "invalid compiled surface frame";
                   });
  float r[4];
  std::memcpy(r, a + 1, sizeof r);
  return WidgetRect{r[0], r[1], r[2], r[3]};
}

}  // namespace ui::layout
