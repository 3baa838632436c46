/*
 * Finds the widget under a point in a flat node array where a subtree directly follows its root,
 * then derives from that hit the widget a pointer acts on, the listener route and the cursor.
 * HitTester tries layer roots before the plain tree; its node and children methods call each
 * other, mapping the point into a transformed subtree on the way down. refreshPointerHover brings
 * these steps together on a view's stored input state. That state keeps widget ids, which are
 * looked up again in the current tree, because a node index only means something within one tree.
 */
#include "ui/input/hit_testing.h"

#include <cmath>

#include "ui/input/routing.h"
#include "ui/input/scroll_semantics_hooks.h"

namespace ui::input {
namespace {

constexpr std::uint16_t kPressToggleDrag = kActionPress | kActionToggle | kActionDrag;

// Layer roots are visited by HitTester::layerRoots and skipped by children, so both must use this
// same test or a widget would be tried twice or not at all.
bool isLayerRoot(const WidgetNode& n) noexcept { return isOwnLayer(n) || isOverlayKind(kindOf(n)); }

// The layer a node sorts by among its siblings: explicit, else its kind's default (own layer is
// not considered here).
std::int32_t ownLayerValue(const WidgetNode& n, const paint::LayerSettings& layers) noexcept {
  // A flag marks the explicit layer as set, so an explicit 0 still overrides the kind's default.
  if ((n.hasLayer & 1u) != 0) return n.layer;
  const std::uint8_t k = kindOf(n);
  if (isOverlayKind(k)) return layers.overlay;
  if (k >= 23 && k <= 25) return layers.surface;
  if (k == 40) return layers.tooltip;
  return layers.base;
}

// Sorts by layer, then by node index. Indexes are unique, so two nodes never tie: {0, 5} is below
// {0, 7}, and both are below {10, 1}.
struct OrderKey {
  std::int32_t layer;
  std::uint64_t index;
  bool below(const OrderKey& o) const noexcept { return layer < o.layer || (layer == o.layer && index < o.index); }
};

bool isCandidate(const WidgetNode& n, bool listeners) noexcept {
  // Comes first so that neither a listener flag nor an action can make a disabled widget or one
  // without an id a candidate.
  if (n.id == 0 || isDisabled(n)) return false;
  if (listeners && (n.pointerListener & 1u) != 0) return true;
  if ((n.actions & kPressToggleDrag) != 0 || (n.hitTestable & 1u) != 0) return true;
  const std::uint8_t k = kindOf(n);
  // These two kinds are decided by passiveHits alone; the candidate set is not consulted for them.
  // An action or hitTestable has already let them through above.
  if (k == 56 || k == 63) return (n.passiveHits & 1u) != 0;
  return inKindSet(kHitCandidateKinds, k);
}

// Serves a single run. It keeps a reference to the layer settings, so it must not outlive them.
class HitTester {
 public:
  HitTester(NodeSpan tree, const paint::LayerSettings& layers, bool listeners) noexcept
      : tree_(tree), layers_(layers), listeners_(listeners) {}

  WidgetHit run(float x, float y) const noexcept {
    if (tree_.nodes == nullptr) return {};
    if (WidgetHit h = layerRoots(x, y); h.present != 0) return h;
    return children(std::nullopt, x, y);
  }

 private:
  WidgetHit layerRoots(float x, float y) const noexcept {
    // Visits the roots from the highest key down without a sorted copy: each pass scans the tree
    // for the greatest key below the last one. The root count limits the passes, and a tree
    // without roots skips the search.
    std::uint64_t roots = 0;
    for (std::uint64_t i = 0; i < tree_.count; ++i) roots += isLayerRoot(tree_.nodes[i]) ? 1 : 0;
    std::optional<OrderKey> bound;
    for (std::uint64_t pass = 0; pass < roots; ++pass) {
      std::optional<OrderKey> best;
      for (std::uint64_t i = 0; i < tree_.count; ++i) {
        if (!isLayerRoot(tree_.nodes[i])) continue;
        const OrderKey key{paint::resolveWidgetLayer(tree_.nodes, tree_.count, i, layers_), i};
        // Keys at or above the last pick were handled already. Roots with keys (20, 2), (10, 9)
        // and (10, 4) are picked in that order.
        if (bound && !key.below(*bound)) continue;
        if (!best || best->below(key)) best = key;
      }
      if (!best) break;
      bound = best;
      // A root is entered directly, not through its ancestors, so the hidden and disclosure checks
      // that node makes on the way down are made here. The point is passed on unmapped, so
      // ancestors' transforms and clips play no part.
      if (hiddenOnChain(tree_, best->index) || insideCollapsedDisclosure(tree_, best->index)) continue;
      if (WidgetHit h = node(best->index, x, y); h.present != 0) return h;
    }
    return {};
  }

