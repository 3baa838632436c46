// The Host's life: creation, the GLib loop, teardown, cross-thread posts, caller timers and the
// appearance probe.
#include "ui/host_gtk/host.h"

#include <glib-unix.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <cstdio>
#include <ctime>

#include "ui/host_gtk/internal/host_audio.h"
#include "ui/host_gtk/internal/host_internal.h"
#include "ui/host_gtk/internal/host_surface.h"
#include "ui/host_gtk/render_policy.h"

namespace ui::host_gtk {




std::uint64_t monotonicNs() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::uint64_t monotonicMs() noexcept { return monotonicNs() / 1'000'000u; }

void raise(Host& host, HostEvent& event) {
  if (host.eventCallback == nullptr) return;
  host.eventCallback(host.eventUserData, &event);
}

void writeDiagnostic(std::string_view line) {
  // One write per line, so that lines of two threads do not interleave; a failed write is
  // ignored, there is nowhere else to report it.
  std::string text(line);
  text.push_back('\n');
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
}

namespace {

HostEvent zeroEvent(HostEventType type, std::uint64_t windowId) {
  HostEvent e{};
  e.type = type;
  e.windowId = windowId;
  return e;
}

// ---- cross-thread posts ----

gboolean onWakeSource(gint fd, GIOCondition, gpointer data) {
  auto* host = static_cast<Host*>(data);
  std::uint64_t value = 0;
  [[maybe_unused]] const ssize_t n = ::read(fd, &value, sizeof value);
  std::uint32_t wakes = 0, frames = 0;
  bool spectrum = false;
  std::uint64_t spectrumGeneration = 0;
  {
    std::lock_guard lock(host->lifetime->mutex);
    wakes = host->lifetime->pendingWakes;
    frames = host->lifetime->pendingFrames;
    host->lifetime->pendingWakes = 0;
    host->lifetime->pendingFrames = 0;
    spectrum = host->lifetime->spectrumPosted;
    spectrumGeneration = host->lifetime->spectrumGeneration;
    host->lifetime->spectrumPosted = false;
  }
  if (spectrum) handleSpectrumMessage(*host, spectrumGeneration);
  for (std::uint32_t i = 0; i < wakes && host->running; ++i) {
    HostEvent e = zeroEvent(HostEventType::wake, 1);
    raise(*host, e);
  }
  for (std::uint32_t i = 0; i < frames && host->running; ++i) {
    HostEvent e = zeroEvent(HostEventType::frame, 1);
    raise(*host, e);
  }
  return G_SOURCE_CONTINUE;
}

void postCrossThread(Host* host, bool frame) noexcept {
  if (host == nullptr) return;
  const std::shared_ptr<HostLifetime> lifetime = host->lifetime;
  std::lock_guard lock(lifetime->mutex);
  if (!lifetime->alive || !lifetime->running || lifetime->eventFd < 0) return;
  if (frame) {
    ++lifetime->pendingFrames;
  } else {
    ++lifetime->pendingWakes;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(lifetime->eventFd, &one, sizeof one);
}

// ---- caller timers ----

void stopSlot(TimerSlot& slot) {
  if (slot.source != 0) g_source_remove(slot.source);
  slot.source = 0;
  slot.active = false;
  slot.tag = 0;
}

gboolean onCallerTimer(gpointer data) {
  auto* slot = static_cast<TimerSlot*>(data);
  Host* host = slot->host;
  const guint self = slot->source;
  const std::uint64_t tag = slot->tag;
  const bool repeating = slot->repeating;
  if (!repeating) {
    // Freed before the event goes out, so that the handler may arm the slot again.
    slot->source = 0;
    slot->active = false;
    slot->tag = 0;
  }
  if (host->eventCallback != nullptr) {
    HostEvent e = zeroEvent(HostEventType::timer, 0);
    e.timerTag = tag;
    e.timestampNs = monotonicNs();
    raise(*host, e);
  }
  if (!repeating) return G_SOURCE_REMOVE;
  // The handler may have cancelled or replaced this timer.
  return slot->source == self ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

// ---- appearance ----

void readPortalColorScheme(Host& host) {
  if (host.sessionBus == nullptr) return;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      host.sessionBus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
      "org.freedesktop.portal.Settings", "Read", g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"),
      nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 500, nullptr, &error);
  if (reply == nullptr) {
    g_clear_error(&error);
    return;
  }
  GVariant* outer = nullptr;
  g_variant_get(reply, "(v)", &outer);
  GVariant* value = outer;
  // The portal wraps the value once more in older versions.
  while (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    g_variant_unref(value);
    value = inner;
  }
  if (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
    host.portalColorScheme = static_cast<int>(g_variant_get_uint32(value));
  }
  if (value != nullptr) g_variant_unref(value);
  g_variant_unref(reply);
}

void onPortalSettingChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                            GVariant* parameters, gpointer data) {
  auto* host = static_cast<Host*>(data);
  const gchar* ns = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
  if (g_strcmp0(ns, "org.freedesktop.appearance") == 0 && g_strcmp0(key, "color-scheme") == 0 &&
      g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
    host->portalColorScheme = static_cast<int>(g_variant_get_uint32(value));
    probeAppearance(host, false);
  }
  if (value != nullptr) g_variant_unref(value);
}

void onSettingNotify(GObject*, GParamSpec*, gpointer data) { probeAppearance(static_cast<Host*>(data), false); }

void watchAppearance(Host& host) {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings != nullptr) {
    for (const char* signal : {"notify::gtk-application-prefer-dark-theme", "notify::gtk-theme-name",
                               "notify::gtk-enable-animations"}) {
      host.settingsHandlers.push_back(g_signal_connect(settings, signal, G_CALLBACK(onSettingNotify), &host));
    }
  }
  host.sessionBus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (host.sessionBus != nullptr) {
    host.portalSubscription = g_dbus_connection_signal_subscribe(
        host.sessionBus, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Settings", "SettingChanged",
        "/org/freedesktop/portal/desktop", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onPortalSettingChanged, &host, nullptr);
    readPortalColorScheme(host);
  }
}

}  // namespace

