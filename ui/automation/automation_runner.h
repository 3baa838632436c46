// Running one parsed automation command inside the frame step, and the layer services that plug
// the automation surface into the runtime.
//
// A command's arguments are decoded first (a decoding error is the command's failure), then its
// effect runs; the events it raises are dispatched back into the runtime on the same thread. A
// failure is traced under the failure name of its word with the argument text as detail, except
// a screenshot's, which is logged as "automation.screenshot_failed". Nothing stops the frame
// step.
#pragma once

#include "ui/runtime/host_descriptor.h"
#include "ui/runtime/runtime_state.h"

namespace ui::automation {

// The command's own answer (already traced or logged); Success for "wait".
PlatformError runAutomationCommand(RuntimeState& state, const HostDescriptor& descriptor,
                                   const AutomationCommand& command) noexcept;

// Fills the scan, parse, run and publish entries of the layer services.
void installAutomationServices(LayerServices& services) noexcept;

}  // namespace ui::automation
