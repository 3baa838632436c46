/*
 * Turns pointer-stage questions into six-byte requests for a view program and hands back its
 * answers as plain values. The three ask functions fill a zeroed request and pass it through
 * callCompiledHook with a length check and a range check. The two that expect a single byte share
 * askOne. The built-in selectors are computed here without a program, from the phase and flag
 * bytes a program would be sent.
 */
#include "ui/input/pointer_intent_hooks.h"

#include <string_view>

#include "ui/runtime/compiled_hook.h"

namespace ui::input {
namespace {

namespace pi = pointer_stage;

constexpr std::string_view kResultText = "invalid compiled pointer intent result";
constexpr std::string_view kActionText = "invalid compiled pointer intent action";
constexpr std::string_view kSelectorsText = "invalid compiled pointer intent selectors";

// The const_cast comes first because reinterpret_cast may not drop const.
ExtensionHook hookOf(const void* program) noexcept {
  return reinterpret_cast<ExtensionHook>(const_cast<void*>(program));
}

// most is inclusive. The actions are consecutive low bits, so one comparison also rejects unknown
// bits: with most 7, an answer of 8 fails.
std::uint8_t askOne(const void* program, const std::uint8_t (&request)[pi::kRequest], std::uint8_t most) noexcept {
  std::uint8_t answer[pi::kResult];
  callCompiledHook(hookOf(program), request, sizeof request, answer, exactAnswer(kResultText),
                   [most](CompiledAnswerView a) -> std::string_view {
                     return a.u8(0) <= most ? std::string_view() : kActionText;
                   });
  return answer[0];
}

}  // namespace

PointerSelectors builtInPointerSelectors(std::uint8_t phase, std::uint8_t flags) noexcept {
  // A cancel is decided before the flags are read, so even a captured pointer loses its hover and
  // tracking.
  if (phase == 4) return {pi::kHoverNone, pi::kTrackStop, pi::kCursorDefault, pi::kReleasePress | pi::kTooltipsLeave};
  // The route's hit is the interactive hit at the point unless a drag captured the pointer.
  const std::uint8_t hover = (flags & pi::kCaptured) != 0 ? pi::kHoverPoint : pi::kHoverRouteHit;
  // A release outside the view ends the tracking; the pointer has left with the button.
  const std::uint8_t tracking = phase == 3 && (flags & pi::kInsideView) == 0 ? pi::kTrackStop : pi::kTrack;
  // The typed zero keeps the conditional a byte; a plain 0 would make it an int, which the braces
  // reject as narrowing. Phase 3 with flags 0 gives {2, 2, 0, 1}.
  return {hover, tracking, pi::kCursorHover, phase == 3 ? pi::kReleasePress : std::uint8_t{0}};
}

PointerSelectors askPointerSelectors(const void* program, std::uint8_t phase, std::uint8_t flags) noexcept {
  std::uint8_t request[pi::kRequest]{};
  request[pi::kFamilyAt] = pi::kFamily;
  request[pi::kOperationAt] = pi::kSelectors;
  request[pi::kPhaseAt] = phase;
  request[pi::kFlagsAt] = flags;
  std::uint8_t a[pi::kSelectorResult];
  callCompiledHook(hookOf(program), request, sizeof request, a, exactAnswer(kResultText),
                   [](CompiledAnswerView v) -> std::string_view {
                     // Each selector's values run without gaps from 0, so an upper bound is
                     // enough. The flags bound of 31 also admits bits 4, 8 and 16, which have no
                     // name in pointer_stage.
                     const bool fine = v.u8(pi::kHoverAt) <= pi::kHoverNone && v.u8(pi::kTrackingAt) <= pi::kTrackStop &&
                                       v.u8(pi::kCursorAt) <= pi::kCursorOnHoverChange &&
                                       v.u8(pi::kIntentFlagsAt) <= pi::kMostSelectorFlags;
                     return fine ? std::string_view() : kSelectorsText;
                   });
  return {a[pi::kHoverAt], a[pi::kTrackingAt], a[pi::kCursorAt], a[pi::kIntentFlagsAt]};
}

bool askPointerPress(const void* program, std::uint8_t phase, bool targeted) noexcept {
  std::uint8_t request[pi::kRequest]{};
  request[pi::kFamilyAt] = pi::kFamily;
  request[pi::kOperationAt] = pi::kPress;
  request[pi::kPhaseAt] = phase;
  // This byte sits at offset 3, where a selectors request carries its flags; the operation byte
  // tells them apart.
  request[pi::kPressFlagAt] = targeted ? 1 : 0;
  return askOne(program, request, 1) == 1;
}

std::uint8_t askPointerChanges(const void* program, std::uint8_t changes) noexcept {
  std::uint8_t request[pi::kRequest]{};
  request[pi::kFamilyAt] = pi::kFamily;
  request[pi::kOperationAt] = pi::kChanges;
  request[pi::kChangesAt] = changes;
  return askOne(program, request, pi::kStoreHover | pi::kReportCursor | pi::kRefresh);
}

}  // namespace ui::input
