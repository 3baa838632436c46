// The time-driven stages of a canvas view's frame: widget motions (split ratios gliding to a
// target), the reveal transition (rows sliding to their new place), settling offsets, and the
// tooltip timers (a pending tooltip shown at its deadline, a shown one hidden at its own).
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/runtime/canvas_render_state.h"
#include "ui/runtime/platform_error.h"
#include "ui/runtime/runtime_state.h"

namespace ui::frame {

// After content moved: the view's accessibility tree is published (forced) and, when the view
// paints on motion, it is painted.
[[nodiscard]] PlatformError publishAndPaint(RuntimeState& state, std::size_t viewIndex) noexcept;

[[nodiscard]] PlatformError advanceWidgetMotions(RuntimeState& state, std::size_t viewIndex, std::uint64_t now) noexcept;
[[nodiscard]] PlatformError advanceRevealStage(RuntimeState& state, std::size_t viewIndex, std::uint64_t now) noexcept;
[[nodiscard]] PlatformError advanceSettlingOffsets(RuntimeState& state, std::size_t viewIndex, std::uint64_t now) noexcept;
[[nodiscard]] PlatformError runTooltipTimers(RuntimeState& state, std::size_t viewIndex, std::uint64_t now) noexcept;

// The tooltip timers' three moves, shared with the compiled timing hook's road: forget the
// pending tooltip and both deadlines; hide the shown one (its reopen cool-down starting at now);
// show the pending one with no deadline left.
void clearPendingTooltip(CanvasTooltipState& tooltip) noexcept;
void hideShownTooltip(CanvasTooltipState& tooltip, std::uint64_t now) noexcept;
void promotePendingTooltip(CanvasTooltipState& tooltip) noexcept;

}  // namespace ui::frame
