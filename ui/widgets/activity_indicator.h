// The activity indicator (kind 55): a spinner drawn either as a ring of rounded segments whose
// opacity trails behind a moving head, or as a 288-degree arc that rotates. The widget's value
// (clamped to 0..1) is the phase; the paint settings pick the style (segmentedIndicator bit 0)
// and the segment geometry. Paths go to the list's path table.
#pragma once

#include <cstdint>

#include "ui/paint/display_list.h"
#include "ui/paint/paint_item.h"
#include "ui/runtime/paint_context.h"

namespace ui::widgets {

// Success, DisplayListFull or ChartPathElementListFull (8 elements per segment, 5 for the arc).
// A plan owner in the paint settings or the node's own appearance hook means an extension draws
// it: UnsupportedService, nothing appended.
[[nodiscard]] PlatformError drawIndicator(paint::DisplayListBuffer& list, const paint::PaintItem& item,
                                          const PaintContext& context) noexcept;

// The opacity factor of segment k of n at phase t (0..1) with minimum opacity m: 1 at the head,
// the faintest just after it, rising again towards the head.
[[nodiscard]] float indicatorSegmentOpacity(std::uint64_t k, std::uint64_t n, float t, float m) noexcept;

}  // namespace ui::widgets
