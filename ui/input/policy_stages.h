// The input dispatch's policy stages: the secondary button, keyboard focus moves, the focused
// control's keys and command activation, the control pointer policies with text selection by
// pointer, and the wheel, installed into the layers' stage table; and the answer to whether the
// focused control takes a key, which the text editor asks.
#pragma once

#include "ui/runtime/runtime_state.h"

namespace ui::input {

void installPolicyStages(LayerServices& services) noexcept;

}  // namespace ui::input
