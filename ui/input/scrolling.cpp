/*
 * Turns a delta, a named offset, a jump to an edge or a request to reveal a widget into new
 * offsets on the retained nodes. A container's offset goes to its node and its scroll record, its
 * descendants' frames shift the opposite way, and its id is queued; then the semantic tree is
 * rebuilt and the visible part of the node is returned for repaint. Text areas take a shorter path
 * that changes text offsets only. A reveal first runs dry on a copy of the widget's rectangle, and
 * the real containers scroll only if that succeeds, so both passes must compute offsets alike.
 */
#include "ui/input/scrolling.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "ui/frame/canvas_frame.h"
#include "ui/input/scroll_hooks.h"
#include "ui/input/semantic_tree.h"
#include "ui/input/view_refresh.h"
#include "ui/input/scroll_semantics_hooks.h"
#include "ui/paint/scroll_observations.h"
#include "ui/paint/widget_layers.h"

namespace ui::input {
namespace {

// An axes value of 1 means sideways only; 0, 2 and 3 include the vertical axis. A virtualised list
// scrolls vertically whatever its axes say, but not while it has no items.
bool scrollsVertically(const WidgetNode& n) noexcept {
  const bool virtualised = (n.virtualized & 1u) != 0;
  if (virtualised && n.itemCount == 0) return false;
  return (n.scrollAxes & 3u) != 1u || virtualised;
}

// Axes value 0 is vertical only, so it is the one value that rules this out for a plain container;
// a virtualised list does not scroll sideways even with 1, 2 or 3.
bool scrollsHorizontally(const WidgetNode& n) noexcept {
  return (n.scrollAxes & 3u) != 0 && (n.virtualized & 1u) == 0;
}

// Written as "greater than zero" so that a NaN size fails as well as an empty or negative one.
bool positive(WidgetRect r) noexcept { return r.width > 0 && r.height > 0; }

// The comparison is strict: rectangles that only share an edge, or that have no area, do not
// overlap.
bool overlaps(WidgetRect a, WidgetRect b) noexcept {
  const float l = std::max(a.x, b.x), t = std::max(a.y, b.y);
  const float r = std::min(a.x + a.width, b.x + b.width), bt = std::min(a.y + a.height, b.y + b.height);
  return r > l && bt > t;
}

// The node's override wins over the view's setting: 2 turns overscroll on, 1 and 3 turn it off,
// and 0 defers to overscrollDefault. Without a render state, or with an index past its node table,
// the option stays 0 and the default decides.
bool elasticFor(RuntimeState& state, std::size_t viewIndex, std::uint64_t index, const ScrollSettings& settings) noexcept {
  std::uint8_t option = 0;
  if (const CanvasRenderState* render = frame::canvasRenderState(state, viewIndex, false);
      render != nullptr && index < kMaxCanvasWidgetNodes)
    option = render->nodes[index].overscrollOverride & 3u;
  return option == 2 || (option == 0 && settings.overscrollDefault);
}

// The change along one axis that brings [near, far) into [viewNear, viewFar).
float revealChange(float nearEdge, float farEdge, float viewNear, float viewFar) noexcept {
  // The near edge is tested first, so a widget that sticks out on both sides is aligned by its
  // start. With a view of 0 to 100, a widget at -20 to 10 gives -20, one at 120 to 150 gives 50,
  // and one at 30 to 60 gives 0.
  if (nearEdge < viewNear) return nearEdge - viewNear;
  if (farEdge > viewFar) return farEdge - viewFar;
  return 0;
}

// One axis of a container, taken before a scroll. It is a copy, so the old offset stays available
// after the node is overwritten.
struct AxisGeometry {
  float offset, viewport, content;
};

// The offset comes from the node itself, while the viewport and content lengths are measured by
// the paint observation against the node's content box. The index must already be within the tree;
// nothing here checks it.
AxisGeometry geometryOf(const ViewRecord& view, std::uint64_t index, bool vertical) noexcept {
  const NodeSpan tree = viewTree(view);
  const WidgetRect box = paint::widgetContentBox(tree.nodes[index]);
  const paint::ScrollObservationRequest scroll = scrollRequestOf(view);
  const paint::ScrollObservation o = vertical ? paint::collectVerticalScrollObservation(scroll, index, box)
                                              : paint::collectHorizontalScrollObservation(scroll, index, box);
  const WidgetNode& n = tree.nodes[index];
  return {vertical ? n.value : n.scrollX, o.viewport, o.content};
}

// How far a reveal's change really moves the container along the axis: to the policy program's
// offset when it answers, else within the scroll range.
float reachedChange(const ViewRecord& view, std::uint64_t index, bool vertical, float change) noexcept {
  // Mirrors the mode 0 branch of scrollAxis without writing anything; the two must stay in step or
  // a reveal would be judged by a different distance than it scrolls. With offset 280, content 500
  // and viewport 200 the range ends at 300, so a change of 50 returns 20.
  const AxisGeometry g = geometryOf(view, index, vertical);
  const ScrollPolicyAnswer chosen =
      evaluateScrollPolicy(view.retained.nodes[index], g.offset, g.viewport, g.content, change);
  const float reached =
      chosen.present ? chosen.offset : std::clamp(g.offset + change, 0.0f, std::max(g.content - g.viewport, 0.0f));
  return reached - g.offset;
}

// The answer of a scroll that moved node `index` of the view: present, the semantic tree
// rebuilt, and the node's visible part to repaint.
ScrollAnswer movedAnswer(RuntimeState& state, std::size_t viewIndex, std::uint64_t index, float velocity) noexcept {
  // Call it only after the offsets and the descendants' frames are final, because the semantic
  // tree is rebuilt from the view here. A failed rebuild is reported in status while present stays
  // 1, since the offset has changed by then.
  const ViewRecord& view = state.views[viewIndex];
  const WidgetNode* nodes = view.retained.nodes;
  ScrollAnswer answer{};
  answer.present = 1;
  answer.velocity = velocity;
  answer.status = rebuildSemanticTree(state, viewIndex);
  const CommandExtent clipped =
      paint::clipRectToAncestors(nodes, view.retained.count, index, normalisedFrame(nodes[index]));
  // When the ancestors clip the node away entirely, the repaint rectangle stays empty although the
  // scroll still counts as present.
  if (clipped.present != 0) answer.repaint = {clipped.x, clipped.y, clipped.width, clipped.height};
  return answer;
}

// A text area's text moves by the delta within its scroll range; there is no elastic overscroll,
// momentum or descendant to move. Painting reads the scroll from value (and a code view's
// sideways scroll from scrollX), so both follow the text offsets.
ScrollAnswer scrollTextArea(RuntimeState& state, std::size_t viewIndex, std::uint64_t index, std::uint8_t mode,
                            float delta, const ScrollSettings& settings, bool vertical) noexcept {
  ViewRecord& view = state.views[viewIndex];
  WidgetNode* nodes = view.retained.nodes;
  WidgetNode& n = nodes[index];
  if (!vertical && !scrollsTextSideways(n)) return {};
  const float max = textScrollLimit(state, view, n, vertical);
  const float old = vertical ? n.textScrollY : n.textScrollX;
  // A stored offset that is not finite restarts from 0. It also never equals the clamped result,
  // so the equality test below lets the repaired value be written even when the delta is 0.
  const float from = std::isfinite(old) ? old : 0.0f;
  // A programmatic scroll (mode 0) applies its delta as given; input modes scale it first.
  // textScrollLimit never returns less than 0, which keeps the clamp's bounds in order.
  const float next = std::clamp(from + (mode == 0 ? delta : settings.deltaScale * delta), 0.0f, max);
  if (next == old) return {{}, 0, 0, PlatformError::Success};
  if (vertical) {
    n.textScrollY = next;
    n.value = next;
  } else {
    n.textScrollX = next;
    n.scrollX = next;
  }
  return movedAnswer(state, viewIndex, index, 0.0f);
}

// Shared body of both axes. The next offset comes from one of four sources: an offset already
// named, a programmatic move, a clamped input step or an elastic input step. The scroll record is
// then written, and the node and its descendants change only if the offset really differs.
ScrollAnswer scrollAxis(RuntimeState& state, std::size_t viewIndex, std::uint64_t index, std::uint8_t mode,
                        bool elasticAllowed, float delta, const ScrollSettings& settings, bool vertical,
                        std::optional<float> named = std::nullopt) noexcept {
  if (viewIndex >= state.viewCount) return {};
  ViewRecord& view = state.views[viewIndex];
  WidgetNode* nodes = view.retained.nodes;
  const std::uint64_t count = view.retained.count;
  if (nodes == nullptr || index >= count) return {};
  WidgetNode& n = nodes[index];
  if (kindOf(n) == 39) return scrollTextArea(state, viewIndex, index, mode, delta, settings, vertical);
  if (kindOf(n) != 6) return {};
  // An axis the container does not scroll gives an empty answer before its record or offset is
  // touched.
  if (vertical ? !scrollsVertically(n) : !scrollsHorizontally(n)) return {};
  if (!positive(paint::widgetContentBox(n))) return {};
  const AxisGeometry g = geometryOf(view, index, vertical);
  const float max = std::max(g.content - g.viewport, 0.0f);
  float next = 0, velocity = 0;
  if (named) {
    // An offset the container's scroll policy already named: taken as it stands, with no momentum.
    next = *named;
  } else if (mode == 0) {
    // The policy's offset is taken without clamping; only the fallback is held to the range.
    // Velocity stays 0, so a programmatic move leaves no momentum behind.
    const ScrollPolicyAnswer chosen = evaluateScrollPolicy(n, g.offset, g.viewport, g.content, delta);
    next = chosen.present ? chosen.offset : std::clamp(g.offset + delta, 0.0f, max);
  } else if (!elasticAllowed || (n.presentation & 2u) != 0) {
    const float sum = g.offset + settings.deltaScale * delta;
    next = std::clamp(sum, 0.0f, max);
    // Momentum survives only if the clamp cut nothing off. With default settings and a range
    // ending at 300, a delta of 10 from 50 gives offset 60 and velocity 600; from 295 it gives 300
    // and velocity 0.
    velocity = next == sum ? settings.velocityFactor * settings.deltaScale * delta : 0.0f;
  } else {
    const ScrollStep s = integrateScrollOffset(g.offset, g.viewport, g.content, settings,
                                               elasticFor(state, viewIndex, index, settings), delta);
    next = s.offset;
    velocity = s.velocity;
  }
  if (mode == 2) velocity = 0;
  // The node's scroll record carries the axis's offset, velocity, viewport and content, which
  // the frame step's momentum continues from.
  if (ScrollState* record = view.retained.scroll != nullptr ? &view.retained.scroll[index] : nullptr) {
    // The record holds pairs with the horizontal entry first: offsets at 0 and 1, velocities at 2
    // and 3, viewports at 4 and 5, contents at 6 and 7. It is written before the test for an
    // unchanged offset, so a scroll that stays put still refreshes velocity and sizes.
    const int axis = vertical ? 1 : 0;
    record->values[axis] = next;
    record->values[2 + axis] = mode == 0 ? 0.0f : velocity;
    record->values[4 + axis] = g.viewport;
    record->values[6 + axis] = g.content;
  }
  // The velocity is still returned here, although present is 0 because nothing moved.
  if (next == g.offset) return {{}, 0, velocity, PlatformError::Success};
  const float change = next - g.offset;
  if (vertical) {
    n.value = next;
    // Content moves against the offset: scrolling down from 100 to 130 shifts the descendants by
    // -30.
    moveScrolledDescendants(nodes, count, index, 0, -change);
  } else {
    n.scrollX = next;
    moveScrolledDescendants(nodes, count, index, -change, 0);
  }
  if (InputViewState* input = inputViewState(state, viewIndex, true); input != nullptr) noteScrolledContainer(*input, n.id);
  return movedAnswer(state, viewIndex, index, velocity);
}

}  // namespace

bool scrollsTextSideways(const WidgetNode& n) noexcept { return (n.monospace & 1u) != 0 && (n.noWrap & 1u) != 0; }

float textScrollLimit(const RuntimeState& state, const ViewRecord& view, const WidgetNode& n, bool vertical) noexcept {
  if (!vertical) {
    const float width = n.cachedDocumentWidth;
    // A document width that is not finite gives no sideways range, and text narrower than the box
    // gives 0 instead of a negative limit.
    return std::isfinite(width) ? std::max(width - paint::widgetContentBox(n).width, 0.0f) : 0.0f;
  }
  const LayerServices& ls = state.layerServices;
  if (ls.maxTextScrollOffset == nullptr) return 0.0f;
  const float m = ls.maxTextScrollOffset(ls.context, &n, &view.layoutContext);
  // The service's answer is held to a finite value of at least 0, because scrollTextArea uses it
  // as the upper bound of a clamp.
  return std::isfinite(m) ? std::max(m, 0.0f) : 0.0f;
}

// Pure arithmetic on its arguments. With default settings, viewport 200 and content 500, an
// elastic delta of -10 at offset 0 is damped to a step of -3.8, giving offset -3.8 and velocity
// -600.
ScrollStep integrateScrollOffset(float offset, float viewport, float content, const ScrollSettings& settings,
                                 bool elastic, float delta) noexcept {
  const float x = delta * settings.deltaScale;
  const float max = std::max(std::max(content, 0.0f) - std::max(viewport, 0.0f), 0.0f);
  float step = x;
  // Resistance applies only when the offset is already at or past an edge and the delta pushes
  // further out. Moving back inwards runs at full speed, and so does a step that starts inside and
  // crosses the edge: from 5, a delta of -10 lands on -5.
  if (elastic && ((offset <= 0 && x < 0) || (offset >= max && x > 0)))
    step = x * std::clamp(settings.edgeResistance, 0.0f, 1.0f);
  // Velocity follows the undamped delta, so edge resistance shortens the step but not the
  // momentum.
  float velocity = x * settings.velocityFactor;
  const float moved = offset + step;
  // The overscroll allowance is a share of the viewport, optionally capped: a viewport of 200 at
  // 0.35 allows 70, and an overscrollLimit of 40 lowers that to 40.
  float allowed = std::max(viewport, 0.0f) * std::max(settings.overscrollFraction, 0.0f);
  if (settings.overscrollLimit > 0) allowed = std::min(allowed, settings.overscrollLimit);
  float result;
  if (!elastic || allowed <= 0) {
    result = std::clamp(moved, 0.0f, max);
    // A hard edge stops momentum as soon as it cuts the step; the elastic branch keeps the
    // velocity even at the end of its allowance.
    if (result != moved) velocity = 0;
  } else {
    result = std::clamp(moved, -allowed, max + allowed);
  }
  return {result, velocity, viewport, content};
}

// Works on both axes at once and bypasses scrollAxis, so it repeats that function's steps: record,
// offsets, descendants, queued id, answer. Text areas and empty virtual lists get an empty answer.
ScrollAnswer jumpContainerToEdge(RuntimeState& state, std::size_t viewIndex, std::uint64_t index,
                                 bool toEnd) noexcept {
  if (viewIndex >= state.viewCount) return {};
  ViewRecord& view = state.views[viewIndex];
  WidgetNode* nodes = view.retained.nodes;
  const std::uint64_t count = view.retained.count;
  if (nodes == nullptr || index >= count) return {};
  WidgetNode& n = nodes[index];
  if (kindOf(n) != 6 || ((n.virtualized & 1u) != 0 && n.itemCount == 0)) return {};
  if (!positive(paint::widgetContentBox(n))) return {};
  // Both axes are measured before anything is written; the old offsets are needed later to work
  // out how far the descendants move.
  const AxisGeometry gy = geometryOf(view, index, true), gx = geometryOf(view, index, false);
  const std::uint8_t kind = toEnd ? scroll_policy::kJumpToEndKind : scroll_policy::kJumpToStartKind;
  // The policy's offset when it answers, else the edge; either way within the range.
  const auto edge = [&](const AxisGeometry& g) {
    const float max = std::max(std::max(g.content, 0.0f) - std::max(g.viewport, 0.0f), 0.0f);
    const ScrollPolicyAnswer chosen = evaluateScrollPolicy(n, g.offset, g.viewport, g.content, 0, kind);
    // Unlike a policy offset in scrollAxis, this one is clamped. With content 500 and viewport 200
    // a jump to the end gives 300, and a policy answer of 350 is held to 300 too.
    return std::clamp(chosen.present ? chosen.offset : (toEnd ? max : 0.0f), 0.0f, max);
  };
  // Vertically unless it scrolls sideways only; sideways unless it scrolls vertically only (axes 0)
  // or is a virtual list.
  const bool virtualised = (n.virtualized & 1u) != 0;
  // An axis that does not scroll keeps its present offset, so it adds no movement and does not
  // count as a change.
  const float y = (n.scrollAxes & 3u) != 1u || virtualised ? edge(gy) : gy.offset;
  const float x = (n.scrollAxes & 3u) != 0 && !virtualised ? edge(gx) : gx.offset;
  if (ScrollState* record = view.retained.scroll != nullptr ? &view.retained.scroll[index] : nullptr) {
    record->values[0] = x, record->values[1] = y;
    // A jump ends any momentum on both axes, even when the container is already at the edge.
    record->values[2] = record->values[3] = 0;
    record->values[4] = gx.viewport, record->values[5] = gy.viewport;
    record->values[6] = gx.content, record->values[7] = gy.content;
  }
  if (x == gx.offset && y == gy.offset) return {{}, 0, 0, PlatformError::Success};
  n.value = y;
  n.scrollX = x;
  // Old minus new is the content's movement: a jump from 120 to 300 shifts the descendants by
  // -180. Both axes go in one pass over the subtree.
  moveScrolledDescendants(nodes, count, index, gx.offset - x, gy.offset - y);
  if (InputViewState* input = inputViewState(state, viewIndex, true); input != nullptr) noteScrolledContainer(*input, n.id);
  return movedAnswer(state, viewIndex, index, 0.0f);
}

ScrollAnswer scrollContainerVertically(RuntimeState& state, std::size_t viewIndex, std::uint64_t index,
                                       std::uint8_t mode, bool elasticAllowed, float delta,
                                       const ScrollSettings& settings) noexcept {
  return scrollAxis(state, viewIndex, index, mode, elasticAllowed, delta, settings, true);
}

ScrollAnswer scrollContainerHorizontally(RuntimeState& state, std::size_t viewIndex, std::uint64_t index,
                                         std::uint8_t mode, bool elasticAllowed, float delta,
                                         const ScrollSettings& settings) noexcept {
  return scrollAxis(state, viewIndex, index, mode, elasticAllowed, delta, settings, false);
}

ScrollAnswer scrollContainerToNamedOffset(RuntimeState& state, std::size_t viewIndex, std::uint64_t index,
                                         bool vertical, float offset) noexcept {
  if (viewIndex >= state.viewCount) return {};
  const ViewRecord& view = state.views[viewIndex];
  // The kind is checked here because scrollAxis sends text areas down their own path, which takes
  // no named offset.
  if (view.retained.nodes == nullptr || index >= view.retained.count || kindOf(view.retained.nodes[index]) != 6)
    return {};
  // The mode, the zero delta and the default settings do not affect the result: a named offset
  // skips the branches that read them and leaves the velocity at 0.
  return scrollAxis(state, viewIndex, index, 1, false, 0, {}, vertical, offset);
}

void moveScrolledDescendants(WidgetNode* nodes, std::uint64_t count, std::uint64_t container, float dx,
                             float dy) noexcept {
  const NodeSpan tree{nodes, count};
  // A node's descendants directly follow it in the array, so the subtree is the range from
  // container + 1 up to subtreeEnd, and skipping a branch means jumping to that branch's own end.
  const std::uint64_t end = subtreeEnd(tree, container);
  for (std::uint64_t k = container + 1; k < end;) {
    WidgetNode& n = nodes[k];
    // Only a popup whose direct parent is the container stays put. An own-layer node deeper inside
    // belongs to content that moves, so it moves along.
    const bool ownPopup = isOwnLayer(n) && n.hasParent != 0 && n.parentIndex == container;
    if (isOverlayKind(kindOf(n)) || ownPopup) {
      // The whole branch is skipped, not just its root, so the contents of an overlay keep their
      // place with it.
      k = subtreeEnd(tree, k);
      continue;
    }
    n.layoutFrame.x += dx;
    n.layoutFrame.y += dy;
    n.frame = n.layoutFrame;  // the drawn frame follows the laid-out one
    ++k;
  }
}

void noteScrolledContainer(InputViewState& input, std::uint64_t widgetId) noexcept {
  // Id 0 is not queued. A container already pending is not added again, and once the queue is full
  // further ids are dropped.
  if (widgetId == 0) return;
  for (std::uint64_t i = 0; i < input.pendingScrollCount; ++i)
    if (input.pendingScroll[i] == widgetId) return;
  if (input.pendingScrollCount < kMaxPendingScrollEvents) input.pendingScroll[input.pendingScrollCount++] = widgetId;
}

// A dry run of the reveal: r is a local copy that is shifted as each container would shift it,
// while the nodes stay as they are. The walk goes outwards because each outer container must see
// the widget where the inner ones would leave it.
bool scrollWidgetIntoView(RuntimeState& state, std::size_t viewIndex, std::uint64_t index) noexcept {
  if (viewIndex >= state.viewCount) return false;
  const ViewRecord& view = state.views[viewIndex];
  const NodeSpan tree = viewTree(view);
  if (index >= tree.count) return false;
  const WidgetNode& w = tree.nodes[index];
  WidgetRect r = normalisedFrame(w);
  if (!positive(r)) return false;
  // A root, an overlay or a node on its own layer has no container to scroll it, so it counts as
  // reachable once it has a size.
  if (isOwnLayer(w) || isOverlayKind(kindOf(w)) || !parentOf(tree, index)) return true;
  for (std::optional<std::uint64_t> at = parentOf(tree, index); at; at = parentOf(tree, *at)) {
    const WidgetNode& a = tree.nodes[*at];
    const WidgetRect af = normalisedFrame(a);
    const bool clips = kindOf(a) == 6 || a.clipsContent != 0;
    // The walk ends at the first layer boundary, since containers beyond it do not carry this
    // content. A boundary that clips must still show part of the widget.
    if (isOwnLayer(a) || isOverlayKind(kindOf(a))) return clips ? overlaps(r, af) : true;
    const WidgetRect box = paint::widgetContentBox(a);
    if (kindOf(a) == 6 && positive(box)) {
      if (scrollsVertically(a)) {
        const float change = revealChange(r.y, r.y + r.height, box.y, box.y + box.height);
        if (change != 0) {
          // The rectangle moves by what the container can really reach, not by what was asked. If
          // 50 is needed but only 20 is left, r.y drops by 20 and the overlap test below decides
          // whether that is enough.
          r.y -= reachedChange(view, *at, true, change);
        }
      }
      if (scrollsHorizontally(a)) {
        const float change = revealChange(r.x, r.x + r.width, box.x, box.x + box.width);
        if (change != 0) {
          r.x -= reachedChange(view, *at, false, change);
        }
      }
      // Partial visibility is enough: some overlap with the container's frame passes, even if the
      // widget does not fit.
      if (!overlaps(r, af)) return false;
    } else if (clips && !overlaps(r, af)) {
      return false;
    }
  }
  return true;
}

RevealAnswer revealFocusedWidget(RuntimeState& state, std::size_t viewIndex, std::uint64_t widgetId,
                                 bool observeTarget) noexcept {
  RevealAnswer answer{};
  if (viewIndex >= state.viewCount || widgetId == 0) return answer;
  ViewRecord& view = state.views[viewIndex];
  const NodeSpan tree = viewTree(view);
  const std::optional<std::uint64_t> at = findNodeById(tree, widgetId);
  if (!at) return answer;
  // Only scroll containers scroll: in a tree without one, a caller that reads no target gets the
  // empty answer whether or not the widget is eligible, so eligibility is not asked.
  const bool scrollers = hasScrollContainers(view);
  if (!scrollers && !observeTarget) return answer;
  // A widget out of sight qualifies when its node is a focus target (a visible focus target is
  // one), so the eligibility alone decides.
  if (queryFocusEligibility(tree, *at, scrollRequestOf(view)).present == 0) return answer;
  const WidgetNode& w = tree.nodes[*at];
  bool any = false;
  WidgetRect unionRect{};
  // The dry run comes first so that a widget which cannot be brought into view leaves the
  // containers where they are.
  if (scrollers && scrollWidgetIntoView(state, viewIndex, *at) && !isOwnLayer(w) &&
      !isOverlayKind(kindOf(w)) && parentOf(tree, *at)) {
    for (std::optional<std::uint64_t> up = parentOf(tree, *at); up; up = parentOf(tree, *up)) {
      const WidgetNode& a = tree.nodes[*up];
      if (isOwnLayer(a) || isOverlayKind(kindOf(a))) break;
      const WidgetRect box = paint::widgetContentBox(a);
      if (kindOf(a) != 6 || !positive(box)) continue;
      // The widget's frame already moved with the inner containers' scrolls.
      const WidgetRect r = normalisedFrame(tree.nodes[*at]);
      ScrollAnswer steps[2] = {};
      if (scrollsVertically(a)) {
        const float change = revealChange(r.y, r.y + r.height, box.y, box.y + box.height);
        // Mode 0 passes the change through unscaled and without elasticity. For a widget at 250 to
        // 280 in a box of 100 to 200 the change is 80, which brings it to 170 to 200 if the range
        // allows.
        if (change != 0) steps[0] = scrollContainerVertically(state, viewIndex, *up, 0, false, change);
      }
      if (scrollsHorizontally(a)) {
        const float change = revealChange(r.x, r.x + r.width, box.x, box.x + box.width);
        if (change != 0) steps[1] = scrollContainerHorizontally(state, viewIndex, *up, 0, false, change);
      }
      for (const ScrollAnswer& s : steps) {
        if (failed(s.status)) {
          answer.status = s.status;
          return answer;
        }
        // A step that did not move has an empty rectangle at the origin, which must stay out of
        // the union. For the same reason the first real rectangle replaces unionRect instead of
        // being united with its zero start value.
        if (s.present == 0) continue;
        unionRect = any ? uniteRects(unionRect, s.repaint) : s.repaint;
        any = true;
      }
    }
  }
  if (any) {
    // Tooltips are reconciled once, after the last container has moved, and before the view is
    // marked dirty.
    if (PlatformError e = reconcileViewTooltips(state, viewIndex, 4); failed(e)) {
      answer.status = e;
      return answer;
    }
    markViewDirtyWithoutPainting(state, viewIndex, unionRect);
  }
  // Observed after the scrolls so that the target reflects the widget's final position; it is also
  // filled when nothing had to scroll.
  if (observeTarget) answer.target = runRoutingObservation(viewTree(view), widgetId, scrollRequestOf(view));
  answer.repaint = unionRect;
  answer.repaintPresent = any ? 1 : 0;
  answer.scrolled = any ? 1 : 0;
  return answer;
}

}  // namespace ui::input
