// Views, child web views, GPU surface requests, images, fonts, scroll drivers, context menus and
// view events of the null platform.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "ui/null_platform/internal/null_internal.h"

namespace ui::null_platform {
namespace {

constexpr std::uint8_t kGpuSurfaceKind = static_cast<std::uint8_t>(ViewKind::gpu_surface);

// An empty frame passes: a view may be 0 by 0. The web view check below is stricter and refuses a
// zero width or height.
bool negative(const Rect& r) noexcept { return r.x < 0 || r.y < 0 || r.width < 0 || r.height < 0; }
bool badWebViewRect(const Rect& r) noexcept { return r.x < 0 || r.y < 0 || !(r.width > 0) || !(r.height > 0); }

// A view is identified by its window id and label together, so two windows may use the same label.
// The pointer leads into the live front part of the array and must not be kept across a removal,
// which shifts entries.
ViewEntry* findView(NullPlatformState& s, std::uint64_t windowId, std::string_view label) noexcept {
  for (std::size_t i = 0; i < s.viewCount; ++i) {
    if (s.views[i].windowId == windowId && s.views[i].label.view() == label) return &s.views[i];
  }
  return nullptr;
}

WebViewEntry* findWebView(NullPlatformState& s, std::uint64_t windowId, std::string_view label) noexcept {
  for (std::size_t i = 0; i < s.webViewCount; ++i) {
    if (s.webViews[i].windowId == windowId && s.webViews[i].label.view() == label) return &s.webViews[i];
  }
  return nullptr;
}

std::string where(std::uint64_t windowId, Text label) { return idText(windowId) + " " + std::string(label.view()); }

// The order of the checks decides which error a request with several problems gets: with both
// label and url empty, the label is reported. Nothing is written until all checks have passed, so
// a refused request leaves the table as it was.
PlatformError createWebViewImpl(NullPlatformState& s, const WebViewOptions* o) {
  if (!windowPresentAndOpen(s, o->windowId)) return PlatformError::WindowNotFound;
  if (o->label.empty()) return PlatformError::InvalidWebViewOptions;
  if (o->url.empty()) return PlatformError::MissingWebViewUrl;
  // The results of the assign calls below are ignored, so text that is too long has to be refused
  // here.
  if (o->label.size > 64) return PlatformError::WebViewLabelTooLarge;
  if (o->url.size > 4096) return PlatformError::WebViewUrlTooLarge;
  if (badWebViewRect(o->frame)) return PlatformError::InvalidWebViewOptions;
  // Tested before the limit, so a repeated label is reported as a duplicate even when the table is
  // full.
  if (findWebView(s, o->windowId, o->label.view()) != nullptr) return PlatformError::DuplicateWebViewLabel;
  if (s.webViewCount == kMaxWebViews) return PlatformError::WebViewLimitReached;
  WebViewEntry& w = s.webViews[s.webViewCount++];
  w = WebViewEntry{};
  w.windowId = o->windowId;
  w.label.assign(o->label.view());
  w.url.assign(o->url.view());
  w.frame = o->frame;
  w.layer = o->layer;
  w.zoom = 1.0;
  std::memcpy(w.flags, o->flags, 3);
  return PlatformError::Success;
}

PlatformError nullCreateWebView(void* ctx, const WebViewOptions* o) {
  NullPlatformState& s = stateOf(ctx);
  // The work is done while the arguments are evaluated, so refused and accepted requests alike
  // reach the log together with their outcome.
  return logged(s, "createWebView", where(o->windowId, o->label), createWebViewImpl(s, o));
}

PlatformError createViewImpl(NullPlatformState& s, const ViewOptions* o) {
  // A view of the webview kind is stored among the web views, not the views, with its value used
  // as the layer. The web view limits and errors then apply. Calling the Impl function rather than
  // the slot function keeps this to one log entry, under createView.
  if (o->kind == static_cast<std::uint8_t>(ViewKind::webview)) {
    WebViewOptions w{o->windowId, o->label, o->url, o->frame, static_cast<std::int32_t>(o->value),
                     {o->flags[0], o->flags[1], o->flags[2]}};
    return createWebViewImpl(s, &w);
  }
  if (o->kind == kGpuSurfaceKind && !s.config.gpuSurfaces) return PlatformError::UnsupportedViewKind;
  if (!windowPresentAndOpen(s, o->windowId)) return PlatformError::WindowNotFound;
  if (o->label.empty()) return PlatformError::InvalidViewOptions;
  if (o->label.size > 64) return PlatformError::ViewLabelTooLarge;
  if (o->role.size > 64) return PlatformError::ViewRoleTooLarge;
  if (o->accessibilityLabel.size > 256) return PlatformError::ViewAccessibilityLabelTooLarge;
  if (o->text.size > 1024) return PlatformError::ViewTextTooLarge;
  if (o->command.size > 128) return PlatformError::InvalidCommand;
  if (negative(o->frame) || !o->url.empty()) return PlatformError::InvalidViewOptions;
  if (o->kind == kGpuSurfaceKind) {
    const std::uint8_t* g = o->gpuOptions;
    // Bytes 0, 1, 2 and 5 must be 1 and byte 3 must be 1 or 2. Of byte 4 only the low two bits are
    // compared, so 5 (binary 101) passes while 3 (binary 11) is refused.
    if (g[0] != 1 || g[1] != 1 || g[2] != 1 || (g[3] != 1 && g[3] != 2) || (g[4] & 3) != 1 || g[5] != 1) {
      return PlatformError::UnsupportedViewKind;
    }
  }
  // A named parent has to exist already in the same window, as a view or a web view, so parents
  // are created before their children. The name main is accepted without a lookup, and a view
  // cannot name itself.
  if (!o->parent.empty()) {
    if (o->parent.size > 64 || o->parent.view() == o->label.view()) return PlatformError::InvalidViewOptions;
    if (o->parent.view() != "main" && findView(s, o->windowId, o->parent.view()) == nullptr &&
        findWebView(s, o->windowId, o->parent.view()) == nullptr) {
      return PlatformError::ViewNotFound;
    }
  }
  // The label of a new view must be free among both the views and the web views of its window, and
  // main is reserved. Calls such as focusView take just a label and have to tell these apart.
  if (o->label.view() == "main" || findView(s, o->windowId, o->label.view()) != nullptr ||
      findWebView(s, o->windowId, o->label.view()) != nullptr) {
    return PlatformError::DuplicateViewLabel;
  }
  if (s.viewCount == kMaxViews) return PlatformError::ViewLimitReached;
  ViewEntry& v = s.views[s.viewCount++];
  // Slots past viewCount can still hold a closed view's data, because removal only lowers the
  // count. The reset keeps old values out of fields that are not set below, such as the surface
  // fields of other kinds.
  v = ViewEntry{};
  v.windowId = o->windowId;
  v.label.assign(o->label.view());
  v.parent.assign(o->parent.view());
  v.role.assign(o->role.view());
  v.accessibilityLabel.assign(o->accessibilityLabel.view());
  v.text.assign(o->text.view());
  v.command.assign(o->command.view());
  v.frame = o->frame;
  v.value = static_cast<float>(o->value);
  v.kind = o->kind & 0x1F;
  v.visible = o->visible;
  v.enabled = o->enabled;
  if (v.kind == kGpuSurfaceKind) {
    std::memcpy(v.gpuOptions, o->gpuOptions, 6);
    // The surface size starts out equal to the frame. Later frame changes through updateView or
    // setViewFrame write the frame alone and leave these two fields as they are.
    v.surfaceWidth = o->frame.width;
    v.surfaceHeight = o->frame.height;
    v.surfaceState = 2;
  }
  return PlatformError::Success;
}

PlatformError nullCreateView(void* ctx, const ViewOptions* o) {
  NullPlatformState& s = stateOf(ctx);
  return logged(s, "createView", where(o->windowId, o->label), createViewImpl(s, o));
}

// Changes are applied one after another with no rollback. If the role is too long, for instance,
// the call fails, but a new frame, value, visible or enabled setting from the same update has
// already taken effect.
PlatformError updateViewImpl(NullPlatformState& s, std::uint64_t windowId, Text label, const ViewUpdate* u) {
  ViewEntry* v = findView(s, windowId, label.view());
  if (v == nullptr) return PlatformError::ViewNotFound;
  if (u->framePresent) {
    if (negative(u->frame)) return PlatformError::InvalidViewOptions;
    v->frame = u->frame;
  }
  if (u->valuePresent) v->value = static_cast<float>(u->value);
  if (u->visiblePresent) v->visible = u->visible;
  if (u->enabledPresent) v->enabled = u->enabled;
  // A null data pointer means that the text is left alone. Empty text with a non-null pointer is
  // still assigned, which is how a caller replaces a text with nothing.
  if (u->role.data != nullptr && !v->role.assign(u->role.view())) return PlatformError::ViewRoleTooLarge;
  if (u->accessibilityLabel.data != nullptr && !v->accessibilityLabel.assign(u->accessibilityLabel.view())) {
    return PlatformError::ViewAccessibilityLabelTooLarge;
  }
  if (u->text.data != nullptr && !v->text.assign(u->text.view())) return PlatformError::ViewTextTooLarge;
  if (u->command.data != nullptr && !v->command.assign(u->command.view())) return PlatformError::InvalidCommand;
  if (u->kindReplacement != 0) return PlatformError::InvalidViewOptions;
  return PlatformError::Success;
}

PlatformError nullUpdateView(void* ctx, std::uint64_t windowId, Text label, const ViewUpdate* u) {
  NullPlatformState& s = stateOf(ctx);
  return logged(s, "updateView", where(windowId, label), updateViewImpl(s, windowId, label, u));
}

// The frame is stored only when the view exists and no part of the frame is negative; a missing
// view is reported ahead of a bad frame.
PlatformError nullSetViewFrame(void* ctx, std::uint64_t windowId, Text label, Rect frame) {
  NullPlatformState& s = stateOf(ctx);
  ViewEntry* v = findView(s, windowId, label.view());
  PlatformError e = PlatformError::Success;
  if (v == nullptr) e = PlatformError::ViewNotFound;
  else if (negative(frame)) e = PlatformError::InvalidViewOptions;
  else v->frame = frame;
  return logged(s, "setViewFrame", where(windowId, label), e);
}

PlatformError nullSetViewVisible(void* ctx, std::uint64_t windowId, Text label, bool visible) {
  NullPlatformState& s = stateOf(ctx);
  ViewEntry* v = findView(s, windowId, label.view());
  if (v != nullptr) v->visible = visible;
  return logged(s, "setViewVisible", where(windowId, label), v == nullptr ? PlatformError::ViewNotFound : PlatformError::Success);
}

// The request does not alter the view. The state keeps the window, label and mode of the latest
// request, and the count rises only for requests that succeed. The unnamed text parameter is
// ignored.
PlatformError nullConfigureGpuSurface(void* ctx, std::uint64_t windowId, Text label, Text, std::uint8_t mode) {
  NullPlatformState& s = stateOf(ctx);
  ViewEntry* v = findView(s, windowId, label.view());
  PlatformError e = PlatformError::Success;
  if (v == nullptr) {
    e = PlatformError::ViewNotFound;
  } else if (v->kind != kGpuSurfaceKind) {
    e = PlatformError::UnsupportedViewKind;
  } else {
    s.gpuConfigWindow = windowId;
    if (!s.gpuConfigLabel.assign(label.view())) {
      e = PlatformError::NoSpaceLeft;
    } else {
      // Only the low two bits are kept, so a mode of 6 is recorded as 2.
      s.gpuConfigMode = mode & 3;
      ++s.gpuConfigCount;
    }
  }
  return logged(s, "configureGpuSurface", where(windowId, label), e);
}

// This only answers whether focus would be granted; no focused view is stored. The label is tried
// as main, then as a web view, then as a view, so a web view wins over a view with the same label.
PlatformError focusViewImpl(NullPlatformState& s, std::uint64_t windowId, Text label) {
  if (label.view() == "main") {
    return windowPresentAndOpen(s, windowId) ? PlatformError::Success : PlatformError::WindowNotFound;
  }
  if (findWebView(s, windowId, label.view()) != nullptr) return PlatformError::Success;
  const ViewEntry* v = findView(s, windowId, label.view());
  if (v == nullptr) return PlatformError::ViewNotFound;
  return v->enabled && v->visible ? PlatformError::Success : PlatformError::UnsupportedViewFocus;
}

PlatformError nullFocusView(void* ctx, std::uint64_t windowId, Text label) {
  NullPlatformState& s = stateOf(ctx);
  return logged(s, "focusView", where(windowId, label), focusViewImpl(s, windowId, label));
}

// Removes the view and, recursively, every view whose parent it is.
void removeSubtree(NullPlatformState& s, std::uint64_t windowId, const std::string& label) {
  // The labels are copied into strings before the recursion starts. Each nested call compacts
  // s.views, so indexes or string views into the array would then refer to other entries.
  std::vector<std::string> children;
  for (std::size_t i = 0; i < s.viewCount; ++i) {
    if (s.views[i].windowId == windowId && s.views[i].parent.view() == label) {
      children.emplace_back(s.views[i].label.view());
    }
  }
  // Children go before their parent. If A holds B and B holds C, closing A removes C, then B, then
  // A.
  for (const std::string& child : children) removeSubtree(s, windowId, child);
  // Kept entries slide down over the removed one, which preserves their creation order.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < s.viewCount; ++i) {
    if (!(s.views[i].windowId == windowId && s.views[i].label.view() == label)) s.views[kept++] = s.views[i];
  }
  s.viewCount = kept;
}

PlatformError nullCloseView(void* ctx, std::uint64_t windowId, Text label) {
  NullPlatformState& s = stateOf(ctx);
  if (findView(s, windowId, label.view()) == nullptr) {
    return logged(s, "closeView", where(windowId, label), PlatformError::ViewNotFound);
  }
  // The existence check above is needed for the error: removeSubtree itself reports nothing when
  // no entry matches.
  removeSubtree(s, windowId, std::string(label.view()));
  return logged(s, "closeView", where(windowId, label), PlatformError::Success);
}

PlatformError nullSetWebViewFrame(void* ctx, std::uint64_t windowId, Text label, Rect frame) {
  NullPlatformState& s = stateOf(ctx);
  PlatformError e = PlatformError::Success;
  if (label.view() == "main") {
    // For main the window and the frame are only validated, and no frame is stored. Being found by
    // either of the two window checks is enough.
    if (!windowPresentAndOpen(s, windowId) && findWindow(s, windowId) == nullptr) e = PlatformError::WindowNotFound;
    else if (badWebViewRect(frame)) e = PlatformError::InvalidWebViewOptions;
  } else if (WebViewEntry* w = findWebView(s, windowId, label.view()); w == nullptr) {
    e = PlatformError::WebViewNotFound;
  } else if (badWebViewRect(frame)) {
    e = PlatformError::InvalidWebViewOptions;
  } else {
    w->frame = frame;
  }
  return logged(s, "setWebViewFrame", where(windowId, label), e);
}

PlatformError nullNavigateWebView(void* ctx, std::uint64_t windowId, Text label, Text url) {
  NullPlatformState& s = stateOf(ctx);
  WebViewEntry* w = findWebView(s, windowId, label.view());
  PlatformError e = PlatformError::Success;
  // An empty url is refused before the assignment, and a false result from assign is what reports
  // one that is too long.
  if (w == nullptr) e = PlatformError::WebViewNotFound;
  else if (url.empty()) e = PlatformError::MissingWebViewUrl;
  else if (!w->url.assign(url.view())) e = PlatformError::WebViewUrlTooLarge;
  return logged(s, "navigateWebView", where(windowId, label), e);
}

PlatformError nullSetWebViewZoom(void* ctx, std::uint64_t windowId, Text label, double zoom) {
  NullPlatformState& s = stateOf(ctx);
  // Both ends are included, so 0.25 and 5.0 are accepted. A NaN fails both comparisons and counts
  // as out of range.
  const bool inRange = zoom >= 0.25 && zoom <= 5.0;
  PlatformError e = PlatformError::Success;
  if (label.view() == "main") {
    // Window 1 is accepted for main even when findWindow has no entry for it. The layer call below
    // makes the same exception.
    if (findWindow(s, windowId) == nullptr && windowId != 1) e = PlatformError::WindowNotFound;
    else if (!inRange) e = PlatformError::InvalidWebViewOptions;
  } else if (WebViewEntry* w = findWebView(s, windowId, label.view()); w == nullptr) {
    e = PlatformError::WebViewNotFound;
  } else if (!inRange) {
    e = PlatformError::InvalidWebViewOptions;
  } else {
    w->zoom = zoom;
  }
  return logged(s, "setWebViewZoom", where(windowId, label), e);
}

PlatformError nullSetWebViewLayer(void* ctx, std::uint64_t windowId, Text label, std::int32_t layer) {
  NullPlatformState& s = stateOf(ctx);
  PlatformError e = PlatformError::Success;
  if (label.view() == "main") {
    if (findWindow(s, windowId) == nullptr && windowId != 1) e = PlatformError::WindowNotFound;
  } else if (WebViewEntry* w = findWebView(s, windowId, label.view()); w == nullptr) {
    e = PlatformError::WebViewNotFound;
  } else {
    // Any layer number is accepted, negative ones included. For main nothing is stored.
    w->layer = layer;
  }
  return logged(s, "setWebViewLayer", where(windowId, label), e);
}

PlatformError nullCloseWebView(void* ctx, std::uint64_t windowId, Text label) {
  NullPlatformState& s = stateOf(ctx);
  WebViewEntry* w = findWebView(s, windowId, label.view());
  if (w == nullptr) return logged(s, "closeWebView", where(windowId, label), PlatformError::WebViewNotFound);
  const std::size_t at = static_cast<std::size_t>(w - s.webViews);
  // Moving the tail down by one keeps the remaining web views in creation order. The ranges
  // overlap, which std::move allows here because the destination begins before the source.
  std::move(s.webViews + at + 1, s.webViews + s.webViewCount, s.webViews + at);
  --s.webViewCount;
  return logged(s, "closeWebView", where(windowId, label), PlatformError::Success);
}

PlatformError nullEmitViewEvent(void* ctx, std::uint64_t windowId, Text name, Text detail) {
  NullPlatformState& s = stateOf(ctx);
  const std::string args = idText(windowId) + " " + std::string(name.view());
  if (s.failNextEmitViewEvent) {
    // The flag fails exactly one call: it is cleared before returning, so the next event goes
    // through. The refused event leaves the recorded event fields and the count untouched.
    s.failNextEmitViewEvent = false;
    return logged(s, "emitViewEvent", args, PlatformError::UnsupportedService);
  }
  s.viewEventWindow = windowId;
  // An oversized name or detail is refused before either is stored, so the name, detail and count
  // still describe the last accepted event.
  if (name.size > 64 || detail.size > 8192) return logged(s, "emitViewEvent", args, PlatformError::NoSpaceLeft);
  s.viewEventName.assign(name.view());
  s.viewEventDetail.assign(detail.view());
  ++s.viewEventCount;
  return logged(s, "emitViewEvent", args, PlatformError::Success);
}

// From here on the slot functions do not go through logged. Their effects show in the last-request
// fields and the counters of the state instead.
PlatformError nullInvalidateView(void* ctx, std::uint64_t windowId, Text label) {
  NullPlatformState& s = stateOf(ctx);
  if (!s.config.gpuSurfaces) return PlatformError::UnsupportedService;
  const ViewEntry* v = findView(s, windowId, label.view());
  if (v == nullptr) return PlatformError::ViewNotFound;
  if (v->kind != kGpuSurfaceKind) return PlatformError::InvalidViewOptions;
  s.invalidateWindow = windowId;
  if (!s.invalidateLabel.assign(label.view())) return PlatformError::NoSpaceLeft;
  ++s.invalidateCount;
  return PlatformError::Success;
}

// The view a GPU surface request names, or the refusal.
PlatformError gpuView(NullPlatformState& s, std::uint64_t windowId, Text label, PlatformError notSurface) {
  const ViewEntry* v = findView(s, windowId, label.view());
  if (v == nullptr) return PlatformError::ViewNotFound;
  // The caller picks the error for a view of another kind: the overlay call reports bad pixels,
  // the two present calls a bad packet.
  if (v->kind != kGpuSurfaceKind) return notSurface;
  return PlatformError::Success;
}

PlatformError nullUpdateOverlayView(void* ctx, const OverlayRecord* o) {
  NullPlatformState& s = stateOf(ctx);
  if (!s.config.gpuSurfaces) return PlatformError::UnsupportedService;
  if (const PlatformError e = gpuView(s, o->windowId, o->label, PlatformError::InvalidGpuSurfacePixels); failed(e)) return e;
  // The zero tests come first because the next one divides by the height. The length must then
  // match four bytes per pixel exactly: 640 by 360 needs 921600 bytes.
  if (o->width == 0 || o->height == 0 || o->width > (std::uint64_t{1} << 62) / o->height ||
      o->byteLength != o->width * o->height * 4) {
    return PlatformError::InvalidGpuSurfacePixels;
  }
  if (o->label.size > 64) return PlatformError::NoSpaceLeft;
  s.overlayWindow = o->windowId;
  s.overlayLabel.assign(o->label.view());
  s.overlayWidth = o->width;
  s.overlayHeight = o->height;
  s.overlayScale = o->scale;
  s.overlayRectPresent = o->rectPresent;
  s.overlayRect = o->rect;
  s.overlayByteLength = o->byteLength;
  // Only the first four bytes of the image are kept, next to its length, so the full pixel data is
  // not held in the state.
  std::memcpy(s.overlayFirstPixel, o->pixels, 4);
  ++s.overlayCount;
  // An overlay is reported to noteFirstFrame just as a presented frame is, but it raises
  // overlayCount and not frameCount.
  noteFirstFrame(s, o->windowId);
  return PlatformError::Success;
}

PlatformError nullPresentPixels(void* ctx, const PixelFrameRecord* f) {
  NullPlatformState& s = stateOf(ctx);
  if (!s.config.gpuSurfaces || !s.config.pixelFrames) return PlatformError::UnsupportedService;
  if (const PlatformError e = gpuView(s, f->windowId, f->label, PlatformError::InvalidGpuSurfacePacket); failed(e)) return e;
  // The limits are inclusive. The count is recorded as pixelFrameUnits, while the frame's content
  // itself is not stored.
  if (f->count < 1 || f->count > 131'072) return PlatformError::InvalidGpuSurfacePacket;
  if (f->label.size > 64) return PlatformError::NoSpaceLeft;
  s.pixelFrameWindow = f->windowId;
  s.pixelFrameLabel.assign(f->label.view());
  s.pixelFrameWidth = f->width;
  s.pixelFrameHeight = f->height;
  s.pixelFrameScale = f->scale;
  std::memcpy(s.pixelFrameClearColor, f->clearColor, 3);
  s.pixelFrameFlags = f->flags;
  s.pixelFrameUnits = f->count;
  // This counter is shared with the packet path: one pixel frame followed by one packet leaves
  // frameCount two higher but packetCount only one higher.
  ++s.frameCount;
  noteFirstFrame(s, f->windowId);
  return PlatformError::Success;
}

PlatformError nullPresentPacket(void* ctx, const DrawPacketRecord* p) {
  NullPlatformState& s = stateOf(ctx);
  if (!s.config.gpuSurfaces || !s.config.pixelFrames || !s.config.drawPackets) return PlatformError::UnsupportedService;
  if (const PlatformError e = gpuView(s, p->windowId, p->label, PlatformError::InvalidGpuSurfacePacket); failed(e)) return e;
  if (p->length < 1 || p->length > kPacketCapacity) return PlatformError::InvalidGpuSurfacePacket;
  // Byte 5 holds the packet mode, and 3 marks a retained packet. The length is tested first
  // because a packet may have as little as one byte; one of five bytes or fewer is never retained
  // and is recorded with mode 0.
  const bool retained = p->length >= 6 && p->bytes[5] == 3;
  if (retained && !s.config.retainedPackets) return PlatformError::UnsupportedService;
  if (p->label.size > 64) return PlatformError::NoSpaceLeft;
  s.packetWindow = p->windowId;
  s.packetLabel.assign(p->label.view());
  // Clearing comes first so that a short packet does not leave bytes of the previous one behind.
  // After a 4 byte packet, the rest of the head is zero.
  std::memset(s.packetHead, 0, sizeof s.packetHead);
  std::memcpy(s.packetHead, p->bytes, std::min<std::size_t>(p->length, 16));
  s.packetMode = p->length >= 6 ? p->bytes[5] : 0;
  // The whole packet replaces the last one, while packetHead holds at most its first 16 bytes.
  s.packet.assign(p->bytes, p->bytes + p->length);
  ++s.packetCount;
  ++s.frameCount;
  // A retained packet raises three counters: packetCount, frameCount and this one.
  if (retained) ++s.retainedPacketCount;
  noteFirstFrame(s, p->windowId);
  return PlatformError::Success;
}

PlatformError nullUploadImage(void* ctx, const ImageUpload* image) {
  NullPlatformState& s = stateOf(ctx);
  if (!s.config.gpuSurfaces || !s.config.images) return PlatformError::UnsupportedService;
  // An image id of 0 is refused. The zero sizes are ruled out before the division, and the length
  // must be four bytes per pixel, so 2 by 2 needs 16.
  if (image->imageId == 0 || image->width == 0 || image->height == 0 ||
      image->width > (std::uint64_t{1} << 62) / image->height || image->byteLength != image->width * image->height * 4) {
    return PlatformError::InvalidGpuSurfaceImage;
  }
  ImageEntry* slot = nullptr;
  for (std::size_t i = 0; i < s.imageCount; ++i) {
    if (s.images[i].id == image->imageId) slot = &s.images[i];
  }
  // An upload under a known id overwrites its slot. The table limit therefore only stops new ids,
  // and a full table still takes replacements.
  if (slot == nullptr) {
    if (s.imageCount == kMaxImages) return PlatformError::InvalidGpuSurfaceImage;
    slot = &s.images[s.imageCount++];
  }
  *slot = ImageEntry{image->imageId, image->width, image->height, image->byteLength, {}};
  std::memcpy(slot->firstPixel, image->pixels, 4);
  ++s.imageUploadCount;
  return PlatformError::Success;
}

PlatformError nullReleaseImage(void* ctx, std::uint64_t id) {
  NullPlatformState& s = stateOf(ctx);
  if (!s.config.gpuSurfaces || !s.config.images) return PlatformError::UnsupportedService;
  for (std::size_t i = 0; i < s.imageCount; ++i) {
    if (s.images[i].id == id) {
      // The last entry fills the gap, so the order of images is not kept. With three images,
      // releasing index 0 copies index 2 there and leaves two.
      s.images[i] = s.images[--s.imageCount];
      break;
    }
  }
  // Releasing an unknown id also succeeds and is recorded and counted, so the release count can
  // differ from the number of images removed.
  s.lastReleasedImage = id;
  ++s.imageReleaseCount;
  return PlatformError::Success;
}

PlatformError nullRegisterFont(void* ctx, const FontRecord* font, std::uint64_t* handle) {
  NullPlatformState& s = stateOf(ctx);
  *handle = 0;
  // The serial is taken before the table is checked, so a refused registration uses one up as
  // well, and its caller gets the handle 0. Registering a known font id again gives it a new
  // handle, and the old one no longer matches in nullReleaseFont.
  const std::uint64_t serial = ++s.fontRegistrations;
  FontEntry* slot = nullptr;
  for (std::size_t i = 0; i < s.fontCount; ++i) {
    if (s.fonts[i].fontId == font->fontId) slot = &s.fonts[i];
  }
  if (slot == nullptr) {
    if (s.fontCount == kMaxFonts) return PlatformError::InvalidGpuSurfaceFont;
    slot = &s.fonts[s.fontCount++];
  }
  *slot = FontEntry{font->fontId, serial, font->length};
  *handle = serial;
  return PlatformError::Success;
}

PlatformError nullReleaseFont(void* ctx, std::uint64_t handle) {
  NullPlatformState& s = stateOf(ctx);
  // Cleared first so that a handle matching no font leaves an id of 0 beside the recorded handle.
  // The call succeeds either way.
  s.lastReleasedFontId = 0;
  s.lastReleasedFontHandle = handle;
  for (std::size_t i = 0; i < s.fontCount; ++i) {
    if (s.fonts[i].handle == handle) {
      s.lastReleasedFontId = s.fonts[i].fontId;
      s.fonts[i] = s.fonts[--s.fontCount];
      break;
    }
  }
  return PlatformError::Success;
}

PlatformError nullSetScrollDrivers(void* ctx, std::uint64_t windowId, Text label, const ScrollDriverRecord* drivers,
                                   std::size_t driverCount, const ScrollRegionRecord* regions, std::size_t regionCount) {
  NullPlatformState& s = stateOf(ctx);
  if (!s.config.scrollDrivers) return PlatformError::UnsupportedService;
  s.scrollDriverWindow = windowId;
  if (!s.scrollDriverLabel.assign(label.view())) return PlatformError::NoSpaceLeft;
  // Drivers and regions beyond the fixed arrays are dropped without an error, and the stored
  // counts are the clamped ones.
  s.scrollDriverCount = std::min<std::size_t>(driverCount, std::size(s.scrollDrivers));
  std::copy_n(drivers, s.scrollDriverCount, s.scrollDrivers);
  s.scrollRegionCount = std::min<std::size_t>(regionCount, std::size(s.scrollRegions));
  std::copy_n(regions, s.scrollRegionCount, s.scrollRegions);
  // This loop covers every driver passed in, including those that did not fit in the array. The
  // total keeps growing from call to call; it is not reset here.
  for (std::size_t i = 0; i < driverCount; ++i) {
    if (drivers[i].bytes[0] != 0 || drivers[i].bytes[1] != 0) ++s.flaggedScrollDrivers;
  }
  return PlatformError::Success;
}

PlatformError nullShowContextMenu(void* ctx, const ContextMenuRecord* menu) {
  NullPlatformState& s = stateOf(ctx);
  if (menu->label.size > 64) return PlatformError::NoSpaceLeft;
  std::size_t total = 0;
  // The 2048 limit covers the labels of all items, even those not kept below. Forty labels of 60
  // bytes make 2400 and are refused, although the first 32 come to only 1920.
  for (std::size_t i = 0; i < menu->itemCount; ++i) total += menu->items[i].label.size;
  if (total > 2048) return PlatformError::NoSpaceLeft;
  s.contextMenuWindow = menu->windowId;
  s.contextMenuLabel.assign(menu->label.view());
  s.contextMenuToken = menu->token;
  s.contextMenuX = menu->x;
  s.contextMenuY = menu->y;
  // Labels, ids and flags are parallel lists: index i means the same item in each, so they are
  // cleared and filled together.
  s.contextMenuItems.clear();
  s.contextMenuItemIds.clear();
  // Items after the 32nd are left out silently, and the recorded item count is the shortened one.
  const std::size_t shown = std::min<std::size_t>(menu->itemCount, 32);
  s.contextMenuFlags.clear();
  for (std::size_t i = 0; i < shown; ++i) {
    s.contextMenuItems.emplace_back(menu->items[i].label.view());
    s.contextMenuItemIds.push_back(menu->items[i].itemId);
    // Bit 0 stands for enabled and bit 1 for separator, so an enabled separator gives 3 and a
    // disabled ordinary item 0.
    s.contextMenuFlags.push_back(
        static_cast<std::uint8_t>((menu->items[i].enabled ? 1 : 0) | (menu->items[i].separator ? 2 : 0)));
  }
  s.contextMenuItemCount = shown;
  ++s.contextMenuCount;
  return PlatformError::Success;
}

}  // namespace

// Only fonts and contextMenus are decided here, by leaving their slot unassigned. The GPU, image
// and scroll driver functions are always installed and read the state's configuration on each
// call, answering UnsupportedService when switched off. A change to fonts or contextMenus
// therefore takes effect only when the slots are filled anew.
void fillViewSlots(const NullPlatformConfig& c, PlatformSlots& slots) noexcept {
  slots.createView = nullCreateView;
  slots.updateView = nullUpdateView;
  slots.setViewFrame = nullSetViewFrame;
  slots.setViewVisible = nullSetViewVisible;
  slots.configureGpuSurface = nullConfigureGpuSurface;
  slots.focusView = nullFocusView;
  slots.closeView = nullCloseView;
  slots.createWebView = nullCreateWebView;
  slots.setWebViewFrame = nullSetWebViewFrame;
  slots.navigateWebView = nullNavigateWebView;
  slots.setWebViewZoom = nullSetWebViewZoom;
  slots.setWebViewLayer = nullSetWebViewLayer;
  slots.closeWebView = nullCloseWebView;
  slots.emitViewEvent = nullEmitViewEvent;
  slots.invalidateView = nullInvalidateView;
  slots.updateOverlayView = nullUpdateOverlayView;
  slots.presentGpuSurfacePixels = nullPresentPixels;
  slots.presentGpuSurfacePacket = nullPresentPacket;
  slots.uploadGpuSurfaceImage = nullUploadImage;
  slots.releaseGpuSurfaceImage = nullReleaseImage;
  if (c.fonts) slots.registerGpuSurfaceFont = nullRegisterFont;
  slots.releaseGpuSurfaceFont = nullReleaseFont;
  slots.setGpuSurfaceScrollDrivers = nullSetScrollDrivers;
  if (c.contextMenus) slots.showContextMenu = nullShowContextMenu;
}

}  // namespace ui::null_platform
