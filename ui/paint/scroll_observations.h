// How far a scrolling widget is scrolled along an axis and how much there is to scroll, computed
// on demand from a view's laid-out node array (tree order, depths and parent links set).
#pragma once

#include <cstdint>

#include "ui/runtime/widget_records.h"

namespace ui::paint {

// Absent: every field zero. The offset is already limited to 0 .. content - viewport.
struct ScrollObservation {
  float offset, viewport, content;
  std::uint8_t present;
};

struct ScrollSemantics {
  ScrollObservation observation;  // the axis that scrolls, vertical first
  float fraction;                 // offset / range, valid when hasFraction
  std::uint8_t hasFraction;
  std::uint8_t scrollable;
};

// The frame (laid out) less its padding, each padding limited to the frame's size.
[[nodiscard]] WidgetRect widgetContentBox(const WidgetNode& node) noexcept;

[[nodiscard]] ScrollObservation collectVerticalScrollObservation(const WidgetNode* nodes, std::uint64_t count,
                                                                 std::uint64_t index, WidgetRect contentBox,
                                                                 const LayoutContext& context) noexcept;
[[nodiscard]] ScrollObservation collectHorizontalScrollObservation(const WidgetNode* nodes, std::uint64_t count,
                                                                   std::uint64_t index, WidgetRect contentBox) noexcept;
// Absent for an index out of range, a kind that does not scroll, or an empty content box.
[[nodiscard]] ScrollSemantics collectScrollSemantics(const WidgetNode* nodes, std::uint64_t count, std::uint64_t index,
                                                     const LayoutContext& context) noexcept;

}  // namespace ui::paint
