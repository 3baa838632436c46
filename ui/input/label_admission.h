// The admission of a view label that every input entry naming a view by its label runs first:
// the shell's own rules (an empty label InvalidViewOptions, one past 64 bytes
// ViewLabelTooLarge), or the runtime's shell-admission hook when one is installed.
#pragma once

#include "ui/runtime/platform_error.h"
#include "ui/runtime/platform_types.h"
#include "ui/runtime/runtime_state.h"

namespace ui::input {

[[nodiscard]] PlatformError admitViewLabel(const RuntimeState& state, Text label) noexcept;

}  // namespace ui::input
