// Scroll momentum of a canvas view's scroll containers, one frame at a time: each container that
// still moves (faster than the minimum velocity, or pulled past its ends) takes one physics step
// per axis, its content moves by the opposite offset, its id joins the view's scrolled-node list,
// and the moved area is marked dirty. A view with input not yet shown only asks for a frame.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/runtime/platform_error.h"
#include "ui/runtime/runtime_state.h"

namespace ui::frame {

// A frame request for the view: the platform's invalidateView (UnsupportedService ignored), then
// the view's frame-requested flag. A label outside 1 to 64 bytes answers InvalidViewOptions.
[[nodiscard]] PlatformError requestViewFrame(RuntimeState& state, std::size_t viewIndex) noexcept;

// stepMs: the frame interval in milliseconds.
[[nodiscard]] PlatformError advanceScrollMomentum(RuntimeState& state, std::size_t viewIndex, float stepMs) noexcept;

}  // namespace ui::frame
