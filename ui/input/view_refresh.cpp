#include "ui/input/view_refresh.h"

#include <algorithm>
#include <cmath>

#include "ui/input/accessibility_publication.h"
#include "ui/input/tooltips.h"
#include "ui/paint/dirty_regions.h"
#include "ui/runtime/runtime_delivery.h"

namespace ui::input {
namespace {

void setIfChanged(std::uint8_t& flag, bool on) noexcept {
  const std::uint8_t v = on ? 1 : 0;
  if (flag != v) flag = v;
}

}  // namespace

InteractionSnapshot takeInteractionSnapshot(RuntimeState& state, std::size_t viewIndex) noexcept {
  InteractionSnapshot s{};
  if (viewIndex >= state.viewCount) return s;
  if (const InputViewState* input = inputViewState(state, viewIndex, false); input != nullptr) {
    s.focused = input->inputActive != 0 ? input->focusedWidgetId : 0;
    s.hovered = input->hoveredWidgetId;
    s.pressed = input->pointerTargetId;
    s.focusVisibleWidget = input->focusVisibleWidgetId;
    s.focusVisible = input->focusVisible;
  }
  s.cursor = state.views[viewIndex].cursor;
  const LayerServices& ls = state.layerServices;
  if (ls.resolveInteractionTargets != nullptr) s.layerFingerprint = ls.resolveInteractionTargets(ls.context, &state, viewIndex);
  return s;
}

bool sameInteractionState(const InteractionSnapshot& a, const InteractionSnapshot& b) noexcept {
  return a.focused == b.focused && a.hovered == b.hovered && a.pressed == b.pressed &&
         a.focusVisibleWidget == b.focusVisibleWidget && a.focusVisible == b.focusVisible && a.cursor == b.cursor &&
         a.layerFingerprint == b.layerFingerprint;
}

void syncWidgetStates(RuntimeState& state, std::size_t viewIndex) noexcept {
  if (viewIndex >= state.viewCount) return;
  ViewRecord& view = state.views[viewIndex];
  const InputViewState* input = inputViewState(state, viewIndex, false);
  if (input == nullptr || view.retained.nodes == nullptr) return;
  // Only the few nodes whose states change are written: a store to every node would dirty the
  // whole tree's cache lines for each hover or focus move.
  const std::uint64_t focused = input->inputActive != 0 ? input->focusedWidgetId : 0;
  for (std::uint64_t i = 0; i < view.retained.count; ++i) {
    WidgetNode& n = view.retained.nodes[i];
    const bool live = n.id != 0;
    setIfChanged(n.hoveredState, live && n.id == input->hoveredWidgetId);
    setIfChanged(n.pressedState, live && n.id == input->pointerTargetId);
    setIfChanged(n.focusedState, live && n.id == focused);
  }
  view.retained.focusedWidget = input->focusedWidgetId;
  view.retained.activeWidget = input->pointerTargetId;
}

PlatformError refreshIfChanged(RuntimeState& state, std::size_t viewIndex, const InteractionSnapshot& before) noexcept {
  const InteractionSnapshot after = takeInteractionSnapshot(state, viewIndex);
  if (sameInteractionState(before, after)) return PlatformError::Success;
  syncWidgetStates(state, viewIndex);
  if (InputViewState* input = inputViewState(state, viewIndex, false); input != nullptr) input->repaintRequested = 1;
  // Only the live states changed: the tree's entries take them as a rebuild would.
  if (InputViewState* input = inputViewState(state, viewIndex, false); input != nullptr) {
    const std::uint64_t focused = input->inputActive != 0 ? input->focusedWidgetId : 0;
    for (std::uint64_t i = 0; i < input->semanticCount; ++i) {
      SemanticNode& e = input->semantics[i];
      const bool live = e.id != 0;
      setIfChanged(e.hovered, live && e.id == input->hoveredWidgetId);
      setIfChanged(e.pressed, live && e.id == input->pointerTargetId);
      setIfChanged(e.focused, live && e.id == focused);
    }
    ++input->semanticsGeneration;
  }
  const LayerServices& ls = state.layerServices;
  if (ls.refreshViewPresentation != nullptr) return ls.refreshViewPresentation(ls.context, &state, viewIndex);
  return markViewChanged(state, viewIndex, {});
}

void markViewDirtyWithoutPainting(RuntimeState& state, std::size_t viewIndex, WidgetRect rect) noexcept {
  paint::recordViewDirtyRegion(state, viewIndex, Rect{rect.x, rect.y, rect.width, rect.height});
}

PlatformError markViewChanged(RuntimeState& state, std::size_t viewIndex, WidgetRect rect) noexcept {
  if (viewIndex >= state.viewCount) return PlatformError::Success;
  if (isCanvasView(state.views[viewIndex]))
    if (InputViewState* input = inputViewState(state, viewIndex, false); input != nullptr) input->repaintRequested = 1;
  return paint::markViewDirtyRegion(state, viewIndex, Rect{rect.x, rect.y, rect.width, rect.height});
}

WidgetRect uniteRects(WidgetRect a, WidgetRect b) noexcept {
  auto norm = [](WidgetRect r) {
    if (r.width < 0) r.x += r.width, r.width = -r.width;
    if (r.height < 0) r.y += r.height, r.height = -r.height;
    return r;
  };
  a = norm(a);
  b = norm(b);
  const bool useA = a.width > 0 && a.height > 0, useB = b.width > 0 && b.height > 0;
  if (!useA) return useB ? b : WidgetRect{};
  if (!useB) return a;
  const float l = std::min(a.x, b.x), t = std::min(a.y, b.y);
  const float r = std::max(a.x + a.width, b.x + b.width), bt = std::max(a.y + a.height, b.y + b.height);
  return {l, t, r - l, bt - t};
}

PlatformError reconcileViewTooltips(RuntimeState& state, std::size_t viewIndex, std::uint8_t eventKind) noexcept {
  return reconcileTooltips(state, viewIndex, TooltipEvent{eventKind, 0, 0, 0, 0});
}

PlatformError publishViewCursor(RuntimeState& state, std::size_t viewIndex) noexcept {
  if (viewIndex >= state.viewCount) return PlatformError::Success;
  const ViewRecord& view = state.views[viewIndex];
  const PlatformInterface& p = state.options.platform;
  if (!isCanvasView(view) || p.slots.configureGpuSurface == nullptr) return PlatformError::Success;
  return p.slots.configureGpuSurface(p.slots.servicesContext, view.windowId, Text(view.labelText()), Text(""),
                                     static_cast<std::uint8_t>(view.cursor & 3u));
}

}  // namespace ui::input
