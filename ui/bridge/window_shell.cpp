/*
 * Keeps a fixed table of window records in step with the native windows, driving the platform
 * through function slots that are tested for null before each call. Show and close change the
 * record first and put its flags back when the platform refuses, while creation registers a record
 * and removes it again on failure. Platform reports enter through observeWindowFrame and reach the
 * same applyWindowObservation that creation uses. Focus changes funnel through setWindowFocused,
 * which also carries them to the runtime's views. A lifecycle hook, when set, takes over or steers
 * several of these steps. An index into the table holds only until the next removeWindowRecord.
 */
#include "ui/bridge/window_shell.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "ui/bridge/shell_admission.h"
#include "ui/bridge/view_coordination.h"
#include "ui/bridge/window_lifecycle.h"
#include "ui/runtime/runtime_delivery.h"

namespace ui::bridge {
namespace {

// Copies text into a fixed store without a terminating zero; the length is the only end marker.
// Text that exactly fills the store fits, and on refusal neither the store nor the length is
// touched.
bool copyInto(char* store, std::size_t capacity, std::size_t* length, std::string_view text) noexcept {
  if (text.size() > capacity) return false;
  // An empty view may carry a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!text.empty()) std::memcpy(store, text.data(), text.size());
  *length = text.size();
  return true;
}

// Checks all sizes before copying a byte, so the copyInto results below can be ignored. present is
// cleared first and set last: it is true only when a source was given and all of it fitted. A null
// source is a success that leaves present false.
PlatformError storeSource(StoredWindowSource& stored, const WindowSource* source) noexcept {
  stored.present = false;
  stored.textLength = 0;
  if (source == nullptr) return PlatformError::Success;
  const Text paths[3] = {source->rootPath, source->entryDocument, source->origin};
  if (source->text.size > kMaxWindowSourceBytes) return PlatformError::WindowSourceTooLarge;
  // Path sizes count only when the source says its paths are present; otherwise they are neither
  // checked nor copied, and the stored lengths become 0.
  for (const Text& p : paths)
    if (source->pathsPresent != 0 && p.size > kMaxWindowSourcePathBytes) return PlatformError::WindowSourceTooLarge;
  copyInto(stored.text, kMaxWindowSourceBytes, &stored.textLength, source->text.view());
  stored.pathsPresent = source->pathsPresent != 0;
  for (int i = 0; i < 3; ++i) {
    stored.pathLengths[i] = 0;
    if (stored.pathsPresent) copyInto(stored.paths[i], kMaxWindowSourcePathBytes, &stored.pathLengths[i], paths[i].view());
  }
  stored.flags = source->flags;
  stored.sourceKind = source->sourceKind;
  stored.present = true;
  return PlatformError::Success;
}

// Only this window focused: every other record's flag cleared.
PlatformError focusOnly(WindowShell& shell, RuntimeState& runtime, std::size_t index) noexcept {
  // A failure at one record does not stop the walk, since the remaining records must still get
  // their flag; the first error is the one answered. With three records and index 1 the calls are
  // 0 false, 1 true, 2 false.
  PlatformError first = PlatformError::Success;
  for (std::size_t i = 0; i < shell.windowCount; ++i) {
    PlatformError e = setWindowFocused(shell, runtime, i, i == index);
    if (first == PlatformError::Success) first = e;
  }
  return first;
}

// A platform without the supports slot counts as not having the feature.
bool supportsHideOnClose(const PlatformInterface& platform) noexcept {
  return platform.slots.supports != nullptr &&
         platform.slots.supports(platform.context, static_cast<std::uint8_t>(PlatformFeature::window_hide_on_close));
}

// The per-window slot is preferred for any id. The main web view slot takes no window id, so it
// can stand in for window 1 alone, the first id a fresh shell hands out; other windows are then
// answered UnsupportedService.
PlatformError loadWindowSource(const PlatformInterface& platform, std::uint64_t id, const WindowSource& source) noexcept {
  if (platform.slots.loadWindowWebView != nullptr) return platform.slots.loadWindowWebView(platform.context, id, &source);
  if (id == 1 && platform.slots.loadMainWebView != nullptr) return platform.slots.loadMainWebView(platform.context, &source);
  return PlatformError::UnsupportedService;
}

// The native window is closed before the record goes, because its id is read from that record. The
// result of the close is dropped: the caller answers the error that made the creation fail.
void undoCreation(WindowShell& shell, RuntimeState& runtime, std::size_t index, bool created) noexcept {
  const PlatformInterface& platform = runtime.options.platform;
  if (created && platform.slots.closeWindow != nullptr)
    platform.slots.closeWindow(platform.context, shell.windows[index].id);
  removeWindowRecord(shell, runtime, index);
}

// Removes the declarations the shell keeps for a window; later records move down one place and
// their declarations' labels and parents are pointed at the moved storage.
void dropShellDeclarations(RuntimeState& runtime, std::uint64_t windowId) noexcept {
  // The stored count is clamped to the array size before it is used as a loop bound.
  const std::size_t count = std::min(runtime.shellWindowCount, kMaxSceneWindows);
  std::size_t at = 0;
  while (at < count && runtime.shellWindows[at].windowId != windowId) ++at;
  if (at == count) return;
  for (std::size_t i = at + 1; i < count; ++i) {
    ShellWindowRecord& moved = runtime.shellWindows[i - 1];
    // Plain assignment also copies the label and parent pointers, which still lead to the storage
    // at place i. The next round overwrites that place, so both must be repointed before the loop
    // goes on. Sizes stay as they were; only the addresses change.
    moved = runtime.shellWindows[i];
    for (std::size_t k = 0; k < std::min<std::size_t>(moved.declarationCount, kMaxWindowDeclarations); ++k) {
      ViewDeclaration& d = moved.declarations[k];
      d.label = Text(moved.labels[k], d.label.size);
      if (d.parent.size > 0) d.parent = Text(moved.parents[k], d.parent.size);
    }
  }
  runtime.shellWindowCount = count - 1;
}

}  // namespace

// The answered texts point into this object rather than owning copies, so the view is good only
// while the record holding it is neither moved, overwritten nor removed. Without stored paths the
// three path texts keep their default value.
WindowSource StoredWindowSource::view() const noexcept {
  WindowSource s{};
  s.text = Text(text, textLength);
  if (pathsPresent) {
    s.rootPath = Text(paths[0], pathLengths[0]);
    s.entryDocument = Text(paths[1], pathLengths[1]);
    s.origin = Text(paths[2], pathLengths[2]);
  }
  s.flags = flags;
  s.pathsPresent = pathsPresent ? 1 : 0;
  s.sourceKind = sourceKind;
  return s;
}

// Zero counts are what make the tables empty; the old contents of the records are not wiped. Ids
// start at 1 because 0 in a WindowCreation asks the shell to allocate one.
void initWindowShell(WindowShell& shell) noexcept {
  shell.windowCount = 0;
  shell.webViewCount = 0;
  shell.nextWindowId = 1;
  shell.serial = 0;
  shell.redrawPending = false;
  shell.closeTolerance = false;
  // Web views are taken as available until something clears this flag; once cleared,
  // createShellWindow refuses a window that has a source.
  shell.webLayerBuilt = true;
  shell.defaultSource = nullptr;
  shell.stateFile.enabled = false;
}

// Does not look for an existing record with the same id or label. Callers do that first:
// createShellWindow refuses duplicates, and recordWindowFrame registers only an id it did not
// find.
std::expected<std::size_t, PlatformError> registerWindow(WindowShell& shell, std::uint64_t id, std::string_view label,
                                                         std::string_view title, const WindowSource* source,
                                                         bool usesDefaultSource, std::uint8_t sourceMode) noexcept {
  if (shell.windowCount >= kMaxShellWindows) return std::unexpected(PlatformError::WindowLimitReached);
  if (label.empty()) return std::unexpected(PlatformError::InvalidWindowOptions);
  if (label.size() > kMaxWindowLabelBytes || title.size() > kMaxWindowTitleBytes)
    return std::unexpected(PlatformError::NoSpaceLeft);
  // The record is filled in the first unused slot and counts only once windowCount rises on the
  // last line, so a source refused by storeSource leaves the table as it was.
  WindowRecord& r = shell.windows[shell.windowCount];
  const bool first = shell.windowCount == 0;
  PlatformError e = storeSource(r.webSource, source);
  if (e != PlatformError::Success) return std::unexpected(e);
  r.id = id;
  copyInto(r.label, kMaxWindowLabelBytes, &r.labelLength, label);
  copyInto(r.title, kMaxWindowTitleBytes, &r.titleLength, title);
  r.frame = Rect{0, 0, 720, 480};
  r.scale = 1.0f;
  r.open = true;
  // Only a record entering an empty table starts focused; a later one gains focus through
  // setWindowFocused, which clears the others when called from focusOnly.
  r.focused = first;
  r.hidden = false;
  r.maximized = false;
  // Increments before use, so the first record of a fresh shell gets 1. The serial is not lowered
  // when a record is removed, so a creation order is not reused.
  r.creationOrder = ++shell.serial;
  r.mainWebViewParentLength = 0;
  r.mainWebViewFrame = Rect{0, 0, 720, 480};
  r.mainWebViewZoom = 1.0;
  r.mainWebViewLayer = 0;
  r.usesDefaultSource = usesDefaultSource;
  // Keeps the low two bits only: 5 would be stored as 1.
  r.sourceMode = static_cast<std::uint8_t>(sourceMode & 3);
  r.activateOnShow = false;
  r.mainWebViewFramePinned = false;
  r.mainViewFocused = first;
  r.isFirstWindow = first;
  r.started = true;
  // Keeps allocated ids above those supplied from outside: with the next id at 3, registering 7
  // moves it to 8, and registering 2 afterwards leaves it at 8. For the largest id the sum wraps
  // to 0 and the maximum keeps the old value.
  shell.nextWindowId = std::max(shell.nextWindowId, id + 1);
  return shell.windowCount++;
}

// Answers a copy with its own text storage, so it stays valid after the record is moved or
// removed. Both sides use the same capacities, so the copies fit.
WindowInfo windowInfo(const WindowRecord& r) noexcept {
  WindowInfo info{};
  info.id = r.id;
  copyInto(info.label, kMaxWindowLabelBytes, &info.labelLength, r.labelText());
  copyInto(info.title, kMaxWindowTitleBytes, &info.titleLength, r.titleText());
  info.frame = r.frame;
  info.scale = r.scale;
  info.open = r.open;
  info.focused = r.focused;
  info.hidden = r.hidden;
  return info;
}

// Closed records match too, so callers that need a live window must test open themselves. The
// first match in table order wins.
std::optional<std::size_t> findWindowByLabel(const WindowShell& shell, std::string_view label) noexcept {
  for (std::size_t i = 0; i < shell.windowCount; ++i)
    if (shell.windows[i].labelText() == label) return i;
  return std::nullopt;
}

std::optional<std::size_t> findWindowById(const WindowShell& shell, std::uint64_t id) noexcept {
  for (std::size_t i = 0; i < shell.windowCount; ++i)
    if (shell.windows[i].id == id) return i;
  return std::nullopt;
}

// The three kinds differ on purpose-built limits: a frame of 0, 0, 0, 0 passes as a view but fails
// as a window and as a web view, and a window may sit at a negative position while the other two
// may not.
PlatformError admitShellFrame(std::uint8_t kind, Rect f) noexcept {
  // A view frame is refused only for a value below 0; NaN is not below 0 and passes.
  if (kind == 0)
    return f.x < 0 || f.y < 0 || f.width < 0 || f.height < 0 ? PlatformError::InvalidViewOptions
                                                              : PlatformError::Success;
  if (kind == 1) {
    // Finiteness is tested first, since an infinite size would pass the comparison with 0 that
    // follows.
    const bool finite = std::isfinite(f.x) && std::isfinite(f.y) && std::isfinite(f.width) && std::isfinite(f.height);
    return finite && std::min(f.width, f.height) > 0 ? PlatformError::Success : PlatformError::InvalidWindowOptions;
  }
  // Written as conditions that must hold, so NaN fails them and is refused, unlike in the view
  // branch above. Positive infinity passes.
  return f.x >= 0 && f.y >= 0 && f.width > 0 && f.height > 0 ? PlatformError::Success
                                                              : PlatformError::InvalidWebViewOptions;
}

PlatformError admitShellRequest(std::uint32_t kind, std::string_view label) noexcept {
  if (kind == 0) {
    if (label.empty()) return PlatformError::InvalidViewOptions;
    return label.size() > kMaxWindowLabelBytes ? PlatformError::ViewLabelTooLarge : PlatformError::Success;
  }
  if (label.empty()) return PlatformError::InvalidWebViewOptions;
  if (label.size() > kMaxWindowLabelBytes) return PlatformError::WebViewLabelTooLarge;
  // The comparison is exact and case-sensitive: "Main" is accepted. Kind 1 may name the window's
  // own web view.
  if (kind != 1 && label == "main") return PlatformError::ReservedWebViewLabel;
  return PlatformError::Success;
}

// An index past the table does nothing. Any index or record reference a caller holds at or after
// this place means another window afterwards, or none: removing 1 of four records turns 2 and 3
// into 1 and 2. Each move copies a whole record, including its 65,536 bytes of source text
// storage.
void removeWindowRecord(WindowShell& shell, RuntimeState& runtime, std::size_t index) noexcept {
  if (index >= shell.windowCount) return;
  // The declarations kept for the id go with the record, so a later window given the same id
  // does not inherit them.
  dropShellDeclarations(runtime, shell.windows[index].id);
  // Records hold their texts inside themselves, so moving one keeps its texts with it.
  for (std::size_t i = index + 1; i < shell.windowCount; ++i) shell.windows[i - 1] = shell.windows[i];
  --shell.windowCount;
}

// Works in stages: choose the source, remove closed records that hold the label or id, check the
// request, register the record, create the native window, fold in its report and load the source.
// Errors after registration remove the record, and from the report onwards they close the native
// window too.
std::expected<WindowInfo, PlatformError> createShellWindow(WindowShell& shell, RuntimeState& runtime,
                                                           const WindowCreation& options, std::uint8_t sourceMode,
                                                           bool usesDefaultSource) noexcept {
  const PlatformInterface& platform = runtime.options.platform;
  const WindowSource* source = nullptr;
  // Mode 0 requires a source, mode 1 takes one if there is one, and any other mode leaves source
  // null even when the options carry one. The caller's source takes precedence over the
  // application's default.
  if (sourceMode == 0) {
    source = options.webSource != nullptr ? options.webSource : shell.defaultSource;
    if (source == nullptr) return std::unexpected(PlatformError::MissingWindowSource);
  } else if (sourceMode == 1) {
    source = options.webSource != nullptr ? options.webSource : shell.defaultSource;
  }
  if (options.label.empty()) return std::unexpected(PlatformError::InvalidWindowOptions);
  // A closed record gives up its label to the new window; an open one stays and is refused below
  // as a duplicate. The removal comes before the later checks, so a creation refused by them has
  // still removed the closed record.
  if (auto same = findWindowByLabel(shell, options.label); same && !shell.windows[*same].open)
    removeWindowRecord(shell, runtime, *same);
  std::uint64_t id = options.id;
  if (id == 0) {
    // The next id is advanced before the remaining checks, so a creation that fails later still
    // uses up its number.
    id = shell.nextWindowId;
    while (findWindowById(shell, id)) ++id;
    shell.nextWindowId = id + 1;
  } else if (auto same = findWindowById(shell, id); same && !shell.windows[*same].open) {
    // The lookup by id is made afresh after the removal by label, which may have shifted the
    // indexes. It matters when the id and the label belonged to two different closed records.
    removeWindowRecord(shell, runtime, *same);
  }
  if (PlatformError e = admitShellFrame(runtime.hooks.shellAdmission, 1, options.frame); e != PlatformError::Success)
    return std::unexpected(e);
  if (options.hideOnClose && !supportsHideOnClose(platform))
    return std::unexpected(PlatformError::UnsupportedWindowClosePolicy);
  // Closed holders have been cleared away above, so a match left here blocks the creation. When
  // both id and label clash, the id is the error answered.
  if (findWindowById(shell, id)) return std::unexpected(PlatformError::DuplicateWindowId);
  if (findWindowByLabel(shell, options.label)) return std::unexpected(PlatformError::DuplicateWindowLabel);
  auto created = registerWindow(shell, id, options.label, options.title, source, usesDefaultSource, sourceMode);
  if (!created) return std::unexpected(created.error());
  const std::size_t index = *created;
  shell.windows[index].activateOnShow = options.activateOnShow;
  // Tested after registration, so the record has to be taken out again, and a full table or an
  // oversized label is reported ahead of a missing web layer.
  if (source != nullptr && !shell.webLayerBuilt) {
    removeWindowRecord(shell, runtime, index);
    return std::unexpected(PlatformError::WebViewLayerNotBuilt);
  }
  Rect frame = options.frame;
  std::uint8_t frameMode = options.frameMode;
  // Mode 2 survives only at position 0, 0; any other position turns it into 1, so that 40, 0 gives
  // 1. The mode travels in bits 3 and 4 of the style byte below, where 1 adds 8 and 2 adds 16.
  if (frameMode == 2) frameMode = options.frame.x == 0 && options.frame.y == 0 ? 2 : 1;
  if (options.restoreState && shell.stateFile.enabled) {
    // The method is noexcept, so a throwing allocation would end the program. With the nothrow
    // form a failed allocation, like an entry that cannot be loaded, just leaves the requested
    // frame in use.
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kWindowStateBufferBytes]);
    if (buffer) {
      if (auto saved = loadWindowState(shell.stateFile, options.label, buffer.get(), kWindowStateBufferBytes)) {
        // A saved frame replaces both the requested position and size, and mode 0 replaces
        // whatever mode was asked for.
        frame = Rect{saved->x, saved->y, saved->width, saved->height};
        frameMode = 0;
      }
    }
  }
  if (platform.slots.createWindow == nullptr) {
    removeWindowRecord(shell, runtime, index);
    return std::unexpected(PlatformError::UnsupportedService);
  }
  // The label and title passed to the platform point into this record, so it must exist before the
  // call and must not move while the request is in use.
  const WindowRecord& record = shell.windows[index];
  WindowOptions request{};
  request.windowId = id;
  request.label = Text(record.label, record.labelLength);
  request.title = Text(record.title, record.titleLength);
  request.frame = frame;
  request.minWidth = options.minWidth;
  request.minHeight = options.minHeight;
  request.titlebarMode = options.titlebarStyle;
  request.transparent = options.transparent;
  request.visibilityMode = options.initialVisibility;
  // The style byte carries the remaining options: bit 0 always on top, 1 click-through, 2 restore
  // state, 3 and 4 the frame mode, 5 hide on close.
  request.styleFlags = static_cast<std::uint8_t>((options.alwaysOnTop ? 1 : 0) | (options.clickThrough ? 2 : 0) |
                                                 (options.restoreState ? 4 : 0) | ((frameMode & 3) << 3) |
                                                 (options.hideOnClose ? 32 : 0));
  request.focusOnShow = options.activateOnShow;
  request.surfaceMode = static_cast<std::uint8_t>(options.surfaceMode & 3);
  // The qualified name is the platform's report type; plain WindowRecord in this namespace is the
  // shell's own record.
  ui::WindowRecord report{};
  PlatformError e = platform.slots.createWindow(platform.context, &request, &report);
  if (e != PlatformError::Success) {
    removeWindowRecord(shell, runtime, index);
    return std::unexpected(e);
  }
  // Whether the window starts hidden comes from the options, as applyWindowObservation takes it as
  // an argument instead of reading it from the report.
  e = applyWindowObservation(shell, runtime, index, report, options.initialVisibility == 2);
  if (e == PlatformError::Success && source != nullptr) {
    // Loads from the copy inside the record, not from the caller's source, so the texts handed
    // over live as long as the record stays in place.
    const WindowSource stored = shell.windows[index].webSource.view();
    e = loadWindowSource(platform, id, stored);
  }
  if (e != PlatformError::Success) {
    undoCreation(shell, runtime, index, true);
    return std::unexpected(e);
  }
  shell.redrawPending = true;
  return windowInfo(shell.windows[index]);
}

