// The start-up web source: what the web view "main" of every start-up window shows when the
// application brings no scene of its own. loadStartupWebSource keeps the source as the shell's
// default (the one later windows without a source of their own fall back to), gives every
// start-up window of the runtime options a record with its own copy, creates the windows after
// the first on the platform (the first is the platform's own main window), loads the source into
// each window's web view "main", re-applies that web view's pinned frame, layer and zoom, and
// logs "webview.load".
//
// Runs once, in the app_start handling, on the UI thread. Nothing allocates: the texts go into
// the shell's fixed buffers. Windows loaded before a failing step stay as they are.
#pragma once

#include "ui/bridge/window_shell.h"
#include "ui/runtime/host_descriptor.h"

namespace ui::bridge {

// The source comes from the descriptor's frontEndLocator, else the main window source's own
// locator, else the main window source itself. Errors: WebViewLayerNotBuilt,
// WindowSourceTooLarge (a text over 65,536 bytes, a path over 4,096 while paths are present),
// the locator's error, UnsupportedWindowClosePolicy, UnsupportedService (a missing platform
// operation), WindowNotFound, the record errors of registerWindow and the platform's errors.
PlatformError loadStartupWebSource(WindowShell& shell, RuntimeState& runtime, const HostDescriptor& descriptor) noexcept;

// Where the front end's source comes from: the descriptor's frontEndLocator, else the main window
// source's own locator, else the main window source itself.
PlatformError locateWebSource(const HostDescriptor& descriptor, WindowSource& out) noexcept;

// Copies a source into a stored copy, every limit checked before anything is written
// (WindowSourceTooLarge). The source may already live in `stored`.
PlatformError storeWebSource(StoredWindowSource& stored, const WindowSource& source) noexcept;

// Loads a source into a window's web view "main" (the main window's own slot when the platform
// has no per-window one); UnsupportedService without either.
PlatformError loadWindowWebSource(const PlatformInterface& platform, std::uint64_t id, const WindowSource& source) noexcept;

// The word the "webview.load" record gives a source kind: "html", "url", else "assets".
std::string_view webSourceKindName(std::uint8_t kind) noexcept;

}  // namespace ui::bridge
