// captureRuntimeSnapshot: a read-only picture of the UI runtime at one instant (its windows, the
// views of each window, the accessibility nodes of its canvas views, the command and menu
// tables, counters, uptime, the process id, frame-profile statistics, tray icons, players and
// the dispatch error ring), from which the accessibility text, the status text and the window
// list are written.
//
// The capture writes only the RuntimeState's snapshot pools and the caller's record; the tables
// it points into are the runtime's own and are not copied. The snapshot is valid until the next
// capture or until the runtime changes those tables. Apart from the uptime and the process id,
// the same state always gives the same snapshot. UI thread only; it cannot fail: capacities
// truncate silently (16 windows, 64 views, 32,768 nodes, 16,384 context-menu items, 8 trays, 256
// tray items).
//
// Each open canvas view contributes its semantic entries in order: bounds moved into window
// coordinates, states completed from the view's focus, hover and press ids, and from the widget
// with the node's id its context-menu items and, for an active virtualised list, the rows its
// layout places (computeVirtualWindow).
//
// With a snapshot hook in the runtime's hook table, each decision of the capture is asked of it
// (runSnapshotOperation) and its checked answers are taken; the snapshot then names the hook as
// its compiled program, which writes every text (snapshot_program.h).
#pragma once

#include <cstdint>

#include "ui/runtime/host_descriptor.h"
#include "ui/runtime/runtime_state.h"
#include "ui/runtime/snapshot_records.h"

namespace ui {

// Printed beside per-view counts in the status text.
struct SnapshotLimits {
  std::uint64_t widgetNodes = 1'024, widgetSemantics = 1'024, contextMenuItems = 512, textLayoutPlans = 2'048,
                textLayoutLines = 8'192;
};

struct SnapshotAudioPlayer {
  std::uint64_t key;
  Text source;  // "local", "cache" or "stream"
  std::uint64_t positionMs, durationMs, spectrumEvents;
  const std::uint8_t* bands;
  std::uint64_t bandCount;
  bool playing, buffering, present;
};

struct SnapshotVideoPlayer {
  std::uint64_t key, surface;
  Text source;  // "local" or "stream"
  std::uint64_t positionMs, durationMs, width, height;
  bool playing, buffering, loop, muted, present;
};

// The source the main web view loads the front end from: its kind (0 html, 1 url, 2 and 3
// assets) and the size of its text in bytes; absent until a source is loaded.
struct SnapshotMarkupSource {
  std::uint64_t bytes;
  std::uint8_t kind;
  bool present;
};

struct RuntimeSnapshot {
  ExtensionHook compiledProgram;  // the snapshot hook whose program writes the texts; null: built-in
  const SnapshotWindow* windows;
  std::uint64_t windowCount;
  const ViewStateSnapshot* views;
  std::uint64_t viewCount;
  const SnapshotNode* nodes;
  std::uint64_t nodeCount;
  const CommandRecord* commands;
  std::uint64_t commandCount;
  const MenuRecord* menus;
  std::uint64_t menuCount;
  std::uint64_t frame;
  std::uint64_t commandCounter;
  std::uint64_t uptimeNs;
  std::uint64_t dispatchErrors;
  std::uint64_t droppedTraceRecords;
  std::uint32_t processId;
  bool markupWatchArmed;
  FrameProfileStatistics frameProfile;
  SnapshotLimits limits;
  const SnapshotTray* trays;
  std::uint64_t trayCount;
  SnapshotAudioPlayer audio;  // all zero: no player is active
  SnapshotVideoPlayer video;
  const TraceRecord* errors;
  std::uint64_t errorCount;
  SnapshotMarkupSource markupSource;
};

void captureRuntimeSnapshot(RuntimeSnapshot& out, RuntimeState& state, Text label) noexcept;

// The uptime rule: now minus the start, 0 when the start is unset or later than now.
std::uint64_t snapshotUptimeNs(std::uint64_t startNs, std::uint64_t nowNs) noexcept;

}  // namespace ui