// With a lifecycle hook set, the whole command is handed to it and nothing below runs. Focus and
// close begin the same way.
PlatformError showShellWindow(WindowShell& shell, RuntimeState& runtime, std::uint64_t windowId) noexcept {
  if (const ExtensionHook hook = runtime.hooks.windowLifecycle)
    return runWindowLifecycleCommand(hook, shell, runtime, WindowCommand::show, windowId);
  auto index = findWindowById(shell, windowId);
  if (!index || !shell.windows[*index].open) return PlatformError::WindowNotFound;
  WindowRecord& r = shell.windows[*index];
  const bool wasHidden = r.hidden;
  // The flag changes before the platform call, so code running during that call already sees the
  // window as visible; a refusal puts the earlier value back.
  r.hidden = false;
  const PlatformInterface& platform = runtime.options.platform;
  PlatformError e = platform.slots.showWindow != nullptr ? platform.slots.showWindow(platform.context, windowId)
                                                         : PlatformError::UnsupportedService;
  if (e != PlatformError::Success) {
    r.hidden = wasHidden;
    return e;
  }
  // Here only the shell's focus flags and the views move; the platform learned of the wish to
  // activate through focusOnShow at creation. A focus error is answered although the window stays
  // shown.
  if (r.activateOnShow) {
    e = focusOnly(shell, runtime, *index);
    if (e != PlatformError::Success) return e;
  }
  shell.redrawPending = true;
  return PlatformError::Success;
}

