/*
 * Decides whether a host-flow hook's answer may be used. runHostFlowRequest sends the request
 * through callCompiledHook, which passes a view of the answer to checkAnswer, and that applies the
 * rules of the request kind. Some rules also depend on the input, such as its word or its recorder
 * flag. Step programs are checked code by code against a table, built at compile time, of the
 * event kinds that own each step.
 */
#include "ui/runtime/host_flow.h"

#include <cstring>
#include <string_view>

#include "ui/runtime/compiled_hook.h"

namespace ui {
namespace {

constexpr std::string_view kResultText = "invalid compiled host flow result";
constexpr std::string_view kSizeText = "invalid compiled host flow size";

using K = PlatformEventKind;

// The mask has 32 bits, so a kind must be below 32. The table is a constant expression, where a
// wider shift does not compile.
constexpr std::uint32_t bit(K kind) noexcept { return 1u << static_cast<unsigned>(kind); }

// The event kinds each step code belongs to, by code (index 0 unused).
constexpr std::array<std::uint32_t, kHostFlowMaxEventStep + 1> kStepOwners = [] {
  // Entry 0 keeps an empty mask, and a code indexes the table directly, hence the one extra
  // element.
  std::array<std::uint32_t, kHostFlowMaxEventStep + 1> t{};
  for (int c = 1; c <= 12; ++c) t[static_cast<std::size_t>(c)] = bit(K::app_start);
  t[13] = bit(K::app_activated);
  t[14] = bit(K::app_deactivated);
  t[15] = bit(K::app_deactivated);
  t[16] = bit(K::app_activated);
  t[17] = bit(K::app_deactivated);
  t[18] = bit(K::app_activated);
  t[19] = bit(K::app_deactivated);
  for (int c = 20; c <= 22; ++c) t[static_cast<std::size_t>(c)] = bit(K::appearance_changed);
  for (int c = 23; c <= 28; ++c) t[static_cast<std::size_t>(c)] = bit(K::surface_resized);
  for (int c = 29; c <= 34; ++c) t[static_cast<std::size_t>(c)] = bit(K::window_frame_changed);
  t[35] = bit(K::window_focused);
  // Two bits let one code serve two event kinds; 43 below is shared in the same way.
  t[36] = bit(K::window_focused) | bit(K::view_focused);
  t[37] = bit(K::view_focused);
  t[38] = bit(K::frame_requested);
  t[39] = bit(K::bridge_message);
  t[40] = bit(K::tray_action);
  t[41] = bit(K::shortcut);
  t[42] = bit(K::shortcut);
  t[43] = bit(K::shortcut) | bit(K::files_dropped);
  t[44] = bit(K::gpu_surface_resized);
  for (int c = 45; c <= 48; ++c) t[static_cast<std::size_t>(c)] = bit(K::files_dropped);
  for (int c = 49; c <= 53; ++c) t[static_cast<std::size_t>(c)] = bit(K::app_shutdown);
  t[54] = bit(K::tray_action);
  t[55] = bit(K::shortcut);
  t[56] = bit(K::native_command);
  t[57] = bit(K::menu_command);
  t[58] = bit(K::tray_command);
  t[59] = bit(K::notification_command);
  t[60] = bit(K::timer);
  t[61] = bit(K::audio);
  t[62] = bit(K::video);
  t[63] = bit(K::wake);
  t[64] = bit(K::gpu_surface_frame);
  t[65] = bit(K::gpu_surface_resized);
  t[66] = bit(K::gpu_surface_input);
  t[67] = bit(K::gpu_surface_scroll_driver);
  t[68] = bit(K::context_menu_action);
  t[69] = bit(K::widget_context_menu_action);
  t[70] = bit(K::widget_accessibility_action);
  return t;
}();

// A program: codes up to the first zero, only zeros after it, at most `steps` codes, each passing
// `allowed`.
template <typename Allowed>
bool programHolds(CompiledAnswerView a, std::size_t steps, Allowed&& allowed) noexcept {
  // An answer that starts with zero is an empty program and holds without asking allowed. For 1,
  // 2, 0 and so on, end stops at 2 and bytes 2 to 63 must be zero.
  std::size_t end = 0;
  while (end < a.size && a.bytes[end] != 0) {
    if (!allowed(a.bytes[end])) return false;
    ++end;
  }
  // With all 64 bytes used, end is 64 and no tail is left: that passes a limit of 64 and fails one
  // of 63.
  return end <= steps && a.zero(end, a.size);
}

std::string_view checkAnswer(HostFlowKind kind, const HostFlowInput& input, CompiledAnswerView a) noexcept {
  // Stays false for a kind that matches no case, so such an answer is refused.
  bool holds = false;
  switch (kind) {
    case HostFlowKind::eventStepProgram: {
      const auto event = static_cast<K>(input.word);
      holds = programHolds(a, kHostFlowDispatchSteps, [&](std::uint8_t c) { return eventStepAllowed(c, event); });
      break;
    }
    case HostFlowKind::eventIntakeProgram:
      holds = programHolds(a, kHostFlowDispatchSteps, [&](std::uint8_t c) {
        return c == 2 || (c == 1 && input.flag != 0);  // staging needs a recorder
      });
      break;
    case HostFlowKind::eventCommitProgram:
      // programHolds never passes a zero code, so this admits 1 to 3. Without a recorder only the
      // empty program holds.
      holds = programHolds(a, kHostFlowDispatchSteps, [&](std::uint8_t c) { return c <= 3 && input.flag != 0; });
      break;
    case HostFlowKind::deliveryProgram:
      holds = programHolds(a, kHostFlowDeliverySteps, [&](std::uint8_t c) {
        // Must come before the range test below, which would also admit step 1 for events that are
        // not commands.
        if (c == static_cast<std::uint8_t>(DeliveryStep::offerToModules)) return input.word == 2;  // command events
        return c <= static_cast<std::uint8_t>(DeliveryStep::callHandler);
      });
      break;
    case HostFlowKind::stagingDecision:
      // The first byte may be anything here. Bytes 1 to 3 and 8 to 63 must be zero, and a budget
      // of exactly 4194304 still passes.
      holds = a.zero(1, kHostFlowBudgetAt) && a.u32(kHostFlowBudgetAt) <= kHostFlowMaxStagingBudget &&
              a.zero(kHostFlowBudgetAt + 4, a.size);
      break;
    case HostFlowKind::intakeDecision:
    case HostFlowKind::drainDecision:
    case HostFlowKind::afterDispatchDecision:
      holds = a.zero(1, a.size);
      break;
    case HostFlowKind::hostFlowDecision: {
      // Question 4 has three answers, 0 to 2; the others are answered with 0 or 1.
      const std::uint8_t most = input.word == 4 ? 2 : 1;
      holds = a.u8(0) <= most && a.zero(1, a.size);
      break;
    }
  }
  return holds ? std::string_view() : kResultText;
}

}  // namespace

bool eventStepAllowed(std::uint8_t code, PlatformEventKind kind) noexcept {
  // Tested before the lookup, since code 71 would read past the table's end.
  if (code == 0 || code > kHostFlowMaxEventStep) return false;
  const auto k = static_cast<unsigned>(kind);
  // The range test comes first because shifting a 32-bit value by 32 or more is undefined.
  return k < 32 && (kStepOwners[code] & (1u << k)) != 0;
}

// The answer is written into the caller's buffer and the same reference is returned. The check
// reads kind and input, not the request bytes, so the request must have been built from that same
// pair.
const HostFlowAnswer& runHostFlowRequest(HostFlowAnswer& answer, HostFlowHook hook, HostFlowKind kind,
                                         const HostFlowInput& input, const HostFlowRequest& request) noexcept {
  callCompiledHook(hook, request.data(), request.size(), std::span<std::uint8_t>(answer), exactAnswer(kSizeText),
                   [&](CompiledAnswerView a) { return checkAnswer(kind, input, a); });
  return answer;
}

}  // namespace ui
