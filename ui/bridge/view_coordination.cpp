/*
 * Answers which views a window has, which one holds the focus and where each lies, by reading the
 * window, native view and web view tables and writing focus and frames back to them. The
 * operations taking a RuntimeState first look at its viewCoordination hook: when set, its
 * decisions replace the built-in rules, while the platform calls and record updates stay here.
 * Focusing runs from a lookup through the platform to applyViewFocus, which updates the three
 * tables. Frame changes run through resolveAbsoluteFrame, and repositionDescendants carries a
 * parent's new origin down to the web views below it.
 */
#include "ui/bridge/view_coordination.h"

#include <algorithm>

#include "ui/bridge/shell_admission.h"
#include "ui/bridge/view_coordination_hook.h"
#include "ui/runtime/panic.h"

#include "ui/runtime/runtime_delivery.h"

namespace ui::bridge {
namespace {

// The reason code the tooltip layer is given when a view or window loses the focus.
constexpr std::uint8_t kTooltipFocusLost = 8;

// The loops over runtime.views use this bound, so a viewCount above kMaxRuntimeViews never takes
// them past that limit.
std::size_t nativeViewCount(const RuntimeState& runtime) noexcept {
  return std::min(runtime.viewCount, kMaxRuntimeViews);
}

// Null stands for both an unknown id and a record that is no longer open. Callers that must also
// reach a closed window's record use findWindowById directly, as applyViewFocus does.
const WindowRecord* openWindow(const WindowShell& shell, std::uint64_t windowId) noexcept {
  auto w = findWindowById(shell, windowId);
  if (!w || !shell.windows[*w].open) return nullptr;
  return &shell.windows[*w];
}

// Builds the part that the main web view and the child web views have in common. The parent is
// left unset, because the two keep it in different forms and fill it in themselves.
ViewStateSnapshot webViewEntry(std::uint64_t windowId, std::string_view label, std::string_view url, Rect frame,
                               std::int32_t layer, bool transparent, bool bridge, bool focused) noexcept {
  ViewStateSnapshot s{};
  s.label = label;
  s.windowId = windowId;
  s.kind = static_cast<std::uint8_t>(ViewKind::webview);
  s.kindName = "webview";
  s.kindDisplayName = "WebView";
  s.role = "webview";
  s.accessibilityLabel = "WebView";
  s.url = url;
  s.frame = frame;
  s.layer = layer;
  // A web view entry passes isCandidate as built, since these flags are fixed here. Closed web
  // views therefore have to be left out before an entry is made, as listWindowViews does.
  s.visible = s.enabled = s.open = s.present = true;
  s.transparent = transparent;
  s.bridge = bridge;
  s.focused = focused;
  setUndrawnViewFigures(s.gpu, s.canvas);
  return s;
}

// One native view takes its focus value: the presentation follows when its interaction
// targets change, and a view that loses the focus drops its tooltips and composition.
// lost: whether the view lost the focus (by default: it had it and no longer has).
PlatformError setNativeViewFocused(RuntimeState& runtime, std::size_t index, bool focused,
                                   std::optional<bool> lost = std::nullopt) noexcept {
  const LayerServices& services = runtime.layerServices;
  ViewRecord& view = runtime.views[index];
  const bool wasFocused = view.focused;
  InteractionTargets before{}, after{};
  // The targets are read once before and once after view.focused is written. Reading both on the
  // same side of the write would compare equal states and skip the refresh.
  if (services.resolveInteractionTargets != nullptr)
    services.resolveInteractionTargets(services.context, &before, &runtime, index);
  // The new value is stored before any service that can fail, so an error returned below leaves
  // the view with its new focus value.
  view.focused = focused;
  if (services.resolveInteractionTargets != nullptr)
    services.resolveInteractionTargets(services.context, &after, &runtime, index);
  // A missing service is skipped rather than reported, unlike a missing platform slot, which the
  // callers answer with an unsupported error.
  if (!sameInteractionState(before, after) && services.refreshViewPresentation != nullptr) {
    if (PlatformError e = services.refreshViewPresentation(services.context, &runtime, index);
        e != PlatformError::Success)
      return e;
  }
  // Without an explicit answer, only a change from true to false counts as a loss; a view that was
  // unfocused and stays so skips both services. A value given by the caller wins, even when the
  // record did not hold the focus.
  if (lost.value_or(wasFocused && !focused)) {
    if (services.reconcileTooltips != nullptr) {
      if (PlatformError e = services.reconcileTooltips(services.context, &runtime, index, kTooltipFocusLost);
          e != PlatformError::Success)
        return e;
    }
    // Runs after the tooltips, so an error there returns before the composition is synced.
    if (services.syncInputComposition != nullptr) {
      if (PlatformError e = services.syncInputComposition(services.context, &runtime, index);
          e != PlatformError::Success)
        return e;
    }
  }
  return PlatformError::Success;
}

bool isCandidate(const ViewStateSnapshot& s) noexcept { return s.open && s.visible && s.enabled; }

// Only the origin's x and y count; the size stays the frame's own. A frame {10, 20, 100, 50} under
// an origin at 5, 7 becomes {15, 27, 100, 50}.
Rect moved(Rect frame, Rect origin) noexcept {
  return Rect{frame.x + origin.x, frame.y + origin.y, frame.width, frame.height};
}

ViewStateSnapshot mainEntry(const WindowShell& shell, const WindowRecord& window) noexcept;
ViewStateSnapshot webViewSlotEntry(const WebViewRecord& v) noexcept {
  ViewStateSnapshot s = webViewEntry(v.windowId, v.labelText(), {v.url, v.urlLength}, v.frame, v.layer, v.transparent,
                                     v.bridge, v.focused);
  if (v.hasParent) {
    s.parent = {v.parentLabel, v.parentLabelLength};
    s.hasParent = true;
  }
  return s;
}

ExtensionHook coordinationHook(const RuntimeState& runtime) noexcept { return runtime.hooks.viewCoordination; }

// The question's members are positional. The fifth is a table index for questions about one
// target, and the sixth changes its meaning with the question: the capacity for a listing, the
// direction for focusAdjacent, the depth for absoluteFrame and replacement, and 0 elsewhere.
ViewCoordinationDecision ask(const WindowShell& shell, const RuntimeState& runtime,
                             ViewCoordinationQuestion q) noexcept {
  return decideViewCoordination(coordinationHook(runtime), shell, runtime, q);
}

}  // namespace

bool hasMainWebView(const WindowShell&, const WindowRecord& window) noexcept { return window.sourceMode != 2; }

// The window's own position is dropped because view frames are in window coordinates: an unpinned
// view in a window at {300, 200, 800, 600} gets {0, 0, 800, 600}.
Rect mainWebViewFrameOf(const WindowRecord& w) noexcept {
  return w.mainWebViewFramePinned ? w.mainWebViewFrame : Rect{0, 0, w.frame.width, w.frame.height};
}

std::string_view mainWebViewUrl(const WindowShell& shell, const WindowRecord& w) noexcept {
  // The window's own source takes precedence over the shell's default. A window with neither, or
  // one of source mode 2 without its own source, gets an empty URL.
  if (w.webSource.present)
    return w.webSource.sourceKind == 0 ? std::string_view("orbel://inline")
                                       : std::string_view(w.webSource.text, w.webSource.textLength);
  if (w.usesDefaultSource && w.sourceMode != 2 && shell.defaultSource != nullptr)
    return shell.defaultSource->sourceKind == 0 ? std::string_view("orbel://inline")
                                                : shell.defaultSource->text.view();
  return {};
}

// The index is good only until the table changes: removeWebViewRecord shifts later records down,
// so look the view up again after a removal.
std::optional<std::size_t> findViewSlot(const WindowShell& shell, std::uint64_t windowId, std::string_view label) noexcept {
  for (std::size_t i = 0; i < shell.webViewCount; ++i) {
    const WebViewRecord& w = shell.webViews[i];
    if (w.open && w.windowId == windowId && w.labelText() == label) return i;
  }
  return std::nullopt;
}

// Keeps the records contiguous and in order. Removing index 1 of 4 moves record 2 to 1 and record
// 3 to 2 and leaves a count of 3. Indices and references to later slots then name a different
// record. An index past the count changes nothing.
void removeWebViewRecord(WindowShell& shell, std::size_t index) noexcept {
  if (index >= shell.webViewCount) return;
  // Records hold their texts inside themselves, so moving one keeps its texts with it.
  for (std::size_t i = index + 1; i < shell.webViewCount; ++i) shell.webViews[i - 1] = shell.webViews[i];
  --shell.webViewCount;
}

namespace {
ViewStateSnapshot mainEntry(const WindowShell& shell, const WindowRecord& window) noexcept {
  ViewStateSnapshot s = webViewEntry(window.id, "main", mainWebViewUrl(shell, window), mainWebViewFrameOf(window),
                                     window.mainWebViewLayer, false, true, window.mainViewFocused);
  // The main web view has no hasParent flag; a non-zero label length takes that role.
  if (window.mainWebViewParentLength != 0) {
    s.parent = {window.mainWebViewParent, window.mainWebViewParentLength};
    s.hasParent = true;
  }
  return s;
}
}  // namespace

// The window id is unused, since the selection already names a table and an index in it.
ViewStateSnapshot selectView(const WindowShell& shell, const RuntimeState& runtime, std::uint64_t,
                             ViewSelection selection) noexcept {
  // The hook's answer was checked against the tables, so the index names a record.
  switch (selection.kind) {
    case ViewSelectionKind::mainWebView: return mainEntry(shell, shell.windows[selection.index]);
    case ViewSelectionKind::webView: return webViewSlotEntry(shell.webViews[selection.index]);
    case ViewSelectionKind::nativeView: return snapshotViewState(runtime.views[selection.index]);
    case ViewSelectionKind::none: break;
  }
  // Reached for a selection of none, so a caller that can receive none has to handle it first, as
  // focusAdjacentView does.
  frameworkPanic("missing compiled view selection");
}

std::size_t listWindowViews(const WindowShell& shell, const RuntimeState& runtime, std::uint64_t windowId,
                            ViewStateSnapshot* entries, std::size_t capacity) noexcept {
  if (coordinationHook(runtime) != nullptr) {
    const ViewCoordinationDecision d = ask(shell, runtime, {ViewQuestion::listing, windowId, {}, {}, 0xFFFFFFFFu,
                                                            static_cast<std::uint32_t>(capacity), {}});
    // The clamp bounds the writes to entries: with 12 listed and a capacity of 8, only the first 8
    // are filled.
    const std::size_t n = std::min<std::size_t>(d.listed, capacity);
    for (std::size_t i = 0; i < n; ++i) entries[i] = selectView(shell, runtime, windowId, d.list[i]);
    return n;
  }
  const WindowRecord* window = openWindow(shell, windowId);
  if (window == nullptr) return 0;
  // One counter runs through the three tables, so the capacity limits the listing as a whole. With
  // room for 2, a window with a main web view and three native views yields the main view and the
  // first native one.
  std::size_t n = 0;
  if (n < capacity && hasMainWebView(shell, *window)) entries[n++] = mainEntry(shell, *window);
  // Native views are listed whatever their state, and their snapshots carry the flags that
  // isCandidate tests. Child web views are filtered by open here instead.
  for (std::size_t v = 0; v < nativeViewCount(runtime) && n < capacity; ++v)
    if (runtime.views[v].windowId == windowId) entries[n++] = snapshotViewState(runtime.views[v]);
  for (std::size_t i = 0; i < shell.webViewCount && n < capacity; ++i) {
    const WebViewRecord& v = shell.webViews[i];
    if (v.windowId == windowId && v.open) entries[n++] = webViewSlotEntry(v);
  }
  return n;
}

// Walks every record of the window, not just the old and new holder, so stale focus flags are
// cleared too. An error from a native view returns at once: the window record is already updated,
// while later native views and the web views keep their old values.
PlatformError applyViewFocus(WindowShell& shell, RuntimeState& runtime, std::uint64_t windowId,
                             std::string_view label) noexcept {
  if (coordinationHook(runtime) != nullptr) return applyViewFocusByProgram(shell, runtime, windowId, label);
  // A missing window is no error here; the view tables are still walked for the id.
  if (auto w = findWindowById(shell, windowId)) shell.windows[*w].mainViewFocused = label == "main";
  for (std::size_t v = 0; v < nativeViewCount(runtime); ++v) {
    if (runtime.views[v].windowId != windowId) continue;
    if (PlatformError e = setNativeViewFocused(runtime, v, runtime.views[v].labelText() == label);
        e != PlatformError::Success)
      return e;
  }
  for (std::size_t i = 0; i < shell.webViewCount; ++i) {
    WebViewRecord& v = shell.webViews[i];
    if (v.windowId == windowId) v.focused = v.labelText() == label;
  }
  return PlatformError::Success;
}

// Does not check for the hook itself; applyViewFocus calls it only when one is set.
PlatformError applyViewFocusByProgram(WindowShell& shell, RuntimeState& runtime, std::uint64_t windowId,
                                      std::string_view label) noexcept {
  // One question per target: bit 0 applies, bit 1 is the new value, bit 2 (native views) says
  // the focus was lost, which resets the view's tooltips and composition.
  auto flags = [&](ViewTargetKind kind, std::size_t index) {
    return ask(shell, runtime, {ViewQuestion::focus, windowId, label, kind, static_cast<std::uint32_t>(index), 0, {}})
        .decision;
  };
  if (auto w = findWindowById(shell, windowId)) {
    const std::uint32_t f = flags(ViewTargetKind::window, *w);
    if ((f & 1) != 0) shell.windows[*w].mainViewFocused = (f & 2) != 0;
  }
  // Unlike the built-in path, no window id is compared here: the hook is asked about every native
  // view and must leave bit 0 clear for those it does not want changed.
  for (std::size_t v = 0; v < nativeViewCount(runtime); ++v) {
    const std::uint32_t f = flags(ViewTargetKind::nativeView, v);
    if ((f & 1) == 0) continue;
    // An answer of 3 gives the focus, and 5 takes it away and resets tooltips and composition. An
    // answer of 4 never gets here, because bit 0 is clear.
    if (PlatformError e = setNativeViewFocused(runtime, v, (f & 2) != 0, (f & 4) != 0); e != PlatformError::Success)
      return e;
  }
  for (std::size_t i = 0; i < shell.webViewCount; ++i) {
    const std::uint32_t f = flags(ViewTargetKind::webView, i);
    if ((f & 1) != 0) shell.webViews[i].focused = (f & 2) != 0;
  }
  return PlatformError::Success;
}

// Changes the records only: neither the platform's focusView nor requestRuntimeFrame is called on
// this path.
PlatformError clearWindowFocus(WindowShell& shell, RuntimeState& runtime, std::uint64_t windowId) noexcept {
  // No view label is empty (labels are admitted with at least one byte), so this names none.
  return applyViewFocus(shell, runtime, windowId, {});
}

PlatformError repairWindowFocus(WindowShell& shell, RuntimeState& runtime, std::uint64_t windowId) noexcept {
  if (coordinationHook(runtime) != nullptr) {
    const ViewCoordinationDecision d =
        ask(shell, runtime, {ViewQuestion::focusRepair, windowId, {}, {}, 0xFFFFFFFFu, 0, {}});
    // 0 leaves the focus as it is and 2 tries the hook's selection. Any other answer, or a failed
    // attempt, falls through to clearing.
    if (d.decision == 0) return PlatformError::Success;
    if (d.decision == 2) {
      const ViewStateSnapshot chosen = selectView(shell, runtime, windowId, d.selection);
      if (focusViewByLabel(shell, runtime, windowId, chosen.label) == PlatformError::Success)
        return PlatformError::Success;
    }
    return clearWindowFocus(shell, runtime, windowId);
  }
  ViewStateSnapshot listed[kWindowViewListCapacity];
  const std::size_t count = listWindowViews(shell, runtime, windowId, listed, kWindowViewListCapacity);
  const ViewStateSnapshot* first = nullptr;
  for (std::size_t i = 0; i < count; ++i) {
    if (!isCandidate(listed[i])) continue;
    // The whole listing is searched before the first candidate is used, so a focused view further
    // down keeps the focus over an earlier unfocused one. A focused view that is hidden or
    // disabled does not count.
    if (listed[i].focused) return PlatformError::Success;
    if (first == nullptr) first = &listed[i];
  }
  // The focusing error is dropped on purpose of the fallback: the caller sees only the result of
  // clearing.
  if (first != nullptr && focusViewByLabel(shell, runtime, windowId, first->label) == PlatformError::Success)
    return PlatformError::Success;
  return clearWindowFocus(shell, runtime, windowId);
}

// The checks run from the window to the label to the view to the platform slot, which fixes the
// error reported when several apply: an unknown label gives ViewNotFound even where the platform
// cannot focus views.
PlatformError focusViewByLabel(WindowShell& shell, RuntimeState& runtime, std::uint64_t windowId,
                               std::string_view label) noexcept {
  const WindowRecord* window = nullptr;
  if (coordinationHook(runtime) != nullptr) {
    const ViewCoordinationDecision d =
        ask(shell, runtime, {ViewQuestion::windowLookup, windowId, label, {}, 0xFFFFFFFFu, 0, {}});
    if (d.decision != 0) return viewCoordinationError(d.decision);
    // With a hook the window may stay null without an error; the label "main" is then not known by
    // itself and must be found as a view.
    if (auto w = findWindowById(shell, windowId)) window = &shell.windows[*w];
  } else {
    window = openWindow(shell, windowId);
    if (window == nullptr) return PlatformError::WindowNotFound;
  }
  if (PlatformError e = admitShellRequest(runtime.hooks.shellAdmission, 0, label); e != PlatformError::Success) return e;
  // "main" names the window's main page, which the platform focuses (or the window itself when it
  // shows native content only) without a view lookup.
  const bool known = (label == "main" && window != nullptr) ||
                     findViewByLabel(runtime, windowId, label).has_value() ||
                     findViewSlot(shell, windowId, label).has_value();
  if (!known) return PlatformError::ViewNotFound;
  const PlatformInterface& platform = runtime.options.platform;
  if (platform.slots.focusView == nullptr) return PlatformError::UnsupportedViewFocus;
  // The platform goes first, and the tables are written only once it accepts, so a refused focus
  // leaves the recorded one as it was.
  if (PlatformError e = platform.slots.focusView(platform.context, windowId, Text(label)); e != PlatformError::Success)
    return e;
  if (PlatformError e = applyViewFocus(shell, runtime, windowId, label); e != PlatformError::Success) return e;
  requestRuntimeFrame(runtime, 2);
  return PlatformError::Success;
}

std::expected<ViewStateSnapshot, PlatformError> focusAdjacentView(WindowShell& shell, RuntimeState& runtime,
                                                                  std::uint64_t windowId,
                                                                  std::uint8_t direction) noexcept {
  if (coordinationHook(runtime) != nullptr) {
    const ViewCoordinationDecision d =
        ask(shell, runtime, {ViewQuestion::focusAdjacent, windowId, {}, {}, 0xFFFFFFFFu, direction, {}});
    if (d.decision != 0) return std::unexpected(viewCoordinationError(d.decision));
    // Must come before selectView, which panics on a selection of none.
    if (d.selection.kind == ViewSelectionKind::none) return ViewStateSnapshot{};
    ViewStateSnapshot chosen = selectView(shell, runtime, windowId, d.selection);
    if (PlatformError e = focusViewByLabel(shell, runtime, windowId, chosen.label); e != PlatformError::Success)
      return std::unexpected(e);
    // The snapshot was taken before the focus moved, so its flag is set by hand.
    chosen.focused = true;
    return chosen;
  }
  if (openWindow(shell, windowId) == nullptr) return std::unexpected(PlatformError::WindowNotFound);
  ViewStateSnapshot listed[kWindowViewListCapacity];
  const std::size_t count = listWindowViews(shell, runtime, windowId, listed, kWindowViewListCapacity);
  std::size_t candidates[kWindowViewListCapacity];
  std::size_t n = 0;
  // Holds a position among the candidates, not in the listing, so that the step below skips views
  // that cannot take the focus.
  std::optional<std::size_t> focused;
  for (std::size_t i = 0; i < count; ++i) {
    if (!isCandidate(listed[i])) continue;
    if (listed[i].focused) focused = n;
    candidates[n++] = i;
  }
  // Also guards the arithmetic below, where n = 0 would divide by zero or wrap n - 1.
  if (n == 0) return ViewStateSnapshot{};
  std::size_t pick;
  // Steps wrap around. With 3 candidates, next from position 2 gives 0 and previous from 0 gives
  // 2; with none focused, next starts at 0 and previous at 2. Any non-zero direction goes
  // backwards.
  if (direction == 0) pick = focused ? (*focused + 1) % n : 0;
  else pick = (!focused || *focused == 0) ? n - 1 : *focused - 1;
  ViewStateSnapshot chosen = listed[candidates[pick]];
  if (PlatformError e = focusViewByLabel(shell, runtime, windowId, chosen.label); e != PlatformError::Success)
    return std::unexpected(e);
  chosen.focused = true;
  return chosen;
}

std::expected<Rect, PlatformError> resolveAbsoluteFrame(const WindowShell& shell, const RuntimeState& runtime,
                                                        std::uint64_t windowId, std::string_view label,
                                                        std::uint32_t depth) noexcept {
  if (coordinationHook(runtime) != nullptr) {
    const ViewCoordinationDecision d =
        ask(shell, runtime, {ViewQuestion::absoluteFrame, windowId, label, {}, 0xFFFFFFFFu, depth, {}});
    if (d.decision != 0) return std::unexpected(viewCoordinationError(d.decision));
    return d.frame;
  }
  // Outside callers start at 0, so depths 0 to 48 are resolved. Two native views that name each
  // other as parent recurse until 49 and end here.
  if (depth >= kMaxFrameResolveDepth) return std::unexpected(PlatformError::InvalidViewOptions);
  if (label == "main") {
    auto w = findWindowById(shell, windowId);
    if (!w) return std::unexpected(PlatformError::WindowNotFound);
    return mainWebViewFrameOf(shell.windows[*w]);
  }
  if (auto v = findViewByLabel(runtime, windowId, label)) {
    const ViewRecord& view = runtime.views[*v];
    if (!view.hasParent) return view.frame;
    // Adds one origin per level on the way back: a view at 5, 5 inside a parent at 10, 20, itself
    // inside an unpinned main view, resolves to 15, 25.
    auto parent = resolveAbsoluteFrame(shell, runtime, windowId, view.parentText(), depth + 1);
    if (!parent) return std::unexpected(parent.error());
    return moved(view.frame, *parent);
  }
  // The stored frame is already in window coordinates, so a web view's own parent is not followed;
  // adding its origin would count it twice.
  if (auto slot = findViewSlot(shell, windowId, label)) return shell.webViews[*slot].frame;
  return std::unexpected(PlatformError::ViewNotFound);
}

std::expected<Rect, PlatformError> placeWebViewFrame(const WindowShell& shell, const RuntimeState& runtime,
                                                     std::uint64_t windowId, std::optional<std::string_view> parent,
                                                     Rect frame) noexcept {
  // Without a parent the frame returns before the hook is consulted, whereas relativeWebViewFrame
  // asks the hook first.
  if (!parent) return frame;
  if (coordinationHook(runtime) != nullptr) {
    const ViewCoordinationDecision d =
        ask(shell, runtime, {ViewQuestion::placement, windowId, *parent, {}, 0xFFFFFFFFu, 0, frame});
    if (d.decision != 0) return std::unexpected(viewCoordinationError(d.decision));
    return d.frame;
  }
  auto origin = resolveAbsoluteFrame(shell, runtime, windowId, *parent, 0);
  if (!origin) return std::unexpected(origin.error());
  return moved(frame, *origin);
}

std::expected<Rect, PlatformError> relativeWebViewFrame(const WindowShell& shell, const RuntimeState& runtime,
                                                        std::uint64_t windowId, const WebViewRecord& web,
                                                        Rect frame) noexcept {
  if (coordinationHook(runtime) != nullptr) {
    const ViewCoordinationDecision d =
        ask(shell, runtime, {ViewQuestion::relativeFrame, windowId, web.labelText(), {}, 0xFFFFFFFFu, 0, frame});
    if (d.decision != 0) return std::unexpected(viewCoordinationError(d.decision));
    return d.frame;
  }
  if (!web.hasParent) return frame;
  auto parent = resolveAbsoluteFrame(shell, runtime, windowId, web.parentText(), 0);
  if (!parent) return std::unexpected(parent.error());
  // The inverse of placeWebViewFrame: with a parent at 100, 50, an offset of 10, 10 is placed at
  // 110, 60, and that frame gives 10, 10 again here. Nothing is stored; the caller keeps the
  // result.
  return Rect{frame.x - parent->x, frame.y - parent->y, frame.width, frame.height};
}

namespace {

// Moves one child web view under its parent's new origin and stores the frame.
PlatformError moveChildWebView(WindowShell& shell, RuntimeState& runtime, std::uint64_t windowId,
                               std::string_view label, WebViewRecord& web) noexcept {
  // The label is the parent's, not that of the web view being moved.
  auto origin = resolveAbsoluteFrame(shell, runtime, windowId, label, 0);
  if (!origin) return origin.error();
  // Starts from the stored offset rather than the previous frame, so repeated moves do not add up.
  const Rect frame = moved(web.relativeFrame, *origin);
  const PlatformInterface& platform = runtime.options.platform;
  if (platform.slots.setWebViewFrame == nullptr) return PlatformError::UnsupportedService;
  if (PlatformError e = platform.slots.setWebViewFrame(platform.context, windowId, Text(web.labelText()), frame);
      e != PlatformError::Success)
    return e;
  web.frame = frame;
  return PlatformError::Success;
}

// The hook's re-placement: per native view whether it is a child of the label, per web view
// whether to move it (1), close it (2) or only descend into it (3).
PlatformError repositionByProgram(WindowShell& shell, RuntimeState& runtime, std::uint64_t windowId,
                                  std::string_view label, std::uint32_t depth) noexcept {
  for (std::size_t v = 0; v < nativeViewCount(runtime); ++v) {
    const std::uint32_t d = ask(shell, runtime, {ViewQuestion::replacement, windowId, label, ViewTargetKind::nativeView,
                                                 static_cast<std::uint32_t>(v), depth, {}})
                                .decision;
    if (d != 1) continue;
    const std::string_view child = runtime.views[v].labelText();
    if (PlatformError e = repositionDescendants(shell, runtime, windowId, child, depth + 1); e != PlatformError::Success)
      return e;
  }
  for (std::size_t i = 0; i < shell.webViewCount; ++i) {
    const std::uint32_t d = ask(shell, runtime, {ViewQuestion::replacement, windowId, label, ViewTargetKind::webView,
                                                 static_cast<std::uint32_t>(i), depth, {}})
                                .decision;
    WebViewRecord& web = shell.webViews[i];
    if (d == 2) {
      const PlatformInterface& platform = runtime.options.platform;
      if (platform.slots.closeWebView == nullptr) return PlatformError::UnsupportedService;
      if (PlatformError e = platform.slots.closeWebView(platform.context, windowId, Text(web.labelText()));
          e != PlatformError::Success)
        return e;
      // The next record now sits in slot i, so i steps back to have it asked about as well. At i =
      // 0 the unsigned value wraps, and the loop's increment brings it back to 0. The reference
      // web no longer names the closed view from here on.
      removeWebViewRecord(shell, i--);
      continue;
    }
    if (d == 0) continue;
    if (d == 1) {
      // Moving comes before descending, because children resolve their origin from the frame
      // stored by this call.
      if (PlatformError e = moveChildWebView(shell, runtime, windowId, label, web); e != PlatformError::Success) return e;
    }
    if (PlatformError e = repositionDescendants(shell, runtime, windowId, web.labelText(), depth + 1);
        e != PlatformError::Success)
      return e;
  }
  return PlatformError::Success;
}

}  // namespace

PlatformError repositionDescendants(WindowShell& shell, RuntimeState& runtime, std::uint64_t windowId,
                                    std::string_view label, std::uint32_t depth) noexcept {
  // Depths 0 to 47 are walked. Past that the walk ends quietly with Success, where
  // resolveAbsoluteFrame reports an error at its own limit.
  if (depth > kMaxRepositionDepth) return PlatformError::Success;
  if (coordinationHook(runtime) != nullptr) return repositionByProgram(shell, runtime, windowId, label, depth);
  for (std::size_t v = 0; v < nativeViewCount(runtime); ++v) {
    const ViewRecord& view = runtime.views[v];
    if (view.windowId != windowId || !view.hasParent || view.parentText() != label) continue;
    // Native views are placed from their parents on every resolve; only the web views below
    // them hold a stored frame that must follow.
    if (PlatformError e = repositionDescendants(shell, runtime, windowId, view.labelText(), depth + 1);
        e != PlatformError::Success)
      return e;
  }
  const PlatformInterface& platform = runtime.options.platform;
  for (std::size_t i = 0; i < shell.webViewCount; ++i) {
    WebViewRecord& web = shell.webViews[i];
    if (web.windowId != windowId || !web.hasParent || web.parentText() != label) continue;
    // Resolved afresh from depth 0, since the depth of this walk counts levels downwards and says
    // nothing about the parent chain above the label.
    auto origin = resolveAbsoluteFrame(shell, runtime, windowId, label, 0);
    if (!origin) return origin.error();
    const Rect frame = moved(web.relativeFrame, *origin);
    // Tested only once a child needs moving, so a view with no web views below it succeeds on a
    // platform without this slot.
    if (platform.slots.setWebViewFrame == nullptr) return PlatformError::UnsupportedService;
    if (PlatformError e = platform.slots.setWebViewFrame(platform.context, windowId, Text(web.labelText()), frame);
        e != PlatformError::Success)
      return e;
    // Stored before the recursion, which reads it as the next origin: under a parent at 200, 100,
    // a child offset by 10, 10 lands at 210, 110, and its own child offset by 5, 5 at 215, 115. If
    // a later step fails, the frames stored so far stay.
    web.frame = frame;
    if (PlatformError e = repositionDescendants(shell, runtime, windowId, web.labelText(), depth + 1);
        e != PlatformError::Success)
      return e;
  }
  return PlatformError::Success;
}

}  // namespace ui::bridge
