// The control geometry and content queries of the paint context: its geometry settings, text
// box metrics, the theme outset of corner radii, and the paint-item forms of the indicator
// layout, the slider thumb and the scroll-bar corner inset (the geometry itself lives in
// control_geometry.h). Pure; no allocation.
//
// A view's control query owner (the paint settings' control query hook) may answer these in
// place of the built-in rules: the geometry query (operation 285) for control shapes, the content
// query (operation 286, checked by the layout engine's resolveControlContent) for the rest. Both
// go through callCompiledHook on stack packets; a broken answer ends the process with its fixed
// text, and asking without an owner ends it with "missing control geometry owner" or "missing
// control content owner", so callers ask only when the hook is set. The byte layouts are fixed
// here; control_queries_test pins every offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ui/paint/control_geometry.h"
#include "ui/paint/paint_item.h"
#include "ui/runtime/compiled_hook.h"

namespace ui::paint {

// Operation 285: a control's shapes and metrics.
namespace control_geometry_wire {
inline constexpr std::uint16_t kOperation = 285;
inline constexpr std::size_t kRequestSize = 160, kAnswerSize = 96;
// Request.
inline constexpr std::size_t kOpAt = 0;           // u16 285
inline constexpr std::size_t kSubKindAt = 2;      // u8
inline constexpr std::size_t kSignedZerosAt = 3;  // u8 numeric-behaviour flags (min and signed zeros)
inline constexpr std::size_t kFlagsAt = 4;        // u32, the kFlag bits
inline constexpr std::size_t kDensityAt = 8;      // u8 2 bits
inline constexpr std::size_t kSizeClassAt = 9;    // u8 3 bits
inline constexpr std::size_t kNanAt = 10;         // u8 second numeric-behaviour flags (max and NaN)
inline constexpr std::size_t kKindAt = 11;        // u8 the item's kind code (widgetKindWireCode)
inline constexpr std::size_t kFrameAt = 12;       // 4 x f32
inline constexpr std::size_t kScaleAt = 28;       // f32
inline constexpr std::size_t kThumbAt = 32;       // 2 x f32: thumb width, thumb height
inline constexpr std::size_t kValueAt = 40;       // f32 the item's value
inline constexpr std::size_t kPaddingAt = 44;     // 4 x f32: top, right, bottom, left
inline constexpr std::size_t kInputsAt = 60;      // 8 x f32, by sub-kind; zeros to the end
inline constexpr int kInputCount = 8;
// Flags: bit 0 geometry snapping; scroll bars: bit 2 a horizontal bar, bit 4 the observation is
// present; bit 3 the corner inset is asked across the vertical axis (sub-kind 5).
inline constexpr std::uint32_t kFlagSnap = 1u << 0, kFlagHorizontal = 1u << 2, kFlagVerticalAxis = 1u << 3,
                               kFlagObservation = 1u << 4;
// Sub-kinds: 0 radio and checkbox indicator, 1 switch, 2 slider thumb (shape 2), 3 progress,
// 4 scroll bar track and thumb (shapes 1 and 2), 5 scroll bar corner inset (metric B's first
// value), 7 tab indicator, 8 corner radii (shape 1: top-left, top-right, bottom-right,
// bottom-left).
inline constexpr std::uint8_t kSliderThumb = 2, kScrollBarParts = 4, kScrollBarCorner = 5, kCornerRadii = 8;
// Inputs: scroll bar parts (offset, viewport, content, corner inset); corner inset (first
// observation's offset, viewport, content and presence, then the second's); corner radii (the
// resolved radius, the group position, 1 when the item draws as an attached-group member).
// Answer.
inline constexpr std::size_t kVersionAt = 0;   // u32 1
inline constexpr std::size_t kPresenceAt = 4;  // u32 at most 31: bits 0-2 shapes 1-3
inline constexpr std::size_t kShapesAt = 8;    // 3 x 16 bytes, all zero when absent
inline constexpr std::size_t kMetricAAt = 56, kMetricBAt = 72;  // u32 presence 0 or 1, 3 x f32
inline constexpr std::size_t kReservedAt = 88;  // u32 0, then 4 zero bytes
}  // namespace control_geometry_wire

// Operation 286 as paint asks it (the layout engine's text field queries keep their own layout
// after the common first eight bytes).
namespace control_content_wire {
inline constexpr std::uint16_t kOperation = 286;
inline constexpr std::size_t kRequestSize = 128, kAnswerSize = 80;
inline constexpr std::size_t kOpAt = 0;           // u16 286
inline constexpr std::size_t kSubKindAt = 2;      // u8
inline constexpr std::size_t kSignedZerosAt = 3;  // u8 numeric-behaviour flags
inline constexpr std::size_t kFlagsAt = 4;        // u32: bit 0 geometry, bit 1 text snapping, then by sub-kind
inline constexpr std::size_t kZeroAt = 8;         // u8 0
inline constexpr std::size_t kNanAt = 9;          // u8 second numeric-behaviour flags
inline constexpr std::size_t kSizeClassAt = 10, kDensityAt = 11;  // u8 each
inline constexpr std::size_t kRectsAt = 12;       // 3 x 16 bytes: the operation's rectangles
inline constexpr std::size_t kInputsAt = 60;      // 8 x f32: its scalars
inline constexpr std::size_t kKindAt = 92;        // u16 the item's kind code, 0 without an item
inline constexpr std::size_t kScaleAt = 116, kBorderWidthAt = 120, kRingOffsetAt = 124;  // f32 each
inline constexpr int kInputCount = 8;
inline constexpr std::uint32_t kFlagSnapGeometry = 1u << 0, kFlagSnapText = 1u << 1;
// Sub-kind 11: bit 3 the label is present, bit 4 the indicator trails it. Sub-kind 4: bits 8-9
// the alignment, bit 10 the caller's flag. Sub-kind 14: bit 5 the two-axis scroll layout,
// bits 8-15 the text layout mode.
inline constexpr std::uint32_t kFlagLabel = 1u << 3, kFlagTrailing = 1u << 4, kFlagTwoAxis = 1u << 5;
// Inputs: 0 snap rect (rectangle 1 the rectangle); 2 snap point (inputs 0-1 the point); 3
// baseline origin (rectangle 1, inputs: inset, font size); 4 text box (rectangle 1, inputs:
// font size, padding); 8 outset (rectangle 1); 9 outset radii (rectangle 3 the four radii); 10
// snap stroke (rectangle 1, rectangle 3 the radii, input 0 the width); 11 indicator layout
// (rectangle 1 the frame, inputs: indicator size, gap, label width, padding); 12 underline strip
// (rectangle 1 the snapped range rectangle, input 0 the strip height); 14 scrolled origin
// (rectangle 1 the frame, inputs: font size, inset, value, second scroll offset, horizontal
// overflow, vertical scroll range, label margin); 16 trailing icon (rectangle 1 the frame,
// inputs: font size, icon inset); 6 glyph origin (rectangle 1 the frame, inputs: font size, the
// text's measured advance; answer the pair).
inline constexpr std::uint8_t kSnapRect = 0, kSnapPathPoint = 1, kSnapPoint = 2, kBaselineOrigin = 3, kTextBox = 4,
                              kLabelRect = 5, kGlyphOrigin = 6, kOutsetRect = 8, kOutsetRadii = 9, kSnapStroke = 10,
                              kIndicatorLayout = 11, kUnderlineStrip = 12, kScrolledOrigin = 14, kTrailingIcon = 16;
// Answer (checked by resolveControlContent): u32 version 1, u32 presence (bits 0-2 rectangles
// 1-3, bit 3 the pair, bits 4-5 scalars 1 and 2), three rectangles at 8, 24 and 40, the pair at
// 56, the scalars at 64 and 68, u32 flag at 72, u32 0.
}  // namespace control_content_wire

// A geometry question: the item's fields and the sub-kind's inputs.
struct ControlGeometryQuestion {
  std::uint8_t subKind;
  std::uint32_t flags;  // beyond the snapping bit, which the paint settings decide
  RenderRect frame;
  float value;
  WidgetInsets padding;
  std::uint8_t sizeClass;
  std::uint8_t kind;
  float inputs[control_geometry_wire::kInputCount];
};

struct ControlGeometryMetric {
  bool present;
  float values[3];
};

// A checked geometry answer: shapes present by bit (0-2), two optional metrics.
struct ControlGeometryAnswer {
  std::uint32_t presence;
  RenderRect shapes[3];
  ControlGeometryMetric metrics[2];  // A, B
};

// The question of a paint item (frame, value, padding, size class and kind) for a sub-kind.
[[nodiscard]] ControlGeometryQuestion controlGeometryQuestion(const PaintItem& item, std::uint8_t subKind) noexcept;
// Writes the 160-byte request.
void fillControlGeometryRequest(std::uint8_t* request, const ControlGeometryQuestion& question,
                                const PaintContext& context) noexcept;
// The fixed text of the first rule a 96-byte answer breaks, or empty.
[[nodiscard]] std::string_view validateControlGeometry(CompiledAnswerView answer) noexcept;
// Asks the owner; without one the process ends with "missing control geometry owner".
[[nodiscard]] ControlGeometryAnswer queryControlGeometry(const ControlGeometryQuestion& question,
                                                         const PaintContext& context) noexcept;
[[nodiscard]] ControlGeometryAnswer queryControlGeometry(const PaintItem& item, const PaintContext& context,
                                                         std::uint8_t subKind) noexcept;

// A content question.
struct ControlContentQuestion {
  std::uint8_t subKind;
  std::uint32_t flags;  // beyond the two snapping bits, which the paint settings decide
  RenderRect rects[3];
  float inputs[control_content_wire::kInputCount];
  std::uint8_t sizeClass;
  std::uint8_t kind;
};

// The fields of a checked content answer (absent ones zero).
struct ControlContentResult {
  RenderRect rects[3];
  float pair[2];
  float scalars[2];
  std::uint32_t flag;
};

// Writes the 128-byte request.
void fillControlContentRequest(std::uint8_t* request, const ControlContentQuestion& question,
                               const PaintContext& context) noexcept;
// Asks the owner through resolveControlContent; without one the process ends with "missing
// control content owner".
[[nodiscard]] ControlContentResult queryControlContent(const ControlContentQuestion& question,
                                                       const PaintContext& context) noexcept;
// True when the paint settings carry a control query owner.
[[nodiscard]] inline bool hasControlQueryOwner(const PaintContext& context) noexcept {
  return context.controlQueryHook != nullptr;
}

// The snapping and metric values of a paint context.
[[nodiscard]] ControlGeometrySettings controlGeometrySettings(const PaintContext& context) noexcept;

// The snapping and outset operations with a paint context's settings; with a control query
// owner, its content answers (sub-kinds 0, 2, 10, 8 and 9).
[[nodiscard]] RenderRect snapRectToDevicePixels(RenderRect r, const PaintContext& context) noexcept;
[[nodiscard]] RenderPoint snapPointToDevicePixels(RenderPoint p, const PaintContext& context) noexcept;
[[nodiscard]] StrokeRectCommand snapStrokeRectToDevicePixels(StrokeRectCommand c, const PaintContext& context) noexcept;
[[nodiscard]] RenderRect outsetRectByThemeOutset(RenderRect r, const PaintContext& context) noexcept;
[[nodiscard]] CornerRadii outsetCornerRadii(CornerRadii r, const PaintContext& context) noexcept;

// How a control's text is laid out in its box.
struct TextBoxRecord {
  std::uint64_t textSource;
  TextHook hook;
  float maxLineWidth;
  float lineHeight;          // <= 0: 1.25 x the font size
  std::uint8_t layoutMode;   // 0 one line, 1 wrapped
  std::uint8_t alignment;    // 2 bits: 0 start, 1 centre, 2 end
  std::uint8_t flag;         // bit 0: the text may overflow (no ellipsis)
};

// Line width max(width - 2 x padding, 1), line height 1.25 x fontSize, layout mode 0; with a
// control query owner the width and height are its answer (sub-kind 4).
[[nodiscard]] TextBoxRecord textBoxMetrics(RenderRect r, float fontSize, float padding, std::uint8_t alignment,
                                           std::uint8_t flag, const PaintContext& context) noexcept;
// The text layout options a box stands for, with the context's measurer.
[[nodiscard]] TextLayoutOptions textBoxLayoutOptions(const TextBoxRecord& box, const PaintContext& context) noexcept;

// Four radii each grown by the theme's ring offset (outsetCornerRadii of the context).
[[nodiscard]] CornerRadii queryControlContentExtent(CornerRadii radii, const PaintContext& context) noexcept;

// The baseline origin of a text line in r (sub-kind 3 with an owner).
[[nodiscard]] RenderPoint textBaselineOrigin(RenderRect r, float inset, float fontSize,
                                             const PaintContext& context) noexcept;

// The indicator and label rectangles of a toggle's frame (the item's trailing-indicator flag
// decides their order; no label text centres the indicator).
[[nodiscard]] IndicatorLayout layoutIndicatorAndLabel(const PaintItem& item, float indicatorSize, float gap,
                                                      float labelWidth, float padding, bool hasLabel) noexcept;
// The same, answered by the context's control query owner when it has one (sub-kind 11).
[[nodiscard]] IndicatorLayout layoutIndicatorAndLabel(const PaintItem& item, float indicatorSize, float gap,
                                                      float labelWidth, float padding, bool hasLabel,
                                                      const PaintContext& context) noexcept;

// The slider thumb of the item's frame at its value (the owner's shape 2 of geometry sub-kind 2).
[[nodiscard]] RenderRect sliderThumbRect(const PaintItem& item, const PaintContext& context) noexcept;

// The corner the other axis's scroll bar takes (0 unless both bars show); with an owner, the
// first value of metric B of geometry sub-kind 5 (0 when absent).
[[nodiscard]] float queryControlShape(RenderRect r, const ScrollObservation& a, const ScrollObservation& b,
                                      const PaintContext& context, bool vertical) noexcept;

// A scroll bar's track and thumb as the control query owner places them (geometry sub-kind 4);
// present only when the answer carries shape 1. Asked only with an owner.
struct ControlPartRects {
  RenderRect track, thumb;
  bool present;
};
[[nodiscard]] ControlPartRects queryControlPartRects(RenderRect r, const ScrollObservation& observation,
                                                     const PaintContext& context, bool vertical,
                                                     float cornerInset) noexcept;

// The four corner radii of radius r for a paint item as the owner gives them (geometry sub-kind
// 8, shape 1). Asked only with an owner.
[[nodiscard]] CornerRadii queryControlCornerRadii(const PaintItem& item, float radius, bool attachedMember,
                                                  const PaintContext& context) noexcept;

}  // namespace ui::paint
