// One widget's scroll observations asked of a view's semantic program: a one-widget semantic
// request (request kind 9, single-widget flag, the widget's index, capacity 1, and its content
// box for an axis question) answered by one 160-byte answer whose source entry carries the chosen
// observation (with its scroll fraction and scrollable flag), the vertical and the horizontal
// observations. ui/paint's scroll observations reach it through
// LayerServices::semanticScrollObservation. The request lives in anonymous pages taken for the
// call and released before the answer is read; an answer that breaks its contract ends the
// process with "invalid compiled semantic tree result". The byte layout is fixed here and in
// semantic_program.h (little-endian); scroll_semantics_hooks_test pins every offset. UI thread
// only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/input/widget_queries.h"
#include "ui/paint/scroll_observations.h"
#include "ui/runtime/scroll_records.h"

namespace ui::input {

namespace semantic_scroll {
// In the request's head (semantic_request): the single-widget flag, and the axis byte 1 for a
// horizontal question, 0 otherwise. The asked widget's record holds the box structure bit and the
// content box for an axis question.
inline constexpr std::size_t kAnswer = 16 + 144;
// In the answer's one source entry (from byte 16 on).
inline constexpr std::size_t kChosenAt = 76;      // u32 presence, f32 offset, viewport, content, fraction
inline constexpr std::size_t kScrollableAt = 96;  // u32 0 or 1
inline constexpr std::size_t kVerticalAt = 100;   // u32 presence, f32 offset, viewport, content
inline constexpr std::size_t kHorizontalAt = 116;  // u32 presence, f32 offset, viewport, content
// The horizontal record's content is also the content extent of horizontalContentExtent, read
// whether or not the record observes.
}  // namespace semantic_scroll

// The program's answer about the widget at index (box: its content box, or null). An answer
// without an entry, or with status 1 or 2, observes nothing. A failed request allocation ends the
// process with "scroll semantics allocation failed" for ScrollQuestion::Semantics and "scroll
// observation allocation failed" otherwise.
[[nodiscard]] SemanticScrollAnswer askSemanticScroll(const void* program, NodeSpan tree, std::uint64_t index,
                                                     const WidgetRect* box, ScrollQuestion question) noexcept;

// The LayerServices entry (installed by installInputServices).
void semanticScrollObservationEntry(void* context, const void* program, const WidgetNode* nodes, std::uint64_t count,
                                    std::uint64_t index, const WidgetRect* box, ScrollQuestion question,
                                    SemanticScrollAnswer* out) noexcept;

// The scroll observation request of a view: its retained nodes, semantic program and layout
// context, its program asked here.
[[nodiscard]] paint::ScrollObservationRequest scrollRequestOf(const ViewRecord& view) noexcept;

}  // namespace ui::input
