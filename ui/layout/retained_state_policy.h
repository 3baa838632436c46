// The questions the retained pass asks a widget's compiled policy program when it carries the
// user's live state over a re-declaration: whether a toggle (kinds 32, 47, 49, 50) or an expander
// (kind 14) is on, a size's (kind 16) extent, and a slider's (kind 51) value. Each request starts
// with the carry-over phase byte 10, so a program that also answers input routing's questions
// tells them apart by that byte and the length. Every call goes through callCompiledHook; an
// answer that breaks its contract ends the process with the question's fixed text. The byte
// layouts are fixed here (little-endian); retained_state_policy_test pins every offset. Requests
// live on the stack; nothing allocates. UI thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ui/runtime/widget_records.h"

namespace ui::layout {

inline constexpr std::uint8_t kCarryOverPhase = 10;

// Toggles and expanders: u8 phase 10, u8 state bits; the answer is one byte, 0 off or 1 on.
namespace carried_toggle {
inline constexpr std::size_t kRequest = 2;
inline constexpr std::size_t kPhaseAt = 0, kBitsAt = 1;
inline constexpr std::uint8_t kDeclaredOn = 1;  // the declaration says on
inline constexpr std::uint8_t kSeenOn = 2;      // expanders: the last pass saw it declared on
inline constexpr std::uint8_t kLiveOn = 4;      // the previous live state is on
inline constexpr std::uint8_t kSeen = 8;        // expanders: the last pass saw it declared at all
inline constexpr std::size_t kResult = 1;
}  // namespace carried_toggle

// A size (kind 16): the answer is its new extent, not NaN and at least 48.
namespace carried_size {
inline constexpr std::size_t kRequest = 16;
inline constexpr std::size_t kPhaseAt = 0;     // u8 10; bytes 1 to 3 are 0
inline constexpr std::size_t kDeclaredAt = 4;  // f32 the declared height
inline constexpr std::size_t kLiveAt = 8;      // f32 the previous live value
inline constexpr std::size_t kProposedAt = 12;  // f32 the built-in result: the largest of 48 and both
inline constexpr std::size_t kResult = 4;      // f32
inline constexpr float kMinimum = 48.0f;
}  // namespace carried_size

// A slider (kind 51): the answer is its value, finite, then clamped to between 0 and 1.
namespace carried_slider {
inline constexpr std::size_t kRequest = 20;
inline constexpr std::size_t kPhaseAt = 0;     // u8 10
inline constexpr std::size_t kFlagsAt = 1;     // u8 the kFlag bits; bytes 2 and 3 are 0
inline constexpr std::size_t kDeclaredAt = 4;  // f32 the declared value
inline constexpr std::size_t kLiveAt = 8;      // f32 the previous live value
inline constexpr std::size_t kSeenAt = 12;     // f32 the value the last pass saw declared, 0 without one
inline constexpr std::size_t kProposedAt = 16;  // f32 the built-in result
inline constexpr std::size_t kResult = 4;      // f32
inline constexpr std::uint8_t kFlagActive = 1;  // the slider is the view's active (pressed) widget
inline constexpr std::uint8_t kFlagSeen = 2;    // the last pass saw a declared value
}  // namespace carried_slider

// The policy's on state for the toggle or expander w; an answer that is not one byte of 0 or 1
// ends the process with `failure`.
[[nodiscard]] bool askCarriedToggle(const WidgetNode& w, std::uint8_t bits, std::string_view failure) noexcept;

// The policy's extent for the size w; an answer that is not 4 bytes, is NaN or below 48 ends the
// process with "invalid size state policy result".
[[nodiscard]] float askCarriedSize(const WidgetNode& w, float declared, float live, float proposed) noexcept;

// The policy's value for the slider w, clamped to between 0 and 1; an answer that is not 4 bytes
// or not finite ends the process with "invalid slider state policy result".
[[nodiscard]] float askCarriedSlider(const WidgetNode& w, std::uint8_t flags, float declared, float live, float seen,
                                     float proposed) noexcept;

}  // namespace ui::layout
