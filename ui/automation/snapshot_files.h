// The three files an automation driver reads back after each published frame, rewritten whole
// in this order: "snapshot.txt" (the status text), "accessibility.txt" (the accessibility text)
// and "windows.txt" (one line per window: id, title, focus).
//
// The folder is created with its missing parents (0700) and every file is written 0600: they
// describe the running session to whoever can read them. Files are written in place (no
// temporary and rename), so a reader may see one half written. The first failure ends the call:
// files written before it keep their new text, later ones their old.
#pragma once

#include "ui/snapshot/runtime_snapshot.h"
#include "ui/runtime/byte_writer.h"
#include "ui/runtime/runtime_state.h"

namespace ui::automation {

PlatformError writeAutomationSnapshotFiles(const AutomationSettings& settings, const RuntimeSnapshot& snapshot) noexcept;

// The window list of "windows.txt".
PlatformError writeWindowList(const RuntimeSnapshot& snapshot, ByteWriter& out) noexcept;

// With automation on: captures the runtime snapshot under the settings' snapshot label and
// writes the three files; Success with automation off.
PlatformError publishAutomationSnapshot(RuntimeState& state) noexcept;

// The snapshot label the settings carry.
Text automationSnapshotLabel(const AutomationSettings& settings) noexcept;
void setAutomationSnapshotLabel(AutomationSettings& settings, Text label) noexcept;

}  // namespace ui::automation