PlatformError focusShellWindow(WindowShell& shell, RuntimeState& runtime, std::uint64_t windowId) noexcept {
  if (const ExtensionHook hook = runtime.hooks.windowLifecycle)
    return runWindowLifecycleCommand(hook, shell, runtime, WindowCommand::focus, windowId);
  auto index = findWindowById(shell, windowId);
  if (!index || !shell.windows[*index].open) return PlatformError::WindowNotFound;
  // A hidden window is shown first. If its activateOnShow is set, that already runs focusOnly, and
  // the pass below then skips the views whose flag is right.
  if (shell.windows[*index].hidden) {
    PlatformError e = showShellWindow(shell, runtime, windowId);
    if (e != PlatformError::Success) return e;
  }
  const PlatformInterface& platform = runtime.options.platform;
  // The focus flags change only after the platform agrees, so a refusal needs no undoing here.
  PlatformError e = platform.slots.focusWindow != nullptr ? platform.slots.focusWindow(platform.context, windowId)
                                                          : PlatformError::UnsupportedService;
  if (e != PlatformError::Success) return e;
  e = focusOnly(shell, runtime, *index);
  if (e == PlatformError::Success) shell.redrawPending = true;
  return e;
}

PlatformError closeShellWindow(WindowShell& shell, RuntimeState& runtime, std::uint64_t windowId) noexcept {
  if (const ExtensionHook hook = runtime.hooks.windowLifecycle)
    return runWindowLifecycleCommand(hook, shell, runtime, WindowCommand::close, windowId);
  auto index = findWindowById(shell, windowId);
  if (!index) return PlatformError::Success;
  WindowRecord& r = shell.windows[*index];
  // The three flags are saved together because all are cleared before the platform is asked. A
  // record that is already closed is not turned away: the platform is asked again.
  const bool open = r.open, focused = r.focused, hidden = r.hidden;
  r.open = r.focused = r.hidden = false;
  const PlatformInterface& platform = runtime.options.platform;
  PlatformError e = platform.slots.closeWindow != nullptr ? platform.slots.closeWindow(platform.context, windowId)
                                                          : PlatformError::UnsupportedService;
  // With closeTolerance set, a window the platform no longer knows is released like one it has
  // just closed; without it, the flags are put back and WindowNotFound is answered.
  if (e == PlatformError::Success || (e == PlatformError::WindowNotFound && shell.closeTolerance)) {
    PlatformError released = releaseShellWindow(shell, runtime, windowId);
    // Set whatever the release answered, since the window itself is gone by now.
    shell.redrawPending = true;
    return released;
  }
  r.open = open;
  r.focused = focused;
  r.hidden = hidden;
  return e;
}

