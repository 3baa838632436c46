// Top-level windows: a GtkWindow holding a vertical box with the optional menu bar above a
// GtkOverlay, whose main child is the web view "main" and whose overlays are the child web
// views. GTK signal handlers stand in for a window procedure and raise the same events.
#include <cstdio>

#include "ui/host_gtk/internal/host_internal.h"
#include "ui/host_gtk/internal/host_surface.h"

namespace ui::host_gtk {
namespace {

constexpr std::string_view kCloseDowngrade =
    "durezi-zad: close_policy \"hide\" downgraded to a real close: no live tray icon exists (tray creation "
    "failed or no status item was installed), so a hidden window would have no re-show affordance";

const std::string& titleOf(const Host& host, const WindowEntry& entry) {
  return entry.title.empty() ? host.defaultWindowTitle : entry.title;
}

bool anyWindowActive(const Host& host) {
  for (const auto& [id, entry] : host.windows) {
    if (entry->window != nullptr && gtk_window_is_active(GTK_WINDOW(entry->window))) return true;
  }
  return false;
}

gboolean onFrameTick(gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  Host& host = *entry->host;
  if (entry->deferredShow && !entry->shown && !entry->hidden && entry->createdMs != 0 &&
      monotonicMs() - entry->createdMs >= 1000) {
    showDeferredWindow(*entry);
  }
  for (auto& [id, other] : host.windows) raiseWindowEvent(*other, HostEventType::frame);
  return G_SOURCE_CONTINUE;
}

void onDestroy(GtkWidget*, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  Host& host = *entry->host;
  if (entry->frameTimer != 0) g_source_remove(entry->frameTimer);
  entry->frameTimer = 0;
  if (entry->passThroughGesture != nullptr) g_object_unref(entry->passThroughGesture);
  entry->passThroughGesture = nullptr;
  if (host.destroying) {
    entry->window = nullptr;
    return;
  }
  closeWindowViews(host, entry->id);
  closeWindowWebViews(host, entry->id);
  entry->window = nullptr;
  entry->box = entry->menuBar = entry->overlay = nullptr;
  entry->hidden = false;
  entry->shown = false;
  raiseWindowEvent(*entry, HostEventType::windowFrame);
  if (firstWindowWithHandle(host) == nullptr) postQuit(&host);
}

// The window's own frame (size, and position where the session tells it) while it is neither
// maximized nor minimised: what the window is reported as, also after it is gone, so that the
// last frame saved is the one the window had.
void keepNormalFrame(WindowEntry& entry, GtkWidget* widget) {
  GdkWindow* gdkWindow = gtk_widget_get_window(widget);
  const GdkWindowState state = gdkWindow != nullptr ? gdk_window_get_state(gdkWindow) : GdkWindowState{};
  if ((state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_ICONIFIED)) != 0) return;
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
  if (width > 0 && height > 0) {
    entry.width = width;
    entry.height = height;
  }
  // The position gtk_window_move places the window by: the outer frame's origin. For a window
  // with the page's title bar gtk_window_get_position adds GTK's own border to it, so a saved
  // position read from there would move the window a few pixels down and right at every start.
  int x = 0, y = 0;
  if (gdkWindow != nullptr && gtk_widget_get_mapped(widget)) {
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdkWindow, &frame);
    x = frame.x;
    y = frame.y;
  } else {
    gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
  }
  entry.x = x;
  entry.y = y;
}

gboolean onWindowState(GtkWidget* widget, GdkEventWindowState* event, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  const bool maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  if (maximized != entry->maximized) {
    entry->maximized = maximized;
    raiseWindowEvent(*entry, HostEventType::windowFrame);
  }
  // Restored from the iconified state: frames asked for while iconified were paced at the slow
  // rate, so they are asked for again at the full one.
  if ((event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) != 0 &&
      (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) == 0) {
    rearmWindowFrames(*entry->host, entry->id);
  }
  (void)widget;
  return FALSE;
}

