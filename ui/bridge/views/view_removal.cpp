/*
 * Closes a view by its label and keeps the two record tables, runtime.views and shell.webViews, in
 * step with what the platform has closed. closeViewByLabel runs the job: it checks the request,
 * asks the platform to close, and removes records after the platform has agreed, so an error on
 * the way leaves both tables as they were. Native and web views can be nested in each other, so
 * the helpers recurse through both tables and match parents by window id and label. Removing a
 * record shifts the later ones, which is why labels are copied and indices looked up again after
 * each removal. Focus is read before records go and repaired afterwards.
 */
#include "ui/bridge/views/view_removal.h"
#include "ui/bridge/shell_admission.h"

#include <cstring>
#include <optional>

#include "ui/bridge/view_coordination.h"
#include "ui/bridge/view_coordination_hook.h"
#include "ui/layout/retained_layout.h"
#include "ui/layout/widget_budget.h"
#include "ui/runtime/view_lookup.h"

namespace ui::bridge {
namespace {

// Holds the label's bytes itself, because a string_view into a record would show another view's
// label once that slot is overwritten. view() points into this object, so the copy must outlive
// each use of the view.
struct LabelCopy {
  char bytes[kMaxWindowLabelBytes];
  std::size_t length;
  std::string_view view() const noexcept { return {bytes, length}; }
};

// A label longer than kMaxWindowLabelBytes is cut to that size, so the copy cannot overrun the
// array.
LabelCopy copyLabel(std::string_view label) noexcept {
  LabelCopy c{};
  c.length = std::min(label.size(), sizeof c.bytes);
  std::memcpy(c.bytes, label.data(), c.length);
  return c;
}

// Returns the first match in table order. The index holds only until the next removal.
std::optional<std::size_t> firstNativeChild(const RuntimeState& runtime, std::uint64_t windowId,
                                            std::string_view parent) noexcept {
  for (std::size_t i = 0; i < runtime.viewCount; ++i) {
    const ViewRecord& v = runtime.views[i];
    if (v.windowId == windowId && v.hasParent && v.parentText() == parent) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> firstWebChild(const WindowShell& shell, std::uint64_t windowId,
                                         std::string_view parent) noexcept {
  for (std::size_t i = 0; i < shell.webViewCount; ++i) {
    const WebViewRecord& w = shell.webViews[i];
    if (w.windowId == windowId && w.hasParent && w.parentText() == parent) return i;
  }
  return std::nullopt;
}

void endComposition(RuntimeState& runtime, const ViewRecord& view) noexcept {
  // A per-view composition hook would be told (step 7) first; none is built, so the target is
  // cleared when it names this view.
  CompositionTarget& t = runtime.compositionTarget;
  // Window id and label are compared together, since the same label may be used in another window.
  if (t.active && t.windowId == view.windowId && std::string_view(t.label, t.labelLength) == view.labelText()) {
    t = CompositionTarget{};
  }
}

// A moved record lays its declared tree out again in its new slot.
void rebuildMovedView(ViewRecord& view) noexcept {
  if (view.declaredTree == nullptr) return;
  if (failed(layout::checkWidgetTreeBudget(*view.declaredTree))) return;
  // Reuses the surface of the earlier layout when there is one; otherwise the tree gets the view's
  // own size with its origin at 0,0, not at the frame's position.
  const WidgetRect surface = view.retained.storage != nullptr
                                 ? view.retained.surface
                                 : WidgetRect{0, 0, view.frame.width, view.frame.height};
  // A tree that fit before fits again; a refusal leaves the view with its tree as it was.
  (void)layout::applyViewWidgetTree(view, surface);
}

// A removed view leaves its place to be drawn again: the shell's redraw mark, and a frame
// requested for the view change (a close the shell plan makes outside any bridge request
// would otherwise wait for the next unrelated frame).
void requestRedraw(WindowShell& shell, RuntimeState& runtime) noexcept {
  shell.redrawPending = true;
  runtime.pendingFrame = PendingFrame{2, 1};
}

}  // namespace

bool subtreeHoldsFocus(const BridgeRouter& router, std::uint64_t windowId, std::string_view label,
                       std::uint32_t depth) noexcept {
  // The named view itself is depth 0, so a first call with 0 looks at it and at 47 levels below
  // it.
  if (depth > kMaxCloseDepth) return false;
  const RuntimeState& runtime = *router.runtime;
  const WindowShell& shell = *router.shell;
  // When the hook is set it answers the whole question, and the table walk below is not used. A
  // decision of 1 means focused.
  if (runtime.hooks.viewCoordination != nullptr)
    return decideViewCoordination(runtime.hooks.viewCoordination, shell, runtime,
                                  {ViewQuestion::focusTest, windowId, label, {}, 0xFFFFFFFFu, depth, {}})
               .decision == 1;
  // The label may name a record in either table, so both are tested before the children.
  if (auto v = findViewByLabel(runtime, windowId, label); v && runtime.views[*v].focused) return true;
  if (auto w = findViewSlot(shell, windowId, label); w && shell.webViews[*w].focused) return true;
  for (std::size_t i = 0; i < runtime.viewCount; ++i) {
    const ViewRecord& v = runtime.views[i];
    if (v.windowId == windowId && v.hasParent && v.parentText() == label &&
        subtreeHoldsFocus(router, windowId, v.labelText(), depth + 1))
      return true;
  }
  for (std::size_t i = 0; i < shell.webViewCount; ++i) {
    const WebViewRecord& w = shell.webViews[i];
    if (w.windowId == windowId && w.hasParent && w.parentText() == label &&
        subtreeHoldsFocus(router, windowId, w.labelText(), depth + 1))
      return true;
  }
  return false;
}

// Works from the deepest level up: the recursion for a web view finishes before that web view is
// closed. The first error stops the walk. Records are only read here, so the loop indices stay
// valid; the removal functions run later.
PlatformError closeChildWebViews(BridgeRouter& router, std::uint64_t windowId, std::string_view parent,
                                 std::uint32_t depth) noexcept {
  // Called with 0, it closes the direct children, and at depth 47 those 48 levels below the first
  // label. Beyond that it reports success without a call.
  if (depth > kMaxCloseDepth) return PlatformError::Success;
  const RuntimeState& runtime = *router.runtime;
  const WindowShell& shell = *router.shell;
  // A native child gets no platform call, but web views may sit below it, so the walk goes through
  // it.
  for (std::size_t i = 0; i < runtime.viewCount; ++i) {
    const ViewRecord& v = runtime.views[i];
    if (v.windowId != windowId || !v.hasParent || v.parentText() != parent) continue;
    const LabelCopy child = copyLabel(v.labelText());
    if (PlatformError e = closeChildWebViews(router, windowId, child.view(), depth + 1); failed(e)) return e;
  }
  const PlatformInterface& platform = runtime.options.platform;
  for (std::size_t i = 0; i < shell.webViewCount; ++i) {
    const WebViewRecord& w = shell.webViews[i];
    if (w.windowId != windowId || !w.hasParent || w.parentText() != parent) continue;
    const LabelCopy child = copyLabel(w.labelText());
    if (PlatformError e = closeChildWebViews(router, windowId, child.view(), depth + 1); failed(e)) return e;
    // Tested only once a web view needs closing, so a subtree without any succeeds on a platform
    // that lacks this slot.
    if (platform.slots.closeWebView == nullptr) return PlatformError::UnsupportedService;
    if (PlatformError e = platform.slots.closeWebView(platform.context, windowId, Text(child.view())); failed(e))
      return e;
  }
  return PlatformError::Success;
}

// Searches from the start again after each removal instead of keeping an index, because the
// removal closes the gap. It works in a pair with removeChildWebViewRecords, so mixed nesting is
// cleared whichever table a child is in.
void removeChildViewRecords(BridgeRouter& router, std::uint64_t windowId, std::string_view parent) noexcept {
  RuntimeState& runtime = *router.runtime;
  while (auto child = firstNativeChild(runtime, windowId, parent)) {
    const LabelCopy label = copyLabel(runtime.views[*child].labelText());
    removeChildViewRecords(router, windowId, label.view());
    removeChildWebViewRecords(router, windowId, label.view());
    // The earlier index may be stale by now: if the child was at 5 and its own child at 3,
    // removing 3 moved it to 4. Hence the new lookup by label.
    if (auto again = findViewByLabel(runtime, windowId, label.view())) removeViewRecord(runtime, *again);
  }
}

void removeChildWebViewRecords(BridgeRouter& router, std::uint64_t windowId, std::string_view parent) noexcept {
  WindowShell& shell = *router.shell;
  while (auto child = firstWebChild(shell, windowId, parent)) {
    const LabelCopy label = copyLabel(shell.webViews[*child].labelText());
    removeChildViewRecords(router, windowId, label.view());
    removeChildWebViewRecords(router, windowId, label.view());
    // Found again by label, since the nested removals may have shifted this record too.
    for (std::size_t i = 0; i < shell.webViewCount; ++i) {
      if (shell.webViews[i].windowId == windowId && shell.webViews[i].labelText() == label.view()) {
        removeWebViewRecord(shell, i);
        break;
      }
    }
  }
}

// Example with records A, B, C and index 0: slot 0 takes B, slot 1 takes C, slot 2 is emptied and
// the count becomes 2. An index outside the table changes nothing.
void removeViewRecord(RuntimeState& runtime, std::size_t index) noexcept {
  const std::size_t count = std::min(runtime.viewCount, kMaxRuntimeViews);
  if (index >= count) return;
  // Both steps need the record's own label and layout, so they come before the loop overwrites the
  // slot.
  endComposition(runtime, runtime.views[index]);
  releaseRetainedLayout(runtime.views[index].retained);
  for (std::size_t k = index; k + 1 < count; ++k) {
    ViewRecord& slot = runtime.views[k];
    // The assignment below copies the whole record, including its history pointers. Without saving
    // and restoring them, two neighbouring slots would name the same buffer, and releasing the
    // last slot's history would take it from a slot still in use.
    const OwnedBuffer history[2] = {slot.history[0], slot.history[1]};
    const bool present[2] = {slot.historyPresent[0], slot.historyPresent[1]};
    slot = runtime.views[k + 1];
    slot.history[0] = history[0];
    slot.history[1] = history[1];
    slot.historyPresent[0] = present[0];
    slot.historyPresent[1] = present[1];
    rebuildMovedView(slot);
  }
  ViewRecord& last = runtime.views[count - 1];
  // Must run before the reset below, which would lose the pointers. Only the history buffers are
  // released here.
  for (int h = 0; h < 2; ++h)
    if (last.historyPresent[h]) releaseOwnedBuffer(runtime, last.history[h]);
  // The last slot's other pointers now belong to the record that moved down.
  last = ViewRecord{};
  runtime.viewCount = count - 1;
}

void removeWindowViewRecords(RuntimeState& runtime, std::uint64_t windowId) noexcept {
  // Goes backwards because a removal moves only the records after it, so the indices still to be
  // visited keep their records.
  for (std::size_t i = std::min(runtime.viewCount, kMaxRuntimeViews); i > 0; --i)
    if (runtime.views[i - 1].windowId == windowId) removeViewRecord(runtime, i - 1);
}

PlatformError closeViewByLabel(BridgeRouter& router, std::uint64_t windowId, std::string_view label) noexcept {
  WindowShell& shell = *router.shell;
  RuntimeState& runtime = *router.runtime;
  // With the hook set, its decision replaces the window lookup: 0 lets the request go on, and
  // another value is turned into the error returned.
  if (runtime.hooks.viewCoordination != nullptr) {
    const std::uint32_t decision =
        decideViewCoordination(runtime.hooks.viewCoordination, shell, runtime,
                               {ViewQuestion::windowLookup, windowId, label})
            .decision;
    if (decision != 0) return viewCoordinationError(decision);
  } else if (auto window = findWindowById(shell, windowId); !window || !shell.windows[*window].open) {
    return PlatformError::WindowNotFound;
  }
  if (PlatformError e = admitShellRequest(runtime.hooks.shellAdmission, 0, label); failed(e)) return e;
  // "main" is the window's own web view, kept in the window record and not in shell.webViews, so
  // it is not closed by label.
  if (label == "main") return PlatformError::InvalidViewOptions;
  const PlatformInterface& platform = runtime.options.platform;
  // The caller's label may point into a record that is about to go, so the code below works with
  // its own copy.
  const LabelCopy own = copyLabel(label);
  // Web views are looked up first; a match is handled here and the native table is not consulted.
  if (auto slot = findViewSlot(shell, windowId, own.view())) {
    if (platform.slots.closeWebView == nullptr) return PlatformError::UnsupportedService;
    if (PlatformError e = platform.slots.closeWebView(platform.context, windowId, Text(own.view())); failed(e)) return e;
    // Read before the removal, after which this index no longer stands for the closed web view.
    const bool focused = shell.webViews[*slot].focused;
    removeWebViewRecord(shell, *slot);
    if (focused) (void)repairWindowFocus(shell, runtime, windowId);
    requestRedraw(shell, runtime);
    return PlatformError::Success;
  }
  if (!findViewByLabel(runtime, windowId, own.view())) return PlatformError::ViewNotFound;
  // Has to be asked while the subtree's records still exist; after the removals there would be
  // nothing left to test.
  const bool heldFocus = subtreeHoldsFocus(router, windowId, own.view(), 0);
  if (PlatformError e = closeChildWebViews(router, windowId, own.view(), 0); failed(e)) return e;
  PlatformError closed = PlatformError::UnsupportedService;
  // closeView is preferred and closeWebView is the fallback. With neither slot the result stays
  // UnsupportedService and no record is removed.
  if (platform.slots.closeView != nullptr) {
    closed = platform.slots.closeView(platform.context, windowId, Text(own.view()));
  } else if (platform.slots.closeWebView != nullptr) {
    closed = platform.slots.closeWebView(platform.context, windowId, Text(own.view()));
  }
  if (failed(closed)) return closed;
  // Children may be in either table, so both passes are needed, and the view's own record goes
  // last, looked up anew because its index may have changed.
  removeChildViewRecords(router, windowId, own.view());
  removeChildWebViewRecords(router, windowId, own.view());
  if (auto index = findViewByLabel(runtime, windowId, own.view())) removeViewRecord(runtime, *index);
  if (heldFocus) (void)repairWindowFocus(shell, runtime, windowId);
  requestRedraw(shell, runtime);
  return PlatformError::Success;
}

}  // namespace ui::bridge
