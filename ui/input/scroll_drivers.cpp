/*
 * Takes one host event from a view label to a finished view update. The offset goes first into the
 * view's driver table, in the slot the view program names or, without an answer, by id through
 * recordDriver. If the id also names a kind 6 node, its scroll record, its own offsets and its
 * descendants' frames change in that order. The semantic tree, tooltips, cursor, dirty area, paint
 * and events come after, because they work from the moved nodes. An event that does not apply ends
 * with Success at the check it misses; errors come only from the steps after the move.
 */
#include "ui/input/scroll_drivers.h"

#include <algorithm>

#include "ui/input/accessibility_publication.h"
#include "ui/input/host_input_region_hooks.h"
#include "ui/input/scrolling.h"
#include "ui/input/semantic_tree.h"
#include "ui/input/view_refresh.h"
#include "ui/layout/scroll_content.h"
#include "ui/paint/scroll_observations.h"
#include "ui/paint/widget_layers.h"
#include "ui/runtime/view_lookup.h"

namespace ui::input {
namespace {

// Keeps one entry per id: a known id is overwritten in place, a new one is appended at
// driverCount, and a new one that finds the table full is dropped without an error.
void recordDriver(InputViewState& input, std::uint64_t id, float x, float y) noexcept {
  for (std::uint64_t i = 0; i < input.driverCount; ++i)
    if (input.driverIds[i] == id) {
      input.driverOffsets[i][0] = x, input.driverOffsets[i][1] = y;
      return;
    }
  if (input.driverCount == kMaxScrollDriverEntries) return;
  input.driverIds[input.driverCount] = id;
  input.driverOffsets[input.driverCount][0] = x, input.driverOffsets[input.driverCount][1] = y;
  ++input.driverCount;
}

}  // namespace

PlatformError applyScrollDriverEvent(RuntimeState& state, const HostDescriptor& descriptor,
                                     const GpuSurfaceScrollDriverPayload& payload) noexcept {
  if (state.viewCount == 0 || payload.label.size == 0 || payload.label.size > 64) return PlatformError::Success;
  const std::optional<std::size_t> found = findViewByLabel(state, payload.windowId, payload.label.view());
  if (!found || !isCanvasView(state.views[*found])) return PlatformError::Success;
  const std::size_t vi = *found;
  ViewRecord& view = state.views[vi];
  InputViewState* input = inputViewState(state, vi, true);
  if (input == nullptr) return PlatformError::Success;
  const std::uint8_t cursorBefore = view.cursor;
  // Stops at the maximum instead of wrapping to 0, so the counter never goes backwards.
  if (input->inputCounter != UINT64_MAX) ++input->inputCounter;
  // A zero timestamp means no time was given, so the earlier input times stay.
  if (payload.timestampNs != 0) input->lastInputNs[0] = input->lastInputNs[1] = payload.timestampNs;
  // The view program may say where the driver is recorded (its first driver record).
  if (const HostRegionAnswer answer = askHostInputRegions(state, vi, 3, payload.driverId, payload.offsetX,
                                                          payload.offsetY);
      answer.present != 0) {
    // An answer that is present but lists no driver gives 0xFFFFFFFF, which fails the range check
    // below: the offset is then not recorded, though the scroll still goes on.
    const std::uint32_t at = answer.driverCount != 0 ? answer.drivers[0].tableIndex : 0xFFFFFFFF;
    // Allowing at most driverCount keeps the table free of gaps. With 3 entries, index 1
    // overwrites, index 3 appends and raises the count to 4, and index 4 is ignored.
    if (at < kMaxScrollDriverEntries && at <= input->driverCount) {
      input->driverIds[at] = payload.driverId;
      input->driverOffsets[at][0] = payload.offsetX, input->driverOffsets[at][1] = payload.offsetY;
      if (at == input->driverCount) ++input->driverCount;
    }
  } else {
    recordDriver(*input, payload.driverId, payload.offsetX, payload.offsetY);
  }
  // Driver id 0 can be recorded above but never moves a node.
  if (payload.driverId == 0 || view.retained.nodes == nullptr || view.retained.count == 0) return PlatformError::Success;
  WidgetNode* nodes = view.retained.nodes;
  const std::uint64_t count = view.retained.count;
  const std::optional<std::uint64_t> at = findNodeById({nodes, count}, payload.driverId);
  if (!at || kindOf(nodes[*at]) != 6) return PlatformError::Success;
  WidgetNode& c = nodes[*at];
  const bool virtualised = (c.virtualized & 1u) != 0;
  const WidgetRect box = paint::widgetContentBox(c);
  // Written as a negated comparison so that a NaN extent is refused along with zero and negative
  // ones.
  if (!(box.width > 0) || !(box.height > 0)) return PlatformError::Success;
  const std::uint8_t axes = c.scrollAxes & 3u;
  // The container's scroll geometry for this viewport, as the virtual content layout answers it.
  ScrollState* record = view.retained.scroll != nullptr ? &view.retained.scroll[*at] : nullptr;
  // Measured while the node still holds its old offsets; the record's previous motion values go
  // in, or zeros without a record.
  const layout::ScrollGeometry g =
      layout::measureScrollGeometry(nodes, count, *at, box, record != nullptr ? record->values[2] : 0.0f,
                                    record != nullptr ? record->values[3] : 0.0f, view.layoutContext);
  const float currentX = c.scrollX, currentY = c.value;
  // Axes 0 moves vertically only, 1 horizontally only, other values both ways; a virtualised
  // container takes just the vertical offset. With axes 1, current (10, 25) and a driven (40, 60),
  // the result is (40, 25).
  const float nextY = axes == 1 && !virtualised ? currentY : payload.offsetY;
  const float nextX = axes != 0 && !virtualised ? payload.offsetX : currentX;
  // The node's scroll record takes the driven offsets; the host's driver owns the motion, so the
  // momentum the layout reported is kept only on the axis the offsets leave alone.
  if (record != nullptr) {
    // Written before the unchanged-offset return below, so new viewport and content extents reach
    // the record even when nothing moves.
    record->values[0] = nextX;
    record->values[1] = nextY;
    record->values[2] = axes != 0 && !virtualised ? 0.0f : g.motionX;
    record->values[3] = axes == 1 && !virtualised ? g.motionY : 0.0f;
    record->values[4] = g.viewportWidth;
    record->values[5] = g.viewportHeight;
    record->values[6] = g.contentWidth;
    record->values[7] = g.contentHeight;
  }
  if (nextX == currentX && nextY == currentY) return PlatformError::Success;
  c.value = nextY;
  c.scrollX = nextX;
  // Content moves against the offset: going from 25 to 60 shifts the descendants by -35. The old
  // offsets were saved above because the node already holds the new ones.
  moveScrolledDescendants(nodes, count, *at, -(nextX - currentX), -(nextY - currentY));
  noteScrolledContainer(*input, c.id);
  if (PlatformError e = rebuildSemanticTree(state, vi); failed(e)) return e;
  // The container's own frame did not move, so the box taken before the scroll still holds. If its
  // ancestors clip it away entirely, the steps below are skipped.
  const CommandExtent visible = paint::clipRectToAncestors(nodes, count, *at, box);
  if (visible.present == 0) return PlatformError::Success;
  if (PlatformError e = reconcileViewTooltips(state, vi, 4); failed(e)) return e;
  // The hover cursor may have changed under the moved content: the host's surface follows it.
  if (view.cursor != cursorBefore)
    if (PlatformError e = publishViewCursor(state, vi); failed(e)) return e;
  markViewDirtyWithoutPainting(state, vi, {visible.x, visible.y, visible.width, visible.height});
  // Inside an open scope the paint is only noted for later; the index check keeps the write within
  // pendingRepaint.
  if (state.inputPools->scopeDepth != 0) {
    if (vi < kDeferredViewCount) state.inputPools->pendingRepaint[vi] = 1;
  } else if (input->repaintRequested == 1) {
    if (PlatformError e = paintView(state, vi); failed(e)) return e;
  }
  return flushPendingCanvasEvents(state, descriptor, vi);
}

}  // namespace ui::input
