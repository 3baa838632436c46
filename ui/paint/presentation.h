// How a view's widget tree is presented without a presentation extension: the bounds of the
// presentation root, the transform a widget inherits from its ancestors up to its layer root,
// the translation of a dragged widget, and drawing a widget under its presentation transform.
#pragma once

#include <cstdint>
#include <optional>

#include "ui/paint/display_list.h"
#include "ui/runtime/paint_context.h"

namespace ui::paint {

// The tree one paint walk presents: the view's laid-out nodes, its hook slots (all null) and
// the optional explicit bounds of its content.
struct PaintTree {
  const WidgetNode* nodes;
  std::uint64_t count;
  PaintHook presentationHook;
  PaintHook paintWalkPlanHook;
  PaintHook renderChangeHook;
  PaintHook paintBoundsHook;
  RenderRect explicitBounds;
  bool hasExplicitBounds;
  const LayoutContext* layout;  // the view's; scroll observations and the disclosure check read it
};

// At most this many ancestors are composed.
inline constexpr std::uint64_t kMaxPresentationAncestors = 32;

// The node's local transform (identity unless it has one).
[[nodiscard]] RenderTransform widgetLocalTransform(const WidgetNode& node) noexcept;
// m applied after a: x -> m(a(x)).
[[nodiscard]] RenderTransform composeAffine(const RenderTransform& m, const RenderTransform& a) noexcept;

// The explicit bounds (normalised), else the union of the root nodes' laid-out frames; absent
// without roots. An empty frame leaves a non-empty union as it is and replaces an empty one.
[[nodiscard]] std::optional<RenderRect> presentationRootBounds(const PaintTree& tree) noexcept;

// Identity for own-layer, overlay (kinds 19 to 21) and root nodes; else the composition of the
// ancestors' local transforms from the parent up to the first own-layer, overlay or root
// ancestor (outermost first). Absent for an index out of range, a broken parent link or a chain
// longer than kMaxPresentationAncestors.
[[nodiscard]] std::optional<RenderTransform> lookupPresentationTransform(const PaintTree& tree,
                                                                         std::uint64_t index) noexcept;

// A translation by dragOffset, plus, with a drag point, how far base moves the drag point away
// from the node's frame origin.
[[nodiscard]] RenderTransform lookupDragTranslation(const PaintTree& tree, std::uint64_t index,
                                                    std::optional<RenderPoint> dragPoint, RenderPoint dragOffset,
                                                    const RenderTransform& base) noexcept;

// Draws body(context, list) under the node's presentation transform: directly for the identity,
// else between a transform and its inverse. InvalidTransform for an absent transform or one whose
// determinant is at most 1e-6 in magnitude; body's error is returned as it is.
[[nodiscard]] PlatformError paintWithPresentationTransform(DisplayListBuffer& list, const PaintTree& tree,
                                                           std::uint64_t index,
                                                           PlatformError (*body)(void* context, DisplayListBuffer& list),
                                                           void* context) noexcept;

}  // namespace ui::paint
