// Where a text-bearing widget's text goes: the content rectangle inside its frame (less padding
// and a text area's line-number gutter, a grid cell's styled paragraph centred vertically), and
// the part of a text widget's frame that its clipping ancestors leave visible, in the frame's
// own coordinates. Drawing, measuring and hit testing all take their text rectangles from here.
// Nothing allocates.
#pragma once

#include <cstdint>
#include <optional>

#include "ui/paint/interaction_targets.h"
#include "ui/paint/paint_item.h"
#include "ui/paint/presentation.h"

namespace ui::paint {

// The frame less padding (never negative, the origin stopping at the far edge), less the width
// of the line-number gutter (at most the inner width), then placed by placeGridCellParagraph.
[[nodiscard]] RenderRect computeTextContentRect(const PaintItem& item, const PaintContext& context) noexcept;

// For a grid cell (kind 44) with styled spans: rect moved down by half the height its paragraph
// leaves free (never up). Every other widget: rect as it is.
[[nodiscard]] RenderRect placeGridCellParagraph(const PaintItem& item, RenderRect rect,
                                                const PaintContext& context) noexcept;

// With the control query hook both rectangles are the owner's answers to the widget metric
// requests 9 (the text content rectangle of a frame) and 8 (the placed text block of a content
// rectangle): the rectangle goes as the widget's frame and the answer's four values come back.
inline constexpr std::uint8_t kPlacedTextMetric = 8, kTextContentRectMetric = 9;
[[nodiscard]] RenderRect queryWidgetMetricRect(std::uint8_t code, const PaintItem& item, const PaintContext& context,
                                               RenderRect rect) noexcept;

// The view's layout settings as paint sees them: the built-in ones with the paint context's
// measurer, base font size, text styles and density. One record per thread, rewritten by every
// call: good until the thread's next call.
[[nodiscard]] const LayoutContext& paintLayoutContext(const PaintContext& context) noexcept;

// The width a widget's line-number gutter reserves: 0 without one, else its digit column in the
// gutter text style plus 12.
[[nodiscard]] float textGutterWidth(const WidgetNode& widget, const PaintContext& context) noexcept;

// The transform from the node's coordinates to its layer root's: base, then from the outermost
// ancestor down, each node's motion offset (outside the replica pass) and local transform. The
// chain ends at an own-layer or overlay node or a root; absent beyond 32 nodes or for a broken
// parent link.
[[nodiscard]] std::optional<RenderTransform> accumulateAncestorTransform(const WidgetNode* nodes, std::uint64_t count,
                                                                         std::uint64_t index,
                                                                         const InteractionTargets& targets,
                                                                         const RenderTransform& base) noexcept;

// The part of frame that the node's clipping ancestors (kind 6 and clipping widgets, up to its
// layer root) and the presentation root bounds leave visible, in the frame's coordinates; absent
// when nothing shows, the transform is singular or the tree cannot be walked.
[[nodiscard]] std::optional<RenderRect> computeVisibleTextRect(const PaintTree& tree, std::uint64_t index,
                                                               RenderRect frame,
                                                               const InteractionTargets& targets) noexcept;

}  // namespace ui::paint
