// Render change detection: after an interaction changes which widgets are hovered, pressed,
// focused or dragged, the part of a canvas view that looks different, as one rectangle (the
// union of the painted extents that differ between the old and the new interaction targets),
// and the presentation refresh that records it and repaints.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/paint/interaction_targets.h"
#include "ui/paint/render_dispatch.h"
#include "ui/runtime/runtime_state.h"

namespace ui::paint {

// The union of the changed widgets' bounds, in view coordinates; absent when nothing visible
// changed. With a render-change or paint-bounds hook, the hooks decide (render_change_hooks.h).
[[nodiscard]] CommandExtent detectRenderChanges(const PaintTree& tree, const InteractionTargets& before,
                                                const InteractionTargets& after, const PaintContext& context) noexcept;

// The paint item of a node under targets, with the node's frame as stored (not snapped).
[[nodiscard]] PaintItem detectionPaintItem(const WidgetNode& node, const InteractionTargets& targets,
                                           const PaintContext& context) noexcept;

// Bounds helpers (items carry the node's frame as stored, not snapped).
[[nodiscard]] RenderRect controlBodyRect(const PaintItem& item, const PaintContext& context) noexcept;
[[nodiscard]] float outlineWidth(const PaintItem& item, const PaintContext& context) noexcept;
[[nodiscard]] CommandExtent outlineBounds(const PaintItem& item, const PaintContext& context) noexcept;
[[nodiscard]] CommandExtent focusRingBounds(const PaintItem& item, const PaintContext& context) noexcept;
[[nodiscard]] CommandExtent interactionChangeBounds(const PaintItem& before, const PaintItem& after,
                                                    const PaintContext& context) noexcept;
[[nodiscard]] CommandExtent focusGroupRingBounds(const PaintTree& tree, std::uint64_t widgetId, bool present,
                                                 const PaintContext& context) noexcept;
[[nodiscard]] CommandExtent clipBoundsToVisibleAncestors(const WidgetNode* nodes, std::uint64_t count,
                                                         std::uint64_t index, CommandExtent rect) noexcept;
[[nodiscard]] CommandExtent paintedExtent(const PaintItem& item, const RenderTransform& transform,
                                          const PaintContext& context) noexcept;

// Records the changed rectangle of going from before to after in the runtime's dirty list,
// then, outside an input scope, republishes accessibility when the focus or the window focus
// changed and runs the paint walk when the view paints; inside one it marks the view's pending
// repaint and publication instead. Answers the error of the publication or the walk.
[[nodiscard]] PlatformError refreshViewPresentation(RuntimeState& state, std::size_t viewIndex,
                                                    const InteractionTargets& before,
                                                    const InteractionTargets& after) noexcept;

// The layer services' entries: the view's live interaction targets (none for a view index out of
// range), and the refresh from what the view last presented to its live targets.
void interactionTargetsEntry(void* context, InteractionTargets* out, RuntimeState* state, std::size_t viewIndex) noexcept;
PlatformError refreshViewPresentationEntry(void* context, RuntimeState* state, std::size_t viewIndex) noexcept;

}  // namespace ui::paint
