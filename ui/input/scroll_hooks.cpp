/*
 * Packs one scroll question into a zeroed 26-byte request, has the container's own program answer
 * it in 8 bytes, and unpacks the two floats once they have passed the checks.
 */
#include "ui/input/scroll_hooks.h"

#include <cmath>
#include <string_view>

#include "ui/input/widget_queries.h"
#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"

namespace ui::input {

ScrollPolicyAnswer evaluateScrollPolicy(const WidgetNode& n, float offset, float viewport, float content,
                                        float change, std::uint8_t kind) noexcept {
  namespace sp = scroll_policy;
  // Kind, flag and program must all be there before the hook is called; otherwise the empty answer
  // has present false.
  if (kindOf(n) != 6 || (n.scrollPolicy & 1u) == 0 || n.policyHook == nullptr) return {};
  std::uint8_t request[sp::kRequest]{};
  request[sp::kKindAt] = kind;
  request[sp::kFlagsAt] = 1;
  putF(request + sp::kOffsetAt, offset);
  putF(request + sp::kViewportAt, viewport);
  putF(request + sp::kContentAt, content);
  putF(request + sp::kChangeAt, change);
  std::uint8_t answer[sp::kResult];
  callCompiledHook(reinterpret_cast<ExtensionHook>(const_cast<void*>(n.policyHook)), request, sizeof request, answer,
                   exactAnswer("invalid compiled scroll policy result"), [](CompiledAnswerView a) -> std::string_view {
                     // Both floats must be finite, even the second. Range is not checked: an
                     // offset of -5 passes.
                     return std::isfinite(a.f32(sp::kAnswerOffsetAt)) && std::isfinite(a.f32(sp::kAnswerSecondAt))
                                ? ""
                                : "invalid compiled scroll policy value";
                   });
  return {getF(answer + sp::kAnswerOffsetAt), getF(answer + sp::kAnswerSecondAt), true};
}

}  // namespace ui::input
