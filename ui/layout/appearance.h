// A widget's style values from its own overrides and the theme's appearance families. The theme
// keeps 43 families (codes 0 to 42) in the layout context; code 255 names the empty record. A
// widget that carries a compiled appearance function (appearanceOwner) is asked through the
// 496-byte appearance request instead of the built-in rule.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/runtime/widget_records.h"

namespace ui::layout {

inline constexpr std::uint8_t kEmptyAppearanceFamily = 255;

// The theme's record of a family (the empty record for 255); any other code ends the process
// with "invalid compiled appearance table".
[[nodiscard]] const VisualStyle& themeVisual(const LayoutContext& context, std::uint8_t family) noexcept;

// The appearance request a widget's appearance function is asked with (little-endian).
namespace appearance_request {
inline constexpr std::size_t kSize = 496;
inline constexpr std::uint8_t kTag = 16, kScalarQuery = 24;
inline constexpr std::size_t kTagAt = 0;          // u8 16
inline constexpr std::size_t kQueryAt = 1;        // u8 query code; byte 2 is 0
inline constexpr std::size_t kKindAt = 3;         // u8 widget kind (6 bits)
inline constexpr std::size_t kSizingModeAt = 4;   // u8
inline constexpr std::size_t kSizeClassAt = 5;    // u8
inline constexpr std::size_t kStateAt = 6;        // u8, the kState bits
inline constexpr std::size_t kFlagsAt = 7;        // u8: bit 0 presentation not 0, bit 1 stackGapTheme
inline constexpr std::size_t kStyleMaskAt = 8;    // u32: bits 0-8 colours, 9 integer, 10 scalar
inline constexpr std::size_t kStyleColorsAt = 12;    // 9 x 16 bytes (zero where absent)
inline constexpr std::size_t kStyleIntegerAt = 156;  // u32
inline constexpr std::size_t kStyleScalarAt = 160;   // f32 bits
inline constexpr std::size_t kOverrideMaskAt = 164;  // u32: bits 0-5 colours, 6 integer, 7 scalar
inline constexpr std::size_t kOverrideColorsAt = 168;   // 6 x 16 bytes
inline constexpr std::size_t kOverrideIntegerAt = 264;  // u32
inline constexpr std::size_t kOverrideScalarAt = 268;   // f32
inline constexpr std::size_t kThemeAt = 272;            // 9 x 16 bytes: the theme's colours
inline constexpr std::size_t kThemeColorCount = 9;
inline constexpr std::size_t kThemeValuesAt = 416;      // 9 x f32: the theme's values, to 451
inline constexpr std::size_t kThemeValueCount = 9;
inline constexpr std::size_t kExtraColorPresentAt = 452;  // u8
inline constexpr std::size_t kExtraColorAt = 456;         // 16 bytes (zero where absent)
inline constexpr std::size_t kDefaultColorAt = 472;       // 16 bytes
inline constexpr std::size_t kDefaultValueAt = 488;       // f32; u32 0 follows
// State bits: disabled, the node's first further state flag, expanded, its third, the override
// block's state flag.
inline constexpr std::uint8_t kStateDisabled = 1, kStateFlag1 = 2, kStateExpanded = 4, kStateFlag3 = 8,
                              kStateOverride = 16;
inline constexpr std::size_t kScalarAnswer = 4;
}  // namespace appearance_request

// Fills the appearance request for the widget, the context's theme, the query code, the style
// record (a clear flag zeroes its field), the default colour and the default value; returns the
// default value. The theme bytes 272 to 451 carry the built-in theme's colours and values (a
// layout context holds no palette of its own), as paint's appearance requests carry them.
float fillAppearanceRequest(std::uint8_t* request, const WidgetNode& widget, const LayoutContext& context,
                            std::uint8_t query, const VisualStyle& style, const OptionalColor& defaultColor,
                            float defaultValue) noexcept;

// With the widget's appearance function: its 4-byte answer to the scalar query (24, asked with the
// built-in default context as the theme, opaque black and the default value; any other size ends
// the process with "invalid compiled appearance scalar"). Otherwise the widget's scalar override
// when present, else the style record's scalar when present, else the default; never negative.
[[nodiscard]] float resolveAppearanceScalar(const WidgetNode& widget, const VisualStyle& style, float fallback) noexcept;

}  // namespace ui::layout
