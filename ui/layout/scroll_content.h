// How far a laid-out scroll container's content reaches, and its whole scroll geometry, read from
// a view's finished node array (nodes in tree order: a node's subtree is the run of following
// nodes that are deeper). Nothing is changed and nothing allocates.
#pragma once

#include <cstdint>

#include "ui/runtime/widget_records.h"

namespace ui::layout {

// The content width measured from the frame's left edge: the furthest right edge of the subtree
// (shifted by the node's scrollX), leaving out anchored and overlay subtrees and the insides of
// nested scrollers, clipped, virtualised and closed expander nodes.
[[nodiscard]] float measureContentWidth(const WidgetNode* nodes, std::uint64_t count, std::uint64_t index,
                                        WidgetRect frame) noexcept;
// The content height from the frame's top: the lowest bottom edge of the subtree (shifted by the
// node's value), leaving out overlays and the node's own anchored children.
[[nodiscard]] float measureContentHeight(const WidgetNode* nodes, std::uint64_t count, std::uint64_t index,
                                         WidgetRect frame) noexcept;
// An open expander whose counted descendants all fit inside it (within half a unit).
[[nodiscard]] bool isExpanderContentRevealed(const WidgetNode* nodes, std::uint64_t count, std::uint64_t index) noexcept;
// The content height of a virtual list or grid: the declared extent, or its rows by their extent.
[[nodiscard]] float planVirtualFlow(const WidgetNode& widget, const LayoutContext& context, float viewportExtent) noexcept;

struct ScrollGeometry {
  float offsetX, offsetY;
  float motionX, motionY;
  float viewportWidth, viewportHeight;
  float contentWidth, contentHeight;
};

// The scroll geometry of node `index` with its frame; motionX and motionY are the horizontal and
// vertical motion of the node's scroll state.
[[nodiscard]] ScrollGeometry measureScrollGeometry(const WidgetNode* nodes, std::uint64_t count, std::uint64_t index,
                                                   WidgetRect frame, float motionX, float motionY,
                                                   const LayoutContext& context) noexcept;

}  // namespace ui::layout
