// The Host's record and the helpers its files share. Only ui/host_gtk includes this.
//
// Everything here is touched on the UI thread only, except HostLifetime, whose mutex guards the
// cross-thread post counters.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ui/host_gtk/host.h"

namespace ui::host_gtk {

// Shared between the Host and every producer on another thread; outlives the Host while a
// producer holds it. The mutex is recursive so that teardown may hold it across work that takes
// it again.
struct HostLifetime {
  std::recursive_mutex mutex;
  bool alive = true;
  bool running = false;
  int eventFd = -1;
  std::uint32_t pendingWakes = 0;
  std::uint32_t pendingFrames = 0;
  // The latest spectrum analyser's post, delivered as handleSpectrumMessage on the UI thread.
  bool spectrumPosted = false;
  std::uint64_t spectrumGeneration = 0;
};

// Any thread: asks the UI thread to forward the spectrum bands of that analyser generation.
void postSpectrumMessage(HostLifetime& lifetime, std::uint64_t generation) noexcept;

struct WindowEntry {
  Host* host = nullptr;
  std::uint64_t id = 0;
  GtkWidget* window = nullptr;  // null until created, null again once destroyed
  GtkWidget* box = nullptr;
  GtkWidget* menuBar = nullptr;
  GtkWidget* overlay = nullptr;
  std::string label, title;
  double x = 0, y = 0, width = 720, height = 480;
  double minWidth = 0, minHeight = 0;
  bool resizable = true;
  int chromeStyle = 0;
  bool transparent = false, alwaysOnTop = false, clickThrough = false, activateOnShow = true;
  bool deferredShow = false, shown = false, hidden = false;
  std::uint64_t createdMs = 0;  // creation time of a deferred window, 0 once shown
  std::int32_t closePolicy = 0;  // 0 close, 1 hide, 2 the page decides
  bool webViewWindowDrag = false;
  bool active = false;
  guint frameTimer = 0;
  int lastWidth = -1, lastHeight = -1;
  // The window manager's maximized state (window-state-event); while it is set, x, y, width and
  // height keep the last frame the window had before, which is what a restart should restore.
  bool maximized = false;
  bool startMaximized = false;  // asked for at creation (HostWindowOptions::maximized)
  // Chrome styles 1 and 2: takes presses in the top resize band and in drag regions before the
  // widgets under them (host_surfaces.cpp).
  GtkGesture* passThroughGesture = nullptr;
  // The resize cursor last shown over the top band (a cursor name), or null for the window's own.
  const char* bandCursor = nullptr;
  // Chrome styles 1 and 2, while the window is realized: an input-only child of the window's
  // surface over the top band, kept above the views' surfaces so that the band's pointer input
  // comes to the window and its cursor shows over the page as well; hidden while the band is
  // inactive. Its last placement in the window's surface (width -1 before the first), and the
  // cursor it shows.
  GdkWindow* topBand = nullptr;
  int topBandX = 0, topBandY = 0, topBandWidth = -1, topBandHeight = -1;
  const char* topBandCursor = nullptr;
};

// Metrics of a window whose page draws its own title bar: a 32-pixel title bar with the caption
// buttons in its top-right corner, and a band along the top edge that resizes the window.
inline constexpr float kTitleBarHeight = 32;
inline constexpr float kCaptionButtonsWidth = 138;
inline constexpr float kResizeBandHeight = 6;
// The band's two ends resize the corners: each as wide as the band is high.
inline constexpr int kResizeBandCornerWidth = 6;

// The edge a press at overlay column x of a band `width` wide resizes: the top-left corner, the
// top-right corner, or the top edge between them; and the cursor that shows it.
[[nodiscard]] GdkWindowEdge topBandEdge(int x, int width) noexcept;
[[nodiscard]] const char* topBandCursorName(GdkWindowEdge edge) noexcept;

struct WebViewRecord {
  Host* host = nullptr;
  std::uint64_t viewId = 0;
  std::uint64_t windowId = 0;
  std::string key;
  std::string label, url, source;
  int sourceKind = 1;
  std::string assetRoot, entryDocument, appOrigin;
  bool spaFallback = false;
  double x = 0, y = 0, width = 0, height = 0;
  double zoom = 1.0;
  std::int32_t layer = 0;
  std::uint64_t creationSequence = 0;
  bool transparent = false, bridge = true, windowDrag = false;
  bool pinned = false;  // the frame was given explicitly (child views, or "main" once moved)
  WebKitWebView* webView = nullptr;
  WebKitUserContentManager* contentManager = nullptr;
  std::string senderToken;  // in front of every message the view's own scripts post
  // The local files of the drag over this view, learnt from the data WebKit asks for while the
  // drag moves; compared by pointer only.
  const void* dragContext = nullptr;
  std::string dragPaths;
};

struct DrawingSurface;
struct SurfaceHost;

// A native control view: a GTK widget inside its window's overlay (no parent) or inside its
// container's GtkFixed. Frames are in GTK logical pixels relative to the parent.
struct NativeViewRecord {
  Host* host = nullptr;
  std::uint64_t windowId = 0;
  std::string key, label, parentLabel;
  std::string text, accessibilityLabel, displayText, command;
  double x = 0, y = 0, width = 0, height = 0;
  int kind = 0;  // the host code
  std::int32_t layer = 0;
  std::uint64_t sequence = 0;
  bool visible = true, enabled = true, hasDisplayText = false;
  GtkWidget* widget = nullptr;  // owned (a reference is held)
  GtkWidget* fixed = nullptr;   // containers: where children go (the widget itself)
  guint pulseTimer = 0;         // progress indicators
  int selected = 0;             // segmented controls: the selected item
  bool rebuilding = false;      // segmented controls: items are being replaced
  std::shared_ptr<DrawingSurface> surface;  // drawing surfaces (kind 12): host_surface.h
};

struct TimerSlot {
  Host* host = nullptr;
  std::uint64_t tag = 0;
  bool repeating = false;
  bool active = false;
  guint source = 0;
};

struct MenuItemEntry {
  HostMenuItem item;
  std::uint32_t commandId = 0;
};
struct MenuEntry {
  std::string title;
  std::vector<MenuItemEntry> items;
};

struct TrayItemEntry {
  HostTrayItem item;
  std::uint32_t commandId = 0;
};

struct PendingContextMenu {
  bool pending = false;
  std::uint64_t windowId = 0;
  std::string viewLabel;
  double x = 0, y = 0;
  std::uint64_t token = 0;
  std::vector<HostContextMenuItem> items;
};

inline constexpr std::size_t kTimerSlotCount = 64;
inline constexpr std::size_t kShortcutLimit = 64;

struct TrayState;
struct NotificationState;
struct AudioState;

struct Host {
  bool runFailed = false;
  std::uint64_t nextWebViewId = 1;
  std::string applicationName;
  std::string defaultWindowTitle;
  std::string iconPath;  // the main window's icon file; empty: none
  HostEventCallback eventCallback = nullptr;
  void* eventUserData = nullptr;
  BridgeCallback bridgeCallback = nullptr;
  void* bridgeContext = nullptr;
  bool running = false;
  bool destroying = false;
  std::map<std::uint64_t, std::unique_ptr<WindowEntry>> windows;
  std::map<std::string, std::unique_ptr<WebViewRecord>> webViews;
  std::map<std::string, std::unique_ptr<NativeViewRecord>> nativeViews;
  std::uint64_t creationSequence = 1;
  std::vector<std::string> allowedNavigation, externalNavigation;
  std::int32_t navigationMode = 0;
  ExternalOpener externalOpener;
  std::vector<HostShortcut> shortcuts;
  std::vector<MenuEntry> menus;
  std::map<std::uint32_t, std::string> menuCommands;
  std::vector<TrayItemEntry> trayMenuItems;
  std::string trayClickCommand, trayAltClickCommand, trayMenuCommand;
  bool activeApp = false;
  bool trayLive = false;
  std::string notificationCommand;
  std::array<TimerSlot, kTimerSlotCount> timerSlots{};
  int darkMode = -1, reducedMotion = -1, highContrast = -1;
  int portalColorScheme = -1;  // the settings portal's answer; -1 none
  PendingContextMenu pendingContextMenu;
  guint contextMenuIdle = 0;
  GtkWidget* openContextMenu = nullptr;
  WebKitWebContext* webContext = nullptr;
  guint wakeSource = 0;
  std::vector<gulong> settingsHandlers;
  GDBusConnection* sessionBus = nullptr;
  guint portalSubscription = 0;
  std::unique_ptr<TrayState> tray;
  std::unique_ptr<NotificationState> notifications;
  std::unique_ptr<AudioState> audio;
  std::shared_ptr<SurfaceHost> surfaces;  // the drawing surfaces' frame timer and renderer
  std::shared_ptr<HostLifetime> lifetime;

