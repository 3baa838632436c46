#include "ui/runtime/view_lookup.h"

#include <algorithm>

namespace ui {

std::optional<std::size_t> findViewByLabel(const RuntimeState& state, std::uint64_t windowId,
                                           std::string_view label) noexcept {
  const std::size_t count = std::min(state.viewCount, kMaxRuntimeViews);
  for (std::size_t i = 0; i < count; ++i) {
    const ViewRecord& view = state.views[i];
    if (view.windowId == windowId && view.labelText() == label) return i;
  }
  return std::nullopt;
}

ViewStateSnapshot snapshotViewState(const ViewRecord& view) noexcept {
  ViewStateSnapshot s{};
  s.id = view.id;
  s.label = view.labelText();
  s.windowId = view.windowId;
  s.kind = view.kind;
  s.kindName = viewKindName(view.kind);
  s.kindDisplayName = s.kindName;
  s.hasParent = view.hasParent;
  if (view.hasParent) s.parent = view.parentText();
  s.frame = view.frame;
  s.layer = view.layer;
  s.visible = view.visible;
  s.enabled = view.enabled;
  s.transparent = view.transparent;
  s.bridge = view.bridge;
  s.focused = view.focused;
  s.open = true;
  s.present = true;
  return s;
}

}  // namespace ui
