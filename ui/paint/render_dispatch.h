// Drawing one widget of a canvas view: whether it is drawn at all, the paint item its recipe
// receives, the wrappers around it (opacity, motion offset, local transform), the recipe its
// kind code names and its children. Applied recursively, depth first, it draws a whole tree.
//
// Kind codes and their recipes: 0 to 2 container background; 3 and 7 the virtualised container
// when the content is virtualised; 4 and 5 the same or the clipped children, then the leaf rows;
// 6 the scroll container (always clipped to its frame, then its scroll bars); 12 the panel;
// 16 and 22 the panel surface (16 with its grip); 24 and 25 the menu surface; 43 the row wash;
// 14 the disclosure child policy. Every other kind draws nothing of its own yet and paints its
// children by the container rule (clipped by its effect clip when clipsContent is set).
#pragma once

#include <cstdint>

#include "ui/paint/control_primitives.h"
#include "ui/paint/display_list.h"
#include "ui/paint/interaction_targets.h"
#include "ui/paint/paint_item.h"
#include "ui/paint/presentation.h"
#include "ui/runtime/paint_context.h"
#include "ui/runtime/render_records.h"
#include "ui/runtime/widget_records.h"

namespace ui::paint {

// The seed of the drawing ids a dragged widget's replica draws with.
inline constexpr std::uint64_t kReplicaIdSeed = 0x5eed59a2d6a60001ULL;

// The 64-bit Wyhash of id's eight little-endian bytes under the replica seed (the seed itself
// for a hash of 0); 0 stays 0.
[[nodiscard]] std::uint64_t replicaDrawingId(std::uint64_t id) noexcept;

// The node's frame normalised and, with geometry snapping on and a finite positive scale,
// snapped edge by edge to device pixels (halves away from zero).
[[nodiscard]] RenderRect paintFrame(const WidgetRect& frame, const PaintContext& context) noexcept;
[[nodiscard]] bool isIdentityTransform(const RenderTransform& t) noexcept;

// The paint item for the node under the targets: live hovered, pressed and focused flags (kind
// 41 follows the focused widget, other kinds the visibly focused one; the node's own states when
// no such widget is present), the replica's hashed drawing id, the snapped frame.
[[nodiscard]] PaintItem buildLivePaintItem(const WidgetNode& node, const InteractionTargets& targets,
                                           const PaintContext& context, int groupPosition) noexcept;

// Draws the node at index and its subtree. Success when drawn or left out (hidden, the dragged
// widget outside the replica pass, opacity 0 or less); InvalidTransform, with nothing appended,
// for a local transform without inverse; DisplayListFull or a recipe's error otherwise, the
// wrappers left open. The group position is taken modulo 4.
[[nodiscard]] PlatformError dispatchRenderCapability(DisplayListBuffer& list, const PaintTree& tree,
                                                     std::uint64_t index, const PaintContext& context,
                                                     const InteractionTargets& targets, int groupPosition) noexcept;

}  // namespace ui::paint
