// The tooltip timers of a canvas view decided by its compiled tooltip timing hook: a first
// question whether to clear the pending tooltip or hide the shown one, a second whether to show
// the pending one. Each request is 4 bytes, each answer 1 byte, through callCompiledHook; a broken
// answer ends the process with "invalid compiled tooltip pointer result".
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/runtime/platform_error.h"
#include "ui/runtime/runtime_state.h"

namespace ui::frame {

namespace tooltip_timing {
inline constexpr std::uint8_t kOperation = 25;  // byte 0 of both requests
inline constexpr std::uint8_t kFirst = 2, kSecond = 3;  // byte 1; byte 2 the flags, byte 3 zero
// First request flags.
inline constexpr std::uint8_t kEligible = 1, kShown = 2, kPinned = 4, kHideReached = 8;
// Second request flags.
inline constexpr std::uint8_t kPending = 1, kShowReached = 2;
// First answer: bit 0 clears the pending tooltip and ends the stage; else non-zero hides.
inline constexpr std::uint8_t kClear = 1;
}  // namespace tooltip_timing

// The timers of view vi at frame time now through the render state's timing hook (not null).
[[nodiscard]] PlatformError runCompiledTooltipTimers(RuntimeState& state, std::size_t vi, std::uint64_t now) noexcept;

}  // namespace ui::frame
