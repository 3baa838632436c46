// Painting the roots of a view or the children of one widget in stacking order: by effective
// layer (an explicit layer, else the default layer of the kind), then by node index. Own-layer
// widgets, overlays and widgets hidden in place by a motion entry are left to the paint walk's
// own passes but still advance the order.
#pragma once

#include <cstdint>

#include "ui/paint/render_dispatch.h"
#include "ui/runtime/canvas_render_state.h"

namespace ui::paint {

// The layer a root or child stacks by among its siblings.
[[nodiscard]] std::int32_t siblingLayer(const WidgetNode& node, const PaintContext& context) noexcept;

// children 1: the children of the node at index; 0: the roots (index ignored). Each is drawn by
// dispatchRenderCapability; the first error ends the loop and is returned. Children of a kind-9
// group joined by the attached-group flag or a non-positive joinSpacing get their group
// positions (first, middle, last among the visible siblings; alone below two).
// The children of every node of one tree in node order, built once per walk so that painting a
// node's children need not scan the whole array. While installed on the thread (a walk does
// this), paintChildrenInLayerOrder uses it for that tree.
struct ChildIndex {
  static constexpr std::uint16_t kNone = 0xFFFF;
  const WidgetNode* nodes;
  std::uint64_t count;
  std::uint16_t firstRoot;
  std::uint16_t first[kMaxCanvasWidgetNodes];
  std::uint16_t next[kMaxCanvasWidgetNodes];
};
// Builds the index for a tree of at most 1,024 nodes; false (index unusable) for a larger one.
bool buildChildIndex(ChildIndex& index, const WidgetNode* nodes, std::uint64_t count) noexcept;
// Installs index (or null) for this thread; answers the one it replaces.
const ChildIndex* installChildIndex(const ChildIndex* index) noexcept;

// Whether the node has a child the walk could paint: always true while a compiled paint-walk
// plan decides the children; otherwise from the installed index, or by scanning the tree.
[[nodiscard]] bool hasPaintChildren(const PaintTree& tree, std::uint64_t index) noexcept;

[[nodiscard]] PlatformError paintChildrenInLayerOrder(DisplayListBuffer& list, const PaintTree& tree,
                                                      std::uint64_t index, std::uint8_t children,
                                                      const PaintContext& context,
                                                      const InteractionTargets& targets) noexcept;

}  // namespace ui::paint
