/*
 * Answers which open surface scopes a widget by climbing its parent chain, and closes a surface
 * while moving input state out of it. At each node the climb looks at the node itself, then at
 * popups hanging from it, before going on to the parent. Closing works in a fixed order:
 * permission, the focus target, hiding, clearing hover, press and listener state, then a rebuild
 * of the semantic tree. Where the view carries a view program and the tree fits its node budget,
 * the program's answers replace the built-in choices. Input state holds widget ids while the tree
 * walks use indices, so ids are looked up before membership is tested.
 */
#include "ui/input/surfaces.h"

#include "ui/frame/canvas_frame.h"
#include "ui/input/routing.h"
#include "ui/input/scroll_semantics_hooks.h"
#include "ui/input/semantic_tree.h"
#include "ui/input/surface_hooks.h"
#include "ui/input/tooltips.h"
#include "ui/paint/widget_layers.h"

namespace ui::input {
namespace {

bool isOpenSurface(const WidgetNode& n) noexcept { return inKindSet(kSurfaceKinds, kindOf(n)) && !isHidden(n); }

bool isOpenPopupKind(std::uint8_t kind) noexcept { return isOverlayKind(kind) || (kind >= 23 && kind <= 25); }

// An id that no longer names a node counts as outside, so state that refers to a vanished widget
// is left alone by the clearing steps in dismissSurface.
bool idInside(NodeSpan tree, std::uint64_t id, std::uint64_t surface) noexcept {
  const std::optional<std::uint64_t> at = findNodeById(tree, id);
  return at && insideSurface(tree, *at, surface);
}

// The open popup, menu or overlay anchored to the node on the highest layer (ties: the later one).
std::optional<std::uint64_t> anchoredPopupOf(NodeSpan tree, std::uint64_t at) noexcept {
  std::optional<std::uint64_t> best;
  std::int32_t bestLayer = 0;
  // The subtree ends at the first node no deeper than the ancestor (one pass, no separate end).
  const std::uint64_t depth = tree.nodes[at].depth;
  // With the node at depth 1 and index 1, a popup at index 2 and its items at 3 and 4 are visited,
  // and a sibling of depth 1 at index 5 ends the loop. Only direct children pass the parent test
  // below, so a popup nested deeper is found from its own anchor instead.
  for (std::uint64_t k = at + 1; k < tree.count && tree.nodes[k].depth > depth; ++k) {
    const WidgetNode& c = tree.nodes[k];
    if (c.hasParent == 0 || c.parentIndex != at || !isOwnLayer(c) || isHidden(c) || !isOpenPopupKind(kindOf(c)))
      continue;
    const std::int32_t layer = paint::resolveWidgetLayer(tree.nodes, tree.count, k);
    if (!best || layer >= bestLayer) best = k, bestLayer = layer;
  }
  return best;
}

// The same answer from the tree's own-layer widgets: those whose parent is the node and which lie
// inside its subtree are the children the walk above finds.
std::optional<std::uint64_t> anchoredPopupOf(NodeSpan tree, std::uint64_t at, const OwnLayerNodes& layers) noexcept {
  std::optional<std::uint64_t> best;
  std::int32_t bestLayer = 0;
  for (std::size_t e = 0; e < layers.count; ++e) {
    const OwnLayerNodes::Entry& l = layers.entries[e];
    // The cheap tests on the entry come first, and the bound on the index must hold before the
    // node is read.
    if (l.index <= at || l.hasParent == 0 || l.parent != at || l.insideParent == 0 || l.index >= tree.count) continue;
    const WidgetNode& c = tree.nodes[l.index];
    if (!isOwnLayer(c) || isHidden(c) || !isOpenPopupKind(kindOf(c))) continue;
    const std::int32_t layer = paint::resolveWidgetLayer(tree.nodes, tree.count, l.index);
    // Ties go to the later entry, which matches the walk above as long as the entries ascend by
    // node index.
    if (!best || layer >= bestLayer) best = l.index, bestLayer = layer;
  }
  return best;
}

// The view program decides the view's surfaces (trees within a canvas view's node budget).
bool programDecides(const ViewRecord& view) noexcept {
  return view.viewProgram != nullptr && viewTree(view).count <= kMaxProgramSurfaceNodes;
}

}  // namespace

// A surface counts as inside itself, and a popup anchored within another surface counts as inside
// that one too, since the climb passes through its anchor. The step limit ends the climb even if
// the parent links form a loop.
bool insideSurface(NodeSpan tree, std::uint64_t node, std::uint64_t surface) noexcept {
  std::optional<std::uint64_t> at = node < tree.count ? std::optional<std::uint64_t>(node) : std::nullopt;
  for (std::uint64_t steps = 0; at && steps <= tree.count; ++steps) {
    if (*at == surface) return true;
    at = parentOf(tree, *at);
  }
  return false;
}

std::optional<std::uint64_t> surfaceScopeOf(NodeSpan tree, std::uint64_t index) noexcept {
  return surfaceScopeIn(tree, index, nullptr);
}

std::uint64_t surfaceScopeIndexIn(NodeSpan tree, std::uint64_t index, const SurfaceScopeTable* table,
                                  const OwnLayerNodes* layers) noexcept {
  std::optional<std::uint64_t> at = index < tree.count ? std::optional<std::uint64_t>(index) : std::nullopt;
  for (std::uint64_t steps = 0; at && steps <= tree.count; ++steps) {
    const WidgetNode& n = tree.nodes[*at];
    // The order of these tests decides the scope: an open popup beats its own table entry, and a
    // table entry beats a popup anchored to the same node. A node's entry is also read before its
    // parent is looked at, so a named scope can override the surface that encloses the node.
    if (!isHidden(n) && isOpenPopupKind(kindOf(n))) return *at;
    // A visible tooltip ends the climb with no scope, even if an open dialog lies further up the
    // chain.
    if (!isHidden(n) && kindOf(n) == 40) return UINT64_MAX;
    // Each node has three table entries and the first is its scope, so node 5 reads entry 15. The
    // bound keeps that read within the budget the table is sized for.
    if (table != nullptr && *at < kMaxProgramSurfaceNodes)
      if (const std::uint16_t named = table->entries[3 * *at]; named != kNoSurfaceIndex) return named;
    if (const std::optional<std::uint64_t> child = layers != nullptr ? anchoredPopupOf(tree, *at, *layers)
                                                                       : anchoredPopupOf(tree, *at))
      return *child;
    at = parentOf(tree, *at);
  }
  return UINT64_MAX;
}

const SurfaceScopeTable* programSurfaceScopes(const ViewRecord& view) noexcept {
  if (!programDecides(view)) return nullptr;
  // The next call overwrites this table, so a caller must finish with the pointer before asking
  // again. dismissSurfaceScope fills a table of its own and leaves this one untouched.
  static SurfaceScopeTable table;  // UI thread only; too large for every caller's stack
  computeSurfaceScopes(view, surface_scope::kSurfaces, table);
  return &table;
}

std::optional<std::uint64_t> surfaceScopeOf(const ViewRecord& view, std::uint64_t index) noexcept {
  const NodeSpan tree = viewTree(view);
  if (index >= tree.count) return std::nullopt;
  return surfaceScopeIn(tree, index, programSurfaceScopes(view), ownLayerNodesOf(view));
}

SurfaceDismissal dismissSurfaceScope(RuntimeState& state, std::size_t viewIndex, std::uint64_t index) noexcept {
  if (viewIndex >= state.viewCount) return {};
  const NodeSpan tree = viewTree(state.views[viewIndex]);
  // The program's entry is final here: none means nothing closes, with no fallback to the climb
  // below.
  if (index < tree.count && programDecides(state.views[viewIndex])) {
    static SurfaceScopeTable table;  // UI thread only; too large for every caller's stack
    computeSurfaceScopes(state.views[viewIndex], surface_scope::kDismissal, table);
    const std::uint16_t surface = table.entries[3 * index];
    return surface == kNoSurfaceIndex ? SurfaceDismissal{} : dismissSurface(state, viewIndex, surface);
  }
  std::optional<std::uint64_t> at = index < tree.count ? std::optional<std::uint64_t>(index) : std::nullopt;
  for (std::uint64_t steps = 0; at && steps <= tree.count; ++steps) {
    if (isOpenSurface(tree.nodes[*at])) return dismissSurface(state, viewIndex, *at);
    std::optional<std::uint64_t> best;
    std::int32_t bestLayer = 0;
    const std::uint64_t end = subtreeEnd(tree, *at);
    for (std::uint64_t k = *at + 1; k < end; ++k) {
      const WidgetNode& c = tree.nodes[k];
      if (c.hasParent == 0 || c.parentIndex != *at || !isOwnLayer(c) || !isOpenSurface(c)) continue;
      const std::int32_t layer = paint::resolveWidgetLayer(tree.nodes, tree.count, k);
      // For popups on layers 2, 5 and 5, the third wins: an equal layer replaces the earlier
      // choice.
      if (!best || layer >= bestLayer) best = k, bestLayer = layer;
    }
    if (best) return dismissSurface(state, viewIndex, *best);
    at = parentOf(tree, *at);
  }
  return {};
}

std::optional<std::uint64_t> focusReturnTarget(RuntimeState& state, std::size_t viewIndex,
                                               std::uint64_t surface) noexcept {
  if (viewIndex >= state.viewCount) return std::nullopt;
  const ViewRecord& view = state.views[viewIndex];
  const NodeSpan tree = viewTree(view);
  if (surface >= tree.count) return std::nullopt;
  if (view.focusReturnProgram != nullptr && tree.count <= kMaxProgramSurfaceNodes) {
    const InputViewState* input = inputViewState(state, viewIndex, false);
    // Without input state for the view, focus is reported to the program as outside the surface.
    const bool inside = input != nullptr && idInside(tree, input->focusedWidgetId, surface);
    return resolveFocusReturn(view, view.focusReturnProgram, surface, inside ? focus_return::kFocusInside : 0);
  }
  // A surface that is not on its own layer has no anchor to return to, so the caller clears focus
  // instead.
  if (!isOwnLayer(tree.nodes[surface])) return std::nullopt;
  const std::optional<std::uint64_t> anchor = parentOf(tree, surface);
  if (!anchor) return std::nullopt;
  if (runRoutingObservation(tree, tree.nodes[*anchor].id, scrollRequestOf(view)).present != 0) return anchor;
  for (std::uint64_t k = 0; k < tree.count; ++k) {
    const WidgetNode& c = tree.nodes[k];
    // The surface is still open at this point, so it must be skipped or focus could return to the
    // very surface being closed.
    if (k == surface || c.hasParent == 0 || c.parentIndex != *anchor) continue;
    if (runRoutingObservation(tree, c.id, scrollRequestOf(view)).present != 0) return k;
  }
  return std::nullopt;
}

// A result with present at 0 and no failed status means nothing was closed. Dismissing an already
// hidden surface ends that way, so repeated calls do no further work.
SurfaceDismissal dismissSurface(RuntimeState& state, std::size_t viewIndex, std::uint64_t surface) noexcept {
  if (viewIndex >= state.viewCount) return {};
  ViewRecord& view = state.views[viewIndex];
  const NodeSpan tree = viewTree(view);
  namespace sd = surface_dismissal;
  const bool program = programDecides(view);
  if (program) {
    // The program is asked even about an index out of range (argument 0) or a hidden surface, and
    // its permission does not bypass the check that follows.
    std::uint8_t argument = 0;
    if (surface < tree.count) argument = static_cast<std::uint8_t>(sd::kSurfaceValid | (isHidden(tree.nodes[surface]) ? sd::kSurfaceHidden : 0));
    if (askSurfaceDismissal(view, sd::kPermit, argument) == 0) return {};
  }
  if (surface >= tree.count || isHidden(tree.nodes[surface])) return {};
  InputViewState* input = inputViewState(state, viewIndex, true);
  if (input == nullptr) return {};
  WidgetNode& s = view.retained.nodes[surface];
  // When clipping leaves no rectangle, the whole layout frame is reported for repainting.
  const CommandExtent clipped = paint::clipRectToAncestors(tree.nodes, tree.count, surface, s.layoutFrame);
  SurfaceDismissal answer{};
  answer.surfaceId = s.id;
  answer.visible = clipped.present != 0 ? WidgetRect{clipped.x, clipped.y, clipped.width, clipped.height}
                                         : s.layoutFrame;
  // The focus-return target is found before the surface hides, so membership reads the open tree.
  const bool focusInside = program ? askSurfaceDismissal(view, sd::kReturnFocus,
                                                          idInside(tree, input->focusedWidgetId, surface) ? 1 : 0) != 0
                                   : idInside(tree, input->focusedWidgetId, surface);
  // The widget id focus returns to (0: none) and whether it is a text input.
  std::uint64_t returnId = 0;
  bool returnsToTextInput = false;
  if (focusInside)
    if (const std::optional<std::uint64_t> to = focusReturnTarget(state, viewIndex, surface)) {
      returnId = tree.nodes[*to].id;
      returnsToTextInput = isTextInputKind(kindOf(tree.nodes[*to]));
    }
  // Only the lowest bit is set, which leaves the other bits of the field as they were.
  s.hidden |= 1u;
  if (kindOf(s) == 40) forgetDismissedTooltip(state, viewIndex, s.id);
  // With no return target returnId is 0, so all three ids are cleared rather than left on a hidden
  // widget.
  if (focusInside) {
    input->focusVisible = 0;
    input->focusedWidgetId = returnId;
    input->focusVisibleWidgetId = returnId;
    input->focusedTextInputId = returnsToTextInput ? returnId : 0;
  }
  // These flags are read after the focus move, so kFocusVisibleInside describes the new id. It is
  // normally set when focus was outside the surface but the focus-visible id was not.
  std::uint8_t inside = 0;
  if (idInside(tree, input->focusVisibleWidgetId, surface)) inside |= sd::kFocusVisibleInside;
  if (idInside(tree, input->hoveredWidgetId, surface)) inside |= sd::kHoveredInside;
  if (idInside(tree, input->pressedWidgetId, surface)) inside |= sd::kPressedInside;
  std::uint8_t clear = 0;
  if (program) {
    clear = askSurfaceDismissal(view, sd::kClearStates, inside);
  } else {
    if ((inside & sd::kFocusVisibleInside) != 0) clear |= sd::kClearFocusVisibleId | sd::kClearFocusVisible;
    // Built-in clearing ties the cursor to hover, while a program may clear either one alone.
    if ((inside & sd::kHoveredInside) != 0) clear |= sd::kClearHovered | sd::kClearCursor;
    if ((inside & sd::kPressedInside) != 0) clear |= sd::kClearPressed;
  }
  if ((clear & sd::kClearFocusVisibleId) != 0) input->focusVisibleWidgetId = 0;
  if ((clear & sd::kClearFocusVisible) != 0) input->focusVisible = 0;
  if ((clear & sd::kClearHovered) != 0) input->hoveredWidgetId = 0;
  if ((clear & sd::kClearCursor) != 0) view.cursor = 0;
  if ((clear & sd::kClearPressed) != 0) input->pressedWidgetId = 0;
  if (idInside(tree, input->pointerTargetId, surface)) input->pointerTargetId = 0;
  // The count is capped at the array size, so the loops below stay within keep and routeInside.
  const std::size_t routeCount = input->listenerCount < kMaxListenerRoute ? input->listenerCount : kMaxListenerRoute;
  std::uint8_t keep[kMaxListenerRoute];
  for (std::size_t i = 0; i < routeCount; ++i) {
    const std::uint64_t id = input->listenerRoute[i];
    // Zero ids are kept, so only entries that resolve to a widget in the surface drop out by
    // default.
    keep[i] = id != 0 && idInside(tree, id, surface) ? 0 : 1;
  }
  if (program && routeCount != 0) {
    std::uint8_t routeInside[kMaxListenerRoute];
    for (std::size_t i = 0; i < routeCount; ++i) routeInside[i] = keep[i] == 0 ? 1 : 0;
    askSurfaceListeners(view, routeInside, routeCount, keep);
  }
  // The route is compacted in place and keeps its order: 7, 8, 9 with 8 inside becomes 7, 9 with a
  // count of 2. The write position never passes the read position, so no unread entry is lost.
  std::uint64_t kept = 0;
  for (std::size_t i = 0; i < routeCount; ++i)
    if (keep[i] != 0) input->listenerRoute[kept++] = input->listenerRoute[i];
  input->listenerCount = kept;
  // The rebuild comes last so that it sees the hidden surface and the new focus. If it fails, the
  // caller gets only the status, while the surface stays hidden and the input changes stand.
  answer.status = rebuildSemanticTree(state, viewIndex);
  if (failed(answer.status)) return {0, {}, 0, answer.status};
  answer.present = 1;
  return answer;
}

}  // namespace ui::input
