/*
 * Answers which widget an input reaches: the nearest one that takes a press, whether a node can
 * hold focus, and the path an event follows through the tree. The focus queries build on each
 * other: eligibility looks at the node itself, the visible query adds clipping, and the lookup by
 * id adds the search. An empty FocusTarget, with present 0, means no target.
 */
#include "ui/input/routing.h"

#include "ui/input/scroll_semantics_hooks.h"
#include "ui/input/semantic_hooks.h"
#include "ui/input/scrolling.h"
#include "ui/paint/scroll_observations.h"
#include "ui/paint/widget_layers.h"

namespace ui::input {
namespace {

constexpr std::uint16_t kPressToggleDrag = kActionPress | kActionToggle | kActionDrag;
// Sizes the ancestor array in buildEventRoute. The longest route is therefore 2 * 31 + 1 = 63
// entries.
constexpr std::uint64_t kMaxAncestors = 31;

}  // namespace

// Copies the node's state into a target without judging whether it may take focus. The index must
// be below tree.count, which is not checked here.
FocusTarget focusTargetOf(NodeSpan tree, std::uint64_t index) noexcept {
  const WidgetNode& n = tree.nodes[index];
  FocusTarget t{};
  t.widgetId = n.id;
  t.nodeIndex = index;
  t.frame = n.layoutFrame;
  t.kind = kindOf(n);
  t.hovered = n.hoveredState & 1u;
  t.pressed = n.pressedState & 1u;
  t.focused = n.focusedState & 1u;
  t.disabled = isDisabled(n) ? 1 : 0;
  t.selected = isSelected(n) ? 1 : 0;
  t.expandedPresent = n.expandedPresent != 0 ? 1 : 0;
  // The value counts only when the node has an expanded state; otherwise it is reported as 0.
  t.expandedValue = t.expandedPresent != 0 ? (n.expandedValue & 1u) : 0;
  t.required = n.required & 1u;
  t.readOnly = n.readOnly & 1u;
  t.invalid = n.invalid & 1u;
  t.present = 1;
  return t;
}

std::optional<std::uint64_t> interactionTarget(NodeSpan tree, std::uint64_t index) noexcept {
  std::optional<std::uint64_t> at = index < tree.count ? std::optional<std::uint64_t>(index) : std::nullopt;
  // The step limit ends the climb even if parent links form a loop.
  for (std::uint64_t steps = 0; at && steps <= tree.count; ++steps) {
    const WidgetNode& n = tree.nodes[*at];
    // Nodes with id 0 and disabled nodes are passed over, not treated as a stop, so a press on a
    // disabled button can still reach an enabled ancestor that takes presses.
    if (n.id != 0 && !isDisabled(n) && ((n.actions & kPressToggleDrag) != 0 || inKindSet(kInteractiveKinds, kindOf(n))))
      return at;
    at = parentOf(tree, *at);
  }
  return std::nullopt;
}

paint::ScrollObservationRequest builtInScrollRequest(NodeSpan tree, const LayoutContext& context) noexcept {
  return {tree.nodes, tree.count, nullptr, nullptr, nullptr, &context};
}

FocusTarget queryFocusEligibility(NodeSpan tree, std::uint64_t index,
                                  const paint::ScrollObservationRequest& scroll) noexcept {
  if (index >= tree.count) return {};
  // Tested before any focusable flag, so a hidden or collapsed node is refused even when it is
  // marked focusable.
  if (hiddenOnChain(tree, index) || insideCollapsedDisclosure(tree, index)) return {};
  const WidgetNode& n = tree.nodes[index];
  if (n.id == 0 || isDisabled(n)) return {};
  // The node's own flag or focus action settles the matter before its hook is asked.
  if ((n.focusable & 1u) != 0 || (n.actions & kActionFocus) != 0) return focusTargetOf(tree, index);
  // A widget with a semantic actions hook is focusable when the hook says so; its kind and role
  // then decide nothing, and only a scroll can still make it a target.
  if (n.policyHook != nullptr) {
    if (askSemanticActions(n).focusable == 1) return focusTargetOf(tree, index);
  } else if (explicitRole(n) == SemanticRole::treeitem || inKindSet(kFocusableKinds, kindOf(n))) {
    return focusTargetOf(tree, index);
  }
  if (paint::collectScrollSemantics(scroll, index).scrollable != 0)
    return focusTargetOf(tree, index);
  return {};
}

FocusTarget queryVisibleFocusTarget(NodeSpan tree, std::uint64_t index,
                                    const paint::ScrollObservationRequest& scroll) noexcept {
  if (index >= tree.count) return {};
  FocusTarget t = queryFocusEligibility(tree, index, scroll);
  // Clipping is tested last, and only for nodes that could take focus at all.
  if (t.present == 0 || !paint::isWidgetVisibleThroughClips(tree.nodes, tree.count, index)) return {};
  return t;
}

FocusTarget runRoutingObservation(NodeSpan tree, std::uint64_t widgetId,
                                  const paint::ScrollObservationRequest& scroll) noexcept {
  const std::optional<std::uint64_t> at = findNodeById(tree, widgetId);
  if (!at) return {};
  return queryVisibleFocusTarget(tree, *at, scroll);
}

bool canWidgetTakeFocus(RuntimeState& state, std::size_t viewIndex, std::uint64_t widgetId) noexcept {
  if (viewIndex >= state.viewCount) return false;
  ViewRecord& view = state.views[viewIndex];
  const NodeSpan tree = viewTree(view);
  const paint::ScrollObservationRequest scroll = scrollRequestOf(view);
  const std::optional<std::uint64_t> at = findNodeById(tree, widgetId);
  if (!at) return false;
  // A widget that is no visible focus target (scrolled out of sight) still qualifies when its
  // node is a focus target; scrolling then decides whether it can be brought into sight.
  if (queryFocusEligibility(tree, *at, scroll).present == 0) return false;
  // This works on the mutable state, so asking the question may itself scroll the view.
  return scrollWidgetIntoView(state, viewIndex, *at);
}

// Lists the ancestors from the root down (phase 0), the target (phase 1), then the ancestors back
// up (phase 2). For node 5 inside 3 inside root 0 the order is 0, 3, 5, 3, 0.
EventRoute buildEventRoute(RuntimeState& state, NodeSpan tree, std::uint64_t index) noexcept {
  // A bad index or absent pools give an empty route with Success, so the count must be checked as
  // well as the error.
  if (index >= tree.count || state.inputPools == nullptr) return {nullptr, 0, PlatformError::Success};
  std::uint64_t chain[kMaxAncestors];
  std::uint64_t ancestors = 0;
  for (std::optional<std::uint64_t> at = parentOf(tree, index); at; at = parentOf(tree, *at)) {
    // Checked before the write, so a 32nd ancestor returns an error instead of overrunning the
    // array. It also ends a loop of parent links.
    if (ancestors == kMaxAncestors) return {nullptr, 0, PlatformError::WidgetDepthExceeded};
    chain[ancestors++] = *at;
  }
  // The route lives in the state's shared buffer, so building another route overwrites it.
  RouteEntry* out = state.inputPools->routeBuffer;
  if (2 * ancestors + 1 > kMaxRouteEntries) return {nullptr, 0, PlatformError::WidgetEventRouteListFull};
  auto entry = [&](std::uint64_t node, std::uint8_t phase) {
    const WidgetNode& n = tree.nodes[node];
    return RouteEntry{node, n.id, n.layoutFrame.x, n.layoutFrame.y, n.layoutFrame.width, n.layoutFrame.height, phase,
                      kindOf(n)};
  };
  std::uint64_t k = 0;
  // The chain was gathered nearest first, so it is read backwards here. Comparing before
  // decrementing keeps the unsigned counter correct when there are no ancestors.
  for (std::uint64_t a = ancestors; a-- > 0;) out[k++] = entry(chain[a], 0);
  out[k++] = entry(index, 1);
  for (std::uint64_t a = 0; a < ancestors; ++a) out[k++] = entry(chain[a], 2);
  return {out, k, PlatformError::Success};
}

}  // namespace ui::input
