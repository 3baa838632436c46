// The window shell: one WindowRecord per native window, and the only code that changes a
// window's lifecycle state. It creates windows (restoring a saved frame when asked), shows,
// focuses, closes and releases them, folds the platform's window reports into the records and
// keeps at most one window focused. UI thread only; no locks.
//
// A closed record stays (listed with open false) until a creation with its id or label removes
// it. A failed creation leaves no record behind; a failed platform call puts back the flags the
// operation cleared before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "ui/bridge/saved_window_state.h"
#include "ui/runtime/runtime_state.h"

namespace ui::bridge {

inline constexpr std::size_t kMaxShellWindows = 16;
inline constexpr std::size_t kMaxWindowLabelBytes = 64;
inline constexpr std::size_t kMaxWindowTitleBytes = 128;
inline constexpr std::size_t kMaxWindowSourceBytes = 65'536;
inline constexpr std::size_t kMaxWindowSourcePathBytes = 4'096;

// A web source held inside its window's record.
struct StoredWindowSource {
  char text[kMaxWindowSourceBytes];
  std::size_t textLength;
  char paths[3][kMaxWindowSourcePathBytes];  // root path, entry document, origin
  std::size_t pathLengths[3];
  bool pathsPresent;
  std::uint8_t flags;
  std::uint8_t sourceKind;
  bool present;
  WindowSource view() const noexcept;
};

struct WindowRecord {
  std::uint64_t id;
  char label[kMaxWindowLabelBytes];
  std::size_t labelLength;
  char title[kMaxWindowTitleBytes];
  std::size_t titleLength;
  Rect frame;
  float scale;
  bool open, focused, hidden;
  bool maximized;  // as the platform last reported it
  std::uint64_t creationOrder;
  StoredWindowSource webSource;
  char mainWebViewParent[kMaxWindowLabelBytes];
  std::size_t mainWebViewParentLength;
  Rect mainWebViewFrame;
  double mainWebViewZoom;
  std::int32_t mainWebViewLayer;
  bool usesDefaultSource;
  std::uint8_t sourceMode;  // 0, 1 or 2
  bool activateOnShow;
  bool mainWebViewFramePinned;
  bool mainViewFocused;
  bool isFirstWindow;
  bool started;  // the start-up flag of the window entry: set at registration, start-up may clear it

  std::string_view labelText() const noexcept { return {label, labelLength}; }
  std::string_view titleText() const noexcept { return {title, titleLength}; }
};

// The leading fields of a record, as the window commands answer them.
struct WindowInfo {
  std::uint64_t id;
  char label[kMaxWindowLabelBytes];
  std::size_t labelLength;
  char title[kMaxWindowTitleBytes];
  std::size_t titleLength;
  Rect frame;
  float scale;
  bool open, focused, hidden;
};

struct WindowCreation {
  std::uint64_t id = 0;  // 0: the shell allocates one
  std::string_view label;
  std::string_view title;
  const WindowSource* webSource = nullptr;  // nullptr: none given
  Rect frame{0, 0, 720, 480};
  float minWidth = 0, minHeight = 0;
  bool restoreState = false;
  std::uint8_t frameMode = 0;      // 2: chosen by the platform unless x or y was given
  std::uint8_t titlebarStyle = 0;  // 0 standard, 1 hidden inset, 2 hidden inset tall, 3 chromeless
  std::uint8_t initialVisibility = 0;  // 0 shown, 2 hidden
  bool transparent = false, alwaysOnTop = false, clickThrough = false, activateOnShow = true;
  bool hideOnClose = false;
  std::uint8_t surfaceMode = 0;  // 2 bits, passed to the platform as given (WindowOptions)
};

inline constexpr std::size_t kMaxShellWebViews = 16;
inline constexpr std::size_t kMaxWebViewUrlBytes = 4'096;

// A child web view of a window. The window's own web view "main" is not one: its state lives in
// the WindowRecord.
struct WebViewRecord {
  std::uint64_t creationOrder;
  std::uint64_t windowId;
  char label[kMaxWindowLabelBytes];
  std::size_t labelLength;
  char parentLabel[kMaxWindowLabelBytes];
  std::size_t parentLabelLength;
  bool hasParent;
  char url[kMaxWebViewUrlBytes];
  std::size_t urlLength;
  double zoom;
  Rect frame;
  Rect relativeFrame;
  std::int32_t layer;
  bool shellFlag, transparent, bridge, focused, open;
  // 1 while this view is the one its window's last pointer or key press addressed.
  std::uint8_t inputActive;

