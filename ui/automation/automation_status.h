// The status text ("snapshot.txt") an automation driver reads: a ready line with the protocol
// fingerprint and counters, then the frame-profile line (while profiling), one line per window,
// view, widget node, command, app menu and menu item, tray and tray item, the dispatch errors.
//
// Every line is space-separated key=value fields; raw texts are copied as they are, quoted texts
// escape quote, backslash, line feed, carriage return and tab, and write other control bytes
// and 0x7F as "\u00XX". Nothing allocates and nothing is logged; the first writer error ends the
// text (what was written stays) and is answered unchanged.
//
// The snapshot records keep no present-path, fallback or patch figures of a GPU surface: those
// fields print their "none" and zero values.
#pragma once

#include "ui/snapshot/runtime_snapshot.h"
#include "ui/runtime/byte_writer.h"

namespace ui::automation {

PlatformError writeAutomationStatus(const RuntimeSnapshot& snapshot, ByteWriter& out) noexcept;

// One quoted value: the opening quote, the escaped bytes, the closing quote.
PlatformError writeQuotedText(Text text, ByteWriter& out) noexcept;

}  // namespace ui::automation
