/*
 * Turns the widgets of a canvas view into rectangles for the platform, so it knows where a press
 * moves the window and where it stays with the view. The collecting function walks the tree in
 * node order into the caller's array. The sync function uses it when the view program gives no
 * answer, and passes on either list through one platform slot.
 */
#include "ui/input/host_input_regions.h"

#include "ui/input/host_input_region_hooks.h"
#include "ui/input/widget_queries.h"
#include "ui/paint/widget_layers.h"

namespace ui::input {
namespace {

// The walk starts at the parent, so a node's own drag flag does not put it inside a region.
bool insideDragRegion(NodeSpan tree, std::uint64_t index) noexcept {
  for (std::optional<std::uint64_t> at = parentOf(tree, index); at; at = parentOf(tree, *at))
    if ((tree.nodes[*at].windowDragRegion & 1u) != 0) return true;
  return false;
}

}  // namespace

std::size_t collectHostInputRegions(RuntimeState& state, std::size_t viewIndex, InputRegion* out) noexcept {
  if (viewIndex >= state.viewCount || !isCanvasView(state.views[viewIndex])) return 0;
  const NodeSpan tree = viewTree(state.views[viewIndex]);
  std::size_t count = 0;
  // A full array ends the walk, so nodes after the sixteenth region are dropped.
  for (std::uint64_t i = 0; i < tree.count && count < kMaxHostInputRegions; ++i) {
    const WidgetNode& n = tree.nodes[i];
    const bool drag = (n.windowDragRegion & 1u) != 0;
    const bool interactive = n.id != 0 && inKindSet(kInteractiveKinds, kindOf(n));
    const bool staysWithView = !drag && ((n.noDrag & 7u) != 0 || interactive);
    if (!drag && !(staysWithView && insideDragRegion(tree, i))) continue;
    // Hidden and clipped-away widgets leave nothing visible.
    const CommandExtent visible = paint::clipRectToAncestors(tree.nodes, tree.count, i, normalisedFrame(n));
    // The comparisons are negated so that a NaN width or height is dropped too.
    if (visible.present == 0 || !(visible.width > 0) || !(visible.height > 0)) continue;
    out[count++] = InputRegion{Rect{visible.x, visible.y, visible.width, visible.height},
                               static_cast<std::uint8_t>(drag ? 0 : 1)};
  }
  return count;
}

bool syncHostInputRegions(RuntimeState& state, std::size_t viewIndex, std::uint8_t) noexcept {
  if (viewIndex >= state.viewCount) return false;
  // The view program's answer comes first; the platform takes at most 16 regions.
  InputRegion regions[kMaxHostInputRegions];
  std::size_t count = 0;
  if (const HostRegionAnswer answer = askHostInputRegions(state, viewIndex, 1); answer.present != 0)
    for (std::size_t i = 0; i < answer.regionCount && count < kMaxHostInputRegions; ++i)
      regions[count++] = answer.regions[i];
  else
    count = collectHostInputRegions(state, viewIndex, regions);
  bool anyDrag = false;
  // One region with flag 0 is enough; a program's answer holding nothing but flag 1 is not sent.
  for (std::size_t i = 0; i < count; ++i) anyDrag = anyDrag || regions[i].flag == 0;
  const PlatformInterface& p = state.options.platform;
  if (!anyDrag || p.slots.setWindowInputRegions == nullptr) return false;
  const ViewRecord& view = state.views[viewIndex];
  return !failed(p.slots.setWindowInputRegions(p.slots.servicesContext, view.windowId, Text(view.labelText()),
                                               regions, count));
}

}  // namespace ui::input
