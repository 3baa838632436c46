// The control content query (operation 286): an owner (the view's widget metric owner, for text
// fields) answers a control's geometry questions in place of the built-in rules. Text fields ask
// kind 18 for the trailing inset, kind 15 for the wrap width, line height and wrap mode, and
// kind 13 for the content rectangle.
//
// The owner is called through callCompiledHook with (request, 128, answer, 80); a broken answer
// ends the process with its fixed text. The byte layout is fixed here; widget_metric_hook_test
// pins every offset.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/runtime/host_descriptor.h"
#include "ui/runtime/widget_records.h"

namespace ui::layout {

namespace control_content {
inline constexpr std::uint16_t kOperation = 286;
inline constexpr std::size_t kRequest = 128;
inline constexpr std::size_t kResult = 80;
// Request.
inline constexpr std::size_t kKindAt = 2;        // u8 query kind
inline constexpr std::size_t kThreeAt = 3;       // u8 3
inline constexpr std::size_t kFlagByteAt = 4;    // u8 0 for the text field queries
inline constexpr std::size_t kFrameAt = 8;       // the widget's frame
inline constexpr std::size_t kLeadingAt = 24;    // f32
inline constexpr std::size_t kTrailingAt = 28;   // f32 (kind 13)
inline constexpr std::size_t kFontSizeAt = 32;   // f32
inline constexpr std::size_t kPixelScaleAt = 36;  // f32
inline constexpr std::size_t kPixelSnapAt = 40;   // u8 bit 0
inline constexpr std::size_t kWidgetKindAt = 41, kSizeClassAt = 42, kDensityAt = 43;  // u8
inline constexpr std::size_t kVerticalAt = 44;    // f32 kind 13: the vertical inset
inline constexpr std::size_t kLineHeightAt = 48;  // f32 the line height of the font size
inline constexpr std::size_t kSpaceSmAt = 52, kSpaceMdAt = 56;  // f32
inline constexpr std::size_t kFloatMaskAt = 60;   // u32 floatSemanticsMask
inline constexpr std::size_t kFieldFlagsAt = 64;  // u32 bit 0 monospace, 1 noWrap, 2 has text, 3 disabled
// Result.
inline constexpr std::size_t kVersionAt = 0, kPresenceAt = 4;
inline constexpr std::size_t kGroupAt = 8;   // three 16-byte groups at 8, 24 and 40
inline constexpr std::size_t kWideAt = 56;   // u64
inline constexpr std::size_t kFirstWordAt = 64, kSecondWordAt = 68;  // u32
inline constexpr std::size_t kWrapAt = 72;   // u32 0 or 1 (kind 15 only)
inline constexpr std::size_t kZeroAt = 76;   // u32 0
inline constexpr std::uint8_t kContentRect = 13, kLineLayout = 15, kTrailingInset = 18;
inline constexpr std::uint32_t kFieldMonospace = 1, kFieldNoWrap = 2, kFieldHasText = 4, kFieldDisabled = 8;
}  // namespace control_content

struct ControlContentAnswer {
  float groups[3][4];
  std::uint64_t wide;
  std::uint32_t first, second;
  std::uint32_t wrap;
};

// The presence a query kind's answer must carry; -1 for kinds whose answer may carry any.
[[nodiscard]] int controlContentPresence(std::uint8_t kind, std::uint8_t flagByte) noexcept;

// One query; a null owner ends the process with "missing control content owner".
[[nodiscard]] ControlContentAnswer resolveControlContent(const std::uint8_t* request, ExtensionHook owner) noexcept;

// The request of a text field query (answer fields at 0).
void fillTextFieldQuery(std::uint8_t* request, std::uint8_t kind, const WidgetNode& widget, const LayoutContext& context,
                        float fontSize, float leadingInset) noexcept;

}  // namespace ui::layout
