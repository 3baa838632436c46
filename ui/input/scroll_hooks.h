// The offset question a scroll container's compiled policy program answers: where a reveal (a
// programmatic scroll) along one axis ends, given the current offset, the viewport and content
// extents and the change the reveal needs. Asked only of a scroll container (kind 6) whose
// scroll-policy flag is set and which carries a policy program; the answer is taken as it stands,
// without clamping. The call goes through callCompiledHook; an answer that breaks its contract
// ends the process with a fixed text. The byte layout is fixed here (little-endian);
// scroll_hooks_test pins every offset. UI thread only; nothing allocates.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/runtime/widget_records.h"

namespace ui::input {

namespace scroll_policy {
inline constexpr std::uint8_t kKind = 0x81;
// A jump to the start (0x8C) or the end (0x8D) of the range, with no change.
inline constexpr std::uint8_t kJumpToStartKind = 0x8C, kJumpToEndKind = 0x8D;
inline constexpr std::size_t kRequest = 26;
inline constexpr std::size_t kKindAt = 0;       // u8
inline constexpr std::size_t kFlagsAt = 1;      // u8 bit 0 always; bits 1 and 2: the options are present
inline constexpr std::size_t kOffsetAt = 2;     // f32 the current offset along the axis
inline constexpr std::size_t kViewportAt = 6;   // f32
inline constexpr std::size_t kContentAt = 10;   // f32
inline constexpr std::size_t kChangeAt = 14;    // f32 the change the reveal needs
inline constexpr std::size_t kFirstOptionAt = 18;   // 4 bytes, zero here
inline constexpr std::size_t kSecondOptionAt = 22;  // 4 bytes, zero here
inline constexpr std::size_t kResult = 8;
inline constexpr std::size_t kAnswerOffsetAt = 0;  // f32 the chosen offset
inline constexpr std::size_t kAnswerSecondAt = 4;  // f32 a second value, unused here
}  // namespace scroll_policy

struct ScrollPolicyAnswer {
  float offset;
  float second;
  bool present;
};

// The container's program's offset; absent without a program, for another kind or with the flag
// clear (the caller then computes the offset itself).
[[nodiscard]] ScrollPolicyAnswer evaluateScrollPolicy(const WidgetNode& container, float offset, float viewport,
                                                      float content, float change,
                                                      std::uint8_t kind = scroll_policy::kKind) noexcept;

}  // namespace ui::input
