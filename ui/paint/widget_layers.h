// Which surface a widget paints on and how much of a rectangle its ancestors let through. Both
// walk the node's ancestors in a laid-out flat tree (parent links set) and allocate nothing.
#pragma once

#include <cstdint>

#include "ui/runtime/render_records.h"
#include "ui/runtime/widget_records.h"

namespace ui::paint {

// The layers of the surfaces a view stacks, lowest first.
struct LayerSettings {
  std::int32_t base = 0;
  std::int32_t tooltip = 100;   // tooltips (kind 40)
  std::int32_t surface = 200;   // own-layer widgets and kinds 23 to 25
  std::int32_t overlay = 300;   // overlays (kinds 19 to 21)
};

// The node's layer: its explicit layer when it has one; otherwise the highest of its own default
// and the layers of its own-layer and overlay ancestors. index must be below count.
[[nodiscard]] std::int32_t resolveWidgetLayer(const WidgetNode* nodes, std::uint64_t count, std::uint64_t index,
                                              const LayerSettings& settings = {}) noexcept;

// The part of rect (normalised) left under the node's clipping ancestors, up to the first
// own-layer or overlay ancestor; absent (present 0, all zero) for an index out of range, a
// hidden node or ancestor, or nothing left.
[[nodiscard]] CommandExtent clipRectToAncestors(const WidgetNode* nodes, std::uint64_t count, std::uint64_t index,
                                                WidgetRect rect) noexcept;

// Whether the node can be seen at all: a frame of positive size (either sign) that every
// clipping ancestor up to its surface overlaps. Each ancestor is tested against the node's own
// rectangle; hidden flags are the caller's to test.
[[nodiscard]] bool isWidgetVisibleThroughClips(const WidgetNode* nodes, std::uint64_t count,
                                               std::uint64_t index) noexcept;

}  // namespace ui::paint