// A missing record does not end the release: views, web views and declarations are found by window
// id, and only clearing the parent needs the record.
PlatformError releaseShellWindow(WindowShell& shell, RuntimeState& runtime, std::uint64_t windowId) noexcept {
  auto index = findWindowById(shell, windowId);
  std::uint32_t selection = index ? static_cast<std::uint32_t>(*index) : kNoWindowSelection;
  std::uint32_t actions = kReleaseAllParts;
  if (const ExtensionHook hook = runtime.hooks.windowLifecycle) {
    // The hook's answer replaces both the selected record and the set of parts, so it can narrow
    // the release or point the parent reset at another record.
    const WindowLifecycleAnswer a = askWindowRelease(hook, shell, runtime, windowId, selection);
    selection = a.selection;
    actions = a.actions;
  }
  if ((actions & kReleaseParent) != 0 && selection != kNoWindowSelection)
    shell.windows[selection].mainWebViewParentLength = 0;
  if ((actions & kReleaseDeclarations) != 0) dropShellDeclarations(runtime, windowId);
  // Views first, then web views; a refused view removal still lets the web views go, and is
  // answered.
  PlatformError e = PlatformError::Success;
  const LayerServices& services = runtime.layerServices;
  if ((actions & kReleaseViews) != 0 && services.removeWindowViews != nullptr)
    e = services.removeWindowViews(services.context, &runtime, windowId);
  if ((actions & kReleaseWebViews) != 0)
    for (std::size_t i = shell.webViewCount; i > 0; --i)
      if (shell.webViews[i - 1].windowId == windowId) removeWebViewRecord(shell, i - 1);
  return e;
}

