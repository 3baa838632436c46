// The recipes of the container kinds the walk draws itself (the scroll container, the panel, the
// row wash), the container rule as an operation (paintClippedChildren), the disclosure child
// policy, and the row of the kind table each widget runs inside its wrappers.
#pragma once

#include <cstdint>

#include "ui/paint/render_dispatch.h"

namespace ui::paint {

// The widget's kind row: its recipe, then its children as the row says.
// The render-recipe hook (the paint settings' renderRecipeHook): a 32-byte request (kind 299)
// describing the widget, answered by up to six steps that are the widget's whole drawing.
namespace render_recipe_wire {
inline constexpr std::size_t kRequestSize = 32, kResultSize = 64;
inline constexpr std::size_t kPolicyAt = 3, kFlagsAt = 4, kJoinSpacingAt = 16, kKindAt = 20, kStepsAt = 16;
inline constexpr std::uint32_t kClipsChildren = 1, kVirtualised = 2, kSpans = 4, kPlainSpans = 8, kPresentation0 = 16,
                               kPresentation1 = 32, kOpen = 64, kItems = 128, kHidden = 256, kAttached = 512,
                               kBackdrop = 1024, kMaxSteps = 6;
}  // namespace render_recipe_wire

// The widget's drawing by the render-recipe hook's steps (which must be set).
[[nodiscard]] PlatformError drawByRenderRecipe(DisplayListBuffer& list, const PaintTree& tree, std::uint64_t index,
                                               const PaintContext& context, const InteractionTargets& targets,
                                               const PaintItem& item) noexcept;

[[nodiscard]] PlatformError drawKindRow(DisplayListBuffer& list, const PaintTree& tree, std::uint64_t index,
                                        const PaintContext& context, const InteractionTargets& targets,
                                        const PaintItem& item) noexcept;

// The children of the node at index, inside the push_clip of its effect clip when it clips its
// content, painted with context.
[[nodiscard]] PlatformError paintClippedChildren(DisplayListBuffer& list, const PaintTree& tree, std::uint64_t index,
                                                 const PaintContext& context, const InteractionTargets& targets,
                                                 const PaintItem& item) noexcept;

// Kind 14: 0 no children, 1 children clipped to the frame, 2 the container rule. A closed
// disclosure shows its content (clipped) only when its id is revealed; an open one clips unless
// its content fits.
[[nodiscard]] std::uint8_t decideDisclosureChildPolicy(const PaintTree& tree, std::uint64_t index,
                                                       const PaintItem& item,
                                                       const InteractionTargets& targets) noexcept;

// Kind 12: a rounded fill (part 1) and, with a border colour, its border (part 2); with the flat
// panel flag a fill and a bottom rule (part 2) instead; with a control query hook the hook's
// surface plan of type 11.
[[nodiscard]] PlatformError drawPanel(DisplayListBuffer& list, const PaintItem& item,
                                      const PaintContext& context) noexcept;

// Kind 43: one fill over the frame (part 1) in the row's state colour, none when transparent.
[[nodiscard]] PlatformError drawRowWash(DisplayListBuffer& list, const PaintItem& item,
                                        const PaintContext& context) noexcept;

}  // namespace ui::paint