gboolean onConfigure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  keepNormalFrame(*entry, widget);
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
  if (width != entry->lastWidth || height != entry->lastHeight) {
    entry->lastWidth = width;
    entry->lastHeight = height;
    updateSurfaceInputShapes(*entry->host, *entry);  // the caption buttons follow the right edge
    raiseWindowEvent(*entry, HostEventType::surfaceResized);
    GdkWindow* gdkWindow = gtk_widget_get_window(widget);
    if (gdkWindow == nullptr || (gdk_window_get_state(gdkWindow) & GDK_WINDOW_STATE_ICONIFIED) == 0) {
      rearmWindowFrames(*entry->host, entry->id);
    }
  }
  raiseWindowEvent(*entry, HostEventType::windowFrame);
  return FALSE;
}

gboolean onFocusChange(GtkWidget*, GdkEvent*, gpointer data) {
  raiseWindowEvent(*static_cast<WindowEntry*>(data), HostEventType::windowFrame);
  return FALSE;
}

void onActiveChanged(GObject*, GParamSpec*, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  Host& host = *entry->host;
  // The focus events come before GTK updates the window's toplevel focus, so the frame they
  // report can still say focused: the window's frame follows its active state here as well.
  raiseWindowEvent(*entry, HostEventType::windowFrame);
  const bool active = anyWindowActive(host);
  if (active == host.activeApp) return;
  host.activeApp = active;
  raiseWindowEvent(*entry, active ? HostEventType::activated : HostEventType::deactivated);
}

gboolean onDelete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  if (entry->closePolicy == 2) {
    // The page decides: it hears "window:close_requested" and closes the window itself (or asks
    // first). A window whose page cannot hear it closes as usual.
    WebViewRecord* main = findWebViewRecord(*entry->host, entry->id, "main");
    if (main == nullptr || main->webView == nullptr || !main->bridge) return FALSE;
    executeEmitScript(entry->host, entry->id, kCloseRequestedEvent, "{}");
    return TRUE;
  }
  if (entry->closePolicy != 1) return FALSE;
  if (entry->host->trayLive) {
    entry->hidden = true;
    entry->shown = false;
    gtk_widget_hide(widget);
    raiseWindowEvent(*entry, HostEventType::windowFrame);
    return TRUE;
  }
  writeDiagnostic(kCloseDowngrade);
  return FALSE;
}

// F5, Ctrl+R and Ctrl+Shift+R: a browser's reload keys. A reload would throw away the page's
// state, so unless a shortcut claims them they end here.
bool isReloadKey(const GdkEventKey& event) {
  if (event.keyval == GDK_KEY_F5) return true;
  return (event.state & GDK_CONTROL_MASK) != 0 && (event.keyval == GDK_KEY_r || event.keyval == GDK_KEY_R);
}

gboolean onKeyPress(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  // Runs before GTK hands the press to the focused child, so a handled press never reaches the
  // page.
  if (dispatchShortcut(*entry->host, *entry, event)) return TRUE;
  return isReloadKey(*event) ? TRUE : FALSE;
}

void onRealize(GtkWidget* widget, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  if (!entry->clickThrough) return;
  // An empty input shape: pointer events pass through to what lies below.
  cairo_region_t* empty = cairo_region_create();
  gdk_window_input_shape_combine_region(gtk_widget_get_window(widget), empty, 0, 0);
  cairo_region_destroy(empty);
}

void showNow(WindowEntry& entry) {
  gtk_window_set_focus_on_map(GTK_WINDOW(entry.window), entry.activateOnShow ? TRUE : FALSE);
  gtk_widget_show(entry.window);
  if (entry.activateOnShow) gtk_window_present(GTK_WINDOW(entry.window));
  entry.shown = true;
  entry.createdMs = 0;
}

}  // namespace

WindowEntry* findWindow(Host& host, std::uint64_t id) {
  const auto it = host.windows.find(id);
  return it == host.windows.end() ? nullptr : it->second.get();
}