  // The children of parent (the roots without one) in descending (layer, index) order, layer
  // roots passed over.
  WidgetHit children(std::optional<std::uint64_t> parent, float x, float y) const noexcept {
    // Descendants occupy the indexes after the parent up to subtreeEnd, so the scan can stay in
    // that range; isChild then leaves out deeper descendants.
    const std::uint64_t begin = parent ? *parent + 1 : 0;
    const std::uint64_t end = parent ? subtreeEnd(tree_, *parent) : tree_.count;
    auto isChild = [&](std::uint64_t i) {
      const WidgetNode& n = tree_.nodes[i];
      const bool child = parent ? (n.hasParent != 0 && n.parentIndex == *parent) : !parentOf(tree_, i).has_value();
      return child && !isLayerRoot(n);
    };
    // Siblings mostly share one layer: then the order is plain reverse index order.
    bool oneLayer = true;
    std::optional<std::int32_t> layer;
    for (std::uint64_t i = begin; i < end && oneLayer; ++i) {
      if (!isChild(i)) continue;
      const std::int32_t l = ownLayerValue(tree_.nodes[i], layers_);
      // Compares with the previous child's layer; one difference ends the scan and selects the
      // slower ordering below.
      oneLayer = !layer || *layer == l;
      layer = l;
    }
    if (oneLayer) {
      // The decrement inside the test lets the unsigned index reach begin without wrapping: for 0
      // to 3 it visits 2, 1, 0.
      for (std::uint64_t i = end; i-- > begin;)
        if (isChild(i))
          if (WidgetHit h = node(i, x, y); h.present != 0) return h;
      return {};
    }
    // With mixed layers, each round picks the next lower key, as in layerRoots. Children 1 on
    // layer 10 and 2 and 3 on layer 0 are tried as 1, 3, 2.
    std::optional<OrderKey> bound;
    for (;;) {
      std::optional<OrderKey> best;
      for (std::uint64_t i = begin; i < end; ++i) {
        const WidgetNode& n = tree_.nodes[i];
        const bool child = parent ? (n.hasParent != 0 && n.parentIndex == *parent) : !parentOf(tree_, i).has_value();
        if (!child || isLayerRoot(n)) continue;
        const OrderKey key{ownLayerValue(n, layers_), i};
        if (bound && !key.below(*bound)) continue;
        if (!best || best->below(key)) best = key;
      }
      if (!best) return {};
      bound = best;
      if (WidgetHit h = node(best->index, x, y); h.present != 0) return h;
    }
  }

  // Tests one subtree, descendants before the node itself. The point is passed by value, so
  // mapping it here does not affect siblings.
  WidgetHit node(std::uint64_t i, float x, float y) const noexcept {
    const WidgetNode& n = tree_.nodes[i];
    if (isHidden(n)) return {};
    if (n.hasTransform != 0) {
      const float* t = n.transform;
      const bool identity = t[0] == 1 && t[1] == 0 && t[2] == 0 && t[3] == 1 && t[4] == 0 && t[5] == 0;
      if (!identity) {
        const float det = t[0] * t[3] - t[1] * t[2];
        // Written as a negated comparison so that a NaN determinant is rejected along with one
        // near zero, before the division.
        if (!(std::fabs(det) > 1e-6f)) return {};
        // Inverts x' = t0*x + t2*y + t4 and y' = t1*x + t3*y + t5. For {2, 0, 0, 2, 10, 0} and the
        // point (30, 20), px and py are 20, det is 4 and the result is (10, 10). px and py must be
        // taken first, because x is overwritten before y is computed.
        const float px = x - t[4], py = y - t[5];
        x = (t[3] * px - t[2] * py) / det;
        y = (-t[1] * px + t[0] * py) / det;
      }
    }
    const WidgetRect frame = normalisedFrame(n);
    const bool clips = kindOf(n) == 6 || n.clipsContent != 0;
    // Rejects the whole subtree at once, except for layer roots inside it, which layerRoots finds
    // separately.
    if (clips && !containsPoint(frame, x, y)) return {};
    // A kind 14 node with unrevealed content skips its children but can still be hit itself.
    if (kindOf(n) != 14 || isDisclosureContentRevealed(tree_, i))
      if (WidgetHit h = children(i, x, y); h.present != 0) return h;
    if (isCandidate(n, listeners_) && containsPoint(frame, x, y)) return hitOf(tree_, i);
    return {};
  }

