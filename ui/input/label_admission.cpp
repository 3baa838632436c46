/*
 * Hands the label to the shell's admission check and returns its answer unchanged.
 */
#include "ui/input/label_admission.h"

#include "ui/bridge/shell_admission.h"

namespace ui::input {

PlatformError admitViewLabel(const RuntimeState& state, Text label) noexcept {
  return bridge::admitShellRequest(state.hooks.shellAdmission, 0, label.view());
}

}  // namespace ui::input
