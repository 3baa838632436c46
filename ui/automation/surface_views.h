// The canvas view an automation command names: the first open gpu_surface view, in any open
// window, with exactly that label, once the shell admits the label.
#pragma once

#include <expected>
#include <string_view>

#include "ui/runtime/runtime_state.h"

namespace ui::automation {

// The view's index in the runtime's view table; the admission's error for a label the shell
// refuses; ViewNotFound when no open window has a gpu_surface view with that label (a web view of
// that label included).
std::expected<std::size_t, PlatformError> resolveSurfaceViewByLabel(const RuntimeState& state,
                                                                    std::string_view label) noexcept;

}  // namespace ui::automation
