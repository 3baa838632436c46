// The Linux host: the one object that owns the GTK side of the UI framework. Its top-level
// windows (GtkWindow, an optional menu bar above a GtkOverlay), their WebKitGTK web views (the
// "main" view and child views overlaid in (layer, sequence) order), their native control views,
// the menu bar, the shortcut list, the tray indicator, notifications, caller timers, the
// cross-thread wake source and the appearance probe.
//
// The host knows nothing of the runtime: everything it has to report is written into one flat
// HostEvent and handed to the event callback on the UI thread (the thread that called
// HostCreate). Bridge messages from pages go to a second callback. The Linux adapter
// (linux_platform.h) turns both into platform events.
//
// Threads: every function here runs on the UI thread, except postCrossThreadWake and
// postCrossThreadFrameRequest, which any thread may call while the host exists; they post
// under the HostLifetime mutex, count per kind and write an eventfd that the loop watches.
//
//   Host* host = HostCreate("Orvane", "Orvane", mainWindowOptions);  // nullptr: no display
//   HostRun(host, onHostEvent, userData);  // until the last window closes or postQuit
//   HostDestroy(host);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ui/host_gtk/gpu_surface.h"
#include "ui/host_gtk/overlay_pixels.h"
#include "ui/runtime/platform_types.h"