  std::string_view labelText() const noexcept { return {label, labelLength}; }
  std::string_view parentText() const noexcept { return {parentLabel, parentLabelLength}; }
};

struct WindowShell {
  WindowRecord windows[kMaxShellWindows];
  WebViewRecord webViews[kMaxShellWebViews];
  std::size_t webViewCount;
  std::size_t windowCount;
  std::uint64_t nextWindowId;
  std::uint64_t serial;
  bool redrawPending;
  bool closeTolerance;  // a close answered WindowNotFound counts as closed
  bool webLayerBuilt;   // the application was built with web views
  const WindowSource* defaultSource;  // the application's own source, when it has one
  StoredWindowSource defaultSourceStore;  // the start-up source, once loaded (defaultSource points at its view)
  WindowSource defaultSourceView;
  WindowStateFile stateFile;  // enabled: window state is persisted
};

// Prepares an empty shell (next id 1, persistence off until configureWindowStateFile).
void initWindowShell(WindowShell& shell) noexcept;
// Appends a window record and answers its index: open, focused (and its main web view focused)
// only when it is the first record, frame 0, 0, 720, 480, scale 1, zoom 1, layer 0, the start
// flag set, its main web view frame 0, 0, 720, 480 (the window's own size, which the view follows:
// a failed plan before the first frame report puts this frame back, and a zero one would be refused), the next serial; the source copied into the record (none: the empty source). The
// next window id becomes at least id + 1. WindowLimitReached past 16 records,
// InvalidWindowOptions for an empty label, NoSpaceLeft for a label over 64 or a title over 128
// bytes, WindowSourceTooLarge for a source text over 65,536 or a path over 4,096 bytes; the
// table is unchanged on every error.
std::expected<std::size_t, PlatformError> registerWindow(WindowShell& shell, std::uint64_t id, std::string_view label,
                                                         std::string_view title, const WindowSource* source,
                                                         bool usesDefaultSource, std::uint8_t sourceMode) noexcept;

std::expected<WindowInfo, PlatformError> createShellWindow(WindowShell& shell, RuntimeState& runtime,
                                                           const WindowCreation& options, std::uint8_t sourceMode,
                                                           bool usesDefaultSource) noexcept;
PlatformError showShellWindow(WindowShell& shell, RuntimeState& runtime, std::uint64_t windowId) noexcept;
PlatformError focusShellWindow(WindowShell& shell, RuntimeState& runtime, std::uint64_t windowId) noexcept;
// Closes and releases the window; an unknown id does nothing. The platform's refusal puts the
// flags back and is answered.
PlatformError closeShellWindow(WindowShell& shell, RuntimeState& runtime, std::uint64_t windowId) noexcept;
// Removes what belongs to the window (its main web view's parent, the declarations the shell
// keeps for it, its views through the layer services, then its web view records); the record
// stays.
// With the window-lifecycle hook set, which of these go is its decision (phase 5).
PlatformError releaseShellWindow(WindowShell& shell, RuntimeState& runtime, std::uint64_t windowId) noexcept;
// Removes the record at index and the declarations the shell keeps for its id; later records move
// down one place.
void removeWindowRecord(WindowShell& shell, RuntimeState& runtime, std::size_t index) noexcept;
// Folds a platform report (frame, scale, open, focused) into the record at index.
PlatformError applyWindowObservation(WindowShell& shell, RuntimeState& runtime, std::size_t index,
                                     const ui::WindowRecord& report, bool hidden) noexcept;
PlatformError setWindowFocused(WindowShell& shell, RuntimeState& runtime, std::size_t index, bool focused) noexcept;
std::optional<std::size_t> findWindowByLabel(const WindowShell& shell, std::string_view label) noexcept;
std::optional<std::size_t> findWindowById(const WindowShell& shell, std::uint64_t id) noexcept;
// kind 0 view, 1 window, 2 web view.
PlatformError admitShellFrame(std::uint8_t kind, Rect frame) noexcept;
// A label of 1 to 64 bytes: kind 0 a view label (InvalidViewOptions, ViewLabelTooLarge), 1 a web
// view label (InvalidWebViewOptions, WebViewLabelTooLarge), any other kind a web view label that
// may not be "main" (ReservedWebViewLabel).
PlatformError admitShellRequest(std::uint32_t kind, std::string_view label) noexcept;

// A window_frame_changed report: folded into its record (an unknown id gets a new record, a
// closed report releases the window), then the window's entry is saved. Failures are logged
// ("window.state.update_failed", "window.state.save_failed") and answered.
PlatformError observeWindowFrame(WindowShell& shell, RuntimeState& runtime, const ui::WindowRecord& report) noexcept;
// Its two halves: the record (created when missing, released when closed; a failure logged as
// "window.state.update_failed") and the save of the saved window state ("window.state.save_failed").
PlatformError recordWindowFrame(WindowShell& shell, RuntimeState& runtime, const ui::WindowRecord& report) noexcept;
PlatformError saveWindowFrame(WindowShell& shell, RuntimeState& runtime, const ui::WindowRecord& report) noexcept;

WindowInfo windowInfo(const WindowRecord& record) noexcept;

}  // namespace ui::bridge
