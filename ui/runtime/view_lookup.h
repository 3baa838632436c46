// Finding a window's native view by label, and the runtime's description of one view of a
// window (ViewStateSnapshot), as listings, snapshots and the bridge's view replies exchange it.
// Pure reads of the view table; UI thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "ui/runtime/runtime_state.h"

namespace ui {

// Frame pacing values every web view entry reports.
inline constexpr std::uint64_t kWebViewFrameIntervalNs = 16'666'667;
inline constexpr std::uint64_t kWebViewInputLatencyBudgetNs = 16'666'667;
inline constexpr std::uint64_t kWebViewFirstFrameBudgetNs = 150'000'000;

// One view of a window: a native view, the window's main web view or one of its child web
// views, with every figure the view JSON reports. Texts borrow from the records they describe
// and live as long as those stay unchanged.
struct ViewStateSnapshot {
  std::uint64_t id;
  std::string_view label;
  std::uint64_t windowId;
  std::uint8_t kind;          // ViewKind code; 0 for web views
  std::string_view kindName;  // the snake_case kind text ("webview", "button", ...)
  std::string_view kindDisplayName;  // "WebView" for web views, else the kind text
  std::string_view parent;
  bool hasParent;
  std::string_view role, accessibilityLabel, text, command;
  std::string_view url;  // web views: the page; empty for native views
  Rect frame;            // as the record holds it
  std::int32_t layer;
  bool visible, enabled, transparent, bridge;
  GpuSurfaceState gpu;
  GpuSurfaceOptions gpuOptions;
  CanvasFrameStatistics canvas;
  std::uint64_t widgetRevision, widgetNodeCount, widgetSemanticsCount;
  std::uint64_t contextMenuItemCount;  // over the view's widget nodes
  std::uint8_t cursor;  // 0 arrow, 1 pointing_hand, 2 text, 3 resize_horizontal
  bool focused, open;
  bool present;  // false only for the empty snapshot that names no view
};

// The figures of a view that has not drawn yet: the pacing defaults, scale 1, every counter 0,
// the budget flags and the packet flag true.
void setUndrawnViewFigures(GpuSurfaceState& gpu, CanvasFrameStatistics& canvas) noexcept;

// Whether two labels have the same bytes, compared word by word rather than through a call to
// memcmp: labels are short and compared several times per event.
[[nodiscard]] bool sameViewLabel(std::string_view a, std::string_view b) noexcept;

// The index of the native view of that window whose label has exactly these bytes; SIZE_MAX when
// there is none.
std::size_t findViewIndexByLabel(const RuntimeState& state, std::uint64_t windowId, std::string_view label) noexcept;
// The same as an optional index. Inline: GCC returns an optional index from a call through the
// stack with a byte store read back as a word, which stalls on store forwarding.
inline std::optional<std::size_t> findViewByLabel(const RuntimeState& state, std::uint64_t windowId,
                                                  std::string_view label) noexcept {
  const std::size_t at = findViewIndexByLabel(state, windowId, label);
  if (at == SIZE_MAX) return std::nullopt;
  return at;
}

// The snapshot of a native view, field by field from its record.
ViewStateSnapshot snapshotViewState(const ViewRecord& view) noexcept;

}  // namespace ui