namespace ui::host_gtk {

enum class HostEventType : std::uint32_t {
  start = 0,
  frame = 1,
  stop = 2,
  surfaceResized = 3,
  windowFrame = 4,
  shortcut = 5,
  nativeCommand = 6,
  activated = 7,
  deactivated = 8,
  filesDropped = 9,
  menuCommand = 10,
  trayAction = 11,
  gpuSurfaceFrame = 12,
  gpuSurfaceResized = 13,
  gpuSurfaceInput = 14,
  wake = 15,
  timer = 16,
  appearance = 17,
  audio = 18,
  contextMenuAction = 19,
  viewFocused = 20,
  trayCommand = 21,
  notificationCommand = 22,
};

// Built zeroed on the stack, valid only during the callback. Texts are borrowed; a text that a
// type fills but that is empty points at an empty string.
struct HostEvent {
  HostEventType type;
  std::uint64_t windowId;
  double width, height;  // GTK logical pixels
  double scale;          // the widget scale factor
  double x, y;
  std::uint32_t windowOpen, windowFocused, windowHidden;
  std::uint32_t windowMaximized;  // the window manager's state, not a request
  Text windowLabel, windowTitle;
  Text shortcutId, shortcutKey;
  std::uint32_t modifiers;  // bits 0 and 2 Control, 1 Super, 3 Alt, 4 Shift
  Text command;
  Text viewLabel;
  Text droppedPaths;  // UTF-8 paths joined by single zero bytes
  std::uint32_t trayItemId;
  std::uint64_t frameNumber;
  std::uint64_t timestampNs;  // CLOCK_MONOTONIC
  std::uint64_t frameIntervalNs;
  std::uint32_t centerColorValid, centerColor;
  std::uint32_t frameTimingsValid;
  std::uint64_t decodeNs, drawNs;
  std::uint8_t occluded, fullRedraw;
  std::uint32_t inputKind, button;
  double wheelDeltaX, wheelDeltaY;
  Text keyName, text;
  std::uint8_t hasCursor;
  std::uint64_t cursor;
  std::uint64_t timerTag;
  std::uint32_t darkMode, reducedMotion, highContrast;
  std::uint32_t audioState;
  std::uint64_t positionMs, durationMs;
  std::uint32_t playing, buffering;
  std::uint8_t bands[32];
  std::uint64_t contextMenuToken;
  std::uint32_t contextMenuChoice;
};

using HostEventCallback = void (*)(void* userData, const HostEvent* event);
// (user data, window id, view label, message, origin)
using BridgeCallback = void (*)(void* userData, std::uint64_t windowId, Text label, Text message, Text origin);

// Flags of a window.
inline constexpr std::uint32_t kWindowTransparent = 1u << 0;
inline constexpr std::uint32_t kWindowAlwaysOnTop = 1u << 1;
inline constexpr std::uint32_t kWindowClickThrough = 1u << 2;
inline constexpr std::uint32_t kWindowNoActivate = 1u << 3;
inline constexpr std::uint32_t kWindowWebViewDrag = 1u << 5;

struct HostWindowOptions {
  std::uint64_t id = 0;
  std::string label;
  std::string title;  // empty: the host's default title
  double x = 0, y = 0;  // stored and reported, not applied
  double width = 720, height = 480;
  double minWidth = 0, minHeight = 0;  // 0: none
  bool resizable = true;
  int chromeStyle = 0;  // 0 decorated; 1 and 2 the page draws the title bar; 3 undecorated
  int initialVisibility = 0;  // 0 shown at creation, 1 at the first frame or after 1,000 ms, 2 hidden
  std::uint32_t flags = 0;
  // Asks the window manager for a maximized window before it is first shown; width and height
  // stay the frame it comes back to when restored.
  bool maximized = false;
};

struct Host;

// Starts GTK once per process on the display of the environment, without a window (a dialog of
// its own can then be shown); false when no display can be opened. LC_CTYPE and LC_TIME come
// from the environment; numbers keep the C locale.
bool HostOpenDisplay();
// The application's identity on the desktop, set before the display opens: the windows' class
// (WM_CLASS) and the desktop entry that notifications name ("<id>.desktop" without its suffix).
void HostSetApplicationId(std::string_view id);
const std::string& hostApplicationId();
// Null when GTK cannot open a display (HostOpenDisplay). webDataFolder, when given, holds the web
// views' own storage (local storage, caches); else WebKit's default folder does. iconPath names
// an image file (PNG) that becomes the main window's icon; a path that is empty, missing or not
// an image leaves the window without one.
Host* HostCreate(std::string_view applicationName, std::string_view defaultWindowTitle,
                 const HostWindowOptions& window1, std::string_view webDataFolder = {},
                 std::string_view iconPath = {});
// Runs the GLib main loop until postQuit, the last window's destruction or a fatal web view
// failure; raises start first and stop last.
void HostRun(Host* host, HostEventCallback callback, void* userData);
void HostDestroy(Host* host);
void postQuit(Host* host);
bool hostRunFailed(const Host* host) noexcept;

// Any thread: one wake (or frame for window 1) per call while the host is alive and running.
void postCrossThreadWake(Host* host) noexcept;
void postCrossThreadFrameRequest(Host* host) noexcept;

// 64 slots; a 65th tag is dropped silently. The same tag replaces its timer.
void setTimer(Host* host, std::uint64_t tag, std::uint64_t intervalNs, bool repeating);
void cancelTimer(Host* host, std::uint64_t tag);
void probeAppearance(Host* host, bool force);

// ---- windows (host_windows.cpp) ----
bool createWindow(Host* host, const HostWindowOptions& options);
bool focusWindow(Host* host, std::uint64_t id);
bool closeWindow(Host* host, std::uint64_t id);
bool minimizeWindow(Host* host, std::uint64_t id);
// Asks the window manager to maximize or restore the window (gtk_window_maximize, unmaximize);
// the state changes when the manager says so (windowMaximized of the next windowFrame event).
bool setWindowMaximized(Host* host, std::uint64_t id, bool maximized);
// The window manager's maximized state of the window: 1, 0, or -1 for no such window.
int windowMaximizedState(Host* host, std::uint64_t id);
bool hideWindow(Host* host, std::uint64_t id);
bool showWindow(Host* host, std::uint64_t id);
// The window manager's close (delete event): closePolicy 0 closes the window, 1 hides it while a
// tray icon lives, 2 leaves it open and emits kCloseRequestedEvent to the window's page, which
// closes the window itself when it agrees.
inline constexpr std::string_view kCloseRequestedEvent = "window:close_requested";
bool setWindowOption(Host* host, std::uint64_t id, std::int32_t closePolicy);
bool getWindowMetrics(Host* host, std::uint64_t id, float out[8]);
bool beginWindowDrag(Host* host, std::uint64_t id);

// ---- web views (host_webviews.cpp) ----
struct WebViewSource {
  std::string_view source;  // the document (kind 0), the address (1), the start address (2)
  int sourceKind = 0;
  std::string_view assetRoot, entryDocument, appOrigin;
  bool spaFallback = false;
};
// 1 loaded or reloaded, 0 failure, -1 the window is transparent.
int loadWebViewIntoWindow(Host* host, std::uint64_t windowId, const WebViewSource& source);
struct ChildWebViewOptions {
  std::uint64_t windowId;
  std::string_view label, url;
  double x, y, width, height;
  std::int32_t layer;
  bool transparent, bridge, windowDrag;
};
bool createWebViewHost(Host* host, const ChildWebViewOptions& options);
bool moveChildWebView(Host* host, std::uint64_t windowId, std::string_view label, double x, double y,
                      double width, double height);
bool navigateChildWebView(Host* host, std::uint64_t windowId, std::string_view label, std::string_view url);
bool zoomChildWebView(Host* host, std::uint64_t windowId, std::string_view label, double zoom);
bool layerChildWebView(Host* host, std::uint64_t windowId, std::string_view label, std::int32_t layer);
bool closeChildWebView(Host* host, std::uint64_t windowId, std::string_view label);

void setBridgeCallback(Host* host, BridgeCallback callback, void* userData);
void executeCompletionScript(Host* host, std::uint64_t windowId, std::string_view label, std::string_view reply);
void executeEmitScript(Host* host, std::uint64_t windowId, std::string_view name, std::string_view detail);
void storeNavigationPolicy(Host* host, std::string_view allowed, std::string_view external, std::int32_t mode);
// Where a blocked address that matches an external pattern goes; the default launches the
// desktop's handler for it (g_app_info_launch_default_for_uri).
using ExternalOpener = std::function<void(std::string_view url)>;
void setExternalOpenerForTesting(Host* host, ExternalOpener opener);

// Test aids, reachable from tests and scripts/run only (no page reaches them). Both run the
// main loop until WebKit answers, so they must be called on the UI thread.
// A web view as PNG bytes; empty on failure.
std::string snapshotWebViewForTesting(Host* host, std::uint64_t windowId, std::string_view label);
// The script's result as JSON text; empty on failure (an exception, no such view).
std::optional<std::string> evaluateScriptForTesting(Host* host, std::uint64_t windowId, std::string_view label,
                                                    std::string_view script);
// Drops the files (absolute paths) on the window's main web view as a drag of their file URIs
// from a file manager would: the URI list read as a drag's data, then the drop, so the runtime
// raises files dropped. False when there is no such view or a path is not absolute.
bool dropFilesForTesting(Host* host, std::uint64_t windowId, std::span<const std::string> paths);

// ---- native control views (host_views.cpp) ----
// Host kind codes: containers 1-6 and 11 (a GtkFixed), 7 button, 8 text field, 9 search field,
// 10 label, 12 drawing surface (host_surfaces.cpp), 13 checkbox, 14 toggle, 15 progress
// indicator, 16 segmented control, 17 icon button, 18 list item.
struct NativeViewOptions {
  std::uint64_t windowId = 0;
  std::string_view label, parentLabel;  // parent empty: the window itself
  int kind = 0;
  double x = 0, y = 0, width = 0, height = 0;  // relative to the parent
  std::int32_t layer = 0;
  bool visible = true, enabled = true;
  std::string_view text, accessibilityLabel, displayText, command;
  int surfaceMode = 0;  // drawing surfaces: 0 packets or pixels, 1 pixels only
};
bool createView(Host* host, const NativeViewOptions& options);
// Each field is applied only when present.
struct NativeViewUpdate {
  std::optional<std::array<double, 4>> frame;  // x, y, width, height
  std::optional<std::int32_t> layer;
  std::optional<bool> visible, enabled;
  std::optional<std::string_view> text, accessibilityLabel, displayText, command;
};
bool updateNativeView(Host* host, std::uint64_t windowId, std::string_view label, const NativeViewUpdate& update);
bool setViewFrame(Host* host, std::uint64_t windowId, std::string_view label, double x, double y, double width,
                  double height);
bool setViewVisible(Host* host, std::uint64_t windowId, std::string_view label, bool visible);
// "main" focuses the window's main web view, a child web view's label that view, any other label
// a visible and enabled native view; true when the widget has the focus afterwards.
bool focusView(Host* host, std::uint64_t windowId, std::string_view label);
// Closes the view's children first.
bool closeView(Host* host, std::uint64_t windowId, std::string_view label);
// The items of a segmented control: split at "|", trimmed, empty ones dropped; "" is One and
// Two, nothing left is Segment.
std::vector<std::string> segmentItems(std::string_view text);

// ---- drawing surfaces (host_surfaces.cpp) ----
// A drawing surface asks for frames on the 60 Hz grid while it presents (one a second while its
// window is hidden or minimised, unless asked for) and raises gpuSurfaceFrame for each;
// gpuSurfaceResized when its size or scale changes; gpuSurfaceInput for pointer, wheel, key,
// text and composition input.
bool invalidateView(Host* host, std::uint64_t windowId, std::string_view label);
bool requestViewFrame(Host* host, std::uint64_t windowId, std::string_view label);
// A drag region of a drawing surface, in logical pixels of the view: flag 0 drags the window, 1
// is interactive and cancels dragging at its points.
struct HostInputRegion {
  double x = 0, y = 0, width = 0, height = 0;
  std::uint8_t flag = 0;
};
// Replaces the view's drag regions; in a window of chrome style 1 or 2 they, the top resize band
// and the caption buttons are left out of the views' input shapes, so presses there reach the
// window. False for no such drawing surface.
bool setWindowInputRegions(Host* host, std::uint64_t windowId, std::string_view label, const HostInputRegion* regions,
                           std::size_t count);
// The pointer cursor over the view by kind: 0 "default", 1 "pointer", 2 "text", 3 "col-resize".
// 1 done, 0 the view is not a drawing surface, -1 no such view.
int setSurfaceCursor(Host* host, std::uint64_t windowId, std::string_view label, int kind);
// 1 presented, 0 not (pixel-only surface, transparent window, no renderer, or a packet the
// renderer refused), -1 no such surface.
int presentGpuSurfacePacket(Host* host, std::uint64_t windowId, std::string_view label,
                            const GpuFrameDescriptor& descriptor);
// 1 presented, 0 refused pixels, -1 no such surface. `transparent` is the window's.
int updateOverlayView(Host* host, std::uint64_t windowId, std::string_view label, OverlayUpdate update);
// 1 done, 0 no renderer, -1 refused.
int uploadGpuSurfaceImage(Host* host, std::uint64_t id, std::uint64_t width, std::uint64_t height,
                          const std::uint8_t* rgba, std::uint64_t byteCount);
int releaseGpuSurfaceImage(Host* host, std::uint64_t id);
// A refused registration of font 1 or 2 ends the renderer: packets answer 0 from then on.
int registerGpuSurfaceFont(Host* host, std::uint64_t id, const std::uint8_t* bytes, std::uint64_t length,
                           std::uint64_t* serial);
int releaseGpuSurfaceFont(Host* host, std::uint64_t id, std::uint64_t serial);
// What the view's draw handler paints, as B, G, R, A rows of its pixel size; empty for no surface.
std::vector<std::uint8_t> snapshotDrawingSurfaceForTesting(Host* host, std::uint64_t windowId, std::string_view label,
                                                           std::uint32_t* width, std::uint32_t* height);

// ---- audio (host_audio.cpp, host_audio_bands.cpp, host_capture.cpp) ----
// One source at a time through a GStreamer playbin, audio only. Results arrive as audio events:
// state 0 ready (once per source), 1 status (every 500 ms while playing, and buffering changes),
// 2 ended (position = duration), 3 failed, 4 spectrum bands (about every 40 ms while playing).
// 0 loaded, 1 nothing or a folder at the path, 2 not playable.
int loadAudio(Host* host, std::string_view path);
// 0 resolving (a copy is downloaded to the cache path when one is given), 1 played from the cached
// copy, 2 refused (no "://", no window, no pipeline).
int loadAudioUrl(Host* host, std::string_view address, std::string_view cachePath, std::uint64_t expectedSize);
bool playAudio(Host* host);   // false: nothing loaded
bool pauseAudio(Host* host);  // false: nothing loaded
bool stopAudio(Host* host);   // whether something was loaded
bool seekAudio(Host* host, std::uint64_t positionMs);  // lowered to a known duration
bool setAudioVolume(Host* host, float gain);  // false: nothing loaded, nothing kept
// True when GStreamer has a playbin (and, for streaming, an HTTP source).
bool audioPlaybackAvailable();
bool audioStreamingAvailable();
// True when the pipeline can convert the stream for the analyser (audioconvert, audioresample).
bool audioSpectrumAvailable();

// A capture packet: kind 0 started, 1 sound (interleaved signed 16-bit little-endian samples,
// frames x channels x 2 bytes, at most 3,840), 2 ended by itself. An answer of 1 ends the capture.
// Called on the capture's own thread.
using CapturePacketCallback = int (*)(void* userData, int kind, std::uint32_t source, std::uint32_t sampleRate,
                                      std::uint8_t channels, std::uint64_t timestampNs, std::uint32_t frames,
                                      const std::uint8_t* samples, std::size_t byteLength);
// Source 0 the default PulseAudio source, 1 the default sink's monitor. Replaces a running capture
// of that source; false for a bad source, rate (16,000, 24,000, 48,000), channel count (1, 2) or
// a null callback, leaving a running capture alone.
bool startAudioCapture(Host* host, std::uint32_t source, std::uint32_t sampleRate, std::uint8_t channels,
                       CapturePacketCallback callback, void* userData);
// Returns once the capture thread has ended; the callback is not called again.
bool stopAudioCapture(Host* host, std::uint32_t source);

// ---- menus, shortcuts and key names (host_menus.cpp) ----
struct HostMenuItem {
  std::string label, command, key;  // key: a key text, may be empty
  std::uint32_t modifiers = 0;
  bool separator = false, enabled = true, checked = false;
};
struct HostMenu {
  std::string title;
  std::vector<HostMenuItem> items;
};
bool setMenuBar(Host* host, const std::vector<HostMenu>& menus);
struct HostShortcut {
  std::string id, key;
  std::uint32_t modifiers = 0;
};
void setShortcuts(Host* host, const std::vector<HostShortcut>& shortcuts);
// The key text of a GDK keyval at level 0 ("a", "=", "f5", "arrowleft"); empty when unnamed.
std::string keyTextForKeyval(unsigned keyval);
// A tab, the modifiers ("Ctrl", "Win", "Alt", "Shift" joined by "+"), "+" and the key's display
// name; empty for an empty key.
std::string acceleratorLabel(std::string_view key, std::uint32_t modifiers);
struct HostContextMenuItem {
  std::int32_t id;
  std::string label;
  bool enabled, separator;
};
bool showContextMenu(Host* host, std::uint64_t windowId, std::string_view viewLabel, std::uint64_t token,
                     const std::vector<HostContextMenuItem>& items, double x, double y);
// Closes an open context menu as a dismissal would (Escape).
void dismissContextMenuForTesting(Host* host);

// ---- tray and notifications (host_tray.cpp) ----
bool updateTrayIcon(Host* host, std::string_view iconPath, std::string_view tooltip, std::string_view clickCommand,
                    std::string_view altClickCommand, std::string_view menuCommand);
struct HostTrayItem {
  std::uint32_t id;
  std::string label, detail, key;
  std::uint32_t modifiers = 0;
  bool separator = false, enabled = true;
};
bool setTrayMenuItems(Host* host, const std::vector<HostTrayItem>& items);
void removeTrayIcon(Host* host);
bool trayLive(const Host* host) noexcept;
bool showTrayNotification(Host* host, std::string_view id, std::string_view title, std::string_view subtitle,
                          std::string_view body, std::string_view actionLabel, std::string_view actionCommand);
// The body text a notification carries: subtitle, a line feed when both are given, body, then
// "\n\n[label]" for an action (the blank line only after some text) when the notification server
// draws no action buttons; a server that draws them shows the label on its button instead.
std::string composeNotificationBody(std::string_view subtitle, std::string_view body, std::string_view actionLabel,
                                    bool serverShowsActions = false);

}  // namespace ui::host_gtk