void postSpectrumMessage(HostLifetime& lifetime, std::uint64_t generation) noexcept {
  std::lock_guard lock(lifetime.mutex);
  if (!lifetime.alive || lifetime.eventFd < 0) return;
  lifetime.spectrumPosted = true;
  lifetime.spectrumGeneration = generation;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(lifetime.eventFd, &one, sizeof one);
}


namespace {
std::string& applicationIdSlot() {
  static std::string id;
  return id;
}
}  // namespace

void HostSetApplicationId(std::string_view id) {
  applicationIdSlot() = std::string(id);
  // GDK names the windows' class after the program name when it opens the display.
  if (!id.empty()) g_set_prgname(applicationIdSlot().c_str());
}

const std::string& hostApplicationId() { return applicationIdSlot(); }

bool HostOpenDisplay() {
  // GTK would take every locale category from the environment; numbers must keep the C locale
  // (JSON and the log print them), so only text handling and times follow the user.
  // GTK is initialised once per process; a later Host reuses it.
  static bool initialised = false;
  if (!initialised) {
    gtk_disable_setlocale();
    // Without a GPU the web views draw in software (host_webviews.cpp); WebKit's DMA-BUF
    // renderer would still make a GL context on the software rasteriser in this process, with a
    // thread per core. A value the user set is kept. This runs once, before GTK starts; no
    // thread running then reads the environment.
    if (softwareRenderingOnly(readRenderEnvironment())) ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    std::setlocale(LC_CTYPE, "");
    std::setlocale(LC_TIME, "");
    if (!gtk_init_check(nullptr, nullptr)) return false;
    initialised = true;
  }
  return true;
}

