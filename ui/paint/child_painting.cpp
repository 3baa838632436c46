/*
 * Selects the roots or the children of one widget node and hands each to dispatchRenderCapability
 * in stacking order. Three routes lead there: a compiled plan, when one is found for the tree,
 * dictates the order; a matching child index supplies candidates that are sorted by layer;
 * otherwise repeated scans of the node array find the next one. The last two routes must yield the
 * same sequence, because the index route falls back to the scan when its slots run out.
 * Thread-local state carries the index, the candidate stack and the plan depth through nested
 * calls.
 */
#include "ui/paint/child_painting.h"

#include <limits>

#include "ui/paint/paint_walk_plan.h"
#include "ui/runtime/compiled_hook.h"

namespace ui::paint {

namespace {

// A node whose parentIndex lies outside the array is neither a root nor a child here, so the scan
// does not offer it; buildChildIndex leaves it out in the same way.
bool isCandidate(const WidgetNode& n, std::uint64_t count, std::uint8_t children, std::uint64_t parent) noexcept {
  if (children == 0) return n.hasParent == 0;
  return n.hasParent != 0 && n.parentIndex == parent && parent < count;
}

// Anchored nodes and kinds 19 to 21 are tested first, so they are skipped in a replica too; the
// motion test needs a non-zero id and no replica.
bool leftToWalk(const WidgetNode& n, const InteractionTargets& targets) noexcept {
  const unsigned kind = n.kind & 63u;
  if (n.anchored != 0 || (kind >= 19 && kind <= 21)) return true;
  if (n.id == 0 || targets.replica != 0) return false;
  const PaintMotionEntry* m = findMotionEntry(targets, n.id);
  return m != nullptr && (m->flags & 1) != 0;
}

// First, middle or last among the parent's visible children; alone below two.
int groupPositionOf(const PaintTree& tree, std::uint64_t parent, std::uint64_t child) noexcept {
  // Rank counts the visible siblings earlier in node order, so layers do not affect it. Three
  // visible children have ranks 0, 1 and 2 and get 1, -2 and -1.
  std::uint64_t visible = 0, rank = 0;
  for (std::uint64_t i = 0; i < tree.count; ++i) {
    const WidgetNode& n = tree.nodes[i];
    if (n.hasParent == 0 || n.parentIndex != parent || (n.hidden & 1) != 0) continue;
    if (i < child) ++rank;
    ++visible;
  }
  if (visible < 2) return 0;
  if (rank == 0) return 1;
  return rank + 1 == visible ? -1 : -2;
}

}  // namespace

std::int32_t siblingLayer(const WidgetNode& n, const PaintContext& c) noexcept {
  if ((n.hasLayer & 1) != 0) return n.layer;
  const unsigned kind = n.kind & 63u;
  if (kind >= 19 && kind <= 21) return c.overlayLayer;
  if (kind >= 23 && kind <= 25) return c.surfaceLayer;
  if (kind == 40) return c.tooltipLayer;
  return c.baseLayer;
}

bool buildChildIndex(ChildIndex& index, const WidgetNode* nodes, std::uint64_t count) noexcept {
  index.nodes = nodes;
  index.count = count;
  index.firstRoot = ChildIndex::kNone;
  // Lookups compare the nodes pointer, so clearing it keeps a refused index from matching a real
  // tree. The limit also bounds the fixed arrays and keeps every position below kNone.
  if (count > kMaxCanvasWidgetNodes) {
    index.nodes = nullptr;
    return false;
  }
  std::uint16_t lastRoot = ChildIndex::kNone;
  std::uint16_t last[kMaxCanvasWidgetNodes];
  for (std::uint64_t i = 0; i < count; ++i) index.first[i] = index.next[i] = last[i] = ChildIndex::kNone;
  // Appends each node to its parent's chain through the last link, which keeps node order in one
  // pass. With roots 0 and 3 and nodes 1 and 2 under 0, firstRoot is 0, next[0] is 3, first[0] is
  // 1 and next[1] is 2.
  for (std::uint64_t i = 0; i < count; ++i) {
    const WidgetNode& n = nodes[i];
    const auto at = static_cast<std::uint16_t>(i);
    if (n.hasParent == 0) {
      if (lastRoot == ChildIndex::kNone) index.firstRoot = at;
      else index.next[lastRoot] = at;
      lastRoot = at;
    } else if (n.parentIndex < count) {
      const std::uint64_t p = n.parentIndex;
      if (last[p] == ChildIndex::kNone) index.first[p] = at;
      else index.next[last[p]] = at;
      last[p] = at;
    }
  }
  return true;
}

namespace {

// Borrowed, not owned: the index must stay alive while installed. It is matched by array pointer
// and count alone, so changing parents inside the same array calls for a new build.
thread_local const ChildIndex* tChildIndex = nullptr;

// Candidates of the nesting levels of one thread, each level taking the slots after its
// parent's; every node is a candidate of one level only, so a tree fits.
struct Candidate {
  std::uint32_t index;
  std::int32_t layer;
};
thread_local Candidate tCandidates[kMaxCanvasWidgetNodes];
thread_local std::uint64_t tCandidateTop = 0;

struct CandidateSpan {
  std::uint64_t begin, end;
  // Gives the slots back on every way out of the level, an error return included.
  ~CandidateSpan() { tCandidateTop = begin; }
};

}  // namespace

// Without a plan this asks only whether a child exists: a hidden child, or one that leftToWalk
// would skip, still counts.
bool hasPaintChildren(const PaintTree& tree, std::uint64_t index) noexcept {
  if (lookupCompiledPaintWalkPlan(tree) != nullptr) return true;
  if (index >= tree.count) return false;
  const ChildIndex* links = tChildIndex;
  if (links != nullptr && links->nodes == tree.nodes && links->count == tree.count)
    return links->first[index] != ChildIndex::kNone;
  for (std::uint64_t i = 0; i < tree.count; ++i)
    if (tree.nodes[i].hasParent != 0 && tree.nodes[i].parentIndex == index) return true;
  return false;
}

const ChildIndex* installChildIndex(const ChildIndex* index) noexcept {
  const ChildIndex* previous = tChildIndex;
  tChildIndex = index;
  return previous;
}

namespace {

// The built-in order by rescanning the array: used without an index (or when the candidate
// slots are taken).
PlatformError paintByScan(DisplayListBuffer& list, const PaintTree& tree, std::uint64_t index, std::uint8_t children,
                          const PaintContext& context, const InteractionTargets& targets, bool grouped) noexcept {
  std::uint64_t candidates = 0;
  for (std::uint64_t i = 0; i < tree.count; ++i)
    if (isCandidate(tree.nodes[i], tree.count, children, index)) ++candidates;
  // Until something has been picked there is no lower bound; without this flag the initial (0, 0)
  // would shut out negative layers and node 0 on layer 0.
  bool first = true;
  std::int32_t lastLayer = 0;
  std::uint64_t lastIndex = 0;
  // Each pass takes the smallest (layer, index) above the previous pick. If nodes 1, 2 and 3 have
  // layers 5, 0 and 5, the passes pick 2, then 1, then 3.
  for (std::uint64_t pass = 0; pass < candidates; ++pass) {
    std::uint64_t pick = tree.count;
    std::int32_t pickLayer = std::numeric_limits<std::int32_t>::max();
    for (std::uint64_t i = 0; i < tree.count; ++i) {
      const WidgetNode& n = tree.nodes[i];
      if (!isCandidate(n, tree.count, children, index)) continue;
      const std::int32_t layer = siblingLayer(n, context);
      if (!first && !(layer > lastLayer || (layer == lastLayer && i > lastIndex))) continue;
      // The strict comparison keeps the lowest index among equal layers, and the test on pick lets
      // a node on the maximum layer be chosen.
      if (pick == tree.count || layer < pickLayer) pick = i, pickLayer = layer;
    }
    if (pick == tree.count) break;
    first = false;
    lastLayer = pickLayer;
    lastIndex = pick;
    if (leftToWalk(tree.nodes[pick], targets)) continue;
    const int group = grouped ? groupPositionOf(tree, index, pick) : 0;
    if (PlatformError e = dispatchRenderCapability(list, tree, pick, context, targets, group);
        e != PlatformError::Success)
      return e;
  }
  return PlatformError::Success;
}

}  // namespace

namespace {

// Painting depth under a compiled plan on this thread: a plan whose child links lead back to an
// ancestor would otherwise recurse without end.
thread_local std::uint64_t tPlanDepth = 0;

struct PlanDepth {
  PlanDepth() noexcept { ++tPlanDepth; }
  ~PlanDepth() { --tPlanDepth; }
  PlanDepth(const PlanDepth&) = delete;
  PlanDepth& operator=(const PlanDepth&) = delete;
};

// The plan's order: the first child (or root), then the sibling links; a child whose current
// lane says it is not painted as a child is skipped, and the lane is read again for each.
PlatformError paintByPlan(DisplayListBuffer& list, const PaintTree& tree, std::uint64_t index, std::uint8_t children,
                          const PaintContext& context, const InteractionTargets& targets,
                          const CompiledPaintWalkPlan& plan) noexcept {
  const PlanDepth depth;
  // A chain of three nodes needs one level for the roots and one for the children of each node,
  // four in all, which is the count plus one allowed here.
  requireCompiled(tPlanDepth <= tree.count + 1, "invalid compiled paint walk slot");
  std::optional<std::uint32_t> at = children != 0 ? decodePaintWalkSlot(plan, index).firstChild
                                                  : paintWalkHeaderLink(plan, paint_walk_wire::kFirstRootAt);
  for (std::uint64_t steps = 0; at; ++steps) {
    // A sibling chain cannot hold more nodes than the tree, so a longer one must loop back on
    // itself.
    requireCompiled(steps < tree.count, "invalid compiled paint walk slot");
    const PaintWalkSlot slot = decodePaintWalkSlot(plan, *at);
    if (!slot.lanes[paintWalkLane() & 1].has(paint_walk_wire::kLaneNotChild))
      if (PlatformError e = dispatchRenderCapability(list, tree, *at, context, targets, slot.groupPosition);
          e != PlatformError::Success)
        return e;
    at = slot.nextSibling;
  }
  return PlatformError::Success;
}

}  // namespace

PlatformError paintChildrenInLayerOrder(DisplayListBuffer& list, const PaintTree& tree, std::uint64_t index,
                                        std::uint8_t children, const PaintContext& context,
                                        const InteractionTargets& targets) noexcept {
  if (const CompiledPaintWalkPlan* plan = lookupCompiledPaintWalkPlan(tree)) {
    if (children != 0 && index >= tree.count) return PlatformError::Success;
    return paintByPlan(list, tree, index, children, context, targets, *plan);
  }
  if (children != 0 && index >= tree.count) return PlatformError::Success;
  // Written as a negated comparison so that a NaN spacing counts as joined, like zero or a
  // negative one.
  const bool grouped = children != 0 && (tree.nodes[index].kind & 63u) == 9 &&
                       ((context.attachedGroups & 1) != 0 || !(tree.nodes[index].spacing > 0));
  const ChildIndex* links = tChildIndex;
  if (links == nullptr || links->nodes != tree.nodes || links->count != tree.count)
    return paintByScan(list, tree, index, children, context, targets, grouped);
  // The same order from the index: the candidates in node order, sorted by layer (stable), so
  // (layer, index) ascending as the selection passes would pick them.
  CandidateSpan span{tCandidateTop, tCandidateTop};
  for (std::uint16_t at = children != 0 ? links->first[index] : links->firstRoot; at != ChildIndex::kNone;
       at = links->next[at]) {
    // tCandidateTop has not been raised yet, so the slots filled so far are simply abandoned and
    // nested levels may reuse them while the scan runs.
    if (span.end >= kMaxCanvasWidgetNodes) return paintByScan(list, tree, index, children, context, targets, grouped);
    Candidate c{at, siblingLayer(tree.nodes[at], context)};
    std::uint64_t slot = span.end++;
    // Insertion sort that moves only strictly higher layers, so equal layers keep their node
    // order.
    while (slot > span.begin && tCandidates[slot - 1].layer > c.layer) {
      tCandidates[slot] = tCandidates[slot - 1];
      --slot;
    }
    tCandidates[slot] = c;
  }
  // Must come before the first dispatch: a nested call starts its span at this top and would
  // otherwise overwrite candidates this loop has still to read.
  tCandidateTop = span.end;
  for (std::uint64_t k = span.begin; k < span.end; ++k) {
    const std::uint64_t pick = tCandidates[k].index;
    if (leftToWalk(tree.nodes[pick], targets)) continue;
    const int group = grouped ? groupPositionOf(tree, index, pick) : 0;
    if (PlatformError e = dispatchRenderCapability(list, tree, pick, context, targets, group);
        e != PlatformError::Success)
      return e;
  }
  return PlatformError::Success;
}

}  // namespace ui::paint
