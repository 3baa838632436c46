// The host input regions of a canvas view: the areas where a press moves the window (widgets
// marked as window-drag regions, flag 0) and, inside them, the interactive widgets and no-drag
// widgets where a press stays with the view (flag 1). A view program answers the request instead
// (host_input_region_hooks.h); no view carries one. The frame step asks once per frame; the regions go to the
// platform's setWindowInputRegions (at most 16, view coordinates, parents before the widgets
// inside them; hidden and clipped-away widgets give none). UI thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/runtime/platform_interface.h"
#include "ui/runtime/runtime_state.h"

namespace ui::input {

inline constexpr std::size_t kMaxHostInputRegions = 16;

// The regions of the view into out (room for kMaxHostInputRegions); answers the count.
[[nodiscard]] std::size_t collectHostInputRegions(RuntimeState& state, std::size_t viewIndex,
                                                  InputRegion* out) noexcept;

// Asks the view program, else collects the built-in regions and hands them to the
// platform. A view without a window-drag region sends nothing. False when nothing was sent.
bool syncHostInputRegions(RuntimeState& state, std::size_t viewIndex, std::uint8_t mode) noexcept;

}  // namespace ui::input
