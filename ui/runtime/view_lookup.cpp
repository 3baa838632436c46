/*
 * Compares view labels, finds a native view by scanning the view table, and fills two plain
 * records: the figures of an undrawn view and a view's snapshot. The search and the public label
 * comparison share one byte comparison that takes a single length, so both compare sizes before
 * calling it. The search and the snapshot change nothing in the runtime state.
 */
#include "ui/runtime/view_lookup.h"

#include <algorithm>
#include <cstring>

namespace ui {

namespace {

// Whether n bytes at a and b are the same, read as words (two overlapping ones for the tail)
// rather than through a call to memcmp: labels are short and looked up several times per event.
bool sameBytes(const char* a, const char* b, std::size_t n) noexcept {
  // memcpy makes the load valid at any alignment.
  const auto word = [](const char* p) noexcept {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  };
  const auto half = [](const char* p) noexcept {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
  };
  if (n >= 8) {
    // Differing bits gather in one word. With n = 12 the loop covers bytes 0 to 7 and the tail
    // word bytes 4 to 11; with n = 8 the tail rereads the same word.
    std::uint64_t differ = 0;
    for (std::size_t i = 0; i + 8 <= n; i += 8) differ |= word(a + i) ^ word(b + i);
    return (differ | (word(a + n - 8) ^ word(b + n - 8))) == 0;
  }
  if (n >= 4) return ((half(a) ^ half(b)) | (half(a + n - 4) ^ half(b + n - 4))) == 0;
  // At most 3 bytes here; n = 0 reads neither pointer, so two empty labels are equal.
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

}  // namespace

bool sameViewLabel(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && sameBytes(a.data(), b.data(), a.size());
}

std::size_t findViewIndexByLabel(const RuntimeState& state, std::uint64_t windowId, std::string_view label) noexcept {
  // The clamp keeps the scan within kMaxRuntimeViews entries whatever viewCount holds.
  const std::size_t count = std::min(state.viewCount, kMaxRuntimeViews);
  for (std::size_t i = 0; i < count; ++i) {
    const ViewRecord& view = state.views[i];
    if (view.windowId != windowId) continue;
    const std::string_view own = view.labelText();
    if (own.size() == label.size() && sameBytes(own.data(), label.data(), label.size())) return i;
  }
  return SIZE_MAX;
}

void setUndrawnViewFigures(GpuSurfaceState& gpu, CanvasFrameStatistics& canvas) noexcept {
  // The reset has to come first, or it would wipe the defaults set below.
  gpu = GpuSurfaceState{};
  gpu.scale = 1.0f;
  gpu.frameIntervalNs = kWebViewFrameIntervalNs;
  gpu.inputLatencyBudgetNs = kWebViewInputLatencyBudgetNs;
  gpu.firstFrameLatencyBudgetNs = kWebViewFirstFrameBudgetNs;
  gpu.inputLatencyBudgetOk = true;
  gpu.firstFrameLatencyBudgetOk = true;
  canvas = CanvasFrameStatistics{};
  canvas.budgetOk = true;
  canvas.gpuPacketRepresentable = true;
}

ViewStateSnapshot snapshotViewState(const ViewRecord& view) noexcept {
  // Value initialisation leaves url empty and starts the menu item sum at 0.
  ViewStateSnapshot s{};
  s.id = view.id;
  s.label = view.labelText();
  s.windowId = view.windowId;
  s.kind = view.kind;
  s.kindName = viewKindName(view.kind);
  s.kindDisplayName = s.kindName;
  s.hasParent = view.hasParent;
  // Without the flag parent stays empty, even when the record still holds parent bytes.
  if (view.hasParent) s.parent = view.parentText();
  s.frame = view.frame;
  s.layer = view.layer;
  s.visible = view.visible;
  s.enabled = view.enabled;
  s.transparent = view.transparent;
  s.bridge = view.bridge;
  s.role = {view.texts.role, view.texts.roleLength};
  s.accessibilityLabel = {view.texts.accessibilityLabel, view.texts.accessibilityLabelLength};
  s.text = {view.texts.text, view.texts.textLength};
  s.command = {view.texts.command, view.texts.commandLength};
  s.gpu = view.gpu;
  s.gpuOptions = view.gpuOptions;
  s.canvas = view.canvas;
  s.widgetRevision = view.retained.revision;
  s.widgetNodeCount = view.retained.count;
  s.widgetSemanticsCount = view.retained.semanticsCount;
  if (view.retained.nodes != nullptr)
    for (std::uint64_t i = 0; i < view.retained.count; ++i)
      if (view.retained.nodes[i].menuItems != nullptr) s.contextMenuItemCount += view.retained.nodes[i].menuItemCount;
  s.cursor = view.cursor;
  s.focused = view.focused;
  s.open = true;
  s.present = true;
  return s;
}

}  // namespace ui
