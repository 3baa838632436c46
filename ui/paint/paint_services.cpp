/*
 * Connects the runtime's layer services to the paint library: the two entries defined here find a
 * view's retained layout and pass its nodes on, and the installer stores them beside the paint
 * walk's own entries.
 */
#include "ui/paint/paint_services.h"

#include "ui/paint/change_detection.h"
#include "ui/paint/paint_walk.h"
#include "ui/paint/widget_layers.h"

namespace ui::paint {

namespace {

// Null stands for nothing to read: no state, a view index out of range or a view without nodes.
// The index is checked against the array's capacity as well as the count in use.
const RetainedLayout* layoutOf(RuntimeState* state, std::size_t viewIndex) noexcept {
  if (state == nullptr || viewIndex >= state->viewCount || viewIndex >= kMaxRuntimeViews) return nullptr;
  const RetainedLayout& r = state->views[viewIndex].retained;
  return r.nodes != nullptr ? &r : nullptr;
}

bool clipEntry(void*, RuntimeState* state, std::size_t viewIndex, std::uint64_t nodeIndex, Rect* rect) noexcept {
  const RetainedLayout* r = layoutOf(state, viewIndex);
  // This early exit leaves the rectangle as it was, whereas a fully clipped one is set to zero;
  // both return false.
  if (r == nullptr || rect == nullptr) return false;
  const CommandExtent e = clipRectToAncestors(r->nodes, r->count, nodeIndex, {rect->x, rect->y, rect->width, rect->height});
  *rect = e.present != 0 ? Rect{e.x, e.y, e.width, e.height} : Rect{0, 0, 0, 0};
  return e.present != 0;
}

std::int32_t layerEntry(void*, RuntimeState* state, std::size_t viewIndex, std::uint64_t nodeIndex) noexcept {
  const RetainedLayout* r = layoutOf(state, viewIndex);
  if (r == nullptr || nodeIndex >= r->count) return 0;
  return resolveWidgetLayer(r->nodes, r->count, nodeIndex);
}

}  // namespace

void installPaintServices(LayerServices& services) noexcept {
  services.clipRectToAncestors = clipEntry;
  services.resolveWidgetLayer = layerEntry;
  services.paintWalk = paintWalkEntry;
  services.resolveInteractionTargets = interactionTargetsEntry;
  services.refreshViewPresentation = refreshViewPresentationEntry;
}

}  // namespace ui::paint