// Sets the flag on one record and passes the change to that window's views. It does not clear
// other windows; focusOnly does that by calling it once per record.
PlatformError setWindowFocused(WindowShell& shell, RuntimeState& runtime, std::size_t index, bool focused) noexcept {
  if (const ExtensionHook hook = runtime.hooks.windowLifecycle)
    return setWindowFocusedByProgram(hook, shell, runtime, index, focused);
  if (index >= shell.windowCount) return PlatformError::WindowNotFound;
  WindowRecord& r = shell.windows[index];
  const bool wasFocused = r.focused;
  r.focused = focused;
  const LayerServices& services = runtime.layerServices;
  // A view counts as being in a focused window only while the application is active too. The
  // record's own flag keeps the requested value, so the two can differ.
  const bool value = focused && runtime.applicationActive != 0;
  PlatformError refreshError = PlatformError::Success;
  for (std::size_t v = 0; v < runtime.viewCount && v < kMaxRuntimeViews; ++v) {
    ViewRecord& view = runtime.views[v];
    // Views of other windows, and those already holding the value, are skipped, which makes a
    // repeated call cheap.
    if (view.windowId != r.id || view.windowFocused == value) continue;
    InteractionTargets before{}, after{};
    // The targets are resolved on both sides of the flag change, and the view is refreshed only
    // when the interaction state differs. Moving either call across the assignment would make the
    // comparison meaningless.
    if (services.resolveInteractionTargets != nullptr)
      services.resolveInteractionTargets(services.context, &before, &runtime, v);
    view.windowFocused = value;
    if (services.resolveInteractionTargets != nullptr)
      services.resolveInteractionTargets(services.context, &after, &runtime, v);
    if (!sameInteractionState(before, after) && services.refreshViewPresentation != nullptr) {
      PlatformError e = services.refreshViewPresentation(services.context, &runtime, v);
      // The first refresh error is kept and the loop goes on, so the remaining views still get
      // their new flag.
      if (refreshError == PlatformError::Success) refreshError = e;
    }
  }
  PlatformError tooltipError = PlatformError::Success;
  // Runs only when the window actually loses focus, and after all its views carry the new flag.
  // Unlike the refresh loop it stops at the first failure, and a refresh error outranks its own in
  // the answer.
  if (wasFocused && !focused && services.reconcileTooltips != nullptr) {
    for (std::size_t v = 0; v < runtime.viewCount && v < kMaxRuntimeViews && tooltipError == PlatformError::Success; ++v)
      if (runtime.views[v].windowId == r.id) tooltipError = services.reconcileTooltips(services.context, &runtime, v, 8);
  }
  return refreshError != PlatformError::Success ? refreshError : tooltipError;
}