  NodeSpan tree_;
  const paint::LayerSettings& layers_;
  bool listeners_;
};

// Checks a remembered id against the current tree. Passing false to isCandidate means that
// listening for pointers alone does not keep a widget hovered or pressed.
bool stillQualifies(NodeSpan tree, std::uint64_t id) noexcept {
  const std::optional<std::uint64_t> at = findNodeById(tree, id);
  if (!at || hiddenOnChain(tree, *at)) return false;
  if (!paint::isWidgetVisibleThroughClips(tree.nodes, tree.count, *at)) return false;
  return isCandidate(tree.nodes[*at], false);
}

std::uint8_t cursorFor(const WidgetHit& target) noexcept {
  if (target.present == 0) return 0;
  // An enabled link is tested before the kinds, so it gets the pointing hand whatever its kind.
  if (target.role == static_cast<std::uint8_t>(SemanticRole::link) && target.disabled == 0) return 1;
  if (target.disabled != 0) return 0;
  if (isTextInputKind(target.kind)) return 2;
  if (target.kind == 16 || target.kind == 58) return 3;
  return 0;
}

}  // namespace

WidgetHit hitOf(NodeSpan tree, std::uint64_t index) noexcept {
  if (index >= tree.count) return {};
  const WidgetNode& n = tree.nodes[index];
  const FocusTarget states = focusTargetOf(tree, index);
  WidgetHit h{};
  h.widgetId = n.id;
  h.depth = n.depth;
  h.nodeIndex = index;
  // This is the frame as laid out, neither normalised nor transformed, unlike the test in
  // HitTester::node.
  h.frame = n.layoutFrame;
  h.kind = kindOf(n);
  h.hovered = states.hovered, h.pressed = states.pressed, h.focused = states.focused;
  h.disabled = states.disabled, h.selected = states.selected;
  h.expandedValue = states.expandedValue, h.expandedPresent = states.expandedPresent;
  h.required = states.required, h.readOnly = states.readOnly, h.invalid = states.invalid;
  h.role = static_cast<std::uint8_t>(explicitRole(n));
  h.present = 1;
  return h;
}

WidgetHit hitTestWidgetAtPoint(NodeSpan tree, float x, float y, const paint::LayerSettings& layers) noexcept {
  return HitTester(tree, layers, false).run(x, y);
}

// Ordinary candidates still count here, so the hit need not listen itself; buildListenerRoute
// collects the listeners from it upwards.
WidgetHit hitTestListenerAtPoint(NodeSpan tree, float x, float y, const paint::LayerSettings& layers) noexcept {
  return HitTester(tree, layers, true).run(x, y);
}

WidgetHit resolvePointerTarget(NodeSpan tree, const WidgetHit& hit) noexcept {
  if (hit.present == 0 || hit.nodeIndex >= tree.count) return {};
  if (hit.role == static_cast<std::uint8_t>(SemanticRole::link) && hit.disabled == 0) return hit;
  const std::optional<std::uint64_t> target = interactionTarget(tree, hit.nodeIndex);
  if (!target) return hit;
  // Climbs from a kind 44 target to its nearest kind 43 ancestor; without one the target itself is
  // returned.
  if (kindOf(tree.nodes[*target]) == 44)
    for (std::optional<std::uint64_t> up = parentOf(tree, *target); up; up = parentOf(tree, *up))
      if (kindOf(tree.nodes[*up]) == 43) return hitOf(tree, *up);
  return hitOf(tree, *target);
}

void buildListenerRoute(InputViewState& input, NodeSpan tree, const WidgetHit& hit) noexcept {
  input.listenerCount = 0;
  if (hit.present == 0 || hit.nodeIndex >= tree.count) return;
  std::uint64_t nearest[kMaxListenerRoute];
  std::uint64_t found = 0;
  // Climbing from the hit outwards means that a full buffer drops the farthest listeners.
  for (std::optional<std::uint64_t> at = hit.nodeIndex; at && found < kMaxListenerRoute; at = parentOf(tree, *at)) {
    const WidgetNode& n = tree.nodes[*at];
    if (n.id != 0 && !isDisabled(n) && (n.pointerListener & 1u) != 0) nearest[found++] = n.id;
  }
  // Reverses the collected ids: nearest {c, b, a} becomes the route {a, b, c}.
  for (std::uint64_t i = 0; i < found; ++i) input.listenerRoute[i] = nearest[found - 1 - i];
  input.listenerCount = found;
}

void pruneListenerRoute(InputViewState& input, NodeSpan tree) noexcept {
  std::uint64_t kept = 0;
  for (std::uint64_t i = 0; i < input.listenerCount; ++i) {
    const std::uint64_t id = input.listenerRoute[i];
    const std::optional<std::uint64_t> at = findNodeById(tree, id);
    if (!at || hiddenOnChain(tree, *at) || !paint::isWidgetVisibleThroughClips(tree.nodes, tree.count, *at)) continue;
    const WidgetNode& n = tree.nodes[*at];
    if (isDisabled(n) || (n.pointerListener & 1u) == 0) continue;
    // Compacts in place and keeps the order; kept never exceeds i, so no unread entry is
    // overwritten.
    input.listenerRoute[kept++] = id;
  }
  input.listenerCount = kept;
}

void refreshPointerHover(RuntimeState& state, std::size_t viewIndex, float x, float y, bool pointGiven,
                         const WidgetHit* knownHit) noexcept {
  if (viewIndex >= state.viewCount) return;
  ViewRecord& view = state.views[viewIndex];
  InputViewState* input = inputViewState(state, viewIndex, true);
  if (input == nullptr) return;
  const NodeSpan tree = viewTree(view);
  if (input->focusedWidgetId != 0 && runRoutingObservation(tree, input->focusedWidgetId, scrollRequestOf(view)).present == 0) {
    input->focusedWidgetId = 0;
    input->focusedTextInputId = 0;
    input->focusVisibleWidgetId = 0;
    input->focusVisible = 0;
  }
  // Visible focus may only sit on the focused widget. If the block above cleared the focus, this
  // id is already 0.
  if (input->focusVisibleWidgetId != 0 &&
      (input->focusVisibleWidgetId != input->focusedWidgetId ||
       runRoutingObservation(tree, input->focusVisibleWidgetId, scrollRequestOf(view)).present == 0)) {
    input->focusVisibleWidgetId = 0;
    input->focusVisible = 0;
  }
  std::uint64_t hovered = 0;
  std::uint8_t cursor = 0;
  if (pointGiven) {
    const WidgetHit target = resolvePointerTarget(tree, knownHit != nullptr ? *knownHit : hitTestWidgetAtPoint(tree, x, y));
    hovered = target.present != 0 ? target.widgetId : 0;
    cursor = cursorFor(target);
  } else if (input->hoveredWidgetId != 0 && stillQualifies(tree, input->hoveredWidgetId)) {
    // Without a point no new widget is sought: the old hover and cursor stay while the widget
    // qualifies, otherwise both fall to 0.
    hovered = input->hoveredWidgetId;
    cursor = static_cast<std::uint8_t>(view.cursor & 3u);
  }
  if (input->listenerPresent != 0) {
    // Most trees have no listener at all; then the route is empty without a second hit test.
    bool listeners = false;
    // Uses the stored listener point, not x and y. With that point the route is rebuilt and can
    // gain widgets; without it the route can only shrink.
    for (std::uint64_t i = 0; i < tree.count && !listeners; ++i) listeners = (tree.nodes[i].pointerListener & 1u) != 0;
    if (listeners)
      buildListenerRoute(*input, tree, hitTestListenerAtPoint(tree, input->listenerX, input->listenerY));
    else
      input->listenerCount = 0;
  } else
    pruneListenerRoute(*input, tree);
  if (input->pressedWidgetId != 0 && !stillQualifies(tree, input->pressedWidgetId)) input->pressedWidgetId = 0;
  if (input->pointerTargetId != 0 && !stillQualifies(tree, input->pointerTargetId)) input->pointerTargetId = 0;
  input->hoveredWidgetId = hovered;
  view.cursor = static_cast<std::uint8_t>(cursor & 3u);
}

}  // namespace ui::input