WindowEntry* firstWindowWithHandle(Host& host) {
  for (auto& [id, entry] : host.windows) {
    if (entry->window != nullptr) return entry.get();
  }
  return nullptr;
}

void fillWindowFields(const WindowEntry& entry, HostEvent& event) {
  event.windowId = entry.id;
  event.scale = 1;
  event.width = entry.width;
  event.height = entry.height;
  if (entry.window != nullptr) {
    event.scale = gtk_widget_get_scale_factor(entry.window);
    if (gtk_widget_get_realized(entry.window)) {
      int width = 0, height = 0;
      gtk_window_get_size(GTK_WINDOW(entry.window), &width, &height);
      if (width > 0) event.width = width;
      if (height > 0) event.height = height;
    }
    event.windowFocused = gtk_window_has_toplevel_focus(GTK_WINDOW(entry.window)) ? 1 : 0;
  }
  // A maximized window reports the frame it will come back to, and that it is maximized.
  if (entry.maximized) {
    event.width = entry.width;
    event.height = entry.height;
  }
  event.windowMaximized = entry.maximized ? 1 : 0;
  event.x = entry.x;
  event.y = entry.y;
  event.windowOpen = entry.window != nullptr ? 1 : 0;
  event.windowHidden = entry.hidden ? 1 : 0;
  event.windowLabel = textOf(entry.label);
  event.windowTitle = textOf(titleOf(*entry.host, entry));
}

void raiseWindowEvent(WindowEntry& entry, HostEventType type) {
  HostEvent event{};
  event.type = type;
  fillWindowFields(entry, event);
  raise(*entry.host, event);
}

bool createNativeWindow(Host& host, WindowEntry& entry) {
  if (entry.transparent && (entry.chromeStyle != 3 || !host.menus.empty())) return false;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (entry.transparent) {
    GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window));
    if (visual == nullptr) {
      gtk_widget_destroy(window);
      return false;
    }
    gtk_widget_set_visual(window, visual);
    gtk_widget_set_app_paintable(window, TRUE);
  }
  gtk_window_set_title(GTK_WINDOW(window), titleOf(host, entry).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), std::max(1, static_cast<int>(entry.width + 0.5)),
                              std::max(1, static_cast<int>(entry.height + 0.5)));
  gtk_window_set_resizable(GTK_WINDOW(window), entry.resizable ? TRUE : FALSE);
  // A frame given with a position (a saved one) is placed there; (0, 0) leaves it to the manager.
  if (entry.x != 0 || entry.y != 0) gtk_window_move(GTK_WINDOW(window), static_cast<int>(entry.x), static_cast<int>(entry.y));
  if (entry.minWidth > 0 || entry.minHeight > 0) {
    GdkGeometry geometry{};
    geometry.min_width = entry.minWidth > 0 ? static_cast<int>(entry.minWidth + 0.5) : 1;
    geometry.min_height = entry.minHeight > 0 ? static_cast<int>(entry.minHeight + 0.5) : 1;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (entry.chromeStyle == 1 || entry.chromeStyle == 2) {
    // Client-side decorations with an empty title bar: the resize borders stay, the page draws
    // the title bar.
    gtk_window_set_titlebar(GTK_WINDOW(window), gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0));
    attachPassThroughGesture(entry, window);
  } else if (entry.chromeStyle == 3) {
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  }
  if (entry.alwaysOnTop) gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
  // The main window carries the application's icon; a file that cannot be read as an image
  // leaves it with the desktop's default, as a missing one does.
  if (entry.id == 1 && !host.iconPath.empty()) {
    GError* error = nullptr;
    if (!gtk_window_set_icon_from_file(GTK_WINDOW(window), host.iconPath.c_str(), &error)) g_clear_error(&error);
  }
  // Before the window is mapped GTK asks for the state with the window's first hints, and the
  // window reports itself maximized from its first frame; its default size stays the frame it
  // is restored to.
  if (entry.startMaximized) gtk_window_maximize(GTK_WINDOW(window));
  entry.window = window;
  entry.box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  entry.overlay = gtk_overlay_new();
  gtk_box_pack_end(GTK_BOX(entry.box), entry.overlay, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), entry.box);
  applyMenuBar(host, entry);
  g_signal_connect(window, "destroy", G_CALLBACK(onDestroy), &entry);
  // Before the window's own handler, which ends the emission (it answers TRUE): a handler run
  // after it never hears of a resize.
  g_signal_connect(window, "configure-event", G_CALLBACK(onConfigure), &entry);
  g_signal_connect(window, "window-state-event", G_CALLBACK(onWindowState), &entry);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(onFocusChange), &entry);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(onFocusChange), &entry);
  g_signal_connect(window, "delete-event", G_CALLBACK(onDelete), &entry);
  g_signal_connect(window, "notify::is-active", G_CALLBACK(onActiveChanged), &entry);
  g_signal_connect(window, "key-press-event", G_CALLBACK(onKeyPress), &entry);
  g_signal_connect_after(window, "realize", G_CALLBACK(onRealize), &entry);
  gtk_widget_show_all(entry.box);
  entry.createdMs = entry.deferredShow ? std::max<std::uint64_t>(monotonicMs(), 1) : 0;
  if (!entry.deferredShow && !entry.hidden && !entry.shown) {
    showNow(entry);
  } else {
    gtk_widget_realize(window);
  }
  entry.frameTimer = g_timeout_add(16, onFrameTick, &entry);
  return true;
}

