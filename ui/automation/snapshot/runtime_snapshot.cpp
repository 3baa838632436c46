/*
 * Builds a RuntimeSnapshot, the flat picture of the running program that the automation texts are
 * made from. Window, view and tray rows are written into the state's snapshot pools and the
 * snapshot points at them, while counters and option tables come straight from the state. The
 * pools are reused, so a second capture on the same state overwrites the rows an earlier snapshot
 * still points at.
 */
#include "ui/automation/snapshot/runtime_snapshot.h"

#include <unistd.h>

#include <algorithm>

#include "ui/bridge/bridge_router.h"
#include "ui/bridge/view_coordination.h"

namespace ui {
namespace {

// Null both when no bridge is attached and when the router has no shell; captureWindows treats the
// two alike.
const bridge::WindowShell* shellOf(const RuntimeState& state) noexcept {
  const auto* router = static_cast<const bridge::BridgeRouter*>(state.bridge);
  return router == nullptr ? nullptr : router->shell.get();
}

void captureWindows(RuntimeSnapshot& out, SnapshotPools& pools, const RuntimeState& state, Text label) noexcept {
  std::uint64_t windows = 0, views = 0;
  if (const bridge::WindowShell* shell = shellOf(state)) {
    const std::size_t n = std::min(shell->windowCount, kSnapshotWindowCapacity);
    for (std::size_t i = 0; i < n; ++i) {
      const bridge::WindowRecord& w = shell->windows[i];
      pools.windows[windows++] = {w.id, w.titleLength == 0 ? label : Text(w.title, w.titleLength), w.frame, w.focused};
      // Views of successive windows lie end to end in one pool. Once it is full, later windows are
      // still listed, but without views.
      if (views < kSnapshotViewCapacity)
        views += bridge::listWindowViews(*shell, state, w.id, pools.views + views, kSnapshotViewCapacity - views);
      // The canvas views' semantic nodes join here once the widget layer publishes them.
    }
  }
  // With no shell, or a shell without windows, the configured main window stands in as window 1,
  // focused and at the origin, so a snapshot has at least one window.
  if (windows == 0) {
    const Rect& main = state.options.mainWindow.frame;
    pools.windows[0] = {1, label, {0, 0, main.width, main.height}, true};
    windows = 1;
    views = 0;
  }
  out.windows = pools.windows;
  out.windowCount = windows;
  out.views = pools.views;
  out.viewCount = views;
  out.nodes = pools.nodes;
  out.nodeCount = 0;
}

void captureTrays(RuntimeSnapshot& out, SnapshotPools& pools, const RuntimeState& state) noexcept {
  std::uint64_t trays = 0, items = 0;
  for (std::size_t i = 0; i < kMaxStatusItems && trays < kSnapshotTrayCapacity; ++i) {
    const StatusItemRecord& record = state.statusItems[i];
    // Live records may have gaps between them, so a dead slot is skipped and does not end the
    // scan.
    if (!record.live) continue;
    // Rows are cut to the room left: with 3 places free, a record of 5 rows gives 3, and a later
    // live record still gets a tray with 0 items.
    const std::size_t take = std::min<std::size_t>(record.rowCount, kSnapshotTrayItemCapacity - items);
    std::copy(record.rows, record.rows + take, pools.trayItems + items);
    pools.trays[trays++] = {Text(), pools.trayItems + items, take, record.statusItemId, true};
    items += take;
  }
  out.trays = pools.trays;
  out.trayCount = trays;
}

}  // namespace

// An unset start or a clock that stepped back gives 0 instead of a wrapped value: start 500 and
// now 400 yield 0, start 500 and now 800 yield 300.
std::uint64_t snapshotUptimeNs(std::uint64_t startNs, std::uint64_t nowNs) noexcept {
  return startNs != 0 && nowNs >= startNs ? nowNs - startNs : 0;
}

void captureRuntimeSnapshot(RuntimeSnapshot& out, RuntimeState& state, Text label) noexcept {
  SnapshotPools& pools = *state.snapshotPools;
  // The reset comes first because it would wipe whatever the capture steps had already stored.
  out = RuntimeSnapshot{};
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
  out.uptimeNs = snapshotUptimeNs(state.startTimeNs, wallClockNs());
  out.frameProfile = summariseFrameProfile(state.frameProfile, pools.profileRows);
  captureTrays(out, pools, state);
  out.errors = state.traces;
  out.errorCount = std::min(state.traceCount, kTraceRingCapacity);
}

}  // namespace ui
