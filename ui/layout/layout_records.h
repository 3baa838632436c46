// Small rules over the shared layout records that layout, paint and input all use: the scales
// of density and size class, the font family of a control label and of a styled run, and the two
// values compiled requests carry (the float semantics byte and a widget kind's wire code).
#pragma once

#include <cstdint>

#include "ui/runtime/widget_records.h"

namespace ui::layout {

// Font family codes.
inline constexpr std::uint64_t kFamilyRegular = 1;
inline constexpr std::uint64_t kFamilyMonospace = 2;
inline constexpr std::uint64_t kFamilyMedium = 3;
inline constexpr std::uint64_t kFamilyBold = 4;
inline constexpr std::uint64_t kFamilyItalic = 5;
inline constexpr std::uint64_t kFamilyStrongItalic = 6;

// 0 compact 0.875, 1 regular 1.0, 2 comfortable 1.125, 3 0.
[[nodiscard]] inline float densityScale(std::uint8_t density) noexcept {
  switch (density & 3u) {
    case 0: return 0.875f;
    case 1: return 1.0f;
    case 2: return 1.125f;
    default: return 0.0f;
  }
}
// 0 regular 1.0, 1 small 0.875, 2 large 1.125, 3 to 5 1.0, 6 and 7 0.
[[nodiscard]] inline float sizeClassScale(std::uint8_t sizeClass) noexcept {
  switch (sizeClass & 7u) {
    case 1: return 0.875f;
    case 2: return 1.125f;
    case 6:
    case 7: return 0.0f;
    default: return 1.0f;
  }
}
// A length scaled by the context's density and a size class.
[[nodiscard]] float scaleByDensityAndSize(float length, const LayoutContext& context, std::uint8_t sizeClass) noexcept;

// The family of a control's label: the override when present, else medium for the regular text
// family, else the text family.
[[nodiscard]] std::uint64_t controlLabelFamily(const LayoutContext& context) noexcept;

// The family of a styled run: monospace runs take monoFamily; a regular text family is refined
// by weight and italics.
[[nodiscard]] std::uint64_t runFamily(const TextRun& run, std::uint64_t textFamily, std::uint64_t monoFamily) noexcept;
// A run's scale, with 0, negatives and non-finite values counting as 1.
[[nodiscard]] float runScale(const TextRun& run) noexcept;

// Five bits describing how this machine's minNum and maxNum treat a signalling NaN; 0 on x86-64.
[[nodiscard]] std::uint8_t floatSemanticsMask() noexcept;

// The low 6 bits of a kind byte, with 63 sent as 0.
[[nodiscard]] std::uint16_t widgetKindWireCode(std::uint8_t kind) noexcept;

}  // namespace ui::layout
