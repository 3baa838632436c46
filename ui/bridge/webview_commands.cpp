// "durezi-zad.webview.": child web views of the calling window, and the frame, zoom and layer of
// its own web view "main". Every command but list and close answers the web view's JSON.
#include <charconv>
#include <cmath>
#include <cstring>

#include "ui/bridge/bridge_descriptor.h"
#include "ui/bridge/bridge_router.h"
#include "ui/bridge/shell_admission.h"

namespace ui::bridge {
namespace {

using Result = std::expected<std::string_view, PlatformError>;

// "zoom": a number token read as a 32-bit float.
std::optional<float> zoomValue(std::string_view payload) noexcept {
  auto raw = readJsonNumberToken(payload, "zoom");
  if (!raw || raw->empty()) return std::nullopt;
  float value = 0;
  // The fixed format takes no exponent: "1.5" gives 1.5, while "1e0" stops at the "e" and is
  // refused by the end-of-token test below.
  auto r = std::from_chars(raw->data(), raw->data() + raw->size(), value, std::chars_format::fixed);
  if (r.ec != std::errc() || r.ptr != raw->data() + raw->size()) return std::nullopt;
  return value;
}

// A new child web view's label may not be "main"; the shell-admission hook decides when set.
PlatformError checkLabel(const BuiltinRequest& r, std::string_view label, bool forCreation) noexcept {
  // Passes 2 for a new label and 1 for one that should already exist. Existing labels may be
  // "main", which the callers then handle or refuse themselves.
  return admitShellRequest(r.router.runtime->hooks.shellAdmission, forCreation ? 2 : 1, label);
}

// Writes the keys in a fixed order without testing for a full writer. An overflow is remembered in
// the writer's failed flag, so each command looks at that flag before it hands out the text.
void writeWebViewInfo(BridgeWriter& out, std::string_view label, std::uint64_t windowId, std::string_view url, Rect f,
                      std::int32_t layer, double zoom, bool transparent, bool bridge, bool focused, bool open) noexcept {
  // The key argument carries its own comma, quotes and colon, so it is put out as it stands.
  auto flag = [&](std::string_view key, bool value) {
    out.put(key);
    out.put(value ? "true" : "false");
  };
  out.put("{\"label\":");
  writeBridgeJsonString(out, label);
  out.put(",\"windowId\":");
  out.putUnsigned(windowId);
  out.put(",\"url\":");
  writeBridgeJsonString(out, url);
  out.put(",\"x\":");
  out.putFloat(f.x);
  out.put(",\"y\":");
  out.putFloat(f.y);
  out.put(",\"width\":");
  out.putFloat(f.width);
  out.put(",\"height\":");
  out.putFloat(f.height);
  out.put(",\"layer\":");
  out.putSigned(layer);
  out.put(",\"zoom\":");
  out.putDouble(zoom);
  flag(",\"transparent\":", transparent);
  flag(",\"bridge\":", bridge);
  flag(",\"focused\":", focused);
  flag(",\"open\":", open);
  out.put('}');
}

void writeMainInfo(BridgeWriter& out, const WindowShell& shell, const WindowRecord& w) noexcept {
  // The window's own web view has no WebViewRecord: its values come from the window record, with
  // transparent fixed at false and bridge at true.
  writeWebViewInfo(out, "main", w.id, mainWebViewUrl(shell, w), mainWebViewFrameOf(w), w.mainWebViewLayer,
                   w.mainWebViewZoom, false, true, w.mainViewFocused, w.open);
}

// Focus and open state are arguments and not read from the record, because closeWebView describes
// the web view as unfocused and closed while its record still says otherwise.
void writeRecordInfo(BridgeWriter& out, const WebViewRecord& v, bool focused, bool open) noexcept {
  writeWebViewInfo(out, v.labelText(), v.windowId, {v.url, v.urlLength}, v.frame, v.layer, v.zoom, v.transparent,
                   v.bridge, focused, open);
}

// The window pointer leads into the shell's window table, so changes made through it are changes
// to the stored record.
struct Target {
  WindowRecord* window;
  std::string_view label;
};

// The window check and the label (default "webview") with its check.
std::expected<Target, PlatformError> target(BuiltinRequest& r, std::uint64_t windowId) noexcept {
  // The window comes first, so a request for a closed window gets WindowNotFound whatever its
  // label is.
  auto w = findWindowById(*r.router.shell, windowId);
  if (!w || !r.router.shell->windows[*w].open) return std::unexpected(PlatformError::WindowNotFound);
  std::string_view label = readJsonStringField(r.request.payload, "label", r.scratch).value_or("webview");
  if (PlatformError e = checkLabel(r, label, false); e != PlatformError::Success) return std::unexpected(e);
  return Target{&r.router.shell->windows[*w], label};
}

// Turns an overflow into WriteFailed, so JSON that was cut off is not sent as an answer.
Result finish(BuiltinRequest& r) noexcept {
  if (r.result.failed) return std::unexpected(PlatformError::WriteFailed);
  return r.result.text();
}

// Makes every check before the platform call and adds the record only after it succeeds, so a
// refused request leaves neither a web view nor a record behind. The order of the checks decides
// which error a request with several faults gets: a missing URL, for instance, is reported before
// a bad frame.
Result createWebView(BuiltinRequest& r) noexcept {
  const std::string_view payload = r.request.payload;
  WindowShell& shell = *r.router.shell;
  std::string_view label = readJsonStringField(payload, "label", r.scratch).value_or("webview");
  auto url = readJsonStringField(payload, "url", r.scratch);
  if (!url) return std::unexpected(PlatformError::MissingWebViewUrl);
  auto windowId = checkWebViewWindowId(r.router.runtime->hooks.bridgeDescriptor, payload, r.windowId);
  if (!windowId) return std::unexpected(windowId.error());
  auto frame = readWebViewFrame(r.router.runtime->hooks.bridgeDescriptor, payload);
  if (!frame) return std::unexpected(frame.error());
  auto layer = readWebViewLayer(r.router.runtime->hooks.bridgeDescriptor, payload);
  if (!layer) return std::unexpected(layer.error());
  // Both flags must be asked for; a missing field counts as false.
  const bool transparent = readJsonBoolField(payload, "transparent").value_or(false);
  const bool bridge = readJsonBoolField(payload, "bridge").value_or(false);
  auto w = findWindowById(shell, *windowId);
  if (!w || !shell.windows[*w].open) return std::unexpected(PlatformError::WindowNotFound);
  if (PlatformError e = checkLabel(r, label, true); e != PlatformError::Success) return std::unexpected(e);
  if (PlatformError e = admitWebViewUrl(r.router.runtime->hooks.bridgeDescriptor, r.router.runtime->hooks.bridgeAuthorization,
                                        r.router.settings.admission.builtinOrigins, *url);
      e != PlatformError::Success)
    return std::unexpected(e);
  // Native and web views of one window share their labels, because parent links name a view by
  // label alone and would be ambiguous otherwise. The same label in another window is no conflict.
  if (findViewSlot(shell, *windowId, label)) return std::unexpected(PlatformError::DuplicateWebViewLabel);
  if (findViewByLabel(*r.router.runtime, *windowId, label)) return std::unexpected(PlatformError::DuplicateViewLabel);
  // Checked before the platform call, so no web view is created that the table has no slot for.
  if (shell.webViewCount >= kMaxShellWebViews) return std::unexpected(PlatformError::WebViewLimitReached);
  const PlatformInterface& platform = r.router.runtime->options.platform;
  if (platform.slots.createWebView == nullptr) return std::unexpected(PlatformError::UnsupportedService);
  const WebViewOptions options{*windowId, Text(label), Text(*url), *frame, *layer,
                               {0, static_cast<std::uint8_t>(transparent), static_cast<std::uint8_t>(bridge)}};
  if (PlatformError e = platform.slots.createWebView(platform.context, &options); e != PlatformError::Success)
    return std::unexpected(e);
  // The slot past the last record is taken and reset first, so nothing remains of a record that
  // used it earlier.
  WebViewRecord& v = shell.webViews[shell.webViewCount++];
  v = WebViewRecord{};
  // The serial is raised before it is stored, so a web view created later in this shell has a
  // higher number.
  v.creationOrder = ++shell.serial;
  v.windowId = *windowId;
  std::memcpy(v.label, label.data(), label.size());
  v.labelLength = label.size();
  std::memcpy(v.url, url->data(), url->size());
  v.urlLength = url->size();
  v.zoom = 1.0;
  // Both frames start out equal, as no parent is set here. changeWebView later stores the window
  // frame and the offset from the parent separately.
  v.frame = v.relativeFrame = *frame;
  v.layer = *layer;
  v.transparent = transparent;
  v.bridge = bridge;
  v.open = true;
  r.result.reset();
  writeRecordInfo(r.result, v, v.focused, v.open);
  // The page would not learn of a web view whose description did not fit, so the creation is
  // undone: the record just added is the last one, and the platform is told to close its web view
  // if it can.
  if (r.result.failed) {
    removeWebViewRecord(shell, shell.webViewCount - 1);
    if (platform.slots.closeWebView != nullptr) platform.slots.closeWebView(platform.context, *windowId, Text(label));
    return std::unexpected(PlatformError::WriteFailed);
  }
  return r.result.text();
}

// Lists the calling window only; a window id in the payload is not read.
Result listWebViews(BuiltinRequest& r) noexcept {
  WindowShell& shell = *r.router.shell;
  auto w = findWindowById(shell, r.windowId);
  if (!w || !shell.windows[*w].open) return std::unexpected(PlatformError::WindowNotFound);
  r.result.reset();
  r.result.put('[');
  // The main web view is written first and without a test, so each later entry can put its comma
  // in front. With open children a and b the array is main, a, b; with none it holds main alone.
  writeMainInfo(r.result, shell, shell.windows[*w]);
  for (std::size_t i = 0; i < shell.webViewCount; ++i) {
    const WebViewRecord& v = shell.webViews[i];
    if (v.windowId != r.windowId || !v.open) continue;
    r.result.put(',');
    writeRecordInfo(r.result, v, v.focused, v.open);
  }
  r.result.put(']');
  return finish(r);
}

// setFrame, setZoom and setLayer: the checks, then the platform call and the stored value.
enum class Change { frame, zoom, layer };

// One path for three commands, since they differ only in the value read, the platform slot called
// and the field stored. The platform is called before the value is stored, so a refusal leaves the
// old value in the record.
Result changeWebView(BuiltinRequest& r, Change change) noexcept {
  const std::string_view payload = r.request.payload;
  double zoom = 1;
  if (change == Change::zoom) {
    auto z = zoomValue(payload);  // read as a 32-bit float, then widened
    // Both limits are allowed, so 0.25 and 5 pass and 5.1 does not. The range is tested in its
    // positive form and then negated, so a value that is not a number would fail it too.
    if (!z || !(*z >= 0.25f && *z <= 5.0f)) return std::unexpected(PlatformError::InvalidWebViewOptions);
    // The widened value keeps the 32-bit rounding: a zoom of 1.1 is passed on and stored as about
    // 1.10000002.
    zoom = static_cast<double>(*z);
  }
  auto windowId = checkWebViewWindowId(r.router.runtime->hooks.bridgeDescriptor, payload, r.windowId);
  if (!windowId) return std::unexpected(windowId.error());
  Rect frame{};
  if (change == Change::frame) {
    auto f = readWebViewFrame(r.router.runtime->hooks.bridgeDescriptor, payload);
    if (!f) return std::unexpected(f.error());
    frame = *f;
  }
  auto t = target(r, *windowId);
  if (!t) return std::unexpected(t.error());
  std::int32_t layer = 0;
  // The layer is read only after the window and label checks, unlike zoom and frame, so a bad
  // window is reported before a bad layer.
  if (change == Change::layer) {
    auto l = readWebViewLayer(r.router.runtime->hooks.bridgeDescriptor, payload);
    if (!l) return std::unexpected(l.error());
    layer = *l;
  }
  const PlatformInterface& platform = r.router.runtime->options.platform;
  const PlatformSlots& s = platform.slots;
  const Text label(t->label);
  // Only defined here and run once further down, because a child web view must first be found in
  // the table while "main" needs no such lookup. A platform without the matching slot gives
  // UnsupportedService.
  auto call = [&]() -> PlatformError {
    switch (change) {
      case Change::frame:
        return s.setWebViewFrame ? s.setWebViewFrame(platform.context, *windowId, label, frame)
                                 : PlatformError::UnsupportedService;
      case Change::zoom:
        return s.setWebViewZoom ? s.setWebViewZoom(platform.context, *windowId, label, zoom)
                                : PlatformError::UnsupportedService;
      case Change::layer:
        return s.setWebViewLayer ? s.setWebViewLayer(platform.context, *windowId, label, layer)
                                 : PlatformError::UnsupportedService;
    }
    return PlatformError::UnsupportedService;
  };
  r.result.reset();
  // "main" lives in the window record, so its branch ends here and does not reach the web view
  // table.
  if (t->label == "main") {
    if (PlatformError e = call(); e != PlatformError::Success) return std::unexpected(e);
    WindowRecord& w = *t->window;
    if (change == Change::frame) {
      // The new frame is stored before the descendants are repositioned, since they are placed by
      // it.
      w.mainWebViewFrame = frame;
      w.mainWebViewFramePinned = true;
      if (PlatformError e = repositionDescendants(*r.router.shell, *r.router.runtime, *windowId, "main", 0);
          e != PlatformError::Success)
        return std::unexpected(e);
    } else if (change == Change::zoom) {
      w.mainWebViewZoom = zoom;
    } else {
      w.mainWebViewLayer = layer;
    }
    writeMainInfo(r.result, *r.router.shell, w);
    return finish(r);
  }
  // Looked up before the platform call, so an unknown label never reaches the platform.
  auto slot = findViewSlot(*r.router.shell, *windowId, t->label);
  if (!slot) return std::unexpected(PlatformError::WebViewNotFound);
  if (PlatformError e = call(); e != PlatformError::Success) return std::unexpected(e);
  WebViewRecord& v = r.router.shell->webViews[*slot];
  if (change == Change::frame) {
    // The frame comes in window coordinates; the offset from the parent is kept so the web
    // view follows when its parent moves.
    auto relative = relativeWebViewFrame(*r.router.shell, *r.router.runtime, *windowId, v, frame);
    if (!relative) return std::unexpected(relative.error());
    // Both forms are stored together and before the descendants move, so that the web views below
    // this one follow its new place.
    v.frame = frame;
    v.relativeFrame = *relative;
    if (PlatformError e = repositionDescendants(*r.router.shell, *r.router.runtime, *windowId, t->label, 0);
        e != PlatformError::Success)
      return std::unexpected(e);
  } else if (change == Change::zoom) {
    v.zoom = zoom;
  } else {
    v.layer = layer;
  }
  writeRecordInfo(r.result, v, v.focused, v.open);
  return finish(r);
}

// Sends an existing child web view to another URL. The URL has to pass the same admission as at
// creation, and the record takes it only once the platform has accepted the call, so a refused
// navigation keeps the old URL in later answers.
Result navigateWebView(BuiltinRequest& r) noexcept {
  const std::string_view payload = r.request.payload;
  auto url = readJsonStringField(payload, "url", r.scratch);
  if (!url) return std::unexpected(PlatformError::MissingWebViewUrl);
  auto windowId = checkWebViewWindowId(r.router.runtime->hooks.bridgeDescriptor, payload, r.windowId);
  if (!windowId) return std::unexpected(windowId.error());
  auto t = target(r, *windowId);
  if (!t) return std::unexpected(t.error());
  if (PlatformError e = admitWebViewUrl(r.router.runtime->hooks.bridgeDescriptor, r.router.runtime->hooks.bridgeAuthorization,
                                        r.router.settings.admission.builtinOrigins, *url);
      e != PlatformError::Success)
    return std::unexpected(e);
  // Comes after the URL admission, so a URL that is not admitted gets its own error even when the
  // label is "main".
  if (t->label == "main") return std::unexpected(PlatformError::InvalidWebViewOptions);
  auto slot = findViewSlot(*r.router.shell, *windowId, t->label);
  if (!slot) return std::unexpected(PlatformError::WebViewNotFound);
  const PlatformInterface& platform = r.router.runtime->options.platform;
  if (platform.slots.navigateWebView == nullptr) return std::unexpected(PlatformError::UnsupportedService);
  if (PlatformError e = platform.slots.navigateWebView(platform.context, *windowId, Text(t->label), Text(*url));
      e != PlatformError::Success)
    return std::unexpected(e);
  WebViewRecord& v = r.router.shell->webViews[*slot];
  // Bytes of a longer earlier URL may remain behind the new one; urlLength marks what is valid, so
  // the two must change together.
  std::memcpy(v.url, url->data(), url->size());
  v.urlLength = url->size();
  r.result.reset();
  writeRecordInfo(r.result, v, v.focused, v.open);
  return finish(r);
}

// Closes a child web view and answers with its last description. The calling window's "main" is
// refused, as it is in navigateWebView.
Result closeWebView(BuiltinRequest& r) noexcept {
  auto windowId = checkWebViewWindowId(r.router.runtime->hooks.bridgeDescriptor, r.request.payload, r.windowId);
  if (!windowId) return std::unexpected(windowId.error());
  auto t = target(r, *windowId);
  if (!t) return std::unexpected(t.error());
  if (t->label == "main") return std::unexpected(PlatformError::InvalidWebViewOptions);
  WindowShell& shell = *r.router.shell;
  auto slot = findViewSlot(shell, *windowId, t->label);
  if (!slot) return std::unexpected(PlatformError::WebViewNotFound);
  r.result.reset();
  // The answer is built first, while the record still exists, with focus and open already false.
  // If it does not fit, the command stops before anything has been closed.
  writeRecordInfo(r.result, shell.webViews[*slot], false, false);
  if (r.result.failed) return std::unexpected(PlatformError::WriteFailed);
  const PlatformInterface& platform = r.router.runtime->options.platform;
  if (platform.slots.closeWebView == nullptr) return std::unexpected(PlatformError::UnsupportedService);
  if (PlatformError e = platform.slots.closeWebView(platform.context, *windowId, Text(t->label));
      e != PlatformError::Success)
    return std::unexpected(e);
  // Kept before the removal, after which the slot no longer describes this web view. Focus is
  // repaired only if the closed web view held it.
  const bool hadFocus = shell.webViews[*slot].focused;
  removeWebViewRecord(shell, *slot);
  if (hadFocus) repairWindowFocus(shell, *r.router.runtime, *windowId);
  return r.result.text();
}

}  // namespace

// Picks the command by its full name and turns its outcome into one reply: the JSON on success, or
// the group's form of the error. An unknown command is answered directly with its own error code.
std::string_view handleWebViewCommands(BuiltinRequest& r) noexcept {
  // Tested before the command name, so without the web layer even an unknown command gets
  // WebViewLayerNotBuilt.
  if (!r.router.shell->webLayerBuilt)
    return writeGroupError(r, PlatformError::WebViewLayerNotBuilt);
  const std::string_view c = r.request.command;
  Result result;
  if (c == "durezi-zad.webview.create") result = createWebView(r);
  else if (c == "durezi-zad.webview.list") result = listWebViews(r);
  else if (c == "durezi-zad.webview.setFrame") result = changeWebView(r, Change::frame);
  else if (c == "durezi-zad.webview.navigate") result = navigateWebView(r);
  else if (c == "durezi-zad.webview.setZoom") result = changeWebView(r, Change::zoom);
  else if (c == "durezi-zad.webview.setLayer") result = changeWebView(r, Change::layer);
  else if (c == "durezi-zad.webview.close") result = closeWebView(r);
  else return writeBridgeError(r.reply, r.request.id, BridgeErrorCode::unknown_command, "Unknown WebView command");
  if (!result) return writeGroupError(r, result.error());
  return writeBridgeResult(r.reply, r.request.id, *result);
}

}  // namespace ui::bridge