  Host();
  ~Host();
};

// ---- shared helpers ----
std::uint64_t monotonicNs() noexcept;
std::uint64_t monotonicMs() noexcept;
// Calls the event callback when one is installed.
void raise(Host& host, HostEvent& event);
inline Text textOf(const std::string& s) noexcept { return Text(s.data(), s.size()); }
inline Text textOf(std::string_view s) noexcept { return Text(s.empty() ? "" : s.data(), s.size()); }
void writeDiagnostic(std::string_view line);

// host_windows.cpp
WindowEntry* findWindow(Host& host, std::uint64_t id);
WindowEntry* firstWindowWithHandle(Host& host);
bool createNativeWindow(Host& host, WindowEntry& entry);
void fillWindowFields(const WindowEntry& entry, HostEvent& event);
void raiseWindowEvent(WindowEntry& entry, HostEventType type);
void showDeferredWindow(WindowEntry& entry);
void destroyAllWindows(Host& host);

// host_webviews.cpp
void initWebContext(Host& host, std::string_view dataFolder);
void closeWindowWebViews(Host& host, std::uint64_t windowId);
void destroyAllWebViews(Host& host);
void restackWindow(Host& host, std::uint64_t windowId);

// host_views.cpp
void closeWindowViews(Host& host, std::uint64_t windowId);
void destroyAllNativeViews(Host& host);
// The native views and child web views of a window's overlay, by (layer, sequence).
struct StackEntry {
  GtkWidget* widget;
  std::int32_t layer;
  std::uint64_t sequence;
};
void nativeViewStackEntries(Host& host, std::uint64_t windowId, std::vector<StackEntry>& out);
WebViewRecord* findWebViewRecord(Host& host, std::uint64_t windowId, std::string_view label);
// Leaves in a web view's context menu only the items for the text under the pointer; false when
// none is left (then no menu shows).
bool keepTextContextMenu(WebKitContextMenu* menu);

// host_menus.cpp
void applyMenuBar(Host& host, WindowEntry& entry);
// True when the press was handled (a shortcut, menu item or tray item matched).
bool dispatchShortcut(Host& host, WindowEntry& entry, const GdkEventKey* key);
std::uint32_t modifiersOfState(unsigned state) noexcept;

// host_tray.cpp
void destroyTray(Host& host);

}  // namespace ui::host_gtk
