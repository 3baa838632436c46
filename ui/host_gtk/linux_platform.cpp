/*
 * Adapts the runtime's table of platform slots to the calls of the GTK host.
 * createLinuxPlatformContext makes one block holding the host pointer and the state the slots
 * share, and linuxPlatformInterface hands out a table that carries the block's address as an
 * untyped pointer. A slot gets the block back from that pointer, checks and repacks its arguments,
 * calls the host and turns the answer into a PlatformError. Events and captured audio travel the
 * other way, through callbacks registered with records inside the block. The block must therefore
 * stay in place until teardownLinuxPlatform destroys the host and then frees it.
 */
#include "ui/host_gtk/linux_platform.h"

#include <array>
#include <cmath>
#include <new>

#include "ui/host_gtk/internal/host_internal.h"
#include "ui/image/image_decode.h"
#include "ui/runtime/shortcut_validation.h"

namespace ui::host_gtk {
namespace {

// Byte limit for one joined pattern list, with the separators counted in.
constexpr std::size_t kPatternListCapacity = 4'096;
// Also the length of the fixed array in linuxInputRegions, so the count has to be checked against
// it before that array is filled.
constexpr std::size_t kMaxInputRegions = 64;
constexpr std::size_t kMaxShortcuts = 64;
// A longer context menu is cut to this length, whereas too many input regions or shortcuts refuse
// the whole call.
constexpr std::size_t kMaxContextMenuItems = 32;

// The cast is unchecked: the pointer must be the context that linuxPlatformInterface stored in the
// table, passed on as it was.
LinuxPlatformContext& ctxOf(void* ctx) { return *static_cast<LinuxPlatformContext*>(ctx); }
Host* hostOf(void* ctx) { return ctxOf(ctx).host; }
std::string str(Text t) { return std::string(t.view()); }

// A host call that answers only true or false gives no reason, so each caller names the one error
// that a refusal stands for.
PlatformError orError(bool ok, PlatformError failure) { return ok ? PlatformError::Success : failure; }

// Packs the flags into one bit each, for menu items, shortcuts and tray items alike. Primary with
// shift gives 1 + 16 = 17. The bit values are an agreement with the host, so both sides have to
// change together.
std::uint32_t packModifiers(const ModifierFlags& m) {
  return (m.primary ? 1u : 0u) | (m.command ? 2u : 0u) | (m.control ? 4u : 0u) | (m.option ? 8u : 0u) |
         (m.shift ? 16u : 0u);
}

// ---- application and loop ----

PlatformError linuxRun(void* ctx, PlatformEventCallback callback, void* userData) {
  LinuxPlatformContext& c = ctxOf(ctx);
  // The record lives in the context because the host keeps being handed its address while the loop
  // runs. Rewriting it here also clears the failed flag, so an earlier run cannot colour the
  // result of this one.
  c.run = RunRecord{&c, callback, userData, false};
  // The bridge callback has to be in place before HostRun, which does not return until the loop is
  // over.
  setBridgeCallback(c.host, forwardBridgeMessage, &c.run);
  HostRun(c.host, translateHostEvent, &c.run);
  // A failure of the host itself is tested first and so wins over a failed callback when both are
  // set.
  if (hostRunFailed(c.host)) return PlatformError::WebViewWindowDragInitializationFailed;
  return c.run.failed ? PlatformError::CallbackFailed : PlatformError::Success;
}

bool linuxSupports(void* ctx, std::uint8_t value) {
  // Only the low five bits select the feature, so 33 is answered as 1.
  switch (static_cast<PlatformFeature>(value & 0x1F)) {
    case PlatformFeature::main_webview:
    case PlatformFeature::child_webviews:
    case PlatformFeature::menus:
    case PlatformFeature::shortcuts:
    case PlatformFeature::notifications:
    case PlatformFeature::app_activation_events:
    case PlatformFeature::context_menus:
    case PlatformFeature::file_drops:
    case PlatformFeature::open_url:
    case PlatformFeature::reveal_path:
    case PlatformFeature::recent_documents:
    case PlatformFeature::dialogs:
    case PlatformFeature::clipboard_text:
    case PlatformFeature::clipboard_rich_data:
    case PlatformFeature::native_views:
    case PlatformFeature::native_control_commands:
    case PlatformFeature::microphone_capture:
    case PlatformFeature::system_audio_capture:
    case PlatformFeature::gpu_surfaces: return true;
    // The audio and credential answers are asked for at each call instead of being fixed, since
    // they depend on what the running system offers.
    case PlatformFeature::audio_playback: return audioPlaybackAvailable();
    case PlatformFeature::audio_streaming: return audioStreamingAvailable();
    // The spectrum needs playback as well, so it is refused when either of the two is unavailable.
    case PlatformFeature::audio_spectrum: return audioPlaybackAvailable() && audioSpectrumAvailable();
    case PlatformFeature::credentials: return credentialStoreAnswers();
    // Follows the tray declaration given in the settings at creation, not whether a tray icon is
    // showing at the moment.
    case PlatformFeature::window_hide_on_close: return ctxOf(ctx).trayDeclared;
    // Scroll drivers, surface adoption and video have no host work on Linux yet.
    case PlatformFeature::gpu_surface_scroll_drivers:
    case PlatformFeature::view_surface_adoption:
    case PlatformFeature::video_playback: return false;
    // A value that matches no case counts as supported, so a feature the host cannot serve needs
    // its own case above.
    default: return true;
  }
}

PlatformError linuxQuit(void* ctx) {
  postQuit(hostOf(ctx));
  return PlatformError::Success;
}

// The flag is atomic because this function also fills the slot meant for other threads, while
// teardownLinuxPlatform reads it to decide whether the host may be destroyed.
void linuxMarkAbandoned(void* ctx) { ctxOf(ctx).abandoned.store(true); }

// Only posts the wake to the host, so Success means that it was handed over and not that the loop
// has already acted on it.
PlatformError linuxWake(void* ctx) {
  postCrossThreadWake(hostOf(ctx));
  return PlatformError::Success;
}

PlatformError linuxRequestFrame(void* ctx) {
  postCrossThreadFrameRequest(hostOf(ctx));
  return PlatformError::Success;
}

// ---- web views ----

PlatformError loadSource(void* ctx, std::uint64_t windowId, const WindowSource* s) {
  WebViewSource source;
  source.source = s->text.view();
  source.sourceKind = s->sourceKind & 3;
  // The asset fields are filled only when the caller says they are present; otherwise they keep
  // the defaults of WebViewSource.
  if (s->pathsPresent != 0) {
    source.assetRoot = s->rootPath.view();
    source.entryDocument = s->entryDocument.view();
    source.appOrigin = s->origin.view();
    source.spaFallback = (s->flags & 1) != 0;
  }
  const int answer = loadWebViewIntoWindow(hostOf(ctx), windowId, source);
  if (answer < 0) return PlatformError::UnsupportedWindowTransparency;
  return answer == 0 ? PlatformError::CreateFailed : PlatformError::Success;
}

PlatformError linuxLoadMain(void* ctx, const WindowSource* s) { return loadSource(ctx, 1, s); }
PlatformError linuxLoadWindow(void* ctx, std::uint64_t id, const WindowSource* s) { return loadSource(ctx, id, s); }

// A reply without a label goes to the web view called "main". This form fixes the window to 1 as
// well, while linuxCompleteWindow takes the window from its caller.
PlatformError linuxCompleteMain(void* ctx, Text reply) {
  executeCompletionScript(hostOf(ctx), 1, "main", reply.view());
  return PlatformError::Success;
}

PlatformError linuxCompleteWindow(void* ctx, std::uint64_t id, Text reply) {
  executeCompletionScript(hostOf(ctx), id, "main", reply.view());
  return PlatformError::Success;
}

PlatformError linuxComplete(void* ctx, std::uint64_t id, Text label, Text reply) {
  executeCompletionScript(hostOf(ctx), id, label.view(), reply.view());
  return PlatformError::Success;
}

PlatformError createChild(void* ctx, const WebViewOptions& o) {
  // The fields are matched by position, and the flags do not go in index order: flags[1] and
  // flags[2] come first and flags[0] last. Reordering ChildWebViewOptions would swap them without
  // a compile error wherever the types still fit.
  ChildWebViewOptions options{o.windowId, o.label.view(), o.url.view(), o.frame.x, o.frame.y, o.frame.width,
                              o.frame.height, o.layer, o.flags[1] != 0, o.flags[2] != 0, o.flags[0] != 0};
  return orError(createWebViewHost(hostOf(ctx), options), PlatformError::CreateFailed);
}

PlatformError linuxCreateWebView(void* ctx, const WebViewOptions* o) { return createChild(ctx, *o); }

// The host code of each runtime view kind (0, webview, goes to the web view host).
constexpr int kHostViewCode[19] = {0, 1, 2, 3, 4, 5, 6, 7, 17, 18, 13, 14, 16, 8, 9, 10, 11, 12, 15};

// A web view is rerouted to the same path as linuxCreateWebView, with the view's value used as its
// layer. The other kinds are copied into NativeViewOptions and created by the host as native
// views.
PlatformError linuxCreateView(void* ctx, const ViewOptions* o) {
  if (o->kind == static_cast<std::uint8_t>(ViewKind::webview)) {
    WebViewOptions w{o->windowId, o->label, o->url, o->frame, static_cast<std::int32_t>(o->value),
                     {o->flags[0], o->flags[1], o->flags[2]}};
    return createChild(ctx, w);
  }
  // This bound protects the table lookup below, which has 19 entries for kinds 0 to 18. A new kind
  // needs both a table entry and a higher bound.
  if (o->kind > 18) return PlatformError::UnsupportedViewKind;
  NativeViewOptions n;
  n.windowId = o->windowId;
  n.label = o->label.view();
  // The main web view fills its window, so a view placed in "main" is placed in the window.
  n.parentLabel = o->parent.view() == "main" ? std::string_view() : o->parent.view();
  // Runtime and host number the kinds differently from 8 on: runtime kind 8 becomes host code 17,
  // and 13 becomes 8.
  n.kind = kHostViewCode[o->kind];
  n.x = o->frame.x;
  n.y = o->frame.y;
  n.width = o->frame.width;
  n.height = o->frame.height;
  n.layer = static_cast<std::int32_t>(o->value);
  n.visible = o->visible;
  n.enabled = o->enabled;
  n.text = o->text.view();
  n.accessibilityLabel = o->accessibilityLabel.view();
  n.command = o->command.view();
  // A drawing surface whose surface flags have both low bits set is drawn from pixels only.
  if (o->kind == static_cast<std::uint8_t>(ViewKind::gpu_surface)) n.surfaceMode = (o->flags[0] & 3) == 3 ? 1 : 0;
  return orError(createView(hostOf(ctx), n), PlatformError::CreateFailed);
}

// ---- drawing surfaces ----

PlatformError linuxInvalidateView(void* ctx, std::uint64_t id, Text label) {
  return orError(invalidateView(hostOf(ctx), id, label.view()), PlatformError::ViewNotFound);
}

PlatformError linuxRequestViewFrame(void* ctx, std::uint64_t id, Text label) {
  return orError(requestViewFrame(hostOf(ctx), id, label.view()), PlatformError::ViewNotFound);
}

PlatformError linuxUpdateOverlay(void* ctx, const OverlayRecord* o) {
  // The sizes are narrowed to 32 bits below. Without this test a width of 0x100000001 would be cut
  // to 1 and no longer describe the pixels that came with it.
  if (o->width > 0xFFFFFFFFu || o->height > 0xFFFFFFFFu) return PlatformError::InvalidGpuSurfacePixels;
  OverlayUpdate u;
  u.width = static_cast<std::uint32_t>(o->width);
  u.height = static_cast<std::uint32_t>(o->height);
  u.rgba = o->pixels;
  u.byteLength = o->byteLength;
  u.partial = o->rectPresent;
  u.scale = o->scale;
  u.dirtyX = o->rect.x, u.dirtyY = o->rect.y, u.dirtyWidth = o->rect.width, u.dirtyHeight = o->rect.height;
  // The answer separates two refusals: negative means that the view was not found, zero that the
  // pixels were not accepted.
  const int answer = updateOverlayView(hostOf(ctx), o->windowId, o->label.view(), u);
  if (answer < 0) return PlatformError::ViewNotFound;
  return answer == 0 ? PlatformError::InvalidGpuSurfacePixels : PlatformError::Success;
}

PlatformError linuxPresentPacket(void* ctx, const DrawPacketRecord* p) {
  GpuFrameDescriptor d;
  d.width = p->width, d.height = p->height, d.scale = p->scale;
  // Three components of the clear colour are copied, so both arrays must hold at least three.
  std::copy(p->clearColor, p->clearColor + 3, d.clear);
  d.contentChanged = p->contentChanged ? 1 : 0;
  d.expectedCommandCount = p->commandCount;
  d.packet = p->bytes;
  d.packetLength = p->length;
  // Four outcomes share one number: -1 is an unknown view, 0 a host that cannot present packets, 1
  // success, and anything else a packet that was rejected.
  const int answer = presentGpuSurfacePacket(hostOf(ctx), p->windowId, p->label.view(), d);
  if (answer == -1) return PlatformError::ViewNotFound;
  if (answer == 0) return PlatformError::UnsupportedService;
  return answer == 1 ? PlatformError::Success : PlatformError::InvalidGpuSurfacePacket;
}

PlatformError linuxUploadImage(void* ctx, const ImageUpload* i) {
  // Zero means the service is missing and 1 means success; other answers are errors of the image
  // itself. linuxReleaseImage and the font calls read their answers the same way.
  const int answer = uploadGpuSurfaceImage(hostOf(ctx), i->imageId, i->width, i->height, i->pixels, i->byteLength);
  if (answer == 0) return PlatformError::UnsupportedService;
  return answer == 1 ? PlatformError::Success : PlatformError::InvalidGpuSurfaceImage;
}

PlatformError linuxReleaseImage(void* ctx, std::uint64_t id) {
  const int answer = releaseGpuSurfaceImage(hostOf(ctx), id);
  if (answer == 0) return PlatformError::UnsupportedService;
  return answer == 1 ? PlatformError::Success : PlatformError::InvalidGpuSurfaceImage;
}

// The host names a registered font by a serial, and that serial is the handle the runtime gets.
// The font id is remembered under it, because releasing needs both numbers and the runtime passes
// back only the handle.
PlatformError linuxRegisterFont(void* ctx, const FontRecord* f, std::uint64_t* handle) {
  std::uint64_t serial = 0;
  const int answer = registerGpuSurfaceFont(hostOf(ctx), f->fontId, f->bytes, f->length, &serial);
  if (answer == 0) return PlatformError::UnsupportedService;
  if (answer != 1) return PlatformError::InvalidGpuSurfaceFont;
  ctxOf(ctx).fontHandles[serial] = f->fontId;
  // The caller may pass null when it does not want the handle; the font is registered and
  // remembered all the same.
  if (handle != nullptr) *handle = serial;
  return PlatformError::Success;
}

PlatformError linuxReleaseFont(void* ctx, std::uint64_t handle) {
  LinuxPlatformContext& c = ctxOf(ctx);
  const auto it = c.fontHandles.find(handle);
  // A handle that was not registered here, or was already released, stops at this point without
  // reaching the host.
  if (it == c.fontHandles.end()) return PlatformError::InvalidGpuSurfaceFont;
  const int answer = releaseGpuSurfaceFont(c.host, it->second, handle);
  // The entry goes whatever the host answered, so a second release of the same handle gives
  // InvalidGpuSurfaceFont. The erase follows the host call because that call reads the font id
  // through the iterator.
  c.fontHandles.erase(it);
  if (answer == 0) return PlatformError::UnsupportedService;
  return answer == 1 ? PlatformError::Success : PlatformError::InvalidGpuSurfaceFont;
}

PlatformError linuxUpdateView(void* ctx, std::uint64_t id, Text label, const ViewUpdate* u) {
  // A view keeps its kind for life: a request to replace it is refused before any other field is
  // looked at.
  if (u->kindReplacement != 0) return PlatformError::InvalidViewOptions;
  NativeViewUpdate n;
  // Fields left unset in the update stand for "leave as it is", so each one is filled only when
  // its present flag is set.
  if (u->framePresent) n.frame = std::array<double, 4>{u->frame.x, u->frame.y, u->frame.width, u->frame.height};
  if (u->valuePresent) n.layer = static_cast<std::int32_t>(u->value);
  if (u->visiblePresent) n.visible = u->visible;
  if (u->enabledPresent) n.enabled = u->enabled;
  // For texts a null data pointer means absent. An empty text with a pointer that is not null is
  // still passed on, which lets a caller clear a text instead of leaving it alone.
  if (u->text.data != nullptr) n.text = u->text.view();
  if (u->accessibilityLabel.data != nullptr) n.accessibilityLabel = u->accessibilityLabel.view();
  if (u->command.data != nullptr) n.command = u->command.view();
  return orError(updateNativeView(hostOf(ctx), id, label.view(), n), PlatformError::ViewNotFound);
}

PlatformError linuxSetViewFrame(void* ctx, std::uint64_t id, Text label, Rect f) {
  return orError(setViewFrame(hostOf(ctx), id, label.view(), f.x, f.y, f.width, f.height), PlatformError::ViewNotFound);
}

PlatformError linuxSetViewVisible(void* ctx, std::uint64_t id, Text label, bool visible) {
  return orError(setViewVisible(hostOf(ctx), id, label.view(), visible), PlatformError::ViewNotFound);
}

PlatformError linuxFocusView(void* ctx, std::uint64_t id, Text label) {
  return orError(focusView(hostOf(ctx), id, label.view()), PlatformError::UnsupportedViewFocus);
}

PlatformError linuxCloseView(void* ctx, std::uint64_t id, Text label) {
  return orError(closeView(hostOf(ctx), id, label.view()), PlatformError::ViewNotFound);
}

PlatformError linuxSetWebViewFrame(void* ctx, std::uint64_t id, Text label, Rect f) {
  return orError(moveChildWebView(hostOf(ctx), id, label.view(), f.x, f.y, f.width, f.height),
                 PlatformError::WebViewNotFound);
}

PlatformError linuxNavigate(void* ctx, std::uint64_t id, Text label, Text url) {
  // The main web view is not a child: its content comes through loadSource, so a navigation by
  // this name is refused. linuxZoom and linuxCloseWebView turn the name away too.
  if (label.view() == "main") return PlatformError::InvalidWebViewOptions;
  return orError(navigateChildWebView(hostOf(ctx), id, label.view(), url.view()), PlatformError::WebViewNotFound);
}

PlatformError linuxZoom(void* ctx, std::uint64_t id, Text label, double zoom) {
  if (label.view() == "main") return PlatformError::UnsupportedMainWebViewZoom;
  return orError(zoomChildWebView(hostOf(ctx), id, label.view(), zoom), PlatformError::WebViewNotFound);
}

PlatformError linuxLayer(void* ctx, std::uint64_t id, Text label, std::int32_t layer) {
  return orError(layerChildWebView(hostOf(ctx), id, label.view(), layer), PlatformError::WebViewNotFound);
}

PlatformError linuxCloseWebView(void* ctx, std::uint64_t id, Text label) {
  if (label.view() == "main") return PlatformError::InvalidWebViewOptions;
  return orError(closeChildWebView(hostOf(ctx), id, label.view()), PlatformError::WebViewNotFound);
}

PlatformError linuxEmit(void* ctx, std::uint64_t id, Text name, Text detail) {
  executeEmitScript(hostOf(ctx), id, name.view(), detail.view());
  return PlatformError::Success;
}

// Joins the patterns with a newline between them, so "a" and "b" become three bytes. No patterns
// give an empty text and true. On false the output holds a partial list, which the caller must
// drop.
bool joinPatterns(const Text* items, std::size_t count, std::string* out) {
  out->clear();
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out->push_back('\n');
    out->append(items[i].view());
    // Tested after each append, so a list of exactly 4096 bytes passes, and an oversized one stops
    // growing at the first pattern that crosses the limit.
    if (out->size() > kPatternListCapacity) return false;
  }
  return true;
}

PlatformError linuxNavigationPolicy(void* ctx, const NavigationPolicy* p) {
  std::string allowed, external;
  // Both lists are joined before anything is stored, so one that is too long leaves the host's
  // present policy untouched. The capacity applies to each list on its own.
  if (!joinPatterns(p->allowedPatterns, p->allowedCount, &allowed) ||
      !joinPatterns(p->externalPatterns, p->externalCount, &external)) {
    return PlatformError::NoSpaceLeft;
  }
  storeNavigationPolicy(hostOf(ctx), allowed, external, static_cast<std::int32_t>(p->policy));
  return PlatformError::Success;
}

// ---- windows ----

PlatformError linuxCreateWindow(void* ctx, const WindowOptions* o, WindowRecord* out) {
  LinuxPlatformContext& c = ctxOf(ctx);
  *out = WindowRecord{};
  // The menu bar state is the one left by the last successful linuxSetMenuBar, so the same options
  // may be accepted before a menu is set and refused afterwards.
  if (PlatformError e = validateWindowPolicy(o->titlebarMode & 3, o->transparent, c.menuBarPresent);
      e != PlatformError::Success) {
    return e;
  }
  HostWindowOptions options;
  options.id = o->windowId;
  options.label = str(o->label);
  options.title = o->title.empty() ? c.defaultTitle : str(o->title);
  options.x = o->frame.x;
  options.y = o->frame.y;
  options.width = o->frame.width;
  options.height = o->frame.height;
  // NaN, infinite, zero and negative minimums all become 0 before they reach the host.
  options.minWidth = std::isfinite(o->minWidth) && o->minWidth > 0 ? o->minWidth : 0;
  options.minHeight = std::isfinite(o->minHeight) && o->minHeight > 0 ? o->minHeight : 0;
  options.chromeStyle = o->titlebarMode & 3;
  // The mask keeps the index within 0 to 3, and the fourth entry makes the value 3 act like 0.
  static constexpr int kVisibility[4] = {0, 1, 2, 0};
  options.initialVisibility = kVisibility[o->visibilityMode & 3];
  // The style byte: bit 0 always on top, 1 click-through, 5 hide on close.
  options.flags = (o->transparent ? kWindowTransparent : 0u) | ((o->styleFlags & 1) != 0 ? kWindowAlwaysOnTop : 0u) |
                  ((o->styleFlags & 2) != 0 ? kWindowClickThrough : 0u) | (o->focusOnShow ? 0u : kWindowNoActivate);
  if (!createWindow(c.host, options)) return PlatformError::CreateFailed;
  // Hide on close is not among the creation flags. It is set by window id, so it has to follow a
  // successful createWindow.
  if ((o->styleFlags & 32) != 0) setWindowOption(c.host, o->windowId, 1);
  // The entry is looked up so that the record reports the title the host holds, which differs from
  // the request when an empty title was replaced by the default. Without an entry the requested
  // title is reported.
  const WindowEntry* entry = findWindow(*c.host, o->windowId);
  out->windowId = o->windowId;
  out->label = o->label;
  out->title = entry != nullptr ? textOf(entry->title) : o->title;
  out->frame = o->frame;
  out->scaleFactor = 1.0f;
  out->open = true;
  out->focused = (o->visibilityMode & 3) == 0 && o->focusOnShow;
  out->maximized = (o->visibilityMode & 3) == 2;
  return PlatformError::Success;
}

PlatformError linuxFocus(void* ctx, std::uint64_t id) {
  return orError(focusWindow(hostOf(ctx), id), PlatformError::FocusFailed);
}
PlatformError linuxClose(void* ctx, std::uint64_t id) {
  return orError(closeWindow(hostOf(ctx), id), PlatformError::CloseFailed);
}
PlatformError linuxMinimize(void* ctx, std::uint64_t id) {
  return orError(minimizeWindow(hostOf(ctx), id), PlatformError::WindowNotFound);
}
PlatformError linuxHide(void* ctx, std::uint64_t id) {
  return orError(hideWindow(hostOf(ctx), id), PlatformError::WindowNotFound);
}
PlatformError linuxShow(void* ctx, std::uint64_t id) {
  return orError(showWindow(hostOf(ctx), id), PlatformError::WindowNotFound);
}
PlatformError linuxDrag(void* ctx, std::uint64_t id) {
  return orError(beginWindowDrag(hostOf(ctx), id), PlatformError::WindowNotFound);
}

PlatformError linuxWindowFrame(void* ctx, std::uint64_t id, WindowMetrics* out) {
  getWindowMetrics(hostOf(ctx), id, out->values);
  return PlatformError::Success;
}

PlatformError linuxInputRegions(void* ctx, std::uint64_t id, Text label, const InputRegion* regions,
                                std::size_t count) {
  // Must come before the loop, which writes into a fixed array: 64 regions fit and 65 are refused.
  // Entries past the count stay unset, and the host is given the count so that it does not read
  // them.
  if (count > kMaxInputRegions) return PlatformError::WindowLimitReached;
  std::array<HostInputRegion, kMaxInputRegions> wide;
  for (std::size_t i = 0; i < count; ++i) {
    const Rect& r = regions[i].rect;
    wide[i] = {r.x, r.y, r.width, r.height, regions[i].flag};
  }
  return orError(setWindowInputRegions(hostOf(ctx), id, label.view(), wide.data(), count), PlatformError::ViewNotFound);
}

// Only the cursor kind has a meaning here; the settings text is checked for size and kept by no one.
PlatformError linuxConfigureSurface(void* ctx, std::uint64_t id, Text label, Text settings, std::uint8_t mode) {
  if (settings.size > 64) return PlatformError::NoSpaceLeft;
  // Only the low two bits of the mode reach the host. It answers -1 for an unknown view and 1 for
  // success; other answers mean that the view's kind takes no cursor.
  const int answer = setSurfaceCursor(hostOf(ctx), id, label.view(), mode & 3);
  if (answer == -1) return PlatformError::ViewNotFound;
  return answer == 1 ? PlatformError::Success : PlatformError::UnsupportedViewKind;
}

// ---- menus, shortcuts, context menus, timers ----

PlatformError linuxSetMenuBar(void* ctx, const MenuRecord* menus, std::size_t count) {
  if (PlatformError e = validateMenuBar(menus, count); e != PlatformError::Success) return e;
  std::vector<HostMenu> flat;
  for (std::size_t i = 0; i < count; ++i) {
    HostMenu menu{str(menus[i].title), {}};
    for (std::size_t j = 0; j < menus[i].itemCount; ++j) {
      const MenuItemRecord& r = menus[i].items[j];
      // The record marks an item as disabled while the host item holds enabled, so this test is
      // inverted; the checked bit is passed on as it is.
      menu.items.push_back({str(r.label), str(r.commandId), str(r.shortcutKey), packModifiers(r.modifiers), r.separator,
                            (r.hostFlags & kMenuItemDisabled) == 0, (r.hostFlags & kMenuItemChecked) != 0});
    }
    flat.push_back(std::move(menu));
  }
  if (!setMenuBar(hostOf(ctx), flat)) return PlatformError::UnsupportedWindowTransparency;
  // Changed only after the host accepted the bar, because linuxCreateWindow relies on it to judge
  // transparent windows. Setting an empty bar clears it and makes chromeless transparent windows
  // possible again.
  ctxOf(ctx).menuBarPresent = count > 0;
  return PlatformError::Success;
}

PlatformError linuxSetShortcuts(void* ctx, const ShortcutRecord* shortcuts, std::size_t count) {
  if (count > kMaxShortcuts) return PlatformError::InvalidShortcut;
  std::vector<HostShortcut> list;
  for (std::size_t i = 0; i < count; ++i) {
    // One invalid shortcut refuses the whole list. As setShortcuts is reached only after the loop,
    // the shortcuts set earlier stay in force.
    if (validateShortcut(shortcuts[i]) != PlatformError::Success) return PlatformError::InvalidShortcut;
    list.push_back({str(shortcuts[i].id), str(shortcuts[i].key), packModifiers(shortcuts[i].modifiers)});
  }
  setShortcuts(hostOf(ctx), list);
  return PlatformError::Success;
}

PlatformError linuxContextMenu(void* ctx, const ContextMenuRecord* m) {
  std::vector<HostContextMenuItem> items;
  // Items from the 33rd on are dropped without an error.
  for (std::size_t i = 0; i < m->itemCount && i < kMaxContextMenuItems; ++i) {
    const ContextMenuItem& item = m->items[i];
    items.push_back({static_cast<std::int32_t>(item.itemId), str(item.label), item.enabled, item.separator});
  }
  return orError(showContextMenu(hostOf(ctx), m->windowId, m->label.view(), m->token, items, m->x, m->y),
                 PlatformError::WindowNotFound);
}

PlatformError linuxSetTimer(void* ctx, std::uint64_t id, std::uint64_t intervalNs, bool repeat) {
  setTimer(hostOf(ctx), id, intervalNs, repeat);
  return PlatformError::Success;
}

PlatformError linuxCancelTimer(void* ctx, std::uint64_t id) {
  cancelTimer(hostOf(ctx), id);
  return PlatformError::Success;
}

// ---- tray and notifications ----

std::vector<HostTrayItem> flattenTrayItems(const TrayMenuItem* items, std::size_t count) {
  std::vector<HostTrayItem> out;
  for (std::size_t i = 0; i < count; ++i) {
    const TrayMenuItem& item = items[i];
    if (!item.visible) continue;
    // An item with segments is replaced by them: three segments give three rows with their own
    // ids, and the item's own label does not appear. The selected segment is marked through the
    // detail text.
    if (item.segmentCount > 0) {
      for (std::size_t j = 0; j < item.segmentCount; ++j) {
        const TraySegment& s = item.segments[j];
        out.push_back({s.id, str(s.label), s.selected ? "Selected" : "", "", 0, false, s.enabled});
      }
      continue;
    }
    out.push_back({item.itemId, str(item.label), str(item.detail), str(item.shortcutKey), packModifiers(item.modifiers),
                   isTraySeparator(item), !item.disabled});
  }
  return out;
}

PlatformError linuxUpdateTray(void* ctx, std::uint32_t trayId, const TrayOptions* o) {
  // The host has a single tray icon, known to the runtime as 1; the other tray functions refuse
  // other ids in the same way.
  if (trayId != 1) return PlatformError::UnsupportedService;
  Host* host = hostOf(ctx);
  if (!updateTrayIcon(host, "", o->tooltip.view(), o->primaryClickCommand.view(), o->altClickCommand.view(),
                      o->menuCommand.view())) {
    return PlatformError::UnsupportedService;
  }
  // An empty item list leaves the current menu alone here, whereas linuxSetTrayMenu passes an
  // empty list on. The icon is updated first, so a menu that is refused does not undo the new
  // tooltip and commands.
  if (o->itemCount > 0 && !setTrayMenuItems(host, flattenTrayItems(o->items, o->itemCount))) {
    return PlatformError::UnsupportedService;
  }
  return PlatformError::Success;
}

PlatformError linuxSetTrayMenu(void* ctx, std::uint32_t trayId, const TrayMenuItem* items, std::size_t count) {
  if (trayId != 1) return PlatformError::UnsupportedService;
  return orError(setTrayMenuItems(hostOf(ctx), flattenTrayItems(items, count)), PlatformError::UnsupportedService);
}

PlatformError linuxRemoveTray(void* ctx, std::uint32_t trayId) {
  if (trayId != 1) return PlatformError::UnsupportedService;
  removeTrayIcon(hostOf(ctx));
  return PlatformError::Success;
}

PlatformError linuxNotify(void* ctx, const Notification* n) {
  return orError(showTrayNotification(hostOf(ctx), n->id.view(), n->title.view(), n->subtitle.view(), n->body.view(),
                                      n->actionLabel.view(), n->actionCommand.view()),
                 PlatformError::UnsupportedService);
}

// ---- audio and capture ----

PlatformError linuxLoadAudio(void* ctx, Text path) {
  switch (loadAudio(hostOf(ctx), path.view())) {
    case 0: return PlatformError::Success;
    case 1: return PlatformError::AudioSourceNotFound;
    default: return PlatformError::AudioDecodeFailed;
  }
}

PlatformError linuxLoadAudioUrl(void* ctx, Text address, Text cachePath, std::uint64_t expectedSize,
                                std::uint8_t* pending) {
  const int answer = loadAudioUrl(hostOf(ctx), address.view(), cachePath.view(), expectedSize);
  if (answer > 1) return PlatformError::InvalidAudioOptions;
  // An answer of 0 reports the load as still pending and 1 as not pending. The output is optional
  // and stays unwritten when the load is refused.
  if (pending != nullptr) *pending = answer == 0 ? 1 : 0;
  return PlatformError::Success;
}

PlatformError linuxPlayAudio(void* ctx) { return orError(playAudio(hostOf(ctx)), PlatformError::InvalidAudioOptions); }

PlatformError linuxPauseAudio(void* ctx) {
  pauseAudio(hostOf(ctx));
  return PlatformError::Success;
}

PlatformError linuxStopAudio(void* ctx) {
  stopAudio(hostOf(ctx));
  return PlatformError::Success;
}

PlatformError linuxSeekAudio(void* ctx, std::uint64_t ms) {
  return orError(seekAudio(hostOf(ctx), ms), PlatformError::InvalidAudioOptions);
}

PlatformError linuxSetAudioVolume(void* ctx, float gain) {
  setAudioVolume(hostOf(ctx), gain);
  return PlatformError::Success;
}

PlatformError linuxStartCapture(void* ctx, std::uint8_t slot, AudioCaptureFormat format,
                                const AudioCaptureCallback* callback) {
  LinuxPlatformContext& c = ctxOf(ctx);
  // There are two capture records, so this also guards the index into the captures array.
  if (slot > 1) return PlatformError::AudioCaptureStartFailed;
  // A start replaces the slot's capture: the running one is stopped (its thread joined) before
  // its record is rewritten, also when the new start is then refused.
  stopAudioCapture(c.host, slot);
  LinuxPlatformContext::CaptureRecord& record = c.captures[slot];
  // Cleared before the arguments are checked, so a refused start leaves the slot without a
  // callback to call.
  record.callback = AudioCaptureCallback{};
  const bool validFormat = (format.sampleRate == 16'000 || format.sampleRate == 24'000 || format.sampleRate == 48'000) &&
                           (format.channels == 1 || format.channels == 2);
  if (callback == nullptr || callback->callback == nullptr || !validFormat) return PlatformError::AudioCaptureStartFailed;
  // The callback and slot must be in the record before the start, since relayCapturePacket reads
  // both as soon as packets arrive.
  record.callback = *callback;
  record.slot = slot;
  // The host is given the address of a record inside the context, so it stays valid for as long as
  // the context does.
  if (!startAudioCapture(c.host, slot, format.sampleRate, format.channels, relayCapturePacket, &record)) {
    record.callback = AudioCaptureCallback{};
    return PlatformError::AudioCaptureStartFailed;
  }
  return PlatformError::Success;
}

// Video has no decode path on this host: a load or a play says so once on standard error and is
// refused, so the application receives one failed video event.
PlatformError linuxRefuseVideo(void*, const VideoSource*) {
  writeDiagnostic(
      "video playback is not implemented on linux yet: the GTK host has no decode path into the media-surface "
      "texture channel - the app receives one failed video event (scope video sources to macos builds, or compose "
      "a media-surface with your own producer)");
  return PlatformError::UnsupportedService;
}

PlatformError linuxStopCapture(void* ctx, std::uint8_t slot) {
  LinuxPlatformContext& c = ctxOf(ctx);
  // A slot that does not exist has nothing running, so stopping it succeeds, while starting it is
  // an error.
  if (slot > 1) return PlatformError::Success;
  // The capture is stopped before its callback is cleared, so that the capture thread is not
  // reading the record while it changes.
  stopAudioCapture(c.host, slot);
  c.captures[slot].callback = AudioCaptureCallback{};
  return PlatformError::Success;
}

}  // namespace

// Receives audio from the host's capture, checks it, repacks it as an AudioCapturePacket and
// translates the runtime's answer back. Without a record or callback it answers 1, which ends the
// capture; a malformed packet answers 3, which drops it and lets the capture go on.
int relayCapturePacket(void* record, int kind, std::uint32_t, std::uint32_t sampleRate, std::uint8_t channels,
                       std::uint64_t timestampNs, std::uint32_t frames, const std::uint8_t* samples,
                       std::size_t byteLength) {
  const auto* r = static_cast<const LinuxPlatformContext::CaptureRecord*>(record);
  if (r == nullptr || r->callback.callback == nullptr) return 1;
  const bool rateOk = sampleRate == 16'000 || sampleRate == 24'000 || sampleRate == 48'000;
  const bool channelsOk = channels == 1 || channels == 2;
  // Samples take two bytes each, so 960 stereo frames are 960 * 2 * 2 = 3840 bytes, the most that
  // passes. Packets of other kinds carry no audio and must have zero frames and zero bytes.
  const bool sizeOk = kind == 1 ? byteLength <= 3'840 && byteLength == static_cast<std::size_t>(frames) * channels * 2
                                : frames == 0 && byteLength == 0;
  if (!rateOk || !channelsOk || !sizeOk) return 3;
  AudioCapturePacket packet{};
  packet.source = r->slot;
  // Kinds other than 0 and 1 are folded into 2, which also marks the packet as the final one.
  packet.kind = static_cast<std::uint8_t>(kind == 0 || kind == 1 ? kind : 2);
  packet.samples = nullptr;
  // Counts the samples over all channels: 480 stereo frames are 960 samples. The audio itself
  // travels in the bytes field.
  packet.sampleCount = static_cast<std::size_t>(frames) * channels;
  packet.timestampNs = timestampNs;
  packet.bytes = samples != nullptr ? Text(reinterpret_cast<const char*>(samples), byteLength) : Text("", 0);
  packet.sampleRate = sampleRate;
  packet.channels = channels;
  packet.frameCount = frames;
  packet.isFinal = packet.kind == 2;
  // The runtime answers 0 to 3; the host ends a capture on 1 and lets it go on otherwise.
  static constexpr int kHostAnswer[4] = {0, 2, 3, 1};
  // The mask keeps the index inside the table. An answer of 3 becomes 1 and ends the capture,
  // while 1 becomes 2 and lets it continue.
  return kHostAnswer[r->callback.callback(r->callback.userData, r->callback.tag, &packet) & 3];
}

// Opaque windows pass in any mode. A transparent one passes only with titlebar mode 3 and no menu
// bar; otherwise the reason is written to the diagnostics and an error returned.
PlatformError validateWindowPolicy(std::uint8_t titlebarMode, bool transparent, bool menuBarPresent) {
  if (!transparent || (titlebarMode == 3 && !menuBarPresent)) return PlatformError::Success;
  writeDiagnostic(
      "transparent windows on linux require titlebar = \"chromeless\" and cannot be combined with application "
      "menus because GTK windows cannot composite a menu bar over a transparent surface");
  return PlatformError::UnsupportedWindowTransparency;
}

LinuxPlatformContext* createLinuxPlatformContext(Host* host, LinuxPlatformSettings settings) noexcept {
  // The block and the texts it starts with are allocated together; memory refused for any of
  // them answers null, so the start ends with CreateFailed and the host is destroyed, rather
  // than an exception leaving the host's window behind.
  LinuxPlatformContext* c = nullptr;
  // The function is noexcept, so an exception that got out would end the process; a failed
  // allocation is turned into null here.
  try {
    c = new LinuxPlatformContext;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  c->host = host;
  // The settings were passed by value, so their contents are moved into the block rather than
  // copied again.
  c->defaultTitle = std::move(settings.defaultTitle);
  c->applicationName = std::move(settings.applicationName);
  c->mainWindow = std::move(settings.mainWindow);
  c->declaredWindows = std::move(settings.declaredWindows);
  c->trayDeclared = settings.trayDeclared;
  return c;
}

// Builds the table around a context it does not own: the pointers stored here are valid only while
// that context lives.
PlatformInterface linuxPlatformInterface(LinuxPlatformContext& context) {
  PlatformInterface p{};
  p.context = &context;
  p.name = Text(kLinuxPlatformName);
  p.initialSurface = context.currentSurface;
  PlatformSlots& s = p.slots;
  s.run = linuxRun;
  s.supports = linuxSupports;
  // The service slots get the same context pointer as the others, so one cast serves them all.
  s.servicesContext = &context;
  s.loadMainWebView = linuxLoadMain;
  s.loadWindowWebView = linuxLoadWindow;
  s.completeMainBridgeRequest = linuxCompleteMain;
  s.completeWindowBridgeRequest = linuxCompleteWindow;
  s.completeBridgeRequest = linuxComplete;
  s.createWindow = linuxCreateWindow;
  s.focusWindow = linuxFocus;
  s.closeWindow = linuxClose;
  s.minimizeWindow = linuxMinimize;
  s.hideWindow = linuxHide;
  s.showWindow = linuxShow;
  s.quit = linuxQuit;
  s.beginWindowDrag = linuxDrag;
  s.getWindowFrame = linuxWindowFrame;
  s.setWindowInputRegions = linuxInputRegions;
  s.configureGpuSurface = linuxConfigureSurface;
  s.invalidateView = linuxInvalidateView;
  s.requestViewFrame = linuxRequestViewFrame;
  s.updateOverlayView = linuxUpdateOverlay;
  s.presentGpuSurfacePacket = linuxPresentPacket;
  s.uploadGpuSurfaceImage = linuxUploadImage;
  s.releaseGpuSurfaceImage = linuxReleaseImage;
  s.registerGpuSurfaceFont = linuxRegisterFont;
  s.releaseGpuSurfaceFont = linuxReleaseFont;
  s.createView = linuxCreateView;
  s.updateView = linuxUpdateView;
  s.setViewFrame = linuxSetViewFrame;
  s.setViewVisible = linuxSetViewVisible;
  s.focusView = linuxFocusView;
  s.closeView = linuxCloseView;
  s.createWebView = linuxCreateWebView;
  s.setWebViewFrame = linuxSetWebViewFrame;
  s.navigateWebView = linuxNavigate;
  s.setWebViewZoom = linuxZoom;
  s.setWebViewLayer = linuxLayer;
  s.closeWebView = linuxCloseWebView;
  s.showNotification = linuxNotify;
  s.markAbandoned = linuxMarkAbandoned;
  s.updateTray = linuxUpdateTray;
  s.setTrayMenu = linuxSetTrayMenu;
  s.removeTrayIcon = linuxRemoveTray;
  s.setNavigationPolicy = linuxNavigationPolicy;
  s.setMenuBar = linuxSetMenuBar;
  s.setShortcuts = linuxSetShortcuts;
  s.emitViewEvent = linuxEmit;
  s.setTimer = linuxSetTimer;
  s.cancelTimer = linuxCancelTimer;
  s.wakeFromThread = linuxWake;
  // The same function as in markAbandoned, which works from any thread because it does nothing but
  // store an atomic flag.
  s.markAbandonedFromThread = linuxMarkAbandoned;
  s.requestFrameFromThread = linuxRequestFrame;
  s.showContextMenu = linuxContextMenu;
  s.loadAudio = linuxLoadAudio;
  s.loadAudioUrl = linuxLoadAudioUrl;
  s.playAudio = linuxPlayAudio;
  s.pauseAudio = linuxPauseAudio;
  s.stopAudio = linuxStopAudio;
  s.seekAudio = linuxSeekAudio;
  s.setAudioVolume = linuxSetAudioVolume;
  s.startMicrophoneCapture = linuxStartCapture;
  s.stopMicrophoneCapture = linuxStopCapture;
  s.loadVideo = linuxRefuseVideo;
  s.playVideo = linuxRefuseVideo;
  // The images a user adds to a message are decoded (and scaled to a budget) by gdk-pixbuf.
  s.decodeImage = image::decodeImageSlot;
  // The service, clipboard and dialog slots are filled in by their own installers, which work on
  // this same table. They run last, so a slot they set takes the place of one assigned above.
  installServiceSlots(s);
  installClipboardSlots(s);
  installDialogSlots(s);
  return p;
}

// Ends the life of the context and its host together; null is accepted and does nothing. The table
// made from this context must not be used afterwards.
void teardownLinuxPlatform(LinuxPlatformContext* context) {
  if (context == nullptr) return;
  // Decided before anything is freed, because a call that is still under way would reach the host
  // through this context; both are then left in memory.
  if (context->abandoned.load()) {
    writeDiagnostic(
        "linux platform teardown: an abandoned platform call may still enter this host; skipping destruction and "
        "leaking it (and the wrapper it enters through), process-lived, so the stale call stays safe");
    return;
  }
  // The host goes first, since it was given addresses of the run and capture records inside the
  // context and must not outlive them.
  HostDestroy(context->host);
  delete context;
}

}  // namespace ui::host_gtk