// The id, label and title in the report are not taken over; the record keeps those it was
// registered with.
PlatformError applyWindowObservation(WindowShell& shell, RuntimeState& runtime, std::size_t index,
                                     const ui::WindowRecord& report, bool hidden) noexcept {
  if (const ExtensionHook hook = runtime.hooks.windowLifecycle)
    return applyWindowObservationByProgram(hook, shell, runtime, index, report, hidden);
  if (index >= shell.windowCount) return PlatformError::WindowNotFound;
  WindowRecord& r = shell.windows[index];
  r.frame = report.frame;
  r.scale = report.scaleFactor;
  r.open = report.open;
  r.maximized = report.maximized;
  r.hidden = hidden;
  // An unpinned main web view fills the window in window coordinates: a window at 100, 50 sized
  // 800 by 600 gives 0, 0, 800, 600. A pinned one keeps its frame when the window is resized.
  if (!r.mainWebViewFramePinned) r.mainWebViewFrame = Rect{0, 0, report.frame.width, report.frame.height};
  // A focused report takes focus from the other records, while an unfocused one touches this
  // record alone, so a moment with no focused window is possible.
  if (report.focused) return focusOnly(shell, runtime, index);
  return setWindowFocused(shell, runtime, index, false);
}

PlatformError recordWindowFrame(WindowShell& shell, RuntimeState& runtime, const ui::WindowRecord& report) noexcept {
  auto index = findWindowById(shell, report.windowId);
  PlatformError e = PlatformError::Success;
  if (!index) {
    // A window first heard of through a report is registered without a source of its own, marked
    // as using the default, in mode 1, where a source is optional. A full table or an empty label
    // makes this fail, and index then stays empty.
    auto created = registerWindow(shell, report.windowId, report.label.view(), report.title.view(), nullptr, true, 1);
    if (!created) e = created.error();
    else index = *created;
  }
  if (index && e == PlatformError::Success) {
    e = applyWindowObservation(shell, runtime, *index, report, false);
    // A closed report releases what the window owned but leaves its record listed with open false.
    if (e == PlatformError::Success && !report.open) e = releaseShellWindow(shell, runtime, report.windowId);
  }
  if (e != PlatformError::Success && runtime.options.logEnabled) {
    const LogField fields[] = {logText("label", report.label.view())};
    emitObserverRecord(runtime, "window.state.update_failed", platformErrorName(e), fields, 1);
  }
  return e;
}