Host* HostCreate(std::string_view applicationName, std::string_view defaultWindowTitle,
                 const HostWindowOptions& window1, std::string_view webDataFolder, std::string_view iconPath) {
  if (!HostOpenDisplay()) return nullptr;
  auto host = std::make_unique<Host>();
  host->audio = std::make_unique<AudioState>();
  host->lifetime = std::make_shared<HostLifetime>();
  host->lifetime->eventFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (host->lifetime->eventFd < 0) return nullptr;
  // The wakes share the priority at which WebKit hands the page's script messages to this loop
  // (G_PRIORITY_HIGH_IDLE). At the default priority a ready wake source would be dispatched
  // alone in every loop iteration, so a run of worker wakes, each one a whole application step,
  // would hold a page message back until the wakes stopped; at one priority both are dispatched
  // in the same iteration.
  host->wakeSource =
      g_unix_fd_add_full(G_PRIORITY_HIGH_IDLE, host->lifetime->eventFd, G_IO_IN, onWakeSource, host.get(), nullptr);
  for (TimerSlot& slot : host->timerSlots) slot.host = host.get();
  host->applicationName = applicationName;
  host->defaultWindowTitle = defaultWindowTitle;
  host->iconPath = iconPath;
  initWebContext(*host, webDataFolder);
  watchAppearance(*host);
  auto entry = std::make_unique<WindowEntry>();
  entry->host = host.get();
  entry->id = 1;
  entry->label = window1.label;
  entry->title = !defaultWindowTitle.empty() ? std::string(defaultWindowTitle) : std::string(applicationName);
  if (!window1.title.empty()) entry->title = window1.title;
  entry->x = window1.x;
  entry->y = window1.y;
  entry->width = window1.width;
  entry->height = window1.height;
  entry->minWidth = window1.minWidth;
  entry->minHeight = window1.minHeight;
  entry->resizable = window1.resizable;
  entry->chromeStyle = window1.chromeStyle;
  entry->transparent = (window1.flags & kWindowTransparent) != 0;
  entry->alwaysOnTop = (window1.flags & kWindowAlwaysOnTop) != 0;
  entry->clickThrough = (window1.flags & kWindowClickThrough) != 0;
  entry->activateOnShow = (window1.flags & kWindowNoActivate) == 0;
  entry->webViewWindowDrag = (window1.flags & kWindowWebViewDrag) != 0;
  entry->deferredShow = window1.initialVisibility == 1;
  entry->hidden = window1.initialVisibility == 2;
  entry->startMaximized = window1.maximized;
  host->windows.emplace(1, std::move(entry));
  return host.release();
}

void HostRun(Host* host, HostEventCallback callback, void* userData) {
  if (host == nullptr) return;
  host->eventCallback = callback;
  host->eventUserData = userData;
  host->running = true;
  {
    std::lock_guard lock(host->lifetime->mutex);
    host->lifetime->running = true;
  }
  if (!host->windows.empty()) {
    WindowEntry& first = *host->windows.begin()->second;
    if (first.window == nullptr) createNativeWindow(*host, first);
  }
  HostEvent start = zeroEvent(HostEventType::start, 1);
  raise(*host, start);
  probeAppearance(host, true);
  for (auto& [id, entry] : host->windows) {
    raiseWindowEvent(*entry, HostEventType::surfaceResized);
    raiseWindowEvent(*entry, HostEventType::windowFrame);
  }
  while (host->running && !host->runFailed) g_main_context_iteration(nullptr, TRUE);
  {
    std::lock_guard lock(host->lifetime->mutex);
    host->lifetime->running = false;
  }
  HostEvent stop = zeroEvent(HostEventType::stop, 1);
  raise(*host, stop);
}

bool hostRunFailed(const Host* host) noexcept { return host != nullptr && host->runFailed; }

void postQuit(Host* host) {
  if (host == nullptr) return;
  host->running = false;
  {
    std::lock_guard lock(host->lifetime->mutex);
    host->lifetime->running = false;
  }
  g_main_context_wakeup(nullptr);
}

