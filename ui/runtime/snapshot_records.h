// The records of a runtime snapshot and the capture pools they live in. The pools are part of
// the RuntimeState, so a capture allocates nothing; every capture overwrites them, and a
// snapshot stays valid until the next capture or until the runtime changes the tables it
// points into. ui/snapshot fills and reads them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/runtime/frame_profile.h"
#include "ui/runtime/platform_interface.h"
#include "ui/runtime/platform_types.h"
#include "ui/runtime/view_lookup.h"

namespace ui {

inline constexpr std::size_t kSnapshotWindowCapacity = 16;
inline constexpr std::size_t kSnapshotViewCapacity = 64;
inline constexpr std::size_t kSnapshotNodeCapacity = 32'768;
inline constexpr std::size_t kSnapshotMenuItemCapacity = 16'384;
inline constexpr std::size_t kSnapshotTrayCapacity = 8;
inline constexpr std::size_t kSnapshotTrayItemCapacity = 256;

struct SnapshotWindow {
  std::uint64_t id;
  Text title;  // the capture label when the window has none
  Rect frame;
  bool focused;
};

// A u64 fact with its present flag.
struct OptionalU64 {
  std::uint64_t value;
  bool present;
};

// One accessibility node of a canvas view. Texts borrow from the view's semantic nodes.
struct SnapshotNode {
  struct {
    std::uint64_t start, end;
    bool present;
  } selection;
  Text viewLabel;
  std::uint64_t id;
  Text role;  // the AccessibilityRole word
  Text name;
  OptionalU64 parent;
  const ContextMenuItem* contextMenu;  // inside the snapshot's item pool
  std::uint64_t contextMenuCount;
  Text text, placeholder;
  OptionalU64 rowIndex, columnIndex, rowCount, columnCount;
  struct {
    std::uint64_t start, end;
    bool present;
  } composition;
  std::uint64_t windowId;
  struct {
    float offset, viewport, content;
    bool present;
  } scroll;
  Rect bounds;  // window coordinates
  struct {
    std::uint32_t start, end, first, last, rendered;
    bool present;
  } virtualWindow;
  struct {
    std::uint32_t index, count;
    bool present;
  } list;
  struct {
    float value;
    bool present;
  } value;
  bool focused, enabled, hovered, pressed, selected, expanded, expandable, required, readOnly, invalid;
  struct {
    bool focus, press, toggle, increment, decrement, setText, setSelection, select, drag, dropFiles, dismiss;
  } actions;
};

// A status item (tray icon) with its rows, copied into the tray item pool.
struct SnapshotTray {
  Text title;
  const StatusRow* items;
  std::uint64_t itemCount;
  std::uint32_t id;
  bool visible;
};

struct SnapshotPools {
  SnapshotWindow windows[kSnapshotWindowCapacity];
  ViewStateSnapshot views[kSnapshotViewCapacity];
  SnapshotNode nodes[kSnapshotNodeCapacity];
  ContextMenuItem menuItems[kSnapshotMenuItemCapacity];
  SnapshotTray trays[kSnapshotTrayCapacity];
  StatusRow trayItems[kSnapshotTrayItemCapacity];
  FrameProfilePhaseStats profileRows[kFrameProfilePhaseCount];
};

}  // namespace ui
