// The input dispatch's policy stages: keyboard focus moves, the focused control's keys and
// command activation, and the control pointer policies, installed into the runtime's stage
// table. Stages another part of the framework fills are left as they are.
#pragma once

#include "ui/runtime/runtime_state.h"

namespace ui::input {

void installPolicyStages(RuntimeState& state) noexcept;

}  // namespace ui::input
