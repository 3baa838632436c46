/*
 * Lets a compiled hook decide when a canvas view's tooltip is cleared, hidden or shown, while the
 * runtime gathers the facts and carries out the answer. Each frame asks up to two questions, the
 * second only if the first did not clear the pending tooltip.
 */
#include "ui/frame_step/tooltip_timing_hook.h"

#include "ui/frame/canvas_frame.h"
#include "ui/frame_step/motion_stages.h"
#include "ui/runtime/canvas_render_state.h"
#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/panic.h"

namespace ui::frame {
namespace {

namespace tt = tooltip_timing;

// Sends four bytes and takes back one. An answer above most is rejected by the validator, which
// returns an empty text for a valid one.
std::uint8_t ask(ExtensionHook hook, std::uint8_t phase, std::uint8_t flags, std::uint8_t most) noexcept {
  const std::uint8_t request[4] = {tt::kOperation, phase, flags, 0};
  std::uint8_t answer[1];
  callCompiledHook(hook, request, sizeof request, answer, exactAnswer("invalid compiled tooltip pointer result"),
                   [most](CompiledAnswerView a) -> std::string_view {
                     return a.u8(0) <= most ? "" : "invalid compiled tooltip pointer result";
                   });
  return answer[0];
}

}  // namespace

PlatformError runCompiledTooltipTimers(RuntimeState& state, std::size_t vi, std::uint64_t now) noexcept {
  ViewRecord& view = state.views[vi];
  CanvasRenderState* render = canvasRenderState(state, vi, false);
  if (render == nullptr) return PlatformError::Success;
  const LayerServices& ls = state.layerServices;
  auto place = [&]() { return ls.placeTooltips != nullptr ? ls.placeTooltips(ls.context, &state, vi) : PlatformError::Success; };
  CanvasTooltipState& t = render->tooltip;
  const ExtensionHook hook = t.timingHook;
  const bool eligible = view.windowFocused && state.applicationActive == 1;
  // A deadline of 0 means that no hide is scheduled.
  const bool hideReached = t.hideDeadlineNs != 0 && t.hideDeadlineNs <= now;
  const auto first = static_cast<std::uint8_t>((eligible ? tt::kEligible : 0) | (t.shown != 0 ? tt::kShown : 0) |
                                               (t.pinned != 0 ? tt::kPinned : 0) | (hideReached ? tt::kHideReached : 0));
  const std::uint8_t decision = ask(hook, tt::kFirst, first, 3);
  // Tested before the hide, so an answer with both bits set only clears the pending tooltip and
  // ends the pass.
  if ((decision & tt::kClear) != 0) {
    clearPendingTooltip(t);
    return PlatformError::Success;
  }
  // Hiding does not end the pass: a pending tooltip can still be promoted in the same frame.
  if (decision != 0) {
    hideShownTooltip(t, now);
    if (PlatformError e = place(); e != PlatformError::Success) return e;
  }
  // Worked out after the hide, which is handed the same tooltip state.
  const bool showReached = now >= t.showDeadlineNs;
  const auto second =
      static_cast<std::uint8_t>((t.pending != 0 ? tt::kPending : 0) | (showReached ? tt::kShowReached : 0));
  if (ask(hook, tt::kSecond, second, 1) == 0) return PlatformError::Success;
  // The second request does not carry eligibility, so a yes is checked here against the runtime's
  // own facts before anything is promoted.
  requireCompiled(eligible && t.pending != 0 && showReached, "ineligible compiled tooltip deadline promotion");
  promotePendingTooltip(t);
  return place();
}

}  // namespace ui::frame