void showDeferredWindow(WindowEntry& entry) {
  if (entry.window == nullptr || entry.shown || entry.hidden) return;
  showNow(entry);
}

void destroyAllWindows(Host& host) {
  for (auto& [id, entry] : host.windows) {
    if (entry->window != nullptr) gtk_widget_destroy(entry->window);
    entry->window = nullptr;
  }
}

bool createWindow(Host* host, const HostWindowOptions& options) {
  if (host == nullptr || host->windows.contains(options.id)) return false;
  auto entry = std::make_unique<WindowEntry>();
  entry->host = host;
  entry->id = options.id;
  entry->label = options.label;
  entry->title = options.title;
  entry->x = options.x;
  entry->y = options.y;
  entry->width = options.width;
  entry->height = options.height;
  entry->minWidth = options.minWidth;
  entry->minHeight = options.minHeight;
  entry->resizable = options.resizable;
  entry->chromeStyle = options.chromeStyle;
  entry->transparent = (options.flags & kWindowTransparent) != 0;
  entry->alwaysOnTop = (options.flags & kWindowAlwaysOnTop) != 0;
  entry->clickThrough = (options.flags & kWindowClickThrough) != 0;
  entry->activateOnShow = (options.flags & kWindowNoActivate) == 0;
  entry->webViewWindowDrag = (options.flags & kWindowWebViewDrag) != 0;
  entry->deferredShow = options.initialVisibility == 1;
  entry->hidden = options.initialVisibility == 2;
  entry->startMaximized = options.maximized;
  WindowEntry& ref = *entry;
  host->windows.emplace(options.id, std::move(entry));
  if (!createNativeWindow(*host, ref)) {
    host->windows.erase(options.id);
    return false;
  }
  return true;
}

bool focusWindow(Host* host, std::uint64_t id) {
  WindowEntry* entry = host != nullptr ? findWindow(*host, id) : nullptr;
  if (entry == nullptr || entry->window == nullptr) return false;
  entry->hidden = false;
  gtk_widget_show(entry->window);
  entry->shown = true;
  entry->createdMs = 0;
  gtk_window_present(GTK_WINDOW(entry->window));
  return true;
}

bool closeWindow(Host* host, std::uint64_t id) {
  WindowEntry* entry = host != nullptr ? findWindow(*host, id) : nullptr;
  if (entry == nullptr || entry->window == nullptr) return false;
  closeWindowViews(*host, id);
  closeWindowWebViews(*host, id);
  gtk_widget_destroy(entry->window);
  return true;
}

