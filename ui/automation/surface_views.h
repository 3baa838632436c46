// The canvas view an automation command names: an open gpu_surface view of window 1 with exactly
// that label.
#pragma once

#include <expected>
#include <string_view>

#include "ui/runtime/runtime_state.h"

namespace ui::automation {

// The view's index in the runtime's view table; ViewNotFound when window 1 has no open
// gpu_surface view with that label (a web view of that label included).
std::expected<std::size_t, PlatformError> resolveSurfaceViewByLabel(const RuntimeState& state,
                                                                    std::string_view label) noexcept;

}  // namespace ui::automation
