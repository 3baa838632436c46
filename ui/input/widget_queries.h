// Small questions about a view's laid-out widget tree that routing, hit testing, semantics and
// the surface policies all ask: kind sets, parent links, frames, hidden chains, open
// disclosures, lookups by id, and the view's input state slot. Nodes are in tree order with
// depths and parent links set; frames are the laid-out frames in view coordinates. Pure reads,
// nothing allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "ui/runtime/input_records.h"
#include "ui/runtime/runtime_state.h"
#include "ui/runtime/widget_records.h"

namespace ui::input {

// Kind code sets, one bit per kind code (63 belongs to none).
inline constexpr std::uint64_t kInteractiveKinds = 0x440fd6ff83b94040ULL;
inline constexpr std::uint64_t kFocusableKinds = 0x440fd6ff80004040ULL;
inline constexpr std::uint64_t kHitCandidateKinds = 0x441ff6ff87ffc040ULL;
inline constexpr std::uint64_t kNeverHitKinds = 0x3ae0090078003fbfULL;
inline constexpr std::uint64_t kSurfaceKinds = 0x10003b80000ULL;  // 19 to 21, 23 to 25, 40

// The explicit action flags of a widget (WidgetNode::actions), in their bit order.
enum WidgetAction : std::uint16_t {
  kActionFocus = 1u << 0,
  kActionPress = 1u << 1,
  kActionToggle = 1u << 2,
  kActionIncrement = 1u << 3,
  kActionDecrement = 1u << 4,
  kActionSetText = 1u << 5,
  kActionSetSelection = 1u << 6,
  kActionSelect = 1u << 7,
  kActionDrag = 1u << 8,
  kActionDropFiles = 1u << 9,
  kActionDismiss = 1u << 10,
};

struct NodeSpan {
  const WidgetNode* nodes;
  std::uint64_t count;
};

[[nodiscard]] inline std::uint8_t kindOf(const WidgetNode& n) noexcept { return n.kind & 0x3F; }
[[nodiscard]] inline bool inKindSet(std::uint64_t set, std::uint8_t kind) noexcept {
  return kind < 63 && ((set >> kind) & 1u) != 0;
}
[[nodiscard]] inline bool isOverlayKind(std::uint8_t kind) noexcept { return kind >= 19 && kind <= 21; }
[[nodiscard]] inline bool isTextInputKind(std::uint8_t kind) noexcept {
  return (kind >= 35 && kind <= 39) || kind == 62;
}
// A toggle's on flag, a disclosure's open flag, a popup's checked state.
[[nodiscard]] inline bool isSelected(const WidgetNode& n) noexcept { return (n.expanded & 1u) != 0; }
[[nodiscard]] inline bool isDisabled(const WidgetNode& n) noexcept { return (n.disabled & 1u) != 0; }
[[nodiscard]] inline bool isHidden(const WidgetNode& n) noexcept { return (n.hidden & 1u) != 0; }
[[nodiscard]] inline bool isOwnLayer(const WidgetNode& n) noexcept { return n.anchored != 0; }
[[nodiscard]] inline SemanticRole explicitRole(const WidgetNode& n) noexcept {
  return static_cast<SemanticRole>(n.semanticRole & 0x1F);
}

// The parent's index when the node has one inside the array. Inline, as are the lookups below
// that answer an optional index: GCC returns an optional index from a call through the stack
// with a byte store read back as a word, which stalls on store forwarding at every return.
[[nodiscard]] inline std::optional<std::uint64_t> parentOf(NodeSpan tree, std::uint64_t index) noexcept {
  if (index >= tree.count) return std::nullopt;
  const WidgetNode& n = tree.nodes[index];
  if (n.hasParent == 0 || n.parentIndex >= tree.count) return std::nullopt;
  return n.parentIndex;
}
// One past the node's subtree (the first later node that is not deeper).
[[nodiscard]] std::uint64_t subtreeEnd(NodeSpan tree, std::uint64_t index) noexcept;
// One event looks the same few widgets up many times over the same tree (the focused widget,
// the new focus, the hovered one). A small direct-mapped memo of found indexes, per thread,
// answers those repeats without a scan; its check is inline, as an event asks it about a dozen
// times. A hit is checked against the node it names, so a tree that changed, moved or shrank
// falls back to the scan; this relies on widget ids being unique in a tree (declarations refuse
// duplicates), since an earlier copy of an id written in place would not be seen.
namespace id_memo {
struct Slot {
  const WidgetNode* nodes;
  std::uint64_t count;
  std::uint64_t id;
  std::uint64_t index;
};
inline constexpr std::size_t kSlots = 8;
inline thread_local Slot slots[kSlots];
[[nodiscard]] inline std::size_t slotOf(std::uint64_t id) noexcept {
  return static_cast<std::size_t>((id * 0x9E3779B97F4A7C15ULL) >> 61);
}
}  // namespace id_memo
// The scan behind the memo: the first node carrying the id (noted in the memo), else tree.count.
[[nodiscard]] std::uint64_t findNodeIndexByScan(NodeSpan tree, std::uint64_t id) noexcept;
// The index of the first node carrying the id; tree.count when none does (always for id 0).
[[nodiscard]] inline std::uint64_t findNodeIndexById(NodeSpan tree, std::uint64_t id) noexcept {
  if (id == 0) return tree.count;
  const id_memo::Slot& memo = id_memo::slots[id_memo::slotOf(id)];
  if (memo.id == id && memo.nodes == tree.nodes && memo.count == tree.count && memo.index < tree.count &&
      tree.nodes[memo.index].id == id)
    return memo.index;
  return findNodeIndexByScan(tree, id);
}
// The first node carrying the id (none for id 0).
[[nodiscard]] inline std::optional<std::uint64_t> findNodeById(NodeSpan tree, std::uint64_t id) noexcept {
  const std::uint64_t at = findNodeIndexById(tree, id);
  if (at >= tree.count) return std::nullopt;
  return at;
}
// Tells the lookup where a node that a walk has just found stands, so the next findNodeById of
// its id answers without a scan (nothing when the node does not carry the id).
void noteNodeIndex(NodeSpan tree, std::uint64_t id, std::uint64_t index) noexcept;

// The own-layer widgets (anchored surfaces, menus and tooltips) of a view's laid-out tree in index
// order, each with its parent and whether it lies inside its parent's run of deeper nodes: what
// the surface and tooltip lookups look for, found with one walk per laid-out tree instead of one
// walk over every node per question. A layout pass or a frame-only refresh moves the tree's
// generations on, and only they change a widget's layer, kind, depth or parent; kinds and hidden
// flags are read from the nodes at each question.
inline constexpr std::size_t kMaxOwnLayerNodes = 64;
struct OwnLayerNodes {
  struct Entry {
    std::uint64_t index;
    std::uint64_t parent;
    std::uint8_t hasParent;
    std::uint8_t insideParent;  // its index is below the end of its parent's subtree
  };
  std::size_t count;
  Entry entries[kMaxOwnLayerNodes];
};
// The lists are kept per thread for the last few trees asked about; the last answer, with the
// tree and generations it was found for, is checked inline, as an event asks of one view several
// times.
namespace own_layer_memo {
struct Last {
  std::uint64_t viewId;
  const WidgetNode* nodes;  // null: no answer yet
  std::uint64_t count, generation, layoutGeneration;
  const OwnLayerNodes* list;  // null: more own-layer widgets than the list holds
  bool scrollContainers;
};
inline thread_local Last last{};
[[nodiscard]] inline bool answers(const Last& l, const ViewRecord& view) noexcept {
  const RetainedLayout& r = view.retained;
  return l.nodes != nullptr && l.nodes == r.nodes && l.viewId == view.id && l.count == r.count &&
         l.generation == r.generation && l.layoutGeneration == r.layoutGeneration;
}
}  // namespace own_layer_memo
// The kept lists searched, and one found with a walk when none is of the tree as it stands.
[[nodiscard]] const OwnLayerNodes* findOwnLayerNodes(const ViewRecord& view) noexcept;
[[nodiscard]] bool findScrollContainers(const ViewRecord& view) noexcept;
// Null when the view has no tree or more own-layer widgets than the list holds (the lookups then
// walk the nodes). UI thread only; the answer stays good until the next call.
[[nodiscard]] inline const OwnLayerNodes* ownLayerNodesOf(const ViewRecord& view) noexcept {
  if (own_layer_memo::answers(own_layer_memo::last, view)) return own_layer_memo::last.list;
  return findOwnLayerNodes(view);
}
// Whether the view's laid-out tree holds a scroll container (kind 6), found with the same walk
// and kept under the same generations.
[[nodiscard]] inline bool hasScrollContainers(const ViewRecord& view) noexcept {
  if (own_layer_memo::answers(own_layer_memo::last, view)) return own_layer_memo::last.scrollContainers;
  return findScrollContainers(view);
}

// The laid-out frame with negative sizes turned the other way.
[[nodiscard]] WidgetRect normalisedFrame(const WidgetNode& n) noexcept;
// Half-open containment in a rectangle of positive size; NaN never contained.
[[nodiscard]] bool containsPoint(WidgetRect r, float x, float y) noexcept;

// The node or one of its ancestors is hidden.
[[nodiscard]] bool hiddenOnChain(NodeSpan tree, std::uint64_t index) noexcept;
// Whether a disclosure (kind 14) shows its content: open (selected, or value at least 0.5) and
// its in-flow content reaching no more than 0.5 below its bottom edge.
[[nodiscard]] bool isDisclosureContentRevealed(NodeSpan tree, std::uint64_t index) noexcept;
// An ancestor of kind 14 hides its content.
[[nodiscard]] bool insideCollapsedDisclosure(NodeSpan tree, std::uint64_t index) noexcept;

// The view's laid-out widget tree (its retained tree).
[[nodiscard]] inline NodeSpan viewTree(const ViewRecord& view) noexcept {
  if (view.retained.nodes == nullptr) return {nullptr, 0};
  return {view.retained.nodes, view.retained.count};
}
[[nodiscard]] inline bool isCanvasView(const ViewRecord& view) noexcept { return (view.kind & 0x1F) == 17; }

// The input state of the view at viewIndex, found by the view's id; with create, a free slot (or
// one whose view is gone) is taken, cleared, and its interaction flag set. Null when none.
[[nodiscard]] InputViewState* findInputViewState(RuntimeState& state, std::size_t viewIndex, bool create) noexcept;
// The same answer, found at once when the view holds the first slot (the one a lone canvas view
// takes): an event asks it a few dozen times.
[[nodiscard]] inline InputViewState* inputViewState(RuntimeState& state, std::size_t viewIndex, bool create) noexcept {
  if (state.inputPools != nullptr && viewIndex < state.viewCount && viewIndex < kMaxRuntimeViews) {
    const std::uint64_t id = state.views[viewIndex].id;
    if (id != 0 && state.inputPools->views[0].viewId == id) return &state.inputPools->views[0];
  }
  return findInputViewState(state, viewIndex, create);
}

}  // namespace ui::input
