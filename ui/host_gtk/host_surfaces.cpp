// Drawing-surface views: a GtkDrawingArea per view in its window's overlay, paced on the 60 Hz
// grid, showing either the frames its GPU surface replays from draw packets or the pixels the
// runtime presents, and reporting pointer, wheel, key and composition input as GPU surface input.
//
// Divisions: pacing (one timerfd on CLOCK_MONOTONIC for all views, a 16 ms start timer and a
// one-shot timer per view as GLib timeouts), delivery, the two present paths, the draw handler,
// the renderer pass-through, input.
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <glib-unix.h>

#include "ui/text/embedded_fonts.h"
#include "ui/host_gtk/internal/host_internal.h"
#include "ui/host_gtk/internal/host_surface.h"

namespace ui::host_gtk {

// Holds what all drawing surfaces of one Host share: the renderer, the frame timer and the
// cursors. Frames run in a loop around it: requestFrame marks a view pending and sets two timers,
// whichever fires first leads to deliverFrame, and when the runtime answers the raised event with
// a packet or pixels, afterPresent requests the next frame. Signal handlers and timers keep the
// address of a view's record, so the record must not move while they are connected. Once
// rendererGone is set nothing here clears it, and views paint from their pixel buffers.
struct SurfaceHost {
  std::shared_ptr<GpuRenderer> renderer;
  bool rendererGone = false;  // a registration of face 1 or 2 failed: pixels only from then on
  int timerFd = -1;
  guint timerSource = 0;
  std::array<GdkCursor*, 4> cursors{};  // by cursor kind, made on first use

