// The views of a window, as one listing over three tables: the window's main web view (state
// in its WindowRecord), its native views (the runtime's ViewRecords) and its child web views
// (the shell's WebViewRecords). With the runtime's view coordination hook set, the listing, the
// focus moves, the window checks of focusing and the frames are its decisions
// (view_coordination_hook.h). Finding views by label, moving the keyboard focus between them
// and placing web views relative to a parent view all work on that listing. UI thread only.
//
// Focus: applyViewFocus records which view of a window holds the focus in all three tables; a
// native view that loses it has its tooltips reconciled and its input composition resynced
// through the runtime's LayerServices. Frames: a native view's frame is relative to its parent
// view's origin; a web view's frame is in window coordinates, and its relativeFrame keeps the
// offset from its parent so it can follow a parent that moves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "ui/bridge/window_shell.h"
#include "ui/runtime/view_lookup.h"

namespace ui::bridge {

inline constexpr std::size_t kWindowViewListCapacity = 49;
// Parent chains are followed at most this deep, so a cycle of parent labels ends in an error.
inline constexpr std::uint32_t kMaxFrameResolveDepth = 49;
inline constexpr std::uint32_t kMaxRepositionDepth = 47;

using WindowViewEntry = ViewStateSnapshot;

// Whether the window has its own web view "main": every window but one of native content only
// (source mode 2). A window that follows the application's source has it before that source
// is loaded.
bool hasMainWebView(const WindowShell& shell, const WindowRecord& window) noexcept;
// The main web view's frame: mainWebViewFrame when pinned, else 0, 0 and the window's size.
Rect mainWebViewFrameOf(const WindowRecord& window) noexcept;
// The main web view's page: "orbel://inline" for an inline document, else the source's text.
std::string_view mainWebViewUrl(const WindowShell& shell, const WindowRecord& window) noexcept;

// The open child web view of the window with that label.
std::optional<std::size_t> findViewSlot(const WindowShell& shell, std::uint64_t windowId, std::string_view label) noexcept;
void removeWebViewRecord(WindowShell& shell, std::size_t index) noexcept;

// The window's views in order: its main web view (when it has one), its native views in view
// table order, its child web views in table order; nothing for a window that is missing or
// closed. Stops when entries is full; answers how many it filled.
std::size_t listWindowViews(const WindowShell& shell, const RuntimeState& runtime, std::uint64_t windowId,
                            ViewStateSnapshot* entries, std::size_t capacity) noexcept;

// Records that the window's view with that label holds the keyboard focus ("main" for the main
// web view); every other view of the window loses it, and a native view that loses it has its
// presentation refreshed (when its interaction targets changed), its tooltips reconciled and
// its composition resynced. A label that names no view clears the window's focus. The first
// error of those layer services ends the call.
PlatformError applyViewFocus(WindowShell& shell, RuntimeState& runtime, std::uint64_t windowId,
                             std::string_view label) noexcept;
// The same decided target by target by the view coordination hook (applyViewFocus asks it when
// the runtime carries one).
PlatformError applyViewFocusByProgram(WindowShell& shell, RuntimeState& runtime, std::uint64_t windowId,
                                      std::string_view label) noexcept;
// applyViewFocus with a label that names no view.
PlatformError clearWindowFocus(WindowShell& shell, RuntimeState& runtime, std::uint64_t windowId) noexcept;
// After the focused view went away: unless an open, visible, enabled view of the window holds
// the focus, the first such view of the listing gets it; with none, or when focusing fails,
// the window's focus is cleared (that clearing's error is answered).
PlatformError repairWindowFocus(WindowShell& shell, RuntimeState& runtime, std::uint64_t windowId) noexcept;

// Focuses the window's view with that label through the platform and records it. WindowNotFound,
// the label admission's error, ViewNotFound, UnsupportedViewFocus, the platform's error or
// applyViewFocus's error.
PlatformError focusViewByLabel(WindowShell& shell, RuntimeState& runtime, std::uint64_t windowId,
                               std::string_view label) noexcept;
// Moves the focus to the next (direction 0) or previous (1) open, visible, enabled view of the
// listing and answers it; with no candidate the answer is the empty snapshot and no error.
std::expected<ViewStateSnapshot, PlatformError> focusAdjacentView(WindowShell& shell, RuntimeState& runtime,
                                                                  std::uint64_t windowId,
                                                                  std::uint8_t direction) noexcept;

// The frame of the window's view with that label in window coordinates: "main", then a native
// view (its parents' origins added), then an open child web view. WindowNotFound, ViewNotFound,
// or InvalidViewOptions once depth reaches 49 (a parent chain that long or cyclic).
std::expected<Rect, PlatformError> resolveAbsoluteFrame(const WindowShell& shell, const RuntimeState& runtime,
                                                        std::uint64_t windowId, std::string_view label,
                                                        std::uint32_t depth) noexcept;
// A frame given relative to parent, in window coordinates (unchanged without a parent).
std::expected<Rect, PlatformError> placeWebViewFrame(const WindowShell& shell, const RuntimeState& runtime,
                                                     std::uint64_t windowId, std::optional<std::string_view> parent,
                                                     Rect frame) noexcept;
// A child web view's offset from its parent for a frame given in window coordinates (the frame
// itself without a parent).
std::expected<Rect, PlatformError> relativeWebViewFrame(const WindowShell& shell, const RuntimeState& runtime,
                                                        std::uint64_t windowId, const WebViewRecord& web,
                                                        Rect frame) noexcept;
// After the frame of the view with that label changed: every child web view below it (through
// native and web views alike) is moved to its relative frame under the new origin, through the
// platform, and stored. Does nothing past depth 47; the first error stops the walk.
PlatformError repositionDescendants(WindowShell& shell, RuntimeState& runtime, std::uint64_t windowId,
                                    std::string_view label, std::uint32_t depth) noexcept;

}  // namespace ui::bridge