void HostDestroy(Host* host) {
  if (host == nullptr) return;
  // Captures stop (their threads joined) before the lifetime lock is taken: a capture callback
  // may post a wake, which takes that lock, and joining its thread under the lock would wait
  // for it forever.
  stopAllCaptures(*host);
  const std::shared_ptr<HostLifetime> lifetime = host->lifetime;
  std::lock_guard lock(lifetime->mutex);
  lifetime->alive = false;
  host->destroying = true;
  host->eventCallback = nullptr;
  host->eventUserData = nullptr;
  host->bridgeCallback = nullptr;
  host->bridgeContext = nullptr;
  for (TimerSlot& slot : host->timerSlots) stopSlot(slot);
  resetAudio(*host, true);
  if (host->contextMenuIdle != 0) g_source_remove(host->contextMenuIdle);
  host->contextMenuIdle = 0;
  destroyTray(*host);
  destroyAllNativeViews(*host);
  destroySurfaceHost(*host);
  destroyAllWebViews(*host);
  destroyAllWindows(*host);
  GtkSettings* settings = gtk_settings_get_default();
  for (const gulong id : host->settingsHandlers) {
    if (settings != nullptr) g_signal_handler_disconnect(settings, id);
  }
  if (host->sessionBus != nullptr) {
    if (host->portalSubscription != 0) g_dbus_connection_signal_unsubscribe(host->sessionBus, host->portalSubscription);
    g_object_unref(host->sessionBus);
  }
  if (host->wakeSource != 0) g_source_remove(host->wakeSource);
  if (lifetime->eventFd >= 0) ::close(lifetime->eventFd);
  lifetime->eventFd = -1;
  if (host->webContext != nullptr) g_object_unref(host->webContext);
  // Let GTK finish the destruction it queued (unmaps, web process shutdown messages).
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  delete host;
}

void postCrossThreadWake(Host* host) noexcept { postCrossThread(host, false); }
void postCrossThreadFrameRequest(Host* host) noexcept { postCrossThread(host, true); }

void setTimer(Host* host, std::uint64_t tag, std::uint64_t intervalNs, bool repeating) {
  if (host == nullptr) return;
  for (TimerSlot& slot : host->timerSlots) {
    if (slot.active && slot.tag == tag) stopSlot(slot);
  }
  if (firstWindowWithHandle(*host) == nullptr) return;
  for (TimerSlot& slot : host->timerSlots) {
    if (slot.active) continue;
    std::uint64_t ms = intervalNs / 1'000'000u;
    if (ms < 1) ms = 1;
    slot.tag = tag;
    slot.repeating = repeating;
    slot.active = true;
    slot.source = g_timeout_add(static_cast<guint>(std::min<std::uint64_t>(ms, G_MAXUINT)), onCallerTimer, &slot);
    return;
  }
  // Every slot is taken: the request is dropped.
}

void cancelTimer(Host* host, std::uint64_t tag) {
  if (host == nullptr) return;
  for (TimerSlot& slot : host->timerSlots) {
    if (slot.active && slot.tag == tag) stopSlot(slot);
  }
}

void probeAppearance(Host* host, bool force) {
  if (host == nullptr || host->eventCallback == nullptr) return;
  GtkSettings* settings = gtk_settings_get_default();
  gboolean preferDark = FALSE;
  gboolean animations = TRUE;
  gchar* theme = nullptr;
  if (settings != nullptr) {
    g_object_get(settings, "gtk-application-prefer-dark-theme", &preferDark, "gtk-enable-animations", &animations,
                 "gtk-theme-name", &theme, nullptr);
  }
  const std::string themeName = theme != nullptr ? theme : "";
  g_free(theme);
  const int dark = (host->portalColorScheme == 1 || preferDark || themeName.ends_with("-dark")) ? 1 : 0;
  const int reduced = animations ? 0 : 1;
  const int contrast = themeName.find("HighContrast") != std::string::npos ? 1 : 0;
  if (!force && dark == host->darkMode && reduced == host->reducedMotion && contrast == host->highContrast) return;
  host->darkMode = dark;
  host->reducedMotion = reduced;
  host->highContrast = contrast;
  HostEvent e = zeroEvent(HostEventType::appearance, 0);
  e.darkMode = static_cast<std::uint32_t>(dark);
  e.reducedMotion = static_cast<std::uint32_t>(reduced);
  e.highContrast = static_cast<std::uint32_t>(contrast);
  raise(*host, e);
}

}  // namespace ui::host_gtk
