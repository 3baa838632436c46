// The click-sequence question a canvas view's view program answers (family 31): what a pointer
// event does to the view's click sequence, from the pointer phase, the stored count and the
// tests of a chained press (same pointer, same target, time and distance). Without a program
// decideClickSequence gives the built-in rule: a primary press chains into a double and a triple
// click (a fourth quick press counts 3 again), another button's press resets, drags and releases
// use the stored count (at least 1), other phases keep it. Every call goes through
// callCompiledHook; an answer that breaks its contract ends the process with "invalid compiled
// click sequence result". The byte layouts are fixed here (little-endian);
// click_sequence_hooks_test pins every offset. UI thread only; nothing allocates.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ui::input {

namespace click_sequence {
inline constexpr std::uint8_t kFamily = 31;
// The request: u8 family, u8 pointer phase, u8 stored count, u8 flags.
inline constexpr std::size_t kRequest = 4;
inline constexpr std::size_t kFamilyAt = 0, kPhaseAt = 1, kCountAt = 2, kFlagsAt = 3;
inline constexpr std::uint8_t kPrimary = 1,  // the primary button
    kStored = 2,                             // a press is stored (count and time not 0)
    kSameKey = 4,                            // the press key equals the stored one
    kSameTarget = 8,                         // the click target equals the stored one
    kNotEarlier = 16,                        // the event time is not earlier than the stored one
    kWithinTime = 32,                        // ... and at most the double-click time later
    kWithinX = 64, kWithinY = 128;           // each axis within the double-click distance
// The answer: u8 action, u8 count. Keep and reset need count 0; store and use need 1 to 3.
inline constexpr std::size_t kResult = 2;
inline constexpr std::size_t kActionAt = 0, kAnswerCountAt = 1;
inline constexpr std::uint8_t kKeep = 0,  // the stored sequence stays; the event counts the stored count
    kReset = 1,                           // the sequence clears; the event counts 0
    kStore = 2,                           // the press is stored with the count
    kUse = 3;                             // the event counts the count; nothing is stored
}  // namespace click_sequence

struct ClickDecision {
  std::uint8_t action;
  std::uint8_t count;
};

// The built-in rule over the request's fields.
[[nodiscard]] ClickDecision decideClickSequence(std::uint8_t phase, std::uint8_t storedCount,
                                                std::uint8_t flags) noexcept;

// The program's answer, checked.
[[nodiscard]] ClickDecision askClickSequence(const void* program, std::uint8_t phase, std::uint8_t storedCount,
                                             std::uint8_t flags) noexcept;

}  // namespace ui::input
