// writeAccessibilitySnapshot: the line-oriented accessibility text of a runtime snapshot: a
// header, one line per window, one per view and one per accessibility node. The automation
// surface writes it to "accessibility.txt" and the session fingerprint is the hash of exactly
// these bytes, so every byte is part of replay verification.
//
//   a11y root=@w1 nodes=5
//   @w1 role=window name="Main" bounds=(0,0 1280x720)
//   @w1/main role=webview name="WebView" bounds=(0,0 1280x40)
//   @w1/editor#7 role=checkbox name="Done" bounds=(12.5,52 20x20) parent=#1 value=1 state=[focused]
//
// Strings are written byte for byte, never escaped; floats go through writeFloatText. Nothing
// allocates. The first writer error ends the text and is answered; what was handed over stays.
#pragma once

#include "ui/snapshot/runtime_snapshot.h"
#include "ui/runtime/byte_writer.h"

namespace ui {

PlatformError writeAccessibilitySnapshot(const RuntimeSnapshot& snapshot, ByteWriter& out) noexcept;

// One node line (without the header), as the text writes it.
PlatformError writeAccessibilityNodeLine(const SnapshotNode& node, ByteWriter& out) noexcept;
// The sections of a node line after its text, each only when it has content, each with its
// leading space: grid, list, scroll, virtual range, state, actions, selection, composition and
// context menu (the status text's widget lines share them).
PlatformError writeAccessibilityNodeFragments(const SnapshotNode& node, ByteWriter& out) noexcept;

}  // namespace ui
