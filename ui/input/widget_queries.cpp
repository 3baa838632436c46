#include "ui/input/widget_queries.h"

#include <cstring>

#include "ui/layout/scroll_content.h"

namespace ui::input {

std::uint64_t subtreeEnd(NodeSpan tree, std::uint64_t index) noexcept {
  std::uint64_t end = index + 1;
  while (end < tree.count && tree.nodes[end].depth > tree.nodes[index].depth) ++end;
  return end;
}

std::uint64_t findNodeIndexByScan(NodeSpan tree, std::uint64_t id) noexcept {
  for (std::uint64_t i = 0; i < tree.count; ++i)
    if (tree.nodes[i].id == id) {
      id_memo::slots[id_memo::slotOf(id)] = {tree.nodes, tree.count, id, i};
      return i;
    }
  return tree.count;
}

void noteNodeIndex(NodeSpan tree, std::uint64_t id, std::uint64_t index) noexcept {
  if (id == 0 || index >= tree.count || tree.nodes[index].id != id) return;
  id_memo::slots[id_memo::slotOf(id)] = {tree.nodes, tree.count, id, index};
}

namespace {

// The lists of the last few trees asked about, each under the tree it was found in.
struct OwnLayerMemo {
  std::uint64_t viewId;
  const WidgetNode* nodes;
  std::uint64_t count;
  std::uint64_t generation;
  std::uint64_t layoutGeneration;
  bool fits;
  bool scrollContainers;  // a node of kind 6 stands in the tree
  OwnLayerNodes list;
};
constexpr std::size_t kOwnLayerMemos = 4;
thread_local OwnLayerMemo ownLayerMemo[kOwnLayerMemos];
thread_local std::size_t ownLayerNext = 0;

// The memo of the view's laid-out tree, found with one walk when the tree or its generations
// changed (null without a tree).
const OwnLayerMemo* ownLayerMemoOf(const ViewRecord& view) noexcept {
  const NodeSpan tree = viewTree(view);
  if (tree.nodes == nullptr) return nullptr;
  const RetainedLayout& r = view.retained;
  // Each answer is noted as the last one for the inline check (a slot is only ever rewritten
  // here, with the note moved to it).
  const auto answer = [](const OwnLayerMemo& m) {
    own_layer_memo::last = {m.viewId,         m.nodes, m.count, m.generation, m.layoutGeneration,
                            m.fits ? &m.list : nullptr, m.scrollContainers};
    return &m;
  };
  for (const OwnLayerMemo& m : ownLayerMemo)
    if (m.nodes == tree.nodes && m.viewId == view.id && m.count == tree.count && m.generation == r.generation &&
        m.layoutGeneration == r.layoutGeneration)
      return answer(m);
  OwnLayerMemo& m = ownLayerMemo[ownLayerNext];
  ownLayerNext = (ownLayerNext + 1) % kOwnLayerMemos;
  m = {view.id, tree.nodes, tree.count, r.generation, r.layoutGeneration, true, false, {}};
  for (std::uint64_t i = 0; i < tree.count; ++i) {
    const WidgetNode& n = tree.nodes[i];
    if (kindOf(n) == 6) m.scrollContainers = true;
    if (!isOwnLayer(n) || !m.fits) continue;
    if (m.list.count == kMaxOwnLayerNodes) {
      m.fits = false;
      continue;
    }
    const bool parented = n.hasParent != 0;
    const bool inside = parented && n.parentIndex < i && i < subtreeEnd(tree, n.parentIndex);
    m.list.entries[m.list.count++] = {i, n.parentIndex, static_cast<std::uint8_t>(parented ? 1 : 0),
                                      static_cast<std::uint8_t>(inside ? 1 : 0)};
  }
  return answer(m);
}

}  // namespace

const OwnLayerNodes* findOwnLayerNodes(const ViewRecord& view) noexcept {
  const OwnLayerMemo* m = ownLayerMemoOf(view);
  return m != nullptr && m->fits ? &m->list : nullptr;
}

bool findScrollContainers(const ViewRecord& view) noexcept {
  const OwnLayerMemo* m = ownLayerMemoOf(view);
  return m != nullptr && m->scrollContainers;
}

WidgetRect normalisedFrame(const WidgetNode& n) noexcept {
  WidgetRect r = n.layoutFrame;
  if (r.width < 0) {
    r.x += r.width;
    r.width = -r.width;
  }
  if (r.height < 0) {
    r.y += r.height;
    r.height = -r.height;
  }
  return r;
}

bool containsPoint(WidgetRect r, float x, float y) noexcept {
  if (!(r.width > 0) || !(r.height > 0)) return false;
  return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
}

bool hiddenOnChain(NodeSpan tree, std::uint64_t index) noexcept {
  std::optional<std::uint64_t> at = index < tree.count ? std::optional<std::uint64_t>(index) : std::nullopt;
  // Parent links point to earlier nodes, so the walk ends; the bound guards a broken tree.
  for (std::uint64_t steps = 0; at && steps <= tree.count; ++steps) {
    if (isHidden(tree.nodes[*at])) return true;
    at = parentOf(tree, *at);
  }
  return false;
}

bool isDisclosureContentRevealed(NodeSpan tree, std::uint64_t index) noexcept {
  return index < tree.count && layout::isExpanderContentRevealed(tree.nodes, tree.count, index);
}

bool insideCollapsedDisclosure(NodeSpan tree, std::uint64_t index) noexcept {
  std::optional<std::uint64_t> at = parentOf(tree, index);
  for (std::uint64_t steps = 0; at && steps <= tree.count; ++steps) {
    if (kindOf(tree.nodes[*at]) == 14 && !isDisclosureContentRevealed(tree, *at)) return true;
    at = parentOf(tree, *at);
  }
  return false;
}

InputViewState* findInputViewState(RuntimeState& state, std::size_t viewIndex, bool create) noexcept {
  if (state.inputPools == nullptr || viewIndex >= state.viewCount || viewIndex >= kMaxRuntimeViews) return nullptr;
  const std::uint64_t id = state.views[viewIndex].id;
  if (id == 0) return nullptr;
  InputViewState* free = nullptr;
  for (InputViewState& slot : state.inputPools->views) {
    if (slot.viewId == id) return &slot;
    if (free != nullptr || !create) continue;
    bool live = false;
    for (std::size_t v = 0; v < state.viewCount && v < kMaxRuntimeViews && !live; ++v)
      live = slot.viewId != 0 && state.views[v].id == slot.viewId;
    if (!live) free = &slot;
  }
  if (free == nullptr) return nullptr;
  // The semantic entries are read only up to their count, so the scalars are all that need clearing.
  const std::size_t scalarsBefore = offsetof(InputViewState, semanticBuffers);
  std::memset(static_cast<void*>(free), 0, scalarsBefore);
  const std::size_t after = offsetof(InputViewState, semantics);
  std::memset(reinterpret_cast<char*>(free) + after, 0, sizeof(InputViewState) - after);
  free->viewId = id;
  free->interactionFlag = 1;
  return free;
}

}  // namespace ui::input
