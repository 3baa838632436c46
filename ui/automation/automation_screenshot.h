// The "screenshot" command: a canvas view rendered on the CPU (its current frame, not a read-back
// of the window), encoded as PNG and published as "screenshot-" + sanitized label + ".png" in the
// automation folder; while a session is recorded the journal gets a screenshot record with the
// PNG's Wyhash and length.
//
// The file is written under a ".tmp" sibling and renamed over the final name, so a driver never
// sees a partial PNG under that name. Buffers are allocated per screenshot and released on
// every path. UI thread only.
#pragma once

#include <string>
#include <string_view>

#include "ui/runtime/runtime_state.h"

namespace ui::automation {

// Success without doing anything while automation is off.
PlatformError takeAutomationScreenshot(RuntimeState& state, std::string_view arguments) noexcept;

// The file name of a label's screenshot: letters, digits, "-", "." and "_" kept, other bytes "-".
std::string screenshotFileName(std::string_view label);

// Creates the folder, then writes the PNG through the ".tmp" sibling. InvalidCommand for an empty
// label, CommandTooLarge for one over 64 bytes.
PlatformError writeScreenshotFile(const AutomationSettings& settings, std::string_view label, Text png) noexcept;

}  // namespace ui::automation
