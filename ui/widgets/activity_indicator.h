// The activity indicator (kind 55): a spinner drawn either as a ring of rounded segments whose
// opacity trails behind a moving head, or as a 288-degree arc that rotates. The widget's value
// (clamped to 0..1) is the phase; the paint settings pick the style (segmentedIndicator bit 0)
// and the segment geometry. Paths go to the list's path table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/paint/display_list.h"
#include "ui/paint/paint_item.h"
#include "ui/runtime/paint_context.h"

namespace ui::widgets {

// The indicator plan (operation 51) through which the paint settings' plan owner (the control
// extension hook) draws the indicator: the owner may first ask one appearance query (the final
// colour, the stroke width and the sine and cosine of up to 16 angles), then answers up to 15
// path commands. Broken answers end the process with their fixed texts; the layouts are pinned
// by activity_indicator_test.
namespace indicator_plan_wire {
inline constexpr std::size_t kRequestSize = 256, kResultSize = 3880;
inline constexpr std::size_t kOpAt = 0, kVersionAt = 2, kSignedZeroAt = 3, kStyleAt = 4, kFlagsAt = 5,
                             kLayoutConstantAt = 6;                    // u8 each; flags bit 0 answered, bit 1 snapping
inline constexpr std::size_t kFrameAt = 8, kValueAt = 24, kIdentityAt = 28, kColorAt = 36, kSegmentCountAt = 52,
                             kFactorsAt = 56,  // length, thickness, distance, minimum opacity
                             kUniformAt = 72, kStrokeWidthAt = 76, kScaleAt = 80, kPairsAt = 96;  // (sin, cos) x 16
inline constexpr std::uint8_t kAnswered = 1, kSnapping = 2, kLayoutConstant = 31;
// Result header.
inline constexpr std::size_t kResultVersionAt = 0, kModeAt = 4, kCountAt = 8, kResultWidthAt = 12,
                             kAngleCountAt = 16, kBodyAt = 40;  // 20 reserved bytes before the body
inline constexpr std::uint32_t kMaxCommands = 15, kMaxAngles = 16, kMaxElements = 8;
// A command (256 bytes): u64 identity, u32 kind (0 fill, 1 stroke), u32 element count, colour,
// 8 elements of 28 bytes (u32 verb 0 move, 1 line, 2 cubic, 3 close; three points).
inline constexpr std::size_t kCommandSize = 256, kCommandKindAt = 8, kCommandCountAt = 12, kCommandColorAt = 16,
                             kElementsAt = 32, kElementSize = 28;
}  // namespace indicator_plan_wire

// Success, DisplayListFull or ChartPathElementListFull (8 elements per segment, 5 for the arc).
// With a plan owner the indicator plan draws it; the node's appearance owner picks its record
// and answers its stroke width.
[[nodiscard]] PlatformError drawIndicator(paint::DisplayListBuffer& list, const paint::PaintItem& item,
                                          const PaintContext& context) noexcept;

// The opacity factor of segment k of n at phase t (0..1) with minimum opacity m: 1 at the head,
// the faintest just after it, rising again towards the head.
[[nodiscard]] float indicatorSegmentOpacity(std::uint64_t k, std::uint64_t n, float t, float m) noexcept;

}  // namespace ui::widgets