bool minimizeWindow(Host* host, std::uint64_t id) {
  WindowEntry* entry = host != nullptr ? findWindow(*host, id) : nullptr;
  if (entry == nullptr || entry->window == nullptr) return false;
  gtk_window_iconify(GTK_WINDOW(entry->window));
  return true;
}

bool setWindowMaximized(Host* host, std::uint64_t id, bool maximized) {
  WindowEntry* entry = host != nullptr ? findWindow(*host, id) : nullptr;
  if (entry == nullptr || entry->window == nullptr) return false;
  if (maximized)
    gtk_window_maximize(GTK_WINDOW(entry->window));
  else
    gtk_window_unmaximize(GTK_WINDOW(entry->window));
  return true;
}

int windowMaximizedState(Host* host, std::uint64_t id) {
  WindowEntry* entry = host != nullptr ? findWindow(*host, id) : nullptr;
  if (entry == nullptr || entry->window == nullptr) return -1;
  GdkWindow* gdkWindow = gtk_widget_get_window(entry->window);
  if (gdkWindow == nullptr) return entry->maximized ? 1 : 0;
  return (gdk_window_get_state(gdkWindow) & GDK_WINDOW_STATE_MAXIMIZED) != 0 ? 1 : 0;
}

bool hideWindow(Host* host, std::uint64_t id) {
  WindowEntry* entry = host != nullptr ? findWindow(*host, id) : nullptr;
  if (entry == nullptr || entry->window == nullptr) return false;
  entry->shown = false;
  entry->hidden = true;
  gtk_widget_hide(entry->window);
  raiseWindowEvent(*entry, HostEventType::windowFrame);
  return true;
}

bool showWindow(Host* host, std::uint64_t id) {
  WindowEntry* entry = host != nullptr ? findWindow(*host, id) : nullptr;
  if (entry == nullptr || entry->window == nullptr) return false;
  entry->hidden = false;
  if (entry->activateOnShow) gtk_window_deiconify(GTK_WINDOW(entry->window));
  showNow(*entry);
  rearmWindowFrames(*host, id);
  raiseWindowEvent(*entry, HostEventType::windowFrame);
  return true;
}

bool setWindowOption(Host* host, std::uint64_t id, std::int32_t closePolicy) {
  WindowEntry* entry = host != nullptr ? findWindow(*host, id) : nullptr;
  if (entry == nullptr) return false;
  entry->closePolicy = closePolicy;
  return true;
}

bool getWindowMetrics(Host* host, std::uint64_t id, float out[8]) {
  for (int i = 0; i < 8; ++i) out[i] = 0;
  WindowEntry* entry = host != nullptr ? findWindow(*host, id) : nullptr;
  if (entry == nullptr || entry->window == nullptr) return false;
  if (entry->chromeStyle != 1 && entry->chromeStyle != 2) return true;
  GdkWindow* gdkWindow = gtk_widget_get_window(entry->window);
  if (gdkWindow != nullptr && (gdk_window_get_state(gdkWindow) & GDK_WINDOW_STATE_ICONIFIED) != 0) return true;
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(entry->window), &width, &height);
  out[0] = kTitleBarHeight;
  out[1] = kCaptionButtonsWidth;
  out[4] = static_cast<float>(width) - kCaptionButtonsWidth;
  out[5] = 0;
  out[6] = kCaptionButtonsWidth;
  out[7] = kTitleBarHeight;
  return true;
}

bool beginWindowDrag(Host* host, std::uint64_t id) {
  WindowEntry* entry = host != nullptr ? findWindow(*host, id) : nullptr;
  if (entry == nullptr || entry->window == nullptr) return false;
  GdkDisplay* display = gtk_widget_get_display(entry->window);
  GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  gint rootX = 0, rootY = 0;
  if (pointer != nullptr) gdk_device_get_position(pointer, nullptr, &rootX, &rootY);
  gtk_window_begin_move_drag(GTK_WINDOW(entry->window), 1, rootX, rootY, GDK_CURRENT_TIME);
  return true;
}

}  // namespace ui::host_gtk
