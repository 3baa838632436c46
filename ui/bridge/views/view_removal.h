// Closing a native view or child web view by label, with everything nested under it, and
// removing view records so that the runtime's view table stays dense. Views nest by naming a
// parent label, so closing one closes its subtree: the platform closes the named view (which
// takes its native descendants with it) and every descendant web view, then every record of the
// subtree goes, and the keyboard focus moves on when it was inside. Slot indices of later views
// change on every removal; callers keep labels. UI thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ui/bridge/bridge_router.h"

namespace ui::bridge {

// Platform closes and focus tests follow parent links at most this deep.
inline constexpr std::uint32_t kMaxCloseDepth = 47;

// WindowNotFound, InvalidViewOptions ("main", an empty label), ViewLabelTooLarge, ViewNotFound,
// UnsupportedService, or the platform's error; on a platform error every record stays (web
// views already closed keep theirs).
[[nodiscard]] PlatformError closeViewByLabel(BridgeRouter& router, std::uint64_t windowId,
                                             std::string_view label) noexcept;

// Closes on the platform every web view below the label (through native and web views alike);
// native descendants get no call of their own. Nothing past depth 47.
[[nodiscard]] PlatformError closeChildWebViews(BridgeRouter& router, std::uint64_t windowId, std::string_view parent,
                                               std::uint32_t depth) noexcept;
// Whether the view with that label or anything below it holds the focus (false past depth 47).
[[nodiscard]] bool subtreeHoldsFocus(const BridgeRouter& router, std::uint64_t windowId, std::string_view label,
                                     std::uint32_t depth) noexcept;
// Remove every record below the parent, depth first.
void removeChildViewRecords(BridgeRouter& router, std::uint64_t windowId, std::string_view parent) noexcept;
void removeChildWebViewRecords(BridgeRouter& router, std::uint64_t windowId, std::string_view parent) noexcept;

// Removes the record at index: its composition ends, later records move down one slot (each
// slot keeps its own history buffers) and lay their declared trees out again in the new slot,
// and the last slot gives its buffers back.
void removeViewRecord(RuntimeState& runtime, std::size_t index) noexcept;
// Every native view of a released window.
void removeWindowViewRecords(RuntimeState& runtime, std::uint64_t windowId) noexcept;

}  // namespace ui::bridge
