/*
 * Turns a pointer event's phase, stored count and test flags into an action and a count, either by
 * a fixed rule or by packing the same three values into four bytes for a compiled program and
 * unpacking its two-byte answer. Both paths return the same struct, so a caller can treat them
 * alike. Neither touches the stored sequence; applying the decision is left to the caller.
 */
#include "ui/input/click_sequence_hooks.h"

#include <algorithm>
#include <string_view>

#include "ui/runtime/compiled_hook.h"

namespace ui::input {
namespace {

constexpr std::string_view kResultText = "invalid compiled click sequence result";

}  // namespace

ClickDecision decideClickSequence(std::uint8_t phase, std::uint8_t storedCount, std::uint8_t flags) noexcept {
  namespace cs = click_sequence;
  if (phase == 2 || phase == 3) return {cs::kUse, std::max<std::uint8_t>(storedCount, 1)};
  // The route never reports phases 6 and 7; they count as presses.
  if (phase != 1 && phase != 6 && phase != 7) return {cs::kKeep, 0};
  if ((flags & cs::kPrimary) == 0) return {cs::kReset, 0};
  constexpr std::uint8_t kChains =
      cs::kStored | cs::kSameKey | cs::kSameTarget | cs::kNotEarlier | cs::kWithinTime | cs::kWithinX | cs::kWithinY;
  if ((flags & kChains) != kChains) return {cs::kStore, 1};
  // The cap comes before the addition, so a large stored count cannot wrap: 1 gives 2, 2 gives 3,
  // and 3 is cut to 2 and gives 3 again.
  return {cs::kStore, static_cast<std::uint8_t>(std::min<std::uint8_t>(storedCount, 2) + 1)};
}

ClickDecision askClickSequence(const void* program, std::uint8_t phase, std::uint8_t storedCount,
                               std::uint8_t flags) noexcept {
  namespace cs = click_sequence;
  std::uint8_t request[cs::kRequest]{};
  request[cs::kFamilyAt] = cs::kFamily;
  request[cs::kPhaseAt] = phase;
  request[cs::kCountAt] = storedCount;
  request[cs::kFlagsAt] = flags;
  // Left uninitialised because it is read only after the call, which does not return on a refused
  // answer.
  std::uint8_t answer[cs::kResult];
  callCompiledHook(reinterpret_cast<ExtensionHook>(const_cast<void*>(program)), request, sizeof request, answer,
                   exactAnswer(kResultText), [](CompiledAnswerView a) -> std::string_view {
                     const std::uint8_t action = a.u8(cs::kActionAt), count = a.u8(cs::kAnswerCountAt);
                     const bool counts = action == cs::kStore || action == cs::kUse;
                     const bool fine = action <= cs::kUse && (counts ? count >= 1 && count <= 3 : count == 0);
                     return fine ? std::string_view() : kResultText;
                   });
  return {answer[cs::kActionAt], answer[cs::kAnswerCountAt]};
}

}  // namespace ui::input
