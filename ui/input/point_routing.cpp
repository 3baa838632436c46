/*
 * Turns a file drop into a target widget and its event route. routeViewPoint first checks window,
 * label and view, each able to end the call early, then picks the widget by the view's routing
 * program or by scanning the nodes from last to first. The winner is copied into a flat
 * PointRoute, whose label, paths and route remain borrowed pointers. routeDroppedFiles packs that
 * record into the dispatcher's form.
 */
#include "ui/input/point_routing.h"

#include <cstring>

#include "ui/bridge/shell_admission.h"
#include "ui/input/routing.h"
#include "ui/input/routing_program.h"
#include "ui/input/scroll_semantics_hooks.h"
#include "ui/runtime/view_lookup.h"

namespace ui::input {
namespace {

// Tests the point against clipping ancestors only; the caller checks the node's own frame. With a
// clipping parent at 0, 0 sized 100 x 100 and a child 150 wide, the point (120, 50) fails although
// the child contains it. If the child is an overlay or its own layer, no ancestor clips it.
bool insideClips(NodeSpan tree, std::uint64_t index, float x, float y) noexcept {
  const WidgetNode& n = tree.nodes[index];
  if (isOwnLayer(n) || isOverlayKind(kindOf(n))) return true;
  for (std::optional<std::uint64_t> at = parentOf(tree, index); at; at = parentOf(tree, *at)) {
    const WidgetNode& a = tree.nodes[*at];
    if ((kindOf(a) == 6 || a.clipsContent != 0) && !containsPoint(normalisedFrame(a), x, y)) return false;
    // Comes after the clip test, so a surface's own clip still counts while those above it don't.
    if (isOwnLayer(a) || isOverlayKind(kindOf(a))) break;
  }
  return true;
}

// The node or an ancestor takes no input.
bool inertOnChain(NodeSpan tree, std::uint64_t index) noexcept {
  std::optional<std::uint64_t> at = index;
  // The step limit ends the walk even if parent links form a loop.
  for (std::uint64_t steps = 0; at && steps <= tree.count; ++steps, at = parentOf(tree, *at))
    if ((tree.nodes[*at].inert & 1u) != 0) return true;
  return false;
}

}  // namespace

PointRoute routeViewPoint(RuntimeState& state, const FilesDroppedPayload& request) noexcept {
  PointRoute out{};
  bool open = false;
  // Closed and unknown windows both leave open false. If an id occurs twice, the last record
  // decides.
  for (std::size_t i = 0; i < state.windowCount && i < kMaxRuntimeWindows; ++i)
    if (state.windows[i].windowId == request.windowId) open = state.windows[i].open;
  if (!open) {
    out.error = static_cast<std::uint16_t>(PlatformError::WindowNotFound);
    return out;
  }
  // Runs before admission, so an empty label means no target here, not an error.
  if (request.viewLabel.size == 0 || request.pathCount == 0) return out;
  if (const PlatformError e = bridge::admitShellRequest(state.hooks.shellAdmission, 0, request.viewLabel.view());
      e != PlatformError::Success) {
    out.error = static_cast<std::uint16_t>(e);
    return out;
  }
  // Placed after admission, so a refused label is reported even when the drop has no point.
  if (!request.pointPresent) return out;
  const std::optional<std::size_t> vi = findViewByLabel(state, request.windowId, request.viewLabel.view());
  if (!vi) {
    out.error = static_cast<std::uint16_t>(PlatformError::ViewNotFound);
    return out;
  }
  const ViewRecord& view = state.views[*vi];
  if (!isCanvasView(view)) {
    out.error = static_cast<std::uint16_t>(PlatformError::InvalidViewOptions);
    return out;
  }
  const NodeSpan tree = viewTree(view);
  const float x = request.x, y = request.y;
  const auto fill = [&](std::uint64_t i, const EventRoute& r) {
    const WidgetNode& n = tree.nodes[i];
    out.windowId = request.windowId;
    out.label = view.label;
    out.labelLength = view.labelLength;
    out.paths = request.paths;
    out.pathCount = request.pathCount;
    out.x = x, out.y = y;
    out.widgetId = n.id;
    out.depth = n.depth;
    out.nodeIndex = i;
    out.frameX = n.layoutFrame.x, out.frameY = n.layoutFrame.y;
    out.frameWidth = n.layoutFrame.width, out.frameHeight = n.layoutFrame.height;
    out.kind = kindOf(n);
    const std::uint8_t states[10] = {n.hoveredState, n.pressedState, n.focusedState, n.disabled,
                                     static_cast<std::uint8_t>(isSelected(n) ? 1 : 0), n.expandedValue,
                                     n.expandedPresent, n.required, n.readOnly, n.invalid};
    std::memcpy(out.states, states, sizeof states);
    out.role = static_cast<std::uint8_t>(explicitRole(n));
    out.found = 1;
    // Borrowed from the runtime's route buffer, so it must be read before another route is built
    // there.
    out.route = r.entries;
    out.routePresent = 1;
    out.routeLength = r.count;
    return out;
  };
  // The program's answer is final: the scan below doesn't run even when it names no widget, and a
  // route error outranks a missing target.
  if (const void* program = view.paintSettings.routingProgram; program != nullptr) {
    const RoutingAnswer a = askRoutingProgram(program, tree, scrollRequestOf(view), {8, 1, std::nullopt, 0, false, x, y});
    const EventRoute r = routeFromAnswer(state, tree, a);
    if (failed(r.error)) {
      out.error = static_cast<std::uint16_t>(r.error);
      return out;
    }
    return a.firstPresent != 0 ? fill(a.first, r) : out;
  }
  // Counts down without unsigned wrap: three nodes give 2, 1, 0, and an empty tree gives none.
  for (std::uint64_t i = tree.count; i-- > 0;) {
    const WidgetNode& n = tree.nodes[i];
    // The node's own flags are tested before the walks up its ancestors. A node with id 0 is never
    // a target.
    if (n.id == 0 || isDisabled(n) || isHidden(n) || (n.hitTestable & 1u) == 0) continue;
    if (hiddenOnChain(tree, i) || inertOnChain(tree, i) || insideCollapsedDisclosure(tree, i)) continue;
    if (!containsPoint(normalisedFrame(n), x, y) || !insideClips(tree, i, x, y)) continue;
    const EventRoute r = buildEventRoute(state, tree, i);
    // A failed route ends the search; the drop doesn't fall through to a widget further down the
    // scan.
    if (failed(r.error)) {
      out.error = static_cast<std::uint16_t>(r.error);
      return out;
    }
    return fill(i, r);
  }
  return out;
}

void routeDroppedFiles(ViewPointRoute& out, RuntimeState& state, const FilesDroppedPayload& request) noexcept {
  const PointRoute route = routeViewPoint(state, request);
  // The record may be smaller than canvasDrop, so clearing first leaves the bytes after it zero.
  std::memset(out.canvasDrop, 0, sizeof out.canvasDrop);
  std::memcpy(out.canvasDrop, &route, sizeof route);
  out.canvasTakesDrop = route.found != 0;
  out.error = static_cast<PlatformError>(route.error);
}

}  // namespace ui::input
