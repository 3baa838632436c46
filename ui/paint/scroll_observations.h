// How far a scrolling widget is scrolled along an axis and how much there is to scroll, computed
// on demand from a view's laid-out node array (tree order, depths and parent links set). When
// the request carries the view's semantic program, each question goes to it instead (one
// widget's question, see ui/input/scroll_semantics_hooks.h) and its answer is taken as it is.
#pragma once

#include <cstdint>

#include "ui/runtime/scroll_records.h"
#include "ui/runtime/widget_records.h"

namespace ui {
struct ViewRecord;
struct LayerServices;
}  // namespace ui

namespace ui::paint {

using ScrollObservation = ui::ScrollObservation;
using ScrollSemantics = ui::ScrollSemantics;

// What the observations read: the node array, the view's semantic program (null: the built-in
// rules) with the question that reaches it (without one the built-in rules answer too), and the
// layout context of virtualised content (null: the default).
struct ScrollObservationRequest {
  const WidgetNode* nodes;
  std::uint64_t count;
  const void* semanticHook;
  SemanticScrollQuestion ask;
  void* askContext;
  const LayoutContext* layout;
};

// The view's retained nodes, semantic program and layout context, asked through services.
[[nodiscard]] ScrollObservationRequest scrollObservationRequest(const ViewRecord& view,
                                                                const LayerServices& services) noexcept;

// The frame (laid out) less its padding, each padding limited to the frame's size.
[[nodiscard]] WidgetRect widgetContentBox(const WidgetNode& node) noexcept;

[[nodiscard]] ScrollObservation collectVerticalScrollObservation(const ScrollObservationRequest& request,
                                                                 std::uint64_t index, WidgetRect contentBox) noexcept;
[[nodiscard]] ScrollObservation collectHorizontalScrollObservation(const ScrollObservationRequest& request,
                                                                   std::uint64_t index, WidgetRect contentBox) noexcept;
// How far the content reaches to the right of the content box's left edge.
[[nodiscard]] float horizontalContentExtent(const ScrollObservationRequest& request, std::uint64_t index,
                                            WidgetRect contentBox) noexcept;
// The vertical observation of the widget's own content box; absent when that box is empty.
[[nodiscard]] ScrollObservation collectContentScrollObservation(const ScrollObservationRequest& request,
                                                                std::uint64_t index) noexcept;
// Absent for an index out of range, a kind that does not scroll, or an empty content box.
[[nodiscard]] ScrollSemantics collectScrollSemantics(const ScrollObservationRequest& request,
                                                     std::uint64_t index) noexcept;

// The built-in rules alone (no semantic program).
[[nodiscard]] ScrollObservation collectVerticalScrollObservation(const WidgetNode* nodes, std::uint64_t count,
                                                                 std::uint64_t index, WidgetRect contentBox,
                                                                 const LayoutContext& context) noexcept;
[[nodiscard]] ScrollObservation collectHorizontalScrollObservation(const WidgetNode* nodes, std::uint64_t count,
                                                                   std::uint64_t index, WidgetRect contentBox) noexcept;
[[nodiscard]] ScrollSemantics collectScrollSemantics(const WidgetNode* nodes, std::uint64_t count, std::uint64_t index,
                                                     const LayoutContext& context) noexcept;

}  // namespace ui::paint
