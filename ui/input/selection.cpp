/*
 * Selects one widget while clearing the rest of its group, and gives a focused text input its
 * first caret. selectWidget sorts the node into a group kind, then decides membership by a policy
 * program or by sameGroup, edits the retained nodes in place and rebuilds the semantic tree once
 * at the end. A default answer means that nothing was changed. The member table is a static buffer
 * shared by all calls, so calls must not overlap.
 */
#include "ui/input/selection.h"

#include "ui/input/selection_hooks.h"
#include "ui/input/semantic_tree.h"
#include "ui/input/view_refresh.h"
#include "ui/paint/widget_layers.h"

namespace ui::input {
namespace {

// Either mark counts: a node with value 1 but without the selected bit is selected, so deselecting
// has to clear both.
bool isSelectedState(const WidgetNode& n) noexcept { return isSelected(n) || n.value >= 0.5f; }

// parentIndex is read only when both nodes have a parent; two parentless nodes count as siblings.
bool siblings(const WidgetNode& a, const WidgetNode& b) noexcept {
  if (a.hasParent == 0 || b.hasParent == 0) return a.hasParent == b.hasParent;
  return a.parentIndex == b.parentIndex;
}

enum class Group { none, tree, menu, siblings, radio };

// The explicit role is tested before the kind, so a kind 42 node with the treeitem role belongs to
// its tree and not to its siblings.
Group groupOf(const WidgetNode& n) noexcept {
  if (explicitRole(n) == SemanticRole::treeitem) return Group::tree;
  switch (kindOf(n)) {
    case 41: return Group::menu;
    case 42:
    case 44:
    case 46: return Group::siblings;
    case 48: return Group::radio;
    default: return Group::none;
  }
}

bool sameGroup(NodeSpan tree, Group g, std::uint64_t w, std::uint64_t k) noexcept {
  const WidgetNode& a = tree.nodes[w];
  const WidgetNode& b = tree.nodes[k];
  switch (g) {
    // Compares optionals, so tree items that have no root at all form one group together.
    case Group::tree: return explicitRole(b) == SemanticRole::treeitem && treeRootOf(tree, w) == treeRootOf(tree, k);
    case Group::menu:
    // The kinds must match as well: 42 and 44 share a group value, yet selecting one leaves a
    // sibling of the other kind alone.
    case Group::siblings: return groupOf(b) == g && kindOf(b) == kindOf(a) && explicitRole(b) != SemanticRole::treeitem &&
                                 siblings(a, b);
    case Group::radio: {
      if (groupOf(b) != Group::radio) return false;
      const std::optional<std::uint64_t> ga = radioGroupOf(tree, w), gb = radioGroupOf(tree, k);
      // A radio inside a group never matches one outside; only when neither has a group does the
      // shared parent decide.
      if (ga || gb) return ga == gb;
      return siblings(a, b);
    }
    case Group::none: return false;
  }
  return false;
}

// A node clipped away entirely gives an empty rectangle, which selectWidget handles when it picks
// the repaint area.
WidgetRect clippedFrame(NodeSpan tree, std::uint64_t i) noexcept {
  const CommandExtent c = paint::clipRectToAncestors(tree.nodes, tree.count, i, tree.nodes[i].layoutFrame);
  return c.present != 0 ? WidgetRect{c.x, c.y, c.width, c.height} : WidgetRect{};
}

}  // namespace

// A policy hook on a kind 48 or 11 node answers instead of the walk. The walk starts at the
// parent, so a kind 11 node is not its own group; the nearest one above wins.
std::optional<std::uint64_t> radioGroupOf(NodeSpan tree, std::uint64_t index) noexcept {
  if (index < tree.count && tree.nodes[index].policyHook != nullptr &&
      (kindOf(tree.nodes[index]) == 48 || kindOf(tree.nodes[index]) == 11))
    return askPolicyTarget(tree, SelectionPolicy::radio, index);
  for (std::optional<std::uint64_t> at = parentOf(tree, index); at; at = parentOf(tree, *at))
    if (kindOf(tree.nodes[*at]) == 11) return at;
  return std::nullopt;
}

std::optional<std::uint64_t> treeRootOf(NodeSpan tree, std::uint64_t index) noexcept {
  if (index < tree.count && tree.nodes[index].policyHook != nullptr) {
    const WidgetNode& n = tree.nodes[index];
    if (explicitRole(n) == SemanticRole::treeitem || explicitRole(n) == SemanticRole::tree || kindOf(n) == 59)
      return askPolicyTarget(tree, SelectionPolicy::tree, index);
  }
  for (std::optional<std::uint64_t> at = parentOf(tree, index); at; at = parentOf(tree, *at))
    if (kindOf(tree.nodes[*at]) == 59 || explicitRole(tree.nodes[*at]) == SemanticRole::tree) return at;
  return std::nullopt;
}

SelectionAnswer selectWidget(RuntimeState& state, std::size_t viewIndex, std::uint64_t widgetId) noexcept {
  if (viewIndex >= state.viewCount) return {};
  ViewRecord& view = state.views[viewIndex];
  WidgetNode* nodes = view.retained.nodes;
  const NodeSpan tree = viewTree(view);
  const std::optional<std::uint64_t> at = findNodeById(tree, widgetId);
  if (!at || isDisabled(tree.nodes[*at])) return {};
  const Group g = groupOf(tree.nodes[*at]);
  if (g == Group::none) return {};
  // A policy program names the group (and may refuse a menu item's selection).
  static std::uint8_t members[selection_policy::kMaxNodes];
  const std::optional<SelectionPolicy> policy = selectionPolicyOf(tree.nodes[*at]);
  const bool program = policy && tree.nodes[*at].policyHook != nullptr;
  if (program && !askSelectionGroup(tree, *policy, *at, members)) return {};
  const auto member = [&](std::uint64_t k) { return program ? members[k] != 0 : sameGroup(tree, g, *at, k); };
  // Without a program, a menu item is selected only if it or a member of its group already is. A
  // menu with nothing selected therefore stays that way.
  if (g == Group::menu && !program) {
    bool held = false;
    for (std::uint64_t k = 0; k < tree.count && !held; ++k)
      held = (k == *at || sameGroup(tree, g, *at, k)) && isSelectedState(tree.nodes[k]);
    if (!held) return {};
  }
  WidgetRect repaint{};
  bool deselected = false;
  for (std::uint64_t k = 0; k < tree.count; ++k) {
    if (k == *at || !member(k) || !isSelectedState(tree.nodes[k])) continue;
    // Clears only bit 0, which holds the selection; the other bits of the field are kept.
    nodes[k].expanded &= static_cast<std::uint8_t>(~1u);
    nodes[k].value = 0.0f;
    repaint = uniteRects(repaint, clippedFrame(tree, k));
    deselected = true;
  }
  WidgetNode& w = nodes[*at];
  // Stricter than isSelectedState: a node at value 0.7 counts as selected but is still brought to
  // the bit plus exactly 1.
  const bool already = isSelected(w) && w.value == 1.0f;
  if (already && !deselected) return {};
  if (!already) repaint = uniteRects(repaint, clippedFrame(tree, *at));
  w.expanded |= 1u;
  w.value = 1.0f;
  SelectionAnswer answer{};
  answer.status = rebuildSemanticTree(state, viewIndex);
  if (failed(answer.status)) return answer;
  // When the changed nodes are all clipped away the union is empty, and the widget's whole layout
  // frame is used instead.
  answer.repaint = repaint.width > 0 && repaint.height > 0 ? repaint : w.layoutFrame;
  answer.present = 1;
  return answer;
}

CaretAnswer giveFocusedInputCaret(RuntimeState& state, std::size_t viewIndex) noexcept {
  if (viewIndex >= state.viewCount) return {};
  ViewRecord& view = state.views[viewIndex];
  const InputViewState* input = inputViewState(state, viewIndex, false);
  if (input == nullptr) return {};
  const NodeSpan tree = viewTree(view);
  const std::optional<std::uint64_t> at = findNodeById(tree, input->focusedWidgetId);
  if (!at) return {};
  WidgetNode& n = view.retained.nodes[*at];
  const std::uint8_t k = kindOf(n);
  // Only kinds 35 to 39 get a caret, and only when enabled and visible. A selection already
  // present is left alone, so a user's caret is not moved.
  if (k < 35 || k > 39 || isDisabled(n) || hiddenOnChain(tree, *at) ||
      !paint::isWidgetVisibleThroughClips(tree.nodes, tree.count, *at) || n.selection.present != 0)
    return {};
  n.selection.present = 1;
  // Anchor and focus coincide, a caret with nothing selected, at the end of the text: both are 5
  // for "hello" and 0 for an empty input.
  n.selection.anchor = n.selection.focus = n.labelLength;
  const PlatformError e = rebuildSemanticTree(state, viewIndex);
  return {e, static_cast<std::uint8_t>(failed(e) ? 0 : 1)};
}

}  // namespace ui::input
