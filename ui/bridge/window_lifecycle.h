// The window-lifecycle hook: an application's compiled extension that takes the window shell's
// lifecycle decisions (CompiledHookTable.windowLifecycle). With the slot empty window_shell.h's
// built-in rules decide; with it set show, focus and close run as commands of its program, focus
// changes and platform reports ask it window by window and view by view.
//
// Phases: 0 a command's admission, 1 after the command's platform call, 2 a window's focus
// change, 3 one view's window-focused flag, 4 a platform report of a window, 5 a window's
// release, 6 one window's focus while the focus is recomputed. Command kinds: 0 close, 1 hide, 2 show, 3 focus; any
// other kind minimizes, directly, without asking.
//
// Request (little-endian; 128 bytes, then 128 per window and 16 per view; zero where not listed):
//   0 u16 337, 2 u8 phase, 3 u8 command kind, 4 u32 window count, 8 u32 view count, 12 u32 the
//   focused argument (phases 2, 3: the window's new focused value), 16 u64 window id, 24 u32
//   index a (the window record asked about; all bits set for none), 28 u32 index b (phase 3:
//   the view; phase 6: the window being focused), 32 the report's width and height (2 f32),
//   40 u32 label length (at most 65; the label copied when at most 64), 44 u32 the app-active
//   flag, 48 the observation: u32 the platform's outcome (phase 1: 0 success, 1 another failure,
//   2 WindowNotFound), u8 open, u8 focused, u8 hidden (phase 4: the report's), u8 the
//   close-tolerance setting, 8 zero bytes; 64 the label (64 bytes);
//   per window: u64 id, u32 flags (bit 0 open, 1 focused, 2 hidden, 3 activateOnShow, 4
//   mainWebViewFramePinned), u32 label length, 48 zero bytes, the label (64 bytes);
//   per view: u64 window id, u8 window-focused, 7 zero bytes.
// More than 16 windows or 32 views end the process with "window lifecycle observation
// capacity", a window label over 64 bytes with "window lifecycle label capacity".
// Answer, exactly 64 bytes: u32 version 1, u32 phase, u32 refusal (0 or 1), u32 selected window
// index (all bits set for none), u32 action flags, u32 mask (below 8; bit 0 open, 1 focused,
// 2 hidden), u32 values (inside the mask), u32 a boolean (0 or 1), 16 bytes of frame, 16
// reserved zero bytes.
//   phase 0: refusal: the command answers WindowNotFound; the selection is the window the
//     command acts on (none: nothing to do, success); mask and values are set on it before the
//     platform call (the mask is 7 for close, 6 for hide, 4 for show, 0 for focus, refusals and
//     no selection); 0x10 shows
//     the window first (a show command).
//   phase 1: 0x1 stop: the flags saved before phase 0 are put back and the platform's error is
//     the command's; otherwise mask and values are set, 0x2 releases the window, 0x4 recomputes
//     the focus (phase 6 per window), 0x8 sets the redraw-pending flag after the others
//     succeeded.
//   phase 2: the boolean is the window's focused flag; 0x20 reconciles its views' tooltips.
//   phase 3: 0x1 sets the view's window-focused flag to the boolean (refreshing its
//     presentation when its interaction targets change).
//   phase 4: mask and values are set; 0x80 sets mainWebViewFrame to the frame (origin 0, 0); 0x4
//     recomputes the focus with this window focused, 0x10 clears its focus.
//   phase 5 (index a the released window's record, none when there is no record): the
//     selection is the window whose main web view parent is emptied (none: no parent to empty);
//     0x1 empties it, 0x2 drops the declarations the shell keeps for the window, 0x4 removes
//     its web view records, 0x40 removes its native views.
//   phase 6: the boolean is the window's focused value.
// Broken answers end the process: a wrong size, version, echo or range "invalid compiled window
// lifecycle shape"; a selection at or past the window count "invalid compiled window lifecycle
// selection"; a flag the phase does not allow, a refusal outside phase 0 or no selection outside
// phases 0, 3 and 5 "invalid compiled window lifecycle admission"; a mask the phase does not
// take "invalid compiled window lifecycle program"; a frame with 0x80 not at 0, 0 "invalid
// compiled window lifecycle content origin", a frame without it "invalid compiled window
// lifecycle unused frame"; reserved bytes "invalid compiled window lifecycle reserved bytes".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "ui/bridge/window_shell.h"
#include "ui/runtime/host_descriptor.h"
#include "ui/runtime/runtime_state.h"

namespace ui::bridge {

inline constexpr std::uint16_t kWindowLifecycleOperation = 337;
inline constexpr std::uint32_t kNoWindowSelection = 0xFFFFFFFFu;
inline constexpr std::size_t kWindowLifecycleViews = 32;

enum class WindowCommand : std::uint8_t { close = 0, hide = 1, show = 2, focus = 3, minimize = 4 };

struct WindowLifecycleQuestion {
  std::uint8_t phase = 0;
  std::uint8_t command = 0;
  std::uint64_t windowId = 0;
  std::uint32_t indexA = kNoWindowSelection;
  std::uint32_t indexB = kNoWindowSelection;
  std::uint32_t focused = 0;
  float width = 0, height = 0;
  std::uint32_t outcome = 0;
  bool open = false, reportFocused = false, hidden = false;
  std::string_view label;
};

struct WindowLifecycleAnswer {
  bool refusal;
  std::uint32_t selection;
  std::uint32_t actions;
  std::uint32_t mask, values;
  bool boolean;
  Rect frame;
};

// Builds the request, asks the hook (not null) and answers its checked result.
WindowLifecycleAnswer runWindowLifecycleProgram(ExtensionHook hook, const WindowShell& shell,
                                                const RuntimeState& runtime,
                                                const WindowLifecycleQuestion& question) noexcept;

// What a window's release removes (phase 5's action flags; the built-in release does all four).
inline constexpr std::uint32_t kReleaseParent = 0x1, kReleaseDeclarations = 0x2, kReleaseWebViews = 0x4,
                               kReleaseViews = 0x40;
inline constexpr std::uint32_t kReleaseAllParts = kReleaseParent | kReleaseDeclarations | kReleaseWebViews | kReleaseViews;

// Phase 5 for the release of windowId (index its record, or none): the answer's selection and
// action flags.
WindowLifecycleAnswer askWindowRelease(ExtensionHook hook, const WindowShell& shell, const RuntimeState& runtime,
                                       std::uint64_t windowId, std::uint32_t index) noexcept;

// A lifecycle command on the hook's road: phase 0, the platform call, phase 1.
PlatformError runWindowLifecycleCommand(ExtensionHook hook, WindowShell& shell, RuntimeState& runtime,
                                        WindowCommand command, std::uint64_t windowId) noexcept;

// Phase 3 for one view: the window-focused value the program gives it, or nothing to change.
// window is the view's window record (or none), focused that window's focused value.
std::optional<bool> askViewWindowFocus(ExtensionHook hook, const WindowShell& shell, const RuntimeState& runtime,
                                       std::optional<std::size_t> window, std::size_t view, bool focused) noexcept;

// setWindowFocused and applyWindowObservation on the hook's road (they ask it when it is set).
PlatformError setWindowFocusedByProgram(ExtensionHook hook, WindowShell& shell, RuntimeState& runtime,
                                        std::size_t index, bool focused) noexcept;
PlatformError applyWindowObservationByProgram(ExtensionHook hook, WindowShell& shell, RuntimeState& runtime,
                                              std::size_t index, const ui::WindowRecord& report, bool hidden) noexcept;

}  // namespace ui::bridge