  // The GLib source goes before the descriptor it watches is closed, so the main loop is not left
  // polling a closed or reused descriptor.
  ~SurfaceHost() {
    if (timerSource != 0) g_source_remove(timerSource);
    if (timerFd >= 0) ::close(timerFd);
    for (GdkCursor* c : cursors)
      if (c != nullptr) g_object_unref(c);
  }
};

namespace {

// One sixtieth of a second in nanoseconds, rounded up; the occluded interval below is one frame a
// second.
constexpr std::uint64_t kFrameNs = 16'666'667;
constexpr std::uint64_t kOccludedFrameNs = 1'000'000'000;
constexpr guint kStartTimerMs = 16;

// Window 7 with label "canvas" gives "7:canvas". The number holds no colon, so the first colon
// ends it and a label with colons of its own cannot collide with another window's key.
std::string keyOf(std::uint64_t windowId, std::string_view label) {
  return std::to_string(windowId) + ":" + std::string(label);
}

// Gives null unless the record is of kind 12 and has both its surface and its widget, so callers
// use both without testing them again.
NativeViewRecord* surfaceView(Host& host, std::uint64_t windowId, std::string_view label) {
  const auto it = host.nativeViews.find(keyOf(windowId, label));
  if (it == host.nativeViews.end() || it->second->kind != 12 || it->second->surface == nullptr ||
      it->second->widget == nullptr)
    return nullptr;
  return it->second.get();
}

SurfaceHost& surfaceHost(Host& host) {
  if (host.surfaces == nullptr) host.surfaces = std::make_shared<SurfaceHost>();
  return *host.surfaces;
}

// The renderer, made on first use with the embedded faces as fonts 1 and 2.
GpuRenderer* renderer(Host& host) {
  SurfaceHost& s = surfaceHost(host);
  if (s.rendererGone) return nullptr;
  if (s.renderer == nullptr) {
    // The renderer is handed out only after both faces are registered. If either fails, it is
    // dropped and the failure is remembered, so later calls return null at once and do not build
    // and lose a renderer for each packet.
    s.renderer = GpuRenderer::create();
    for (std::uint32_t id : {frame::kSansFontId, frame::kMonoFontId}) {
      const auto bytes = frame::embeddedFontBytes(id);
      std::uint64_t serial = 0;
      if (!s.renderer->registerFontBytes(id, bytes.data(), bytes.size(), &serial)) {
        s.renderer.reset();
        s.rendererGone = true;
        return nullptr;
      }
    }
  }
  return s.renderer.get();
}

bool iconified(const WindowEntry* entry) {
  if (entry == nullptr || entry->window == nullptr) return false;
  GdkWindow* w = gtk_widget_get_window(entry->window);
  // A window that has no GdkWindow yet counts as not iconified.
  return w != nullptr && (gdk_window_get_state(w) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

bool occludedWindow(Host& host, const NativeViewRecord& view) {
  const WindowEntry* entry = findWindow(host, view.windowId);
  return (entry != nullptr && entry->hidden) || iconified(entry);
}

// The slow rate needs all three conditions. A view that has not presented yet keeps the fast rate
// even in a hidden window, because its window may be waiting for that first present to be shown.
// An explicit request lifts the slow rate until the next delivery, which clears the flag.
std::uint64_t intervalOf(Host& host, const NativeViewRecord& view) {
  const DrawingSurface& s = *view.surface;
  return s.presentedOnce && !s.explicitRequest && occludedWindow(host, view) ? kOccludedFrameNs : kFrameNs;
}

// ---- pacing ----

void frameTick(Host& host);

gboolean onFrameTimer(gint fd, GIOCondition, gpointer data) {
  // The read takes the expiration off the descriptor. An unread timerfd stays readable, and the
  // main loop would call this handler again and again. The count itself is not used: frameTick
  // works out from the clock which views are due.
  std::uint64_t expirations = 0;
  (void)!::read(fd, &expirations, sizeof expirations);
  frameTick(*static_cast<Host*>(data));
  return G_SOURCE_CONTINUE;
}

// Sets the shared timer to the earliest due time among pending views, with 0 standing for "none
// pending". It recomputes everything from the records, so it can be called after any change of
// pending state or interval.
void armFrameTimer(Host& host) {
  SurfaceHost& s = surfaceHost(host);
  const std::uint64_t now = monotonicNs();
  std::uint64_t earliest = 0;
  for (auto& [key, view] : host.nativeViews) {
    if (view->surface == nullptr || view->widget == nullptr || !view->surface->framePending) continue;
    // A lastFrameNs of 0 means no frame was delivered yet, and such a view is due now. Otherwise a
    // visible view last served at 1'000'000'000 is due at 1'016'666'667.
    const std::uint64_t due = view->surface->lastFrameNs == 0 ? now : view->surface->lastFrameNs + intervalOf(host, *view);
    earliest = earliest == 0 ? due : std::min(earliest, due);
  }
  // With nothing pending and no descriptor there is nothing to disarm, so none is made.
  if (earliest == 0 && s.timerFd < 0) return;
  if (s.timerFd < 0) {
    s.timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (s.timerFd < 0) return;  // the views' own timers still deliver
    s.timerSource = g_unix_fd_add(s.timerFd, G_IO_IN, onFrameTimer, &host);
  }
  // The value stays zero when nothing is pending, and a zero it_value disarms a timerfd.
  itimerspec due{};
  if (earliest != 0) {
    const std::uint64_t at = std::max<std::uint64_t>(earliest, 1);
    due.it_value.tv_sec = static_cast<time_t>(at / 1'000'000'000);
    due.it_value.tv_nsec = static_cast<long>(at % 1'000'000'000);
  }
  // The time is absolute, so a due time that has already passed makes the timer expire at once,
  // and the work done since `now` was read does not delay the frame.
  timerfd_settime(s.timerFd, TFD_TIMER_ABSTIME, &due, nullptr);
}

void deliverFrame(Host& host, NativeViewRecord& view);

gboolean onViewTimer(gpointer data) {
  auto* view = static_cast<NativeViewRecord*>(data);
  DrawingSurface& s = *view->surface;
  // The id is cleared before delivery because this source ends when the callback returns. A
  // requestFrame made while the event is handled must store a new id and not remove this one.
  s.viewTimer = 0;
  // Cleared before delivery too: with the flag still set, a request made by the event's handler
  // would be dropped as a duplicate.
  s.framePending = false;
  deliverFrame(*view->host, *view);
  // The handler may have stopped the host, in which case the shared timer is left alone.
  if (view->host->running) armFrameTimer(*view->host);
  return G_SOURCE_REMOVE;
}

// Requests coalesce: while a frame is pending, further calls return without effect. A new request
// sets the view's own timer and the shared one. Whichever comes first clears framePending;
// frameTick then removes the other's source, and onViewTimer sets the shared timer again without
// this view.
void requestFrame(Host& host, NativeViewRecord& view) {
  DrawingSurface& s = *view.surface;
  if (view.widget == nullptr || s.framePending) return;
  // The delay below is in whole milliseconds: with 16'666'667 ns left, adding 999'999 and dividing
  // gives 17 ms, where plain division would give 16 and fire early. A first frame or an overdue
  // one gets a delay of 0.
  const std::uint64_t now = monotonicNs(), due = s.lastFrameNs + intervalOf(host, view);
  // Rounded up, so that this timer never fires before the grid time the frame timer keeps.
  const guint delayMs = s.lastFrameNs == 0 || now >= due ? 0 : static_cast<guint>((due - now + 999'999) / 1'000'000);
  s.framePending = true;
  // An old timer can still be running here when a caller cleared framePending to have the delay
  // recomputed, as requestViewFrame and rearmWindowFrames do. Left in place, it would deliver at
  // the old time as well.
  if (s.viewTimer != 0) g_source_remove(s.viewTimer);
  s.viewTimer = g_timeout_add(delayMs, onViewTimer, &view);
  armFrameTimer(host);
}

void frameTick(Host& host) {
  if (!host.running) return;
  // Keys are collected first and delivered in a second pass. Delivery raises events, and their
  // handlers may add or remove views, which would upset an iteration over nativeViews.
  std::vector<std::string> due;
  const std::uint64_t now = monotonicNs();
  for (auto& [key, view] : host.nativeViews) {
    DrawingSurface* s = view->surface.get();
    if (s != nullptr && view->widget != nullptr && s->framePending &&
        (s->lastFrameNs == 0 || now >= s->lastFrameNs + intervalOf(host, *view)))
      due.push_back(key);
  }
  for (const std::string& key : due) {
    // Tested before each delivery, since the handler of the one before may have stopped the host.
    if (!host.running) return;
    // Looked up again by key, because the view may have gone or lost its surface while another
    // view's event was handled.
    const auto it = host.nativeViews.find(key);
    if (it == host.nativeViews.end() || it->second->surface == nullptr) continue;
    NativeViewRecord& view = *it->second;
    DrawingSurface& s = *view.surface;
    // The clock is read again and the due test repeated. Earlier deliveries take time, and one of
    // them may have led to this view being served or requested anew for a later time.
    const std::uint64_t at = monotonicNs();
    if (!s.framePending || !(s.lastFrameNs == 0 || at >= s.lastFrameNs + intervalOf(host, view))) continue;
    // The view's own timer was set for the same request; if it stayed, one request would give two
    // frames.
    if (s.viewTimer != 0) g_source_remove(s.viewTimer), s.viewTimer = 0;
    s.framePending = false;
    deliverFrame(host, view);
  }
  // Covers the views that were not due yet and those requested again during delivery.
  armFrameTimer(host);
}

// Keeps asking for frames until the view has presented once; from then on afterPresent continues
// the loop. Ticks do not pile up, since requestFrame ignores a view with a pending frame. The id
// is zeroed at the end so that stopDrawingSurface does not remove a source that no longer exists.
gboolean onStartTimer(gpointer data) {
  auto* view = static_cast<NativeViewRecord*>(data);
  if (view->surface->presentedOnce) {
    view->surface->startTimer = 0;
    return G_SOURCE_REMOVE;
  }
  requestFrame(*view->host, *view);
  return G_SOURCE_CONTINUE;
}

// ---- delivery ----

void viewSize(const NativeViewRecord& view, double* width, double* height, double* scale) {
  *scale = gtk_widget_get_scale_factor(view.widget);
  *width = gtk_widget_get_allocated_width(view.widget);
  *height = gtk_widget_get_allocated_height(view.widget);
  // GTK gives a widget that was not laid out yet an allocation of 1 by 1, so a side of 1 or less
  // is replaced by the size kept in the record. Width and height are decided separately.
  if (!(*width > 1)) *width = view.width;
  if (!(*height > 1)) *height = view.height;
}

// Raises the resize event only when width, height or scale differs from the last report. Both
// deliverFrame and onSizeAllocate come through here, so a layout followed by a frame of the same
// size gives one event.
void reportSurfaceSize(Host& host, NativeViewRecord& view, double width, double height, double scale) {
  DrawingSurface& s = *view.surface;
  if (width == s.reportedWidth && height == s.reportedHeight && scale == s.reportedScale) return;
  // Stored before the event is raised, so a handler that leads back here with the same size stops
  // at the comparison above.
  s.reportedWidth = width, s.reportedHeight = height, s.reportedScale = scale;
  HostEvent e{};
  e.type = HostEventType::gpuSurfaceResized;
  e.windowId = view.windowId;
  e.width = width, e.height = height, e.scale = scale, e.x = view.x, e.y = view.y;
  e.viewLabel = textOf(view.label);
  e.timestampNs = monotonicNs();
  e.keyName = e.text = Text("", 0);
  raise(host, e);
}

// Turns a due request into one gpuSurfaceFrame event. The size is reported first, so the runtime
// learns of a new size before the frame that carries it. With an empty size no frame is raised and
// lastFrameNs stays as it was.
void deliverFrame(Host& host, NativeViewRecord& view) {
  DrawingSurface& s = *view.surface;
  const bool fullRedraw = s.fullRedraw;
  s.explicitRequest = false;
  double width = 0, height = 0, scale = 1;
  viewSize(view, &width, &height, &scale);
  if (!(width > 0) || !(height > 0)) return;
  reportSurfaceSize(host, view, width, height, scale);
  const std::uint64_t now = monotonicNs();
  std::uint64_t frameTime = now;
  // Moves a late frame back to the last grid point passed. With the last frame at 1'000'000'000
  // and now at 1'040'000'000, the next point was 1'016'666'667, which is 23'333'333 ago; the
  // remainder 6'666'666 is taken off, giving 1'033'333'334, exactly two intervals after the last
  // frame. Using `now` itself would let the lateness add up from frame to frame.
  if (s.lastFrameNs != 0 && now >= s.lastFrameNs + kFrameNs)
    frameTime = now - (now - (s.lastFrameNs + kFrameNs)) % kFrameNs;  // stays on the 60 Hz grid
  HostEvent e{};
  e.decodeNs = s.decodeNs, e.drawNs = s.drawNs;
  // Timings are handed over once: a frame that follows no new packet reports zeros and not the old
  // values again.
  s.decodeNs = s.drawNs = 0;
  // Set before the event is raised, because a handler that presents at once reaches requestFrame,
  // which works out the next due time from it.
  s.lastFrameNs = frameTime;
  s.frameCount += 1;
  e.type = HostEventType::gpuSurfaceFrame;
  e.windowId = view.windowId;
  e.width = width, e.height = height, e.scale = scale;
  e.viewLabel = textOf(view.label);
  e.frameNumber = s.frameCount;
  // The frame's grid time stays in lastFrameNs for pacing; the event carries the clock read
  // again at the moment it is raised.
  e.timestampNs = monotonicNs();
  e.frameIntervalNs = kFrameNs;
  e.centerColorValid = s.centerColorValid, e.centerColor = s.centerColor;
  e.frameTimingsValid = s.frameTimingsValid;
  e.occluded = s.presentedOnce && occludedWindow(host, view) ? 1 : 0;
  e.fullRedraw = fullRedraw ? 1 : 0;
  e.keyName = e.text = Text("", 0);
  // Cleared before raising, so that a full redraw asked for while the event is handled is kept for
  // the next frame.
  s.fullRedraw = false;
  raise(host, e);
}

// Common end of both present paths. It marks the view as presented, which stops the start timer
// and allows the slow rate, and requests the next frame, which keeps the loop going.
void afterPresent(Host& host, NativeViewRecord& view) {
  DrawingSurface& s = *view.surface;
  const bool first = !s.presentedOnce;
  s.presentedOnce = true;
  // A window not marked as shown yet is shown from here, so it does not appear before one of its
  // views has gone through a present.
  if (WindowEntry* entry = findWindow(host, view.windowId); entry != nullptr && !entry->shown) showDeferredWindow(*entry);
  // The first present makes the slow rate possible. The explicit request keeps the frame right
  // after it at the fast rate, even if the window counts as occluded at this moment.
  if (first) s.explicitRequest = true;
  requestFrame(host, view);
}

// ---- drawing ----

void paintPixels(cairo_t* cr, const DrawingSurface& s, double width, double height) {
  if (s.pixels.bgra.empty() || s.pixels.width < 1 || s.pixels.height < 1 || width <= 0 || height <= 0) return;
  // The cairo image wraps the bytes of s.pixels without copying them, so the buffer must not
  // change or be freed until the image is destroyed below. The cast is there because cairo takes a
  // non-const pointer; the image is used only as a source here.
  cairo_surface_t* image = cairo_image_surface_create_for_data(
      const_cast<unsigned char*>(s.pixels.bgra.data()), CAIRO_FORMAT_ARGB32, static_cast<int>(s.pixels.width),
      static_cast<int>(s.pixels.height), static_cast<int>(s.pixels.width) * 4);
  cairo_save(cr);
  cairo_scale(cr, width / s.pixels.width, height / s.pixels.height);
  cairo_set_source_surface(cr, image, 0, 0);
  // Measures one buffer pixel in device pixels. An 800-pixel buffer in a 400-wide view is scaled
  // by 0.5, and a display scale of 2 brings that back to 1, so the copy is exact. On a display of
  // scale 1 the result is 0.5 and the image is filtered.
  double sx = 1, sy = 1;
  cairo_user_to_device_distance(cr, &sx, &sy);
  // One buffer pixel per device pixel copies exactly; anything else is filtered.
  cairo_pattern_set_filter(cairo_get_source(cr),
                           std::fabs(sx - 1) < 1e-9 && std::fabs(sy - 1) < 1e-9 ? CAIRO_FILTER_NEAREST : CAIRO_FILTER_GOOD);
  // SOURCE replaces the target including its alpha. The default operator would blend, and
  // see-through pixels would let older content remain.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_restore(cr);
  cairo_surface_destroy(image);
}

// Paints the view into `cr` (user space in logical pixels of the view); false when a ready GPU
// surface failed to present.
bool paintSurface(cairo_t* cr, DrawingSurface& s, double width, double height) {
  // A ready GPU surface wins over the pixel buffer; the buffer is painted when there is no GPU
  // surface or it is not ready.
  if (s.gpu != nullptr && s.gpu->isReady()) {
    cairo_rectangle_list_t* list = cairo_copy_clip_rectangle_list(cr);
    std::vector<GpuRect> rects;
    // Cairo returns an error status when the clip cannot be expressed as rectangles in user space.
    // The whole view is then presented as a single rectangle. The list has to be destroyed in both
    // cases.
    if (list->status == CAIRO_STATUS_SUCCESS) {
      for (int i = 0; i < list->num_rectangles; ++i) {
        const cairo_rectangle_t& r = list->rectangles[i];
        rects.push_back({static_cast<float>(r.x), static_cast<float>(r.y), static_cast<float>(r.width),
                         static_cast<float>(r.height)});
      }
    } else {
      rects.push_back({0, 0, static_cast<float>(width), static_cast<float>(height)});
    }
    cairo_rectangle_list_destroy(list);
    return s.gpu->present(cr, rects.data(), rects.size(), width, height);
  }
  paintPixels(cr, s, width, height);
  return true;
}

// A failed present cannot be repeated from here, so the runtime is asked for a new frame with
// fullRedraw set. The explicit request keeps that frame off the one-second rate if the window is
// occluded.
gboolean onDraw(GtkWidget* widget, cairo_t* cr, gpointer data) {
  auto* view = static_cast<NativeViewRecord*>(data);
  DrawingSurface& s = *view->surface;
  if (!paintSurface(cr, s, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget))) {
    s.fullRedraw = true;
    s.explicitRequest = true;
    requestFrame(*view->host, *view);
  }
  return TRUE;
}

void invalidatePixelRect(NativeViewRecord& view, std::int32_t left, std::int32_t top, std::int32_t right,
                         std::int32_t bottom, double pixelWidth, double pixelHeight) {
  // Maps a rectangle of buffer pixels to logical widget pixels and rounds outward, so that partly
  // covered pixels are repainted. With an 800-pixel buffer in a 400-wide widget, left 3 and right
  // 7 become 1.5 and 3.5, then 1 and 4, a width of 3. An empty result is widened to 1, and a
  // buffer side of 0 maps one to one.
  const double w = gtk_widget_get_allocated_width(view.widget), h = gtk_widget_get_allocated_height(view.widget);
  const double kx = pixelWidth > 0 ? w / pixelWidth : 1, ky = pixelHeight > 0 ? h / pixelHeight : 1;
  const int x0 = static_cast<int>(std::floor(left * kx)), y0 = static_cast<int>(std::floor(top * ky));
  const int x1 = static_cast<int>(std::ceil(right * kx)), y1 = static_cast<int>(std::ceil(bottom * ky));
  gtk_widget_queue_draw_area(view.widget, x0, y0, std::max(x1 - x0, 1), std::max(y1 - y0, 1));
}

// ---- pass-through: cursors, input shapes, drag regions ----

constexpr const char* kCursorNames[4] = {"default", "pointer", "text", "col-resize"};

void applyCursor(NativeViewRecord& view) {
  GdkWindow* window = view.widget != nullptr ? gtk_widget_get_window(view.widget) : nullptr;
  if (window == nullptr) return;  // applied at realize
  SurfaceHost& s = surfaceHost(*view.host);
  // The mask keeps the index within the four entries of kCursorNames and the cache. SurfaceHost
  // owns the cached cursors and releases them in its destructor.
  const int kind = view.surface->cursorKind & 3;
  if (s.cursors[kind] == nullptr)
    s.cursors[kind] = gdk_cursor_new_from_name(gdk_window_get_display(window), kCursorNames[kind]);
  gdk_window_set_cursor(window, s.cursors[kind]);
}

// The view's top-left corner in logical pixels of its window's overlay.
bool viewOrigin(const WindowEntry& entry, const NativeViewRecord& view, int* x, int* y) {
  // The outputs hold an origin only when this returns true; GTK cannot translate between widgets
  // that are unrealized or share no toplevel.
  if (entry.overlay == nullptr || view.widget == nullptr) return false;
  return gtk_widget_translate_coordinates(view.widget, entry.overlay, 0, 0, x, y) != FALSE;
}

// The left and top edges belong to the region, the right and bottom edges do not, so a point on
// the border between two adjoining regions falls into one of them.
bool contains(const HostInputRegion& r, double x, double y) {
  return r.x <= x && x < r.x + r.width && r.y <= y && y < r.y + r.height;
}

// The far edges are rounded up before the size is taken. For x 10.4 and width 5 the result starts
// at 10 and ends at 16, so its width is 6; rounding the width alone would give 5 and miss the last
// part.
cairo_rectangle_int_t outwardRect(double x, double y, double width, double height) {
  const int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
  return {x0, y0, static_cast<int>(std::ceil(x + width)) - x0, static_cast<int>(std::ceil(y + height)) - y0};
}

bool topBandResizes(const WindowEntry& entry) {
  if (!entry.resizable || entry.window == nullptr) return false;
  GdkWindow* w = gtk_widget_get_window(entry.window);
  // A window without a GdkWindow has no state to ask for and counts as resizable. Maximized and
  // fullscreen windows have no band.
  return w == nullptr || (gdk_window_get_state(w) & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) == 0;
}

// What passes through to the window, in overlay pixels: the top resize band, the caption
// buttons and every drawing surface's drag regions less its interactive ones.
cairo_region_t* passThroughRegion(Host& host, const WindowEntry& entry) {
  // The caller owns the returned region and must destroy it.
  cairo_region_t* holes = cairo_region_create();
  const int width = gtk_widget_get_allocated_width(entry.overlay);
  if (topBandResizes(entry)) {
    const cairo_rectangle_int_t band = outwardRect(0, 0, width, kResizeBandHeight);
    cairo_region_union_rectangle(holes, &band);
  }
  const cairo_rectangle_int_t buttons = outwardRect(static_cast<double>(width) - kCaptionButtonsWidth, 0, kCaptionButtonsWidth, kTitleBarHeight);
  cairo_region_union_rectangle(holes, &buttons);
  for (auto& [key, view] : host.nativeViews) {
    int ox = 0, oy = 0;
    if (view->windowId != entry.id || view->surface == nullptr || view->surface->regions.empty() ||
        !viewOrigin(entry, *view, &ox, &oy))
      continue;
    // A flag of 0 marks a drag region, other values an interactive one. All drag regions are
    // joined before the interactive ones are cut out, so their order in the list does not matter.
    // The cut is made within one view's region, so an interactive part takes nothing from another
    // view's drag regions, the band or the buttons. surfaceDragTest applies the same rule to a
    // point, and the two must agree.
    cairo_region_t* drag = cairo_region_create();
    for (const HostInputRegion& r : view->surface->regions) {
      if (r.flag != 0) continue;
      const cairo_rectangle_int_t rect = outwardRect(r.x + ox, r.y + oy, r.width, r.height);
      cairo_region_union_rectangle(drag, &rect);
    }
    for (const HostInputRegion& r : view->surface->regions) {
      if (r.flag == 0) continue;
      const cairo_rectangle_int_t rect = outwardRect(r.x + ox, r.y + oy, r.width, r.height);
      cairo_region_subtract_rectangle(drag, &rect);
    }
    cairo_region_union(holes, drag);
    cairo_region_destroy(drag);
  }
  return holes;
}

// Cuts the pass-through parts out of the area where the view's GdkWindow takes input, so presses
// there reach the window and its gesture.
void applyInputShape(Host& host, WindowEntry& entry, NativeViewRecord& view) {
  GdkWindow* window = view.widget != nullptr ? gtk_widget_get_window(view.widget) : nullptr;
  if (window == nullptr) return;
  int ox = 0, oy = 0;
  // For chrome styles other than 1 and 2, or without a known origin, a null region removes any
  // shape set earlier and the view takes input over its whole area.
  if ((entry.chromeStyle != 1 && entry.chromeStyle != 2) || !viewOrigin(entry, view, &ox, &oy)) {
    gdk_window_input_shape_combine_region(window, nullptr, 0, 0);
    return;
  }
  const cairo_rectangle_int_t whole{0, 0, gtk_widget_get_allocated_width(view.widget),
                                    gtk_widget_get_allocated_height(view.widget)};
  cairo_region_t* shape = cairo_region_create_rectangle(&whole);
  cairo_region_t* holes = passThroughRegion(host, entry);
  // The holes are in overlay pixels and the shape is in the view's own. For a view at (200, 0), a
  // hole starting at overlay x 200 has to start at 0 here.
  cairo_region_translate(holes, -ox, -oy);
  cairo_region_subtract(shape, holes);
  gdk_window_input_shape_combine_region(window, shape, 0, 0);
  cairo_region_destroy(holes);
  cairo_region_destroy(shape);
}

// Decides what a press on the window does: resize in the top band, move in a drag region, and
// otherwise deny the gesture, which lets the press go on to the widgets below. The coordinates
// arrive relative to the window and are converted to overlay pixels, which topBandEdge and
// surfaceDragTest expect.
void onPassThroughPressed(GtkGestureMultiPress* gesture, gint, gdouble x, gdouble y, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  GtkGesture* g = GTK_GESTURE(gesture);
  int ox = 0, oy = 0;
  if (entry->window == nullptr || entry->overlay == nullptr ||
      !gtk_widget_translate_coordinates(entry->window, entry->overlay, static_cast<int>(std::floor(x)),
                                        static_cast<int>(std::floor(y)), &ox, &oy)) {
    gtk_gesture_set_state(g, GTK_EVENT_SEQUENCE_DENIED);
    return;
  }
  // The window manager takes over the drag and needs the root position and time of the press
  // itself, so both come from the event behind the gesture.
  const GdkEvent* event = gtk_gesture_get_last_event(g, gtk_gesture_single_get_current_sequence(GTK_GESTURE_SINGLE(g)));
  double rootX = 0, rootY = 0;
  if (event != nullptr) gdk_event_get_root_coords(event, &rootX, &rootY);
  const guint32 time = event != nullptr ? gdk_event_get_time(event) : GDK_CURRENT_TIME;
  const int width = gtk_widget_get_allocated_width(entry->overlay);
  // Tested before the drag regions, so a drag region that reaches the top edge still leaves the
  // band for resizing.
  if (topBandResizes(*entry) && ox >= 0 && ox < width && oy >= 0 && static_cast<double>(oy) < kResizeBandHeight) {
    gtk_gesture_set_state(g, GTK_EVENT_SEQUENCE_CLAIMED);
    gtk_window_begin_resize_drag(GTK_WINDOW(entry->window), topBandEdge(ox, width), GDK_BUTTON_PRIMARY,
                                 static_cast<gint>(rootX), static_cast<gint>(rootY), time);
    return;
  }
  if (surfaceDragTest(*entry->host, *entry, ox, oy)) {
    gtk_gesture_set_state(g, GTK_EVENT_SEQUENCE_CLAIMED);
    gtk_window_begin_move_drag(GTK_WINDOW(entry->window), GDK_BUTTON_PRIMARY, static_cast<gint>(rootX),
                               static_cast<gint>(rootY), time);
    return;
  }
  gtk_gesture_set_state(g, GTK_EVENT_SEQUENCE_DENIED);
}

// ---- input ----

std::uint32_t buttonOf(guint button) { return button == 1 ? 0 : button == 3 ? 1 : 2; }

// Reports the position last stored in the surface, so handlers that know a newer one must store it
// first. The kinds sent through here are 0 press, 1 release, 2 motion, 3 motion with a button
// down, 4 scroll by fractions, 5 key down, 6 key up, 7 text, 11 pointer gone and 15 scroll by
// whole steps.
void raiseInput(NativeViewRecord& view, std::uint32_t kind, std::uint32_t button, unsigned state, double dx = 0,
                double dy = 0, std::string_view key = {}, std::string_view text = {}) {
  HostEvent e{};
  e.type = HostEventType::gpuSurfaceInput;
  e.windowId = view.windowId;
  e.viewLabel = textOf(view.label);
  e.timestampNs = monotonicNs();
  e.x = view.surface->pointerX, e.y = view.surface->pointerY;
  e.modifiers = modifiersOfState(state);
  e.inputKind = kind;
  e.button = button;
  e.wheelDeltaX = dx, e.wheelDeltaY = dy;
  e.keyName = textOf(key);
  e.text = textOf(text);
  raise(*view.host, e);
}

// Sends kind 8 for a new or changed composition, 9 when the composed text was committed as it
// stands and 10 when the composition ended otherwise. Input method signals carry no event, so the
// modifiers are those of the last key event.
void raiseComposition(NativeViewRecord& view, std::uint32_t kind, std::string_view text, bool hasCursor,
                      std::uint64_t cursor) {
  HostEvent e{};
  e.type = HostEventType::gpuSurfaceInput;
  e.windowId = view.windowId;
  e.viewLabel = textOf(view.label);
  e.timestampNs = monotonicNs();
  e.x = view.surface->pointerX, e.y = view.surface->pointerY;
  e.modifiers = modifiersOfState(view.surface->lastState);
  e.inputKind = kind;
  e.keyName = Text("", 0);
  e.text = textOf(text);
  e.hasCursor = hasCursor ? 1 : 0;
  e.cursor = cursor;
  raise(*view.host, e);
}

gboolean onButtonPress(GtkWidget* widget, GdkEventButton* event, gpointer data) {
  // GDK reports a double click as an extra event besides the ordinary presses. Dropping the extra
  // ones gives the runtime one press per actual press.
  if (event->type != GDK_BUTTON_PRESS || event->button < 1 || event->button > 3) return FALSE;
  auto* view = static_cast<NativeViewRecord*>(data);
  // Without the focus the view would get no key events and its input method would stay inactive.
  gtk_widget_grab_focus(widget);
  view->surface->buttonDown = true;
  view->surface->pointerX = event->x, view->surface->pointerY = event->y;
  raiseInput(*view, 0, buttonOf(event->button), event->state);
  return TRUE;
}

gboolean onButtonRelease(GtkWidget* widget, GdkEventButton* event, gpointer data) {
  if (event->button < 1 || event->button > 3) return FALSE;
  auto* view = static_cast<NativeViewRecord*>(data);
  view->surface->buttonDown = false;
  view->surface->pointerX = event->x, view->surface->pointerY = event->y;
  raiseInput(*view, 1, buttonOf(event->button), event->state);
  // The view kept the pointer while the button was down and let its leave pass; released
  // outside, the pointer has left now.
  const double w = gtk_widget_get_allocated_width(widget), h = gtk_widget_get_allocated_height(widget);
  if (event->x < 0 || event->y < 0 || event->x >= w || event->y >= h) raiseInput(*view, 11, 0, event->state);
  return TRUE;
}

gboolean onMotion(GtkWidget*, GdkEventMotion* event, gpointer data) {
  auto* view = static_cast<NativeViewRecord*>(data);
  view->surface->pointerX = event->x, view->surface->pointerY = event->y;
  raiseInput(*view, view->surface->buttonDown ? 3 : 2, 0, event->state);
  return TRUE;
}

gboolean onScroll(GtkWidget*, GdkEventScroll* event, gpointer data) {
  auto* view = static_cast<NativeViewRecord*>(data);
  view->surface->pointerX = event->x, view->surface->pointerY = event->y;
  double dx = 0, dy = 0;
  // One wheel step is 40 units, negative for up and left. Smooth deltas are counted in steps and
  // scaled alike: a delta of 1 is sent as 40 with kind 15, just like a plain wheel step, while
  // 0.25 is sent as 10 with kind 4.
  switch (event->direction) {
    case GDK_SCROLL_UP: dy = -40; break;
    case GDK_SCROLL_DOWN: dy = 40; break;
    case GDK_SCROLL_LEFT: dx = -40; break;
    case GDK_SCROLL_RIGHT: dx = 40; break;
    default: {
      double sx = 0, sy = 0;
      if (!gdk_event_get_scroll_deltas(reinterpret_cast<GdkEvent*>(event), &sx, &sy)) return FALSE;
      const bool whole = sx == std::round(sx) && sy == std::round(sy);
      raiseInput(*view, whole ? 15 : 4, 0, event->state, 40 * sx, 40 * sy);
      return TRUE;
    }
  }
  raiseInput(*view, 15, 0, event->state, dx, dy);
  return TRUE;
}

gboolean onLeave(GtkWidget* widget, GdkEventCrossing* event, gpointer data) {
  auto* view = static_cast<NativeViewRecord*>(data);
  // While a button is down the leave is not reported; onButtonRelease reports it if the pointer is
  // outside by then.
  if (view->surface->buttonDown) return FALSE;
  // Still inside the view's rectangle: the pointer went into a hole of the input shape.
  const double w = gtk_widget_get_allocated_width(widget), h = gtk_widget_get_allocated_height(widget);
  if (event->x >= 0 && event->y >= 0 && event->x < w && event->y < h && event->detail != GDK_NOTIFY_INFERIOR &&
      event->mode == GDK_CROSSING_NORMAL)
    return FALSE;
  raiseInput(*view, 11, 0, event->state);
  return FALSE;
}

// After a broken grab the matching release may not arrive. Without this reset, later motion would
// go on being reported as kind 3 and leaves would stay suppressed.
gboolean onGrabBroken(GtkWidget*, GdkEvent*, gpointer data) {
  auto* view = static_cast<NativeViewRecord*>(data);
  if (view->surface->buttonDown) {
    view->surface->buttonDown = false;
    raiseInput(*view, 11, 0, view->surface->lastState);
  }
  return FALSE;
}

// Offers the key to the window's shortcuts first, then reports it and passes it to the input
// method in the order given below. Returning TRUE at the end keeps GTK from using keys such as Tab
// or the arrows to move the focus.
gboolean onKeyPress(GtkWidget* widget, GdkEventKey* event, gpointer data) {
  auto* view = static_cast<NativeViewRecord*>(data);
  DrawingSurface& s = *view->surface;
  // Stored before the input method sees the key: its commit and preedit signals can run inside the
  // filter call, and their handlers read lastState.
  s.lastState = event->state;
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  for (auto& [id, entry] : view->host->windows) {
    if (entry->window == top && dispatchShortcut(*view->host, *entry, event)) return TRUE;
  }
  // While composing, a key the input method takes is its alone; otherwise the key goes out first
  // and the input method then turns it into text.
  const bool composing = !s.composition.empty();
  if (composing && s.im != nullptr && gtk_im_context_filter_keypress(s.im, event)) return TRUE;
  const std::string name = keyTextForKeyval(event->keyval);
  // A key without a name raises no key event but still goes to the input method below.
  if (!name.empty()) raiseInput(*view, 5, 0, event->state, 0, 0, name);
  // The surface and its input method are read again from the record and not through `s`, because
  // raiseInput has run a handler that may have replaced them.
  if (!composing && view->surface != nullptr && view->surface->im != nullptr)
    gtk_im_context_filter_keypress(view->surface->im, event);
  return TRUE;
}

gboolean onKeyRelease(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* view = static_cast<NativeViewRecord*>(data);
  DrawingSurface& s = *view->surface;
  s.lastState = event->state;
  // Sampled before the filter call, which may itself end the composition. The input method sees
  // the release in either case, but withholds it from the runtime only if a composition was open;
  // otherwise a key reported as down is reported as up too.
  const bool composing = !s.composition.empty();
  if (s.im != nullptr && gtk_im_context_filter_keypress(s.im, event) && composing) return TRUE;
  const std::string name = keyTextForKeyval(event->keyval);
  if (!name.empty()) raiseInput(*view, 6, 0, event->state, 0, 0, name);
  return TRUE;
}

// Text reaches the runtime only when Control and Alt are both down (AltGr) or both up, and no
// Super key is held, so Control+q types nothing while AltGr+q does.
bool textAllowed(unsigned state) {
  const bool control = (state & GDK_CONTROL_MASK) != 0, alt = (state & GDK_MOD1_MASK) != 0;
  return control == alt && (state & (GDK_SUPER_MASK | GDK_MOD4_MASK)) == 0;
}

// Chooses between two reports. If the committed text equals the composition, the runtime already
// has it from kind 8, and kind 9 accepts it. Otherwise kind 10 drops the composition and kind 7
// brings the text: composing "ni" and committing "你" gives 10 and then 7 with "你". A commit with
// no composition before it gives just the 7.
void onCommit(GtkIMContext*, const gchar* text, gpointer data) {
  auto* view = static_cast<NativeViewRecord*>(data);
  DrawingSurface& s = *view->surface;
  const std::string result = text != nullptr ? text : "";
  // The composition is taken out before anything is raised, so an empty preedit signalled
  // afterwards finds nothing open and does not raise a second end.
  const std::string previous = std::move(s.composition);
  s.composition.clear();
  if (!result.empty() && !previous.empty() && result == previous) {
    raiseComposition(*view, 9, "", false, 0);
    return;
  }
  if (!previous.empty()) raiseComposition(*view, 10, "", false, 0);
  // The modifier test applies to text sent as kind 7; accepting a composition with kind 9 returns
  // earlier and does not depend on it.
  if (!result.empty() && textAllowed(s.lastState)) raiseInput(*view, 7, 0, s.lastState, 0, 0, {}, result);
}

void onPreeditChanged(GtkIMContext* im, gpointer data) {
  auto* view = static_cast<NativeViewRecord*>(data);
  DrawingSurface& s = *view->surface;
  gchar* text = nullptr;
  gint cursor = 0;
  gtk_im_context_get_preedit_string(im, &text, nullptr, &cursor);
  const std::string preedit = text != nullptr ? text : "";
  // GTK hands over ownership of the string, so it is freed as soon as it is copied, before any
  // return.
  g_free(text);
  if (preedit.empty()) {
    // The end is raised only if a composition is still open, since onCommit or onFocusOut may have
    // reported it already.
    if (!s.composition.empty()) {
      s.composition.clear();
      raiseComposition(*view, 10, "", false, 0);
    }
    return;
  }
  s.composition = preedit;
  // The cursor comes in characters; the runtime wants bytes of UTF-8.
  const glong chars = g_utf8_strlen(preedit.c_str(), static_cast<gssize>(preedit.size()));
  // A cursor outside the text is moved to its end. For "né" with the cursor at 2, the pointer
  // below lies 3 bytes in, because "é" takes two bytes, and 3 is what the runtime gets.
  const glong at = cursor < 0 || cursor > chars ? chars : cursor;
  const char* end = g_utf8_offset_to_pointer(preedit.c_str(), at);
  raiseComposition(*view, 8, preedit, true, static_cast<std::uint64_t>(end - preedit.c_str()));
}

gboolean onFocusIn(GtkWidget*, GdkEvent*, gpointer data) {
  auto* view = static_cast<NativeViewRecord*>(data);
  if (view->surface->im != nullptr) gtk_im_context_focus_in(view->surface->im);
  return FALSE;
}

gboolean onFocusOut(GtkWidget*, GdkEvent*, gpointer data) {
  auto* view = static_cast<NativeViewRecord*>(data);
  DrawingSurface& s = *view->surface;
  if (s.im != nullptr) gtk_im_context_focus_out(s.im);
  // If the input method cleared its preedit while losing the focus, onPreeditChanged has already
  // ended the composition and this does nothing; otherwise it is ended here, so none stays open in
  // a view without focus.
  if (!s.composition.empty()) {
    s.composition.clear();
    raiseComposition(*view, 10, "", false, 0);
  }
  return FALSE;
}

// The input method and the cursor both need the widget's GdkWindow, which exists from here on.
// Whatever was set earlier, such as a cursor kind chosen before realizing, takes effect now.
void onRealize(GtkWidget* widget, gpointer data) {
  auto* view = static_cast<NativeViewRecord*>(data);
  if (view->surface->im != nullptr) gtk_im_context_set_client_window(view->surface->im, gtk_widget_get_window(widget));
  applyCursor(*view);
}

void onSizeAllocate(GtkWidget*, GdkRectangle* allocation, gpointer data) {
  auto* view = static_cast<NativeViewRecord*>(data);
  // The shapes of all surfaces in the window are renewed, not just this one, because the holes
  // depend on the overlay's width and on where the other views lie.
  if (WindowEntry* entry = findWindow(*view->host, view->windowId)) updateSurfaceInputShapes(*view->host, *entry);
  if (allocation->width > 0 && allocation->height > 0)
    reportSurfaceSize(*view->host, *view, allocation->width, allocation->height,
                      gtk_widget_get_scale_factor(view->widget));
}

// Takes the reference `im` comes with.
void attachInputMethod(NativeViewRecord& view, GtkIMContext* im) {
  DrawingSurface& s = *view.surface;
  s.im = im;
  // Makes the input method leave the drawing of the composition to the view, which receives it
  // through preedit-changed.
  gtk_im_context_set_use_preedit(im, TRUE);
  g_signal_connect(im, "commit", G_CALLBACK(onCommit), &view);
  g_signal_connect(im, "preedit-changed", G_CALLBACK(onPreeditChanged), &view);
  // An already realized widget will not run onRealize for this input method, so the window is
  // passed on here.
  if (view.widget != nullptr && gtk_widget_get_realized(view.widget))
    gtk_im_context_set_client_window(im, gtk_widget_get_window(view.widget));
}

void detachInputMethod(NativeViewRecord& view) {
  DrawingSurface& s = *view.surface;
  if (s.im == nullptr) return;
  // Disconnected first, so that the calls below cannot reach onCommit or onPreeditChanged while
  // the input method is being taken down.
  g_signal_handlers_disconnect_by_data(s.im, &view);
  gtk_im_context_set_client_window(s.im, nullptr);
  g_object_unref(s.im);
  s.im = nullptr;
}

}  // namespace

namespace {

// The cursor the pointer at (x, y) of `surface` shows: the resize cursor of the edge a press
// there would resize while it is in the active band, else none (the window's own). `surface` is
// the window's own or its band's; `shown` keeps what that surface shows, so the cursor is set
// only when it changes.
void showBandCursor(WindowEntry& entry, GdkWindow* surface, double x, double y, const char*& shown) {
  // Events of the band window count from its own corner. Adding its position gives window
  // coordinates, which the translation below starts from.
  if (surface == entry.topBand) {
    int bx = 0, by = 0;
    gdk_window_get_position(surface, &bx, &by);
    x += bx;
    y += by;
  }
  int ox = 0, oy = 0;
  const char* name = nullptr;
  const int width = gtk_widget_get_allocated_width(entry.overlay);
  if (gtk_widget_translate_coordinates(entry.window, entry.overlay, static_cast<int>(std::floor(x)),
                                       static_cast<int>(std::floor(y)), &ox, &oy) &&
      topBandResizes(entry) && ox >= 0 && ox < width && oy >= 0 && static_cast<double>(oy) < kResizeBandHeight)
    name = topBandCursorName(topBandEdge(ox, width));
  // Comparing addresses is enough: the names are string literals from topBandCursorName, where one
  // edge gives the same literal on each call, and null stands for no cursor.
  if (name == shown) return;
  GdkCursor* cursor = name != nullptr ? gdk_cursor_new_from_name(gdk_window_get_display(surface), name) : nullptr;
  // A null cursor makes the GdkWindow show its parent's. The window keeps its own reference to a
  // cursor, so the one held here is released right after.
  gdk_window_set_cursor(surface, cursor);
  if (cursor != nullptr) g_object_unref(cursor);
  shown = name;
}

// The surface of the window's that an event came from (its own or its band's), else null.
GdkWindow* passThroughSurface(WindowEntry& entry, GdkWindow* from, const char**& shown) {
  if (entry.window == nullptr || entry.overlay == nullptr || from == nullptr) return nullptr;
  // The band and the window each remember their own cursor, and `shown` is pointed at the matching
  // one. Sharing one memory would skip a needed change when the pointer crosses from one to the
  // other.
  if (from == entry.topBand) {
    shown = &entry.topBandCursor;
    return from;
  }
  if (from != gtk_widget_get_window(entry.window)) return nullptr;
  shown = &entry.bandCursor;
  return from;
}

// The pointer over the window's own parts (the band, the caption buttons, drag regions): the
// band shows the resize cursor of the edge a press there would resize; elsewhere the window's.
gboolean onPassThroughMotion(GtkWidget*, GdkEventMotion* event, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  const char** shown = nullptr;
  if (GdkWindow* surface = passThroughSurface(*entry, event->window, shown))
    showBandCursor(*entry, surface, event->x, event->y, *shown);
  return FALSE;
}

// Entering the band shows its cursor before the first motion in it.
gboolean onPassThroughEnter(GtkWidget*, GdkEventCrossing* event, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  const char** shown = nullptr;
  if (event->window == entry->topBand && passThroughSurface(*entry, event->window, shown) != nullptr)
    showBandCursor(*entry, event->window, event->x, event->y, *shown);
  return FALSE;
}

// The band window is made with the window's surface; until then, and while the window is
// unrealized, there is none.
void onBandRealize(GtkWidget* widget, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  GdkWindow* parent = gtk_widget_get_window(widget);
  // One band per realized window: a second call leaves the existing one in place.
  if (parent == nullptr || entry->topBand != nullptr) return;
  GdkWindowAttr attributes{};
  // An input-only child draws nothing and just receives events. It starts at 1 by 1, because a
  // GdkWindow cannot be empty, and placeTopBand gives it its real place below.
  attributes.window_type = GDK_WINDOW_CHILD;
  attributes.wclass = GDK_INPUT_ONLY;
  attributes.x = attributes.y = 0;
  attributes.width = attributes.height = 1;
  attributes.event_mask = GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                          GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK;
  entry->topBand = gdk_window_new(parent, &attributes, GDK_WA_X | GDK_WA_Y);
  // Its events go to the window, whose press gesture and motion handler take them.
  gtk_widget_register_window(widget, entry->topBand);
  // No real size equals -1, so the first placement is sure to differ from the remembered one and
  // moves the band.
  entry->topBandWidth = entry->topBandHeight = -1;
  entry->topBandCursor = nullptr;
  placeTopBand(*entry);
}

// Runs before GTK's own unrealize handler, so the band is unregistered and destroyed while its
// parent still exists. With topBand back at null, a later realize makes a new one.
void onBandUnrealize(GtkWidget* widget, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  if (entry->topBand == nullptr) return;
  gtk_widget_unregister_window(widget, entry->topBand);
  gdk_window_destroy(entry->topBand);
  entry->topBand = nullptr;
  entry->topBandCursor = nullptr;
}

// Every layout of the window may have moved the overlay or shown a view's surface above the
// band; GTK lays the window out again on every change of its maximized or fullscreen state too.
void onBandSizeAllocate(GtkWidget*, GdkRectangle*, gpointer data) { placeTopBand(*static_cast<WindowEntry*>(data)); }

}  // namespace

// The left corner is tested first, so in a window narrower than two corners the overlapping part
// resizes to the north-west.
GdkWindowEdge topBandEdge(int x, int width) noexcept {
  if (x < kResizeBandCornerWidth) return GDK_WINDOW_EDGE_NORTH_WEST;
  if (x >= width - kResizeBandCornerWidth) return GDK_WINDOW_EDGE_NORTH_EAST;
  return GDK_WINDOW_EDGE_NORTH;
}

const char* topBandCursorName(GdkWindowEdge edge) noexcept {
  switch (edge) {
    case GDK_WINDOW_EDGE_NORTH_WEST: return "nw-resize";
    case GDK_WINDOW_EDGE_NORTH_EAST: return "ne-resize";
    default: return "n-resize";
  }
}

// Brings the band in line with the current layout and can be called at any time. It returns at
// once while there is no band, and hides the band when the window cannot be resized from the top.
void placeTopBand(WindowEntry& entry) {
  GdkWindow* band = entry.topBand;
  if (band == nullptr) return;
  int x = 0, y = 0;
  const bool placed = entry.window != nullptr && entry.overlay != nullptr && topBandResizes(entry) &&
                      gtk_widget_translate_coordinates(entry.overlay, entry.window, 0, 0, &x, &y);
  const int width = placed ? std::max(gtk_widget_get_allocated_width(entry.overlay), 0) : 0;
  // The band is no taller than the overlay, and a fractional band height is rounded up so that its
  // last partial row takes input too.
  const int height =
      placed ? std::clamp(gtk_widget_get_allocated_height(entry.overlay), 0, static_cast<int>(std::ceil(kResizeBandHeight))) : 0;
  // A GdkWindow cannot have a size of zero, so an empty band is hidden instead of resized.
  if (width == 0 || height == 0) {
    if (gdk_window_is_visible(band)) gdk_window_hide(band);
    return;
  }
  // Layouts are frequent; GDK is called only when the place or size differs from what was last
  // set.
  if (x != entry.topBandX || y != entry.topBandY || width != entry.topBandWidth || height != entry.topBandHeight) {
    gdk_window_move_resize(band, x, y, width, height);
    entry.topBandX = x, entry.topBandY = y, entry.topBandWidth = width, entry.topBandHeight = height;
  }
  if (!gdk_window_is_visible(band)) gdk_window_show_unraised(band);
  // Above every sibling: a view's surface made or shown after the band would cover it.
  GList* siblings = gdk_window_peek_children(gdk_window_get_parent(band));
  // GDK lists children from the top down, so the band is raised only when it is not the first.
  // That avoids restacking on each layout.
  if (siblings == nullptr || siblings->data != band) gdk_window_raise(band);
}

void attachPassThroughGesture(WindowEntry& entry, GtkWidget* window) {
  gtk_widget_add_events(window, GDK_POINTER_MOTION_MASK);
  g_signal_connect(window, "motion-notify-event", G_CALLBACK(onPassThroughMotion), &entry);
  g_signal_connect(window, "enter-notify-event", G_CALLBACK(onPassThroughEnter), &entry);
  // Connected after GTK's own handlers, so the window has its GdkWindow when the band is made, and
  // the overlay has its new allocation when the band is placed by the size-allocate handler below.
  g_signal_connect_after(window, "realize", G_CALLBACK(onBandRealize), &entry);
  g_signal_connect(window, "unrealize", G_CALLBACK(onBandUnrealize), &entry);
  g_signal_connect_after(window, "size-allocate", G_CALLBACK(onBandSizeAllocate), &entry);
  GtkGesture* gesture = gtk_gesture_multi_press_new(window);
  gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(gesture), GDK_BUTTON_PRIMARY);
  // In the capture phase the window's gesture sees a press before the widgets inside it do.
  // onPassThroughPressed therefore has to deny the presses it does not use.
  gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(gesture), GTK_PHASE_CAPTURE);
  g_signal_connect(gesture, "pressed", G_CALLBACK(onPassThroughPressed), &entry);
  entry.passThroughGesture = gesture;
}

// Tells whether a press at this overlay point moves the window. Within a view an interactive
// region wins over a drag region whatever their order, but another view that covers the point can
// still answer yes.
bool surfaceDragTest(Host& host, const WindowEntry& entry, double x, double y) {
  for (auto& [key, view] : host.nativeViews) {
    int ox = 0, oy = 0;
    if (view->windowId != entry.id || view->surface == nullptr || view->surface->regions.empty() ||
        !viewOrigin(entry, *view, &ox, &oy))
      continue;
    const double px = x - ox, py = y - oy;
    const auto& regions = view->surface->regions;
    if (std::any_of(regions.begin(), regions.end(), [&](const HostInputRegion& r) { return r.flag != 0 && contains(r, px, py); }))
      continue;  // interactive here: this view does not drag
    if (std::any_of(regions.begin(), regions.end(), [&](const HostInputRegion& r) { return r.flag == 0 && contains(r, px, py); }))
      return true;
  }
  return false;
}

void updateSurfaceInputShapes(Host& host, WindowEntry& entry) {
  if (entry.overlay == nullptr) return;
  for (auto& [key, view] : host.nativeViews)
    if (view->windowId == entry.id && view->surface != nullptr) applyInputShape(host, entry, *view);
}

bool setSurfaceInputMethodForTesting(Host& host, std::uint64_t windowId, std::string_view label, GtkIMContext* im) {
  NativeViewRecord* view = surfaceView(host, windowId, label);
  if (view == nullptr) return false;
  detachInputMethod(*view);
  // attachInputMethod takes over a reference, so one is added for it and the caller keeps its own.
  attachInputMethod(*view, GTK_IM_CONTEXT(g_object_ref(im)));
  return true;
}

GtkWidget* makeDrawingSurfaceWidget() {
  GtkWidget* area = gtk_drawing_area_new();
  // Drawing areas refuse the focus and select no input events by default. The key and input method
  // handlers need the first, and the pointer, wheel and focus handlers need their masks below.
  gtk_widget_set_can_focus(area, TRUE);
  gtk_widget_add_events(area, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                  GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK | GDK_KEY_PRESS_MASK |
                                  GDK_KEY_RELEASE_MASK | GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK |
                                  GDK_FOCUS_CHANGE_MASK);
  return area;
}

// Expects view.widget to be set. The address of `view` goes to the signal handlers and timers, so
// the record must stay where it is while they exist.
void startDrawingSurface(Host& host, NativeViewRecord& view, int surfaceMode) {
  view.surface = std::make_shared<DrawingSurface>();
  DrawingSurface& s = *view.surface;
  s.surfaceMode = surfaceMode;
  const WindowEntry* window = findWindow(host, view.windowId);
  // Mode 0 views in opaque windows get their GPU surface right away. If the renderer is
  // unavailable the pointer stays null, and the view shows pixels.
  if (surfaceMode == 0 && window != nullptr && !window->transparent)
    if (GpuRenderer* r = renderer(host)) s.gpu = r->createSurface();
  attachInputMethod(view, gtk_im_multicontext_new());
  GtkWidget* w = view.widget;
  g_signal_connect(w, "draw", G_CALLBACK(onDraw), &view);
  g_signal_connect(w, "button-press-event", G_CALLBACK(onButtonPress), &view);
  g_signal_connect(w, "button-release-event", G_CALLBACK(onButtonRelease), &view);
  g_signal_connect(w, "motion-notify-event", G_CALLBACK(onMotion), &view);
  g_signal_connect(w, "scroll-event", G_CALLBACK(onScroll), &view);
  g_signal_connect(w, "leave-notify-event", G_CALLBACK(onLeave), &view);
  g_signal_connect(w, "grab-broken-event", G_CALLBACK(onGrabBroken), &view);
  g_signal_connect(w, "key-press-event", G_CALLBACK(onKeyPress), &view);
  g_signal_connect(w, "key-release-event", G_CALLBACK(onKeyRelease), &view);
  g_signal_connect(w, "focus-in-event", G_CALLBACK(onFocusIn), &view);
  g_signal_connect(w, "focus-out-event", G_CALLBACK(onFocusOut), &view);
  g_signal_connect(w, "realize", G_CALLBACK(onRealize), &view);
  g_signal_connect(w, "size-allocate", G_CALLBACK(onSizeAllocate), &view);
  // Starts the frame loop: with nothing presented yet, no other code here would ask for the first
  // frame on its own.
  s.startTimer = g_timeout_add(kStartTimerMs, onStartTimer, &view);
  if (window != nullptr && window->activateOnShow) gtk_widget_grab_focus(w);
}

// Ends the timers and the input method, which hold a pointer to the record, and can be called
// twice because the ids and the pointer are cleared.
void stopDrawingSurface(Host& host, NativeViewRecord& view) {
  if (view.surface == nullptr) return;
  DrawingSurface& s = *view.surface;
  if (s.startTimer != 0) g_source_remove(s.startTimer);
  if (s.viewTimer != 0) g_source_remove(s.viewTimer);
  s.startTimer = s.viewTimer = 0;
  detachInputMethod(view);
  s.framePending = false;
  // The shared timer may have been set for this view, so it is recomputed now that framePending is
  // off. While the host is being destroyed, or if no SurfaceHost was made, it is left alone.
  if (host.surfaces != nullptr && !host.destroying) armFrameTimer(host);
}

void destroySurfaceHost(Host& host) { host.surfaces.reset(); }

// A pending frame's delay was computed with the window's state at the time of the request.
// Clearing the flag makes requestFrame compute it again: a frame put off for a second while the
// window was hidden becomes due 16.7 ms after the last one once the window is visible.
void rearmWindowFrames(Host& host, std::uint64_t windowId) {
  for (auto& [key, view] : host.nativeViews) {
    if (view->windowId != windowId || view->surface == nullptr || !view->surface->framePending) continue;
    view->surface->framePending = false;
    requestFrame(host, *view);
  }
}

// ---- host operations ----

bool invalidateView(Host* host, std::uint64_t windowId, std::string_view label) {
  if (host == nullptr) return false;
  NativeViewRecord* view = surfaceView(*host, windowId, label);
  if (view == nullptr) return false;
  // Two things are asked for: GTK repaints what the view already holds, and the runtime gets a
  // frame event in which it can supply something new.
  gtk_widget_queue_draw(view->widget);
  requestFrame(*host, *view);
  return true;
}

// Lifts the slow rate for the next frame. A pending frame is requested again so that its delay
// follows the shorter interval; with none pending, the flag waits for the next request.
bool requestViewFrame(Host* host, std::uint64_t windowId, std::string_view label) {
  if (host == nullptr) return false;
  NativeViewRecord* view = surfaceView(*host, windowId, label);
  if (view == nullptr) return false;
  DrawingSurface& s = *view->surface;
  s.explicitRequest = true;
  if (s.framePending) {
    s.framePending = false;
    requestFrame(*host, *view);
  }
  return true;
}

bool setWindowInputRegions(Host* host, std::uint64_t windowId, std::string_view label, const HostInputRegion* regions,
                           std::size_t count) {
  if (host == nullptr) return false;
  NativeViewRecord* view = surfaceView(*host, windowId, label);
  if (view == nullptr || (count > 0 && regions == nullptr)) return false;
  // The new list replaces the old one. A count of 0 clears it, and regions may then be null.
  view->surface->regions.assign(regions, regions + count);
  if (WindowEntry* entry = findWindow(*host, windowId)) updateSurfaceInputShapes(*host, *entry);
  return true;
}

// Returns -1 when there is no such view, 0 when the view exists but is not a live drawing surface,
// and 1 when the cursor was set. Before the widget is realized the kind is just stored, and
// onRealize applies it.
int setSurfaceCursor(Host* host, std::uint64_t windowId, std::string_view label, int kind) {
  if (host == nullptr) return -1;
  const auto it = host->nativeViews.find(keyOf(windowId, label));
  if (it == host->nativeViews.end()) return -1;
  NativeViewRecord* view = surfaceView(*host, windowId, label);
  if (view == nullptr) return 0;
  view->surface->cursorKind = kind & 3;
  applyCursor(*view);
  return 1;
}

// Returns 1 when the packet was taken, 0 when this view should be given pixels instead, and -1
// when there is no such surface.
int presentGpuSurfacePacket(Host* host, std::uint64_t windowId, std::string_view label,
                            const GpuFrameDescriptor& descriptor) {
  if (host == nullptr || label.empty()) return -1;
  NativeViewRecord* view = surfaceView(*host, windowId, label);
  if (view == nullptr) return -1;
  DrawingSurface& s = *view->surface;
  const WindowEntry* window = findWindow(*host, windowId);
  if (s.surfaceMode == 1 || (window != nullptr && window->transparent)) return 0;
  // The surface can be missing even in a view that takes packets, for example when the window was
  // not found at its start, so it is made with the first packet.
  if (s.gpu == nullptr) {
    GpuRenderer* r = renderer(*host);
    if (r == nullptr) return 0;
    s.gpu = r->createSurface();
  }
  GpuFrameResult result;
  // A packet the renderer refuses is not presented (0), like a surface that draws no packets:
  // the runtime presents pixels instead.
  if (!s.gpu->renderPackets(descriptor, &result)) return 0;
  s.frameTimingsValid = 1;
  // Negative durations are raised to 0 before the cast; as an unsigned number, -1 would become an
  // enormous time.
  s.decodeNs = static_cast<std::uint64_t>(std::max<std::int64_t>(result.decodeNs, 0));
  s.drawNs = static_cast<std::uint64_t>(std::max<std::int64_t>(result.drawNs, 0));
  if (result.presented != 0) {
    // The view is painted from the GPU surface now, so the pixels of an earlier overlay update are
    // released.
    s.pixels = OverlayPixels{};
    if (result.hasContent != 0) s.centerColorValid = 1, s.centerColor = result.centreColor;
    // No rectangles means that no smaller area is known, and the whole view is repainted.
    if (result.rectangleCount == 0) {
      gtk_widget_queue_draw(view->widget);
    } else {
      for (std::uint64_t i = 0; i < result.rectangleCount; ++i) {
        const std::int32_t* r = result.rectangles[i];
        invalidatePixelRect(*view, r[0], r[1], r[2], r[3], s.gpu->pixelWidth(), s.gpu->pixelHeight());
      }
    }
  }
  // Runs even if the packet was decoded without being presented, so that the next frame is still
  // requested.
  afterPresent(*host, *view);
  return 1;
}

int updateOverlayView(Host* host, std::uint64_t windowId, std::string_view label, OverlayUpdate update) {
  if (host == nullptr || label.empty()) return -1;
  NativeViewRecord* view = surfaceView(*host, windowId, label);
  if (view == nullptr) return -1;
  DrawingSurface& s = *view->surface;
  const WindowEntry* window = findWindow(*host, windowId);
  // Overwrites whatever the caller set, so the window alone decides how transparency is treated.
  update.transparent = window != nullptr && window->transparent;
  PixelCopyRect copied;
  // On failure nothing is invalidated and no further frame is requested from here.
  if (!applyOverlayUpdate(s.pixels, update, &copied)) return 0;
  if (s.gpu != nullptr) s.gpu->dropCaches();
  s.frameTimingsValid = 0, s.decodeNs = s.drawNs = 0;
  // Finds the first byte of the centre pixel in rows of four-byte pixels. For a width of 5 and a
  // height of 3 that is row 1, column 2, so the offset is (1 * 5 + 2) * 4 = 28.
  const std::uint8_t* centre =
      update.rgba + (static_cast<std::size_t>(update.height / 2) * update.width + update.width / 2) * 4;
  // A black centre leaves the last colour as it was. Otherwise red, green and blue are packed
  // below an opaque alpha: 0x12, 0x34, 0x56 become 0xFF123456.
  if (centre[0] != 0 || centre[1] != 0 || centre[2] != 0) {
    s.centerColorValid = 1;
    s.centerColor = 0xFF000000u | static_cast<std::uint32_t>(centre[0]) << 16 | static_cast<std::uint32_t>(centre[1]) << 8 |
                    centre[2];
  }
  invalidatePixelRect(*view, static_cast<std::int32_t>(copied.x0), static_cast<std::int32_t>(copied.y0),
                      static_cast<std::int32_t>(copied.x1), static_cast<std::int32_t>(copied.y1), update.width,
                      update.height);
  afterPresent(*host, *view);
  return 1;
}

int uploadGpuSurfaceImage(Host* host, std::uint64_t id, std::uint64_t width, std::uint64_t height,
                          const std::uint8_t* rgba, std::uint64_t byteCount) {
  // Sizes are tested before they are narrowed to 32 bits; a width of 0x100000001 would otherwise
  // turn into 1. Here and in the image and font calls below, -1 means a bad argument or a refusal
  // by the renderer, and 0 means that there is no renderer.
  if (host == nullptr || width > 0xFFFFFFFFu || height > 0xFFFFFFFFu) return -1;
  GpuRenderer* r = renderer(*host);
  if (r == nullptr) return 0;
  return r->uploadImage(id, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), rgba, byteCount) ? 1
                                                                                                                     : -1;
}

int releaseGpuSurfaceImage(Host* host, std::uint64_t id) {
  if (host == nullptr) return -1;
  GpuRenderer* r = renderer(*host);
  if (r == nullptr) return 0;
  return r->releaseImage(id) ? 1 : -1;
}

int registerGpuSurfaceFont(Host* host, std::uint64_t id, const std::uint8_t* bytes, std::uint64_t length,
                           std::uint64_t* serial) {
  if (host == nullptr) return -1;
  GpuRenderer* r = renderer(*host);
  if (r == nullptr) return 0;
  if (r->registerFontBytes(id, bytes, length, serial)) return 1;
  // Failure for any other id leaves the renderer and the surfaces as they were.
  if (id == 1 || id == 2) {
    // Without its interface faces the renderer cannot draw text: drawing falls back to pixels.
    SurfaceHost& s = surfaceHost(*host);
    // The surfaces made by this renderer go with it. From then on paintSurface uses the pixel
    // buffers, and presentGpuSurfacePacket returns 0 because renderer() gives null.
    s.renderer.reset();
    s.rendererGone = true;
    for (auto& [key, view] : host->nativeViews)
      if (view->surface != nullptr) view->surface->gpu.reset();
  }
  return -1;
}

int releaseGpuSurfaceFont(Host* host, std::uint64_t id, std::uint64_t serial) {
  if (host == nullptr) return -1;
  GpuRenderer* r = renderer(*host);
  if (r == nullptr) return 0;
  return r->releaseFont(id, serial) ? 1 : -1;
}

// Paints the view through the same path as onDraw into an image of device pixels. The sizes are
// written only on success; an empty result for a missing view leaves them untouched.
std::vector<std::uint8_t> snapshotDrawingSurfaceForTesting(Host* host, std::uint64_t windowId, std::string_view label,
                                                           std::uint32_t* width, std::uint32_t* height) {
  if (host == nullptr) return {};
  NativeViewRecord* view = surfaceView(*host, windowId, label);
  if (view == nullptr) return {};
  const int w = gtk_widget_get_allocated_width(view->widget), h = gtk_widget_get_allocated_height(view->widget);
  const int scale = gtk_widget_get_scale_factor(view->widget);
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w * scale, h * scale);
  // Lets paintSurface keep working in logical pixels, as it does for the widget.
  cairo_surface_set_device_scale(image, scale, scale);
  cairo_t* cr = cairo_create(image);
  (void)paintSurface(cr, *view->surface, w, h);
  cairo_destroy(cr);
  // Cairo may hold back drawing, so it is flushed before the bytes are read directly.
  cairo_surface_flush(image);
  const unsigned char* data = cairo_image_surface_get_data(image);
  const int stride = cairo_image_surface_get_stride(image);
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(w * scale) * static_cast<std::size_t>(h * scale) * 4);
  // Rows are copied one by one to leave out any padding cairo keeps at their ends. A view of 100
  // by 50 at scale 2 gives 200 by 100 pixels, or 80'000 bytes, in cairo's ARGB32 layout.
  for (int y = 0; y < h * scale; ++y) out.insert(out.end(), data + y * stride, data + y * stride + w * scale * 4);
  cairo_surface_destroy(image);
  *width = static_cast<std::uint32_t>(w * scale), *height = static_cast<std::uint32_t>(h * scale);
  return out;
}

}  // namespace ui::host_gtk