PlatformError saveWindowFrame(WindowShell& shell, RuntimeState& runtime, const ui::WindowRecord& report) noexcept {
  const auto index = findWindowById(shell, report.windowId);
  SavedWindowEntry entry;
  entry.id = report.windowId;
  // The record's label and title are preferred; the report's serve only when no record exists, as
  // after a failed registration. Position, size and flags come from the report in both cases.
  entry.label = index ? shell.windows[*index].labelText() : report.label.view();
  entry.title = index ? shell.windows[*index].titleText() : report.title.view();
  entry.x = report.frame.x;
  entry.y = report.frame.y;
  entry.width = report.frame.width;
  entry.height = report.frame.height;
  entry.scale = report.scaleFactor;
  entry.open = report.open;
  entry.focused = report.focused;
  entry.maximized = report.maximized;
  entry.fullscreen = false;
  PlatformError saved = saveWindowState(shell.stateFile, entry);
  if (saved != PlatformError::Success && runtime.options.logEnabled) {
    const LogField fields[] = {logText("label", entry.label), logText("error", platformErrorName(saved))};
    emitObserverRecord(runtime, "window.state.save_failed", platformErrorName(saved), fields, 2);
  }
  return saved;
}

PlatformError observeWindowFrame(WindowShell& shell, RuntimeState& runtime, const ui::WindowRecord& report) noexcept {
  // The record is updated first, so that the save finds a record newly made from this report. A
  // failure there does not prevent the save, but its error is the one answered when both fail.
  const PlatformError e = recordWindowFrame(shell, runtime, report);
  const PlatformError saved = saveWindowFrame(shell, runtime, report);
  return e != PlatformError::Success ? e : saved;
}

}  // namespace ui::bridge
