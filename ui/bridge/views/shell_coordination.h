// Binding a scene window's declarations to a real window: coordinateShellAdmission admits the
// whole list (labels unique, room for every view), plans it in create mode and keeps the
// declarations so that resizes can plan them again; a failure closes every view the run created,
// last first, and puts the main web view back. openSceneWindow creates a further window and
// coordinates it; applyAppScene checks a scene and applies it (its first window describes the
// main window). propagateAppActivation keeps every view's window-active flag in step with the
// application's activation. UI thread only.
//
// With the runtime's shell-coordination hook (CompiledHookTable.shellCoordination) set, these
// decisions are its answers (operation 340; requests of 64 bytes, zero where not listed:
// u16 340, u8 mode at 2, u64 the window id at 8, u32 a count at 16, u32 an index at 20, the
// mode's facts from 24):
//   mode 6, coordination room: count the declarations; from 24 u32 the native and the web views
//     the list makes, u32 the native and the web views open; the disposition is the outcome
//     (0 room, 2 ViewLimitReached, 3 WebViewLimitReached, 4 DuplicateViewLabel);
//   mode 1, a declaration's label: count the declaration's index; u8 at 24 an earlier
//     declaration has the label, 25 the declaration is the window's main web view (kind
//     "webview", label "main"), 26 the label is "main", 27 a native view of the window has it,
//     28 a child web view of the window has it; u8 at 32 the kind, u32 at 36 the label length,
//     from 40 its first 4 bytes; decision bit 0: the label clashes (DuplicateViewLabel);
//   mode 2, applying one planned view (shell_plan.h): u8 at 24 the label is "main", 25 the
//     kind, 26 the plan moves views (a resize) rather than creating them; decision bit 0: it is
//     the window's main web view (its parent recorded, then moved as "main"), bit 1 the view
//     is moved (else created), bit 2 a view missing from the window counts as moved, bit 3 a
//     created view joins the list a failed coordination closes;
//   mode 5, binding: count the shell's window records, index the window's own (all bits set for
//     none); disposition 0 stores into the record the slot names, 1 appends one (no slot);
//   mode 0, the scene: count the windows (more than 16 end the process with "shell scene
//     capacity"), index the position of the request's first entry among the scene's
//     declarations (windows in order), u8 at 24 the application has a web source, u32 at 28
//     the entries in this request, u32 at 32 the declarations of the whole scene; from 64 per
//     window 4 bytes (u8 native-only, u8 declares the main web view, u8 declares a GPU surface,
//     u8 0); from 128 the entries, 13 bytes each, the request's size 128 + 13 per entry. An
//     entry: u8 the kind, u32 at 1 the label length, at 5 the label's first 4 bytes (zero past
//     its end), u8 at 9 flags (bit 0 visible, 1 enabled, 2 reserved bit, 3 docked, 4 floating,
//     5 top to bottom: vertical and axisSet, 6 has a parent, 7 carries a GPU setting), u8 at 10
//     the dock edge, u8 at 11 the window's index in the scene, u8 at 12 one bit per present
//     number (x, y, width, height, minWidth, minHeight, maxWidth, maxHeight from bit 0). A
//     request holds at most 128 entries: a larger scene goes out in as many requests as it
//     takes (a scene without declarations in one without entries), each repeating the window
//     facts; every answer carries one choice per window and the last answer's choices stand:
//     the low two bits of a window's choice are its source mode (0, 1, 2). Asked for every
//     scene with a window, once the first window is coordinated into the main window;
//   mode 7, a scene window's placement: u8 at 24 and 25 x and y given, u8 at 26 the source mode;
//     decision bit 0: the scene gave a place (else the platform chooses);
//   mode 3, rollback: before each created view is closed, last first, count the views still to
//     close; the slot must name the last of them;
//   mode 4, main web view restore: u8 at 24 the frame or its pin differs, u8 at 25 the layer
//     differs, u8 at 26 the window shows web content; decision bit 0 sends the saved frame,
//     bit 1 the saved layer.
// The answer (24 to 88 bytes): u32 1, u32 the mode, u32 disposition, u32 decision bits, u32 slot
// (all bits set for none), u32 choice count and the choices, its size 24 + 4 per choice. The
// checks of askShellCoordination end the process with their texts (below in the .cpp's order).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "ui/bridge/bridge_router.h"
#include "ui/runtime/host_descriptor.h"
#include "ui/runtime/scene_records.h"

namespace ui::bridge {

inline constexpr std::uint16_t kShellCoordinationOperation = 340;
// Where a scene request's declaration entries start, their size and how many one request holds.
inline constexpr std::size_t kShellSceneEntriesOffset = 128;
inline constexpr std::size_t kShellSceneEntryBytes = 13;
inline constexpr std::size_t kShellSceneEntriesPerRequest = 128;

struct ShellCoordinationAnswer {
  std::uint32_t disposition, decisions, slot, choiceCount;
  std::uint32_t choices[16];
};

// Sends a request (mode at byte 2, at most 7; the request's count at 16) and answers the checked
// answer: "invalid shell mode", "invalid compiled shell coordination header", "invalid shell
// admission result", "invalid shell decisions", "invalid shell choices", "invalid shell window
// choice", "invalid shell binding disposition", "invalid shell binding slot", "invalid shell
// rollback slot", "unexpected shell selection", "missing shell selection".
ShellCoordinationAnswer askShellCoordination(ExtensionHook hook, const std::uint8_t* request,
                                             std::size_t size) noexcept;

// What the shell keeps of a window's main web view before coordinating it.
struct MainWebViewState {
  char parent[kMaxWindowLabelBytes];
  std::size_t parentLength;
  Rect frame;
  std::int32_t layer;
  bool framePinned;
};

// ViewLimitReached (over 128 declarations or too little room), WindowNotFound, InvalidLayout
// (a reserved bit where it may not be), DuplicateViewLabel, WebViewLimitReached, NoSpaceLeft,
// WindowLimitReached (a seventeenth shell record), or the plan's error.
[[nodiscard]] PlatformError coordinateShellAdmission(BridgeRouter& router, std::uint64_t windowId,
                                                     const ViewDeclaration* declarations, std::size_t count,
                                                     Rect content) noexcept;

// Closes the listed views in reverse order; a view that cannot be closed is skipped.
void closeCreatedViews(BridgeRouter& router, std::uint64_t windowId, const std::string_view* labels,
                       std::size_t count) noexcept;
void restoreMainWebViewState(BridgeRouter& router, std::uint64_t windowId, const MainWebViewState& saved) noexcept;

// Creates the window (its web content from source, or none for source mode 2) and coordinates
// its declarations; a failure closes the new window again.
[[nodiscard]] std::expected<WindowInfo, PlatformError> openSceneWindow(BridgeRouter& router, const SceneWindow& window,
                                                                      const WindowSource* source, bool activate,
                                                                      std::uint8_t sourceMode) noexcept;

// Checks the scene (checkAppScene), opens the start-up windows with the application's web
// source, coordinates the first scene window into the main window and opens the others. Logs
// "loaded app scene" under "scene.load".
[[nodiscard]] PlatformError applyAppScene(BridgeRouter& router, const HostDescriptor& descriptor,
                                          const AppScene& scene) noexcept;

// The first error of the presentation refreshes; every view is processed.
[[nodiscard]] PlatformError propagateAppActivation(BridgeRouter& router, bool active) noexcept;

}  // namespace ui::bridge
