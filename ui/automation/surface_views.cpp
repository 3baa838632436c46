/*
 * Finds a canvas view by label with a linear scan of the view table, after the shell's label check
 * has passed; the lowest matching index wins.
 */
#include "ui/automation/surface_views.h"

#include <algorithm>

#include "ui/input/label_admission.h"

namespace ui::automation {
namespace {

// An id that is not in the window table counts as closed.
bool windowOpen(const RuntimeState& state, std::uint64_t windowId) noexcept {
  for (std::size_t i = 0; i < state.windowCount && i < kMaxRuntimeWindows; ++i)
    if (state.windows[i].windowId == windowId) return state.windows[i].open;
  return false;
}

}  // namespace

std::expected<std::size_t, PlatformError> resolveSurfaceViewByLabel(const RuntimeState& state,
                                                                    std::string_view label) noexcept {
  if (PlatformError e = input::admitViewLabel(state, Text(label.data(), label.size())); failed(e))
    return std::unexpected(e);
  const std::size_t count = std::min(state.viewCount, kMaxRuntimeViews);
  for (std::size_t i = 0; i < count; ++i) {
    const ViewRecord& view = state.views[i];
    // Only the low five bits of kind are compared, so 0x31 matches 17 as well as 0x11 does.
    if ((view.kind & 0x1F) == 17 && view.labelText() == label && windowOpen(state, view.windowId)) return i;
  }
  return std::unexpected(PlatformError::ViewNotFound);
}

}  // namespace ui::automation
