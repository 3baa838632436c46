// The "provenance" command: which source declared a widget of a canvas view. The widget is found
// by id or by a view-local point, the application hears "automation_provenance", and the outcome
// is written as one line to "provenance.txt":
//   provenance error view=<label> id=<id> message="<text>"
// Only a markup interpreter inside the application could know a widget's source; nothing in
// this system answers, so the file always holds one of the explanatory lines. UI thread only.
#pragma once

#include <cstdint>
#include <string_view>

#include "ui/runtime/host_descriptor.h"
#include "ui/runtime/runtime_state.h"

namespace ui::automation {

// Success without doing anything while automation is off. ViewNotFound for a label that names no
// open canvas view, InvalidCommand for no widget at the point or with the id; a file failure
// replaces the result (WriteFailed when the line passes 1,024 bytes).
PlatformError resolveWidgetProvenance(RuntimeState& state, const HostDescriptor& descriptor,
                                      std::string_view arguments) noexcept;

PlatformError writeProvenanceText(const AutomationSettings& settings, std::string_view label, std::uint64_t widgetId,
                                  std::string_view message) noexcept;

}  // namespace ui::automation
