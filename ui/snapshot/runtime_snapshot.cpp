/*
 * Fills a caller's RuntimeSnapshot from the live runtime state: windows with their views and
 * canvas nodes first, then counters, uptime and frame profile, then trays and the error ring. Rows
 * are written into the fixed arrays of SnapshotPools through running counts, and the record
 * receives pointers to those arrays, so a later capture overwrites what an earlier record points
 * at. Where a count, filter or state has to be decided, a null state.hooks.snapshot selects the
 * rule written here and a set hook is queried through runSnapshotOperation. The router and its
 * shell may both be absent; a substitute window is then reported.
 */
#include "ui/snapshot/runtime_snapshot.h"

#include <unistd.h>

#include <algorithm>

#include "ui/bridge/bridge_router.h"
#include "ui/bridge/view_coordination.h"
#include "ui/layout/virtual_window.h"
#include "ui/runtime/input_records.h"
#include "ui/runtime/snapshot_operation.h"

namespace ui {
namespace {

// state.bridge is untyped here, so it must be null or point at a BridgeRouter. Null comes back
// both without a router and when the router holds no shell, and callers treat the two alike.
const bridge::WindowShell* shellOf(const RuntimeState& state) noexcept {
  const auto* router = static_cast<const bridge::BridgeRouter*>(state.bridge);
  return router == nullptr ? nullptr : router->shell.get();
}

// Indexed by the numeric value of SemanticRole, so the order must follow the enum: code 5 gives
// "button". A role added to the enum needs its word at the same position; codes from 27 up read as
// "none".
constexpr std::string_view kRoleWords[] = {
    "none",     "group",   "text",     "link",     "image",    "button",   "textbox", "tooltip", "dialog",
    "menu",     "menuitem", "list",    "listitem", "row",      "grid",     "gridcell", "tab",    "checkbox",
    "radio",    "radiogroup", "switch", "slider",  "progressbar", "chart", "tree",     "treeitem", "separator",
};

Text roleWord(SemanticRole role) noexcept {
  const auto code = static_cast<std::size_t>(role);
  return Text(code < std::size(kRoleWords) ? kRoleWords[code] : kRoleWords[0]);
}

// Roles for which a value of 0.5 or more also means selected. A slider is left out: its value of
// 0.7 says nothing about selection.
bool selectedByValue(SemanticRole role) noexcept {
  switch (role) {
    case SemanticRole::listitem:
    case SemanticRole::gridcell:
    case SemanticRole::tab:
    case SemanticRole::checkbox:
    case SemanticRole::radio:
    case SemanticRole::switch_: return true;
    default: return false;
  }
}

// Clamps instead of wrapping: 4294967296 becomes 4294967295, where a plain cast would give 0.
std::uint32_t saturate32(std::uint64_t v) noexcept {
  return v > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(v);
}

// Id 0 is turned away before the scan, so a slot whose viewId is 0 can never match.
const InputViewState* inputOf(const RuntimeState& state, std::uint64_t viewId) noexcept {
  if (state.inputPools == nullptr || viewId == 0) return nullptr;
  for (const InputViewState& slot : state.inputPools->views)
    if (slot.viewId == viewId) return &slot;
  return nullptr;
}

// A linear scan in which the first node wins if ids repeat. It runs once per captured semantic
// entry, so the cost of a view grows with entries times widgets.
const WidgetNode* widgetById(const ViewRecord& view, std::uint64_t id) noexcept {
  if (id == 0 || view.retained.nodes == nullptr) return nullptr;
  for (std::uint64_t k = 0; k < view.retained.count; ++k)
    if (view.retained.nodes[k].id == id) return &view.retained.nodes[k];
  return nullptr;
}

// The decisions a snapshot hook takes over (runSnapshotOperation, operation 283); without a hook
// the built-in rule decides. Operations used: 0 how many of a collection to take (a offered,
// b room, flag 1), 1 whether a view's nodes are taken (flags 1 open, 2 a canvas view; a the
// view's window, b the window), 2 a node's flags and frame, 3 a node's virtual window (a end,
// b start, c first, d last; flag 1 active), 4 the uptime (a start, b now), 5 the optional groups
// (bit 0 audio, 1 video, 2 frame profile).
std::uint64_t takeCount(ExtensionHook hook, std::uint64_t offered, std::uint64_t room) noexcept {
  // With 20 offered and room for 16 this takes 16. With a hook the answer is returned as given,
  // and callers use it directly as a loop bound or copy length.
  if (hook == nullptr) return std::min(offered, room);
  SnapshotQuery q{};
  q.a = offered, q.b = room, q.flags = 1;
  return runSnapshotOperation(hook, 0, q).r[0];
}

// The rows an active virtualised list places, from the same arithmetic its layout used.
void captureVirtualWindow(ExtensionHook hook, SnapshotNode& node, const WidgetNode& w) noexcept {
  const bool active = (w.virtualized & 1u) != 0 && w.itemCount != 0 && w.rowExtent > 0.0f;
  const float width = w.frame.width - w.padding.left - w.padding.right;
  const float height = w.frame.height - w.padding.top - w.padding.bottom;
  // Padding can consume the whole frame: height 40 with 20 above and 20 below leaves 0, and then
  // no rows are placed.
  const bool placed = active && width > 0.0f && height > 0.0f;
  // The hook is asked even when nothing is placed; the query then carries zeros and a clear active
  // flag. Only bit 1 of the answer makes the window present.
  if (hook != nullptr) {
    SnapshotQuery q{};
    if (placed) {
      const layout::VirtualWindow window =
          layout::computeVirtualWindow({w.itemCount, w.overscan, w.rowExtent, w.spacing, height, w.value});
      q.a = window.endIndex, q.b = window.startIndex, q.c = window.firstVisible, q.d = window.lastVisible;
      q.flags = 1;
    }
    const SnapshotResult r = runSnapshotOperation(hook, 3, q);
    if ((r.flags & 1) == 0) return;
    // The answer gives the end in r[0] and the start in r[1], while the record wants start before
    // end, hence the swapped first two.
    node.virtualWindow = {static_cast<std::uint32_t>(r.r[1]), static_cast<std::uint32_t>(r.r[0]),
                          static_cast<std::uint32_t>(r.r[2]), static_cast<std::uint32_t>(r.r[3]),
                          static_cast<std::uint32_t>(r.r[4]), true};
    return;
  }
  if (!placed) return;
  const layout::VirtualWindow window =
      layout::computeVirtualWindow({w.itemCount, w.overscan, w.rowExtent, w.spacing, height, w.value});
  node.virtualWindow.start = saturate32(window.startIndex);
  node.virtualWindow.end = saturate32(window.endIndex);
  node.virtualWindow.first = saturate32(window.firstVisible);
  node.virtualWindow.last = saturate32(window.lastVisible);
  // The end index is exclusive: start 10 and end 25 render 15 rows. The comparison keeps an end
  // below the start from wrapping to a huge unsigned count.
  node.virtualWindow.rendered =
      saturate32(window.endIndex >= window.startIndex ? window.endIndex - window.startIndex : 0);
  node.virtualWindow.present = true;
}

// Running totals for one whole capture, shared by all windows and views. Each count is also the
// next free index in its pool, so it must advance with every slot taken.
struct NodeCapture {
  SnapshotPools& pools;
  ExtensionHook hook;
  std::uint64_t nodes = 0;
  std::uint64_t menuItems = 0;
};

// A node's state flags, parent and frame as the snapshot hook answers them.
void askNodeState(ExtensionHook hook, SnapshotNode& n, const SemanticNode& e, const InputViewState& input,
                  const ViewRecord& view, Rect origin, bool windowFocused) noexcept {
  SnapshotQuery q{};
  // Query and answer number their bits differently: 2 means a value is present here, but focused
  // in the answer below. Changing a bit on one side means changing the hook's program too.
  q.flags = (e.selected != 0 ? 1u : 0u) | (e.valuePresent != 0 ? 2u : 0u) | (e.focused != 0 ? 8u : 0u) |
            (windowFocused ? 0x10u : 0u) | (view.focused ? 0x20u : 0u) | (e.disabled != 0 ? 0x40u : 0u) |
            (e.hovered != 0 ? 0x80u : 0u) | (e.pressed != 0 ? 0x100u : 0u) | (e.parentPresent != 0 ? 0x400u : 0u);
  q.a = e.id, q.b = input.focusedWidgetId, q.c = input.hoveredWidgetId, q.d = input.pressedWidgetId;
  q.e = e.parent, q.f = input.semanticCount, q.g = static_cast<std::uint64_t>(e.role);
  q.value = e.value;
  q.first = {e.x, e.y};
  q.second = {e.width, e.height};
  q.third = {origin.x, origin.y};
  const SnapshotResult r = runSnapshotOperation(hook, 2, q);
  n.selected = (r.flags & 1) != 0;
  n.focused = (r.flags & 2) != 0;
  n.enabled = (r.flags & 4) != 0;
  n.hovered = (r.flags & 8) != 0;
  n.pressed = (r.flags & 16) != 0;
  // The answer names the parent by its index among the view's entries; the snapshot stores that
  // entry's id instead.
  n.parent = (r.flags & 32) != 0 ? OptionalU64{input.semantics[r.r[0]].id, true} : OptionalU64{0, false};
  n.bounds = Rect{r.geometry[0].x, r.geometry[0].y, r.geometry[1].x, r.geometry[1].y};
}

// The semantic entries of one canvas view as snapshot nodes, while room is left.
void captureViewNodes(NodeCapture& capture, const RuntimeState& state, const ViewRecord& view, Rect origin,
                      bool windowFocused) noexcept {
  const InputViewState* input = inputOf(state, view.id);
  if (input == nullptr || input->semantics == nullptr) return;
  const Text label(view.label, view.labelLength);
  // The subtraction cannot wrap, because the loop stops once capture.nodes reaches the capacity.
  // Without a hook the full count is used and the loop condition does the truncating.
  const std::uint64_t entries = capture.hook == nullptr
                                    ? input->semanticCount
                                    : takeCount(capture.hook, input->semanticCount, kSnapshotNodeCapacity - capture.nodes);
  for (std::uint64_t k = 0; k < entries && capture.nodes < kSnapshotNodeCapacity; ++k) {
    const SemanticNode& e = input->semantics[k];
    SnapshotNode& n = capture.pools.nodes[capture.nodes++];
    // Pool slots are reused between captures. Without this reset, fields that are set only
    // conditionally, such as parent, rowIndex and virtualWindow, would keep values from an earlier
    // node.
    n = SnapshotNode{};
    n.windowId = view.windowId;
    n.viewLabel = label;
    n.id = e.id;
    n.name = Text(e.name.bytes, e.name.length);
    n.role = roleWord(e.role);
    // The entry's parent is an index, not an id: parent 2 among ids 10, 11, 14 is stored as 14. An
    // index past the end leaves the parent absent.
    if (e.parentPresent != 0 && e.parent < input->semanticCount) n.parent = {input->semantics[e.parent].id, true};
    n.text = Text(e.valueText.bytes, e.valueText.length);
    n.placeholder = Text(e.secondaryText.bytes, e.secondaryText.length);
    if (e.rowIndexPresent != 0) n.rowIndex = {e.rowIndex, true};
    if (e.columnIndexPresent != 0) n.columnIndex = {e.columnIndex, true};
    if (e.countsPresent != 0) {
      n.rowCount = {e.rowCount, true};
      n.columnCount = {e.columnCount, true};
    }
    n.selection = {e.selectionStart, e.selectionEnd, e.selectionPresent != 0};
    n.composition = {e.compositionStart, e.compositionEnd, e.compositionPresent != 0};
    n.scroll = {e.scrollOffset, e.scrollViewport, e.scrollContent, e.scrollPresent != 0};
    n.list = {e.listIndex, e.listCount, e.listPresent != 0};
    n.value = {e.value, e.valuePresent != 0};
    n.expanded = e.expanded != 0;
    n.expandable = e.expandedPresent != 0;
    n.required = e.required != 0;
    n.readOnly = e.readOnly != 0;
    n.invalid = e.invalid != 0;
    n.actions = {e.actions[0] != 0, e.actions[1] != 0, e.actions[2] != 0, e.actions[3] != 0,
                 e.actions[4] != 0, e.actions[5] != 0, e.actions[6] != 0, e.actions[7] != 0,
                 e.actions[8] != 0, e.actions[9] != 0, e.actions[10] != 0};
    // Semantic frames are view-local.
    n.bounds = Rect{e.x + origin.x, e.y + origin.y, e.width, e.height};
    // The id comparison counts only while both the window and the view have focus, whereas the
    // entry's own flag counts regardless.
    n.focused = e.focused != 0 || (windowFocused && view.focused && e.id == input->focusedWidgetId);
    n.enabled = e.disabled == 0;
    // Entries with id 0 are excluded, since a hovered or pressed id of 0 would otherwise match
    // them all.
    n.hovered = e.hovered != 0 || (e.id != 0 && e.id == input->hoveredWidgetId);
    n.pressed = e.pressed != 0 || (e.id != 0 && e.id == input->pressedWidgetId);
    n.selected = e.selected != 0 || (e.valuePresent != 0 && e.value >= 0.5f && selectedByValue(e.role));
    // Runs after the built-in rules so that the hook's answers replace parent, bounds and the
    // selected, focused, enabled, hovered and pressed states. The remaining fields stay as copied
    // from the entry.
    if (capture.hook != nullptr) askNodeState(capture.hook, n, e, *input, view, origin, windowFocused);

    // Set for every node, even one without a matching widget, so readers must go by
    // contextMenuCount and not by this pointer.
    n.contextMenu = capture.pools.menuItems + capture.menuItems;
    if (const WidgetNode* w = widgetById(view, e.id)) {
      // The item pool is shared by all nodes: with 3 slots left and 5 items, the built-in rule
      // takes 3 and later nodes get none.
      const std::uint64_t room = kSnapshotMenuItemCapacity - capture.menuItems;
      const std::uint64_t take = takeCount(capture.hook, w->menuItemCount, room);
      for (std::uint64_t m = 0; m < take; ++m) {
        const WidgetMenuItem& item = w->menuItems[m];
        // m is the item's position in its own widget's menu, not in the pool. Bit 1 is stored
        // inverted: flags 0 store true and false, flags 5 store false and true.
        capture.pools.menuItems[capture.menuItems++] =
            ContextMenuItem{Text(item.label, item.labelLength), m, (item.flags & 1u) == 0, (item.flags & 4u) != 0};
      }
      n.contextMenuCount = take;
      captureVirtualWindow(capture.hook, n, *w);
    }
  }
}

void captureWindows(RuntimeSnapshot& out, SnapshotPools& pools, const RuntimeState& state, Text label) noexcept {
  std::uint64_t windows = 0, views = 0;
  const ExtensionHook hook = state.hooks.snapshot;
  NodeCapture capture{pools, hook};
  if (const bridge::WindowShell* shell = shellOf(state)) {
    const std::size_t n = static_cast<std::size_t>(takeCount(hook, shell->windowCount, kSnapshotWindowCapacity));
    for (std::size_t i = 0; i < n; ++i) {
      const bridge::WindowRecord& w = shell->windows[i];
      pools.windows[windows++] = {w.id, w.titleLength == 0 ? label : Text(w.title, w.titleLength), w.frame, w.focused};
      // Each window's views are appended behind the previous window's, with only the remaining
      // room passed on.
      if (views < kSnapshotViewCapacity)
        views += bridge::listWindowViews(*shell, state, w.id, pools.views + views, kSnapshotViewCapacity - views);
      for (std::size_t v = 0; v < state.viewCount && v < kMaxRuntimeViews; ++v) {
        const ViewRecord& view = state.views[v];
        if (hook != nullptr) {
          SnapshotQuery q{};
          // Only the low five bits of kind are compared, so higher bits do not matter: 0x31 also
          // reduces to 17.
          q.flags = (view.id != 0 ? 1u : 0u) | ((view.kind & 0x1F) == 17 ? 2u : 0u);
          q.a = view.windowId, q.b = w.id;
          if ((runSnapshotOperation(hook, 1, q).flags & 1) == 0) continue;
        } else if (view.id == 0 || view.windowId != w.id || (view.kind & 0x1F) != 17) {
          continue;
        }
        // When no absolute frame can be resolved, the view's own frame serves as the origin.
        auto origin = bridge::resolveAbsoluteFrame(*shell, state, w.id, view.labelText(), 0);
        captureViewNodes(capture, state, view, origin ? *origin : view.frame, w.focused);
      }
    }
  }
  // Reached without a shell, or when no window was offered or taken. Readers therefore find at
  // least one window: id 1, focused, placed at 0,0 with the configured size and carrying the label
  // as its title.
  if (windows == 0) {
    const Rect& main = state.options.mainWindow.frame;
    pools.windows[0] = {1, label, {0, 0, main.width, main.height}, true};
    windows = 1;
    views = 0;
    capture.nodes = 0;
  }
  out.windows = pools.windows;
  out.windowCount = windows;
  out.views = pools.views;
  out.viewCount = views;
  out.nodes = pools.nodes;
  out.nodeCount = capture.nodes;
}

void captureTrays(RuntimeSnapshot& out, SnapshotPools& pools, const RuntimeState& state) noexcept {
  const ExtensionHook hook = state.hooks.snapshot;
  std::uint64_t live = 0;
  // Live items are counted beforehand because the hook must be told the number offered before any
  // tray is taken.
  for (std::size_t i = 0; i < kMaxStatusItems; ++i) live += state.statusItems[i].live ? 1 : 0;
  const std::uint64_t wanted = takeCount(hook, live, kSnapshotTrayCapacity);
  std::uint64_t trays = 0, items = 0;
  for (std::size_t i = 0; i < kMaxStatusItems && trays < wanted; ++i) {
    const StatusItemRecord& record = state.statusItems[i];
    if (!record.live) continue;
    // Rows share one pool across trays. Once it is full, the built-in rule still records further
    // trays, with zero rows.
    const auto take = static_cast<std::size_t>(takeCount(hook, record.rowCount, kSnapshotTrayItemCapacity - items));
    std::copy(record.rows, record.rows + take, pools.trayItems + items);
    const std::size_t titleLength = std::min<std::size_t>(record.titleLength, sizeof record.title);
    // The row pointer uses items before it is advanced below; the other order would point past
    // this tray's rows.
    pools.trays[trays++] = {Text(record.title, titleLength), pools.trayItems + items, take, record.statusItemId,
                            !record.hidden};
    items += take;
  }
  out.trays = pools.trays;
  out.trayCount = trays;
}

}  // namespace

std::uint64_t snapshotUptimeNs(std::uint64_t startNs, std::uint64_t nowNs) noexcept {
  // The wall clock can be set back, and an unsigned subtraction would then give an enormous
  // uptime. Start 100 and now 350 give 250; start 350 and now 100 give 0.
  return startNs != 0 && nowNs >= startNs ? nowNs - startNs : 0;
}

// state.snapshotPools must be set, as it is dereferenced at once. Clearing the record first leaves
// the audio and video groups zero and limits at its defaults, since nothing below writes them.
void captureRuntimeSnapshot(RuntimeSnapshot& out, RuntimeState& state, Text label) noexcept {
  SnapshotPools& pools = *state.snapshotPools;
  out = RuntimeSnapshot{};
  // With a snapshot hook, every text written from this snapshot is the hook's program.
  out.compiledProgram = state.hooks.snapshot;
  captureWindows(out, pools, state, label);
  out.commands = state.options.commands;
  out.commandCount = state.options.commandCount;
  out.menus = state.options.menus;
  out.menuCount = state.options.menuCount;
  out.frame = state.frameCounter;
  out.commandCounter = state.routedBridgeMessages;
  out.dispatchErrors = state.dispatchErrors;
  out.droppedTraceRecords = state.droppedLogRecords;
  out.processId = static_cast<std::uint32_t>(::getpid());
  const ExtensionHook hook = state.hooks.snapshot;
  if (hook == nullptr) {
    out.uptimeNs = snapshotUptimeNs(state.startTimeNs, wallClockNs());
    out.frameProfile = summariseFrameProfile(state.frameProfile, pools.profileRows);
  } else {
    SnapshotQuery uptime{};
    uptime.a = state.startTimeNs, uptime.b = wallClockNs();
    out.uptimeNs = runSnapshotOperation(hook, 4, uptime).r[0];
    // The groups offered: the frame profile while profiling (no audio or video group is recorded).
    SnapshotQuery groups{};
    groups.flags = (state.frameProfile.enabled & 1) != 0 ? 4u : 0u;
    // Without bit 4 in the answer the summary is skipped and frameProfile keeps its cleared value.
    if ((runSnapshotOperation(hook, 5, groups).flags & 4) != 0)
      out.frameProfile = summariseFrameProfile(state.frameProfile, pools.profileRows);
  }
  captureTrays(out, pools, state);
  out.errors = state.traces;
  // The clamp keeps errorCount within the ring's slots when traceCount is larger. Records are
  // exposed in storage order, starting at slot 0.
  out.errorCount = std::min(state.traceCount, kTraceRingCapacity);
  // The front end's source, as the window shell stored it when it loaded the main web view.
  if (const bridge::WindowShell* shell = shellOf(state); shell != nullptr && shell->defaultSourceStore.present) {
    const bridge::StoredWindowSource& source = shell->defaultSourceStore;
    // The mask keeps the kind within 0 to 3: a stored 6 would read as 2.
    out.markupSource = {source.textLength, static_cast<std::uint8_t>(source.sourceKind & 3), true};
  }
}

}  // namespace ui
