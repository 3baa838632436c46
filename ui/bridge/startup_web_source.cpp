/*
 * Resolves the front end's source, keeps a bounded copy of it in the shell, then walks the
 * start-up entries in order to give each a record and a web view load, and a platform window too
 * after the first. The shared default has to be stored before the walk, since the entries copy
 * from it. Whether the focus is taken passes from entry to entry, while the shell's records and
 * the runtime's next window id hold what has been done. The first failure ends the walk and undoes
 * nothing.
 */
#include "ui/bridge/startup_web_source.h"

#include <algorithm>
#include <cstring>

#include "ui/runtime/runtime_delivery.h"

namespace ui::bridge {
namespace {

// memmove: a window that follows the main source may be given its own stored copy again.
bool copyText(char* store, std::size_t capacity, std::size_t* length, Text text) noexcept {
  // A text of exactly the capacity fits, as no terminator is written and the length is kept apart.
  // A refusal touches neither store nor length.
  if (text.size > capacity) return false;
  // memmove must not get a null pointer even for zero bytes, so an empty text only sets the
  // length.
  if (text.size != 0) std::memmove(store, text.data, text.size);
  *length = text.size;
  return true;
}

}  // namespace

// The source into a stored copy, all limits checked before anything is written.
PlatformError storeWebSource(StoredWindowSource& stored, const WindowSource& source) noexcept {
  if (source.text.size > kMaxWindowSourceBytes) return PlatformError::WindowSourceTooLarge;
  // The order fixes the indices in the stored copy: 0 root path, 1 entry document, 2 origin.
  const Text paths[3] = {source.rootPath, source.entryDocument, source.origin};
  const bool pathsPresent = source.pathsPresent != 0;
  // Without pathsPresent the paths are not looked at, so an over-long one does not refuse the
  // source.
  if (pathsPresent)
    for (const Text& p : paths)
      if (p.size > kMaxWindowSourcePathBytes) return PlatformError::WindowSourceTooLarge;
  // The result can be dropped: the size was checked against the same limit above.
  copyText(stored.text, kMaxWindowSourceBytes, &stored.textLength, source.text);
  stored.pathsPresent = pathsPresent;
  for (int i = 0; i < 3; ++i) {
    // Clears what an earlier source left here. The sizes still needed for the copy are held in
    // paths, not in this array.
    stored.pathLengths[i] = 0;
    if (pathsPresent) copyText(stored.paths[i], kMaxWindowSourcePathBytes, &stored.pathLengths[i], paths[i]);
  }
  stored.flags = pathsPresent ? source.flags : 0;
  // Two bits are kept, so a kind of 5 is stored as 1.
  stored.sourceKind = static_cast<std::uint8_t>(source.sourceKind & 3);
  stored.present = true;
  return PlatformError::Success;
}

PlatformError locateWebSource(const HostDescriptor& descriptor, WindowSource& out) noexcept {
  // A locator that is set decides alone: its error is returned and no later choice is tried. Each
  // locator starts from a reset source, so fields it leaves alone hold defaults and not the
  // caller's values.
  if (descriptor.frontEndLocator != nullptr) {
    out = WindowSource{};
    return descriptor.frontEndLocator(descriptor.context, &descriptor, &out);
  }
  const FrontEndLocator& own = descriptor.mainWindowSource.frontEndLocator;
  if (own.locate != nullptr) {
    out = WindowSource{};
    return own.locate(own.context, &out);
  }
  out = descriptor.mainWindowSource;
  return PlatformError::Success;
}

namespace {

bool supportsHideOnClose(const PlatformInterface& platform) noexcept {
  // A platform without the supports slot counts as lacking the feature.
  return platform.slots.supports != nullptr &&
         platform.slots.supports(platform.context, static_cast<std::uint8_t>(PlatformFeature::window_hide_on_close));
}

// The platform's creation request for a start-up window after the first.
WindowOptions creationRequest(const WindowRecord& record, const StartupWindow& entry, std::uint8_t frameMode) noexcept {
  // The frame mode is the planned one, not the entry's own. Mode 2 on an entry that is only always
  // on top gives 1 | 2 << 3 = 17.
  WindowOptions request{};
  request.windowId = record.id;
  // Label and title come from the record, so the defaults chosen in planEntry reach the platform
  // too.
  request.label = Text(record.label, record.labelLength);
  request.title = Text(record.title, record.titleLength);
  request.frame = entry.frame;
  request.minWidth = entry.minWidth;
  request.minHeight = entry.minHeight;
  request.titlebarMode = entry.titlebarStyle;
  request.transparent = entry.transparent;
  request.visibilityMode = static_cast<std::uint8_t>(entry.initialVisibility & 3);
  // The same style bits as every shell creation: 0 always on top, 1 click-through, 2 restore
  // state, 3 and 4 the frame mode, 5 hide on close.
  request.styleFlags = static_cast<std::uint8_t>((entry.alwaysOnTop ? 1 : 0) | (entry.clickThrough ? 2 : 0) |
                                                 (entry.restoreState ? 4 : 0) | ((frameMode & 3) << 3) |
                                                 (entry.hideOnClose ? 32 : 0));
  request.focusOnShow = entry.activateOnShow;
  return request;
}

}  // namespace

PlatformError loadWindowWebSource(const PlatformInterface& platform, std::uint64_t id, const WindowSource& source) noexcept {
  if (platform.slots.loadWindowWebView != nullptr) return platform.slots.loadWindowWebView(platform.context, id, &source);
  // This slot takes no id and so can stand in for window 1 only. On such a platform a second entry
  // fails here, after its window was created.
  if (id == 1 && platform.slots.loadMainWebView != nullptr) return platform.slots.loadMainWebView(platform.context, &source);
  return PlatformError::UnsupportedService;
}

namespace {

// The web view "main" gets back the frame, layer and zoom its record keeps when they are not the
// defaults.
PlatformError reapplyMainWebView(const PlatformInterface& platform, const WindowRecord& record) noexcept {
  const PlatformSlots& slots = platform.slots;
  const Text main("main");
  // A missing slot is an error only when the record holds a value that needs it, so a platform
  // without these operations can still start windows with default settings.
  if (record.mainWebViewFramePinned) {
    if (slots.setWebViewFrame == nullptr) return PlatformError::UnsupportedService;
    if (PlatformError e = slots.setWebViewFrame(platform.context, record.id, main, record.mainWebViewFrame); failed(e))
      return e;
  }
  if (record.mainWebViewLayer != 0) {
    if (slots.setWebViewLayer == nullptr) return PlatformError::UnsupportedService;
    if (PlatformError e = slots.setWebViewLayer(platform.context, record.id, main, record.mainWebViewLayer); failed(e))
      return e;
  }
  if (record.mainWebViewZoom != 1.0) {
    if (slots.setWebViewZoom == nullptr) return PlatformError::UnsupportedService;
    return slots.setWebViewZoom(platform.context, record.id, main, record.mainWebViewZoom);
  }
  return PlatformError::Success;
}

// An entry with its defaults filled in. Label and title are views into the options, the entry or a
// literal, so a plan must not outlive them.
struct EntryPlan {
  std::uint64_t id;
  std::string_view label;
  std::string_view title;
  std::uint8_t frameMode;
};

EntryPlan planEntry(const RuntimeOptions& options, const StartupWindow& entry, std::size_t i) noexcept {
  EntryPlan plan{};
  // Id 1 is kept for the first entry. At index 2 both id 0 and id 1 become 3, while id 7 stays 7.
  plan.id = entry.id == 0 || (entry.id == 1 && i > 0) ? i + 1 : entry.id;
  plan.label = !entry.label.empty() ? entry.label.view() : i == 0 ? std::string_view("main") : std::string_view("window");
  plan.title = !entry.title.empty() ? entry.title.view() : options.defaultWindowTitle.view();
  plan.frameMode = entry.frameMode & 3;
  // Mode 2 survives only with an origin of 0,0: an entry at x = 100 asking for mode 2 is created
  // with mode 1.
  if (plan.frameMode == 2 && (entry.frame.x != 0 || entry.frame.y != 0)) plan.frameMode = 1;
  return plan;
}

// Takes one entry from plan to loaded web view. The record comes before the platform window,
// because the request is built from it and the platform's report is applied to it. A failing entry
// keeps the record it already has.
PlatformError loadEntry(WindowShell& shell, RuntimeState& runtime, const StartupWindow& entry, std::size_t i,
                        bool& focusTaken) noexcept {
  const PlatformInterface& platform = runtime.options.platform;
  const EntryPlan plan = planEntry(runtime.options, entry, i);
  const WindowSource& source = shell.defaultSourceView;
  std::size_t index;
  // A record that already exists gets a new source but keeps its label, title, frame and web view
  // settings at this step; the entry's frame is copied only into a new record.
  if (auto existing = findWindowById(shell, plan.id)) {
    index = *existing;
    if (PlatformError e = storeWebSource(shell.windows[index].webSource, source); failed(e)) return e;
  } else {
    auto created = registerWindow(shell, plan.id, plan.label, plan.title, &source, true, 0);
    if (!created) return created.error();
    index = *created;
    shell.windows[index].frame = entry.frame;
    // The web view starts at the window's own corner: an entry at 100,50 sized 640 by 480 gives
    // 0,0,640,480.
    shell.windows[index].mainWebViewFrame = Rect{0, 0, entry.frame.width, entry.frame.height};
  }
  WindowRecord& record = shell.windows[index];
  record.usesDefaultSource = true;
  record.activateOnShow = entry.activateOnShow;
  // Read before the flag is set below, or no entry could take the focus. The first entry that asks
  // uses it up, even if its visibility then keeps the record unfocused.
  const bool takesFocus = entry.activateOnShow && !focusTaken;
  if (entry.activateOnShow) focusTaken = true;
  record.focused = record.mainViewFocused = takesFocus && (entry.initialVisibility & 3) == 0;

  if (i > 0) {
    // Refused before creation, so no platform window is left that closes differently than asked.
    if (entry.hideOnClose && !supportsHideOnClose(platform)) return PlatformError::UnsupportedWindowClosePolicy;
    if (platform.slots.createWindow == nullptr) return PlatformError::UnsupportedService;
    const WindowOptions request = creationRequest(record, entry, plan.frameMode);
    ui::WindowRecord report{};
    if (PlatformError e = platform.slots.createWindow(platform.context, &request, &report); failed(e)) return e;
    if (PlatformError e = applyWindowObservation(shell, runtime, index, report, (entry.initialVisibility & 3) == 2);
        failed(e))
      return e;
  }
  if (PlatformError e = loadWindowWebSource(platform, plan.id, shell.windows[index].webSource.view()); failed(e))
    return e;
  // The platform calls may have changed the records, so the window is looked up by id again
  // instead of trusting the earlier index.
  auto again = findWindowById(shell, plan.id);
  if (!again) return PlatformError::WindowNotFound;
  if (PlatformError e = reapplyMainWebView(platform, shell.windows[*again]); failed(e)) return e;
  // Keeps the next id above every loaded one and never lowers it: ids 1, 7 and 3 leave 8.
  runtime.nextWindowId = std::max(runtime.nextWindowId, plan.id + 1);
  return PlatformError::Success;
}

}  // namespace

std::string_view webSourceKindName(std::uint8_t kind) noexcept {
  switch (kind) {
    case 0: return "html";
    case 1: return "url";
    // Kinds 2 and 3 both end here, the only others that two stored bits can hold.
    default: return "assets";
  }
}

PlatformError loadStartupWebSource(WindowShell& shell, RuntimeState& runtime, const HostDescriptor& descriptor) noexcept {
  if (!shell.webLayerBuilt) return PlatformError::WebViewLayerNotBuilt;
  WindowSource source{};
  if (PlatformError e = locateWebSource(descriptor, source); failed(e)) return e;
  if (PlatformError e = storeWebSource(shell.defaultSourceStore, source); failed(e)) return e;
  // Reached only after a successful copy, so a refused source leaves the previous default in
  // place.
  shell.defaultSourceView = shell.defaultSourceStore.view();
  shell.defaultSource = &shell.defaultSourceView;

  const RuntimeOptions& options = runtime.options;
  const StartupWindow* entries = options.startupWindows;
  std::size_t count = options.startupWindowCount;
  // Either sign of an empty list selects the main window settings as the single entry, at index 0.
  if (entries == nullptr || count == 0) {
    entries = &mainWindowSettings(options);
    count = 1;
  }
  bool focusTaken = false;
  for (std::size_t i = 0; i < count; ++i)
    if (PlatformError e = loadEntry(shell, runtime, entries[i], i, focusTaken); failed(e)) return e;

  // Logged once after the whole walk, so a failed start-up leaves no record. The bytes count the
  // text without the paths.
  if (options.logEnabled) {
    const LogField fields[] = {logText("kind", webSourceKindName(shell.defaultSourceStore.sourceKind)),
                               logUint("bytes", shell.defaultSourceStore.textLength)};
    emitObserverRecord(runtime, "webview.load", "loaded webview source", fields, 2);
  }
  return PlatformError::Success;
}

}  // namespace ui::bridge
