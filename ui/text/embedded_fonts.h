// The framework's two embedded TrueType fonts and the few tables the built-in text estimate
// reads from them: font 1 is Noto Sans Regular (the proportional faces), font 2 Noto Sans Mono
// Regular (the fixed-pitch face). Both files come from Debian 12's fonts-noto-core and
// fonts-noto-mono (20201225-1, SIL Open Font License 1.1); the build embeds the installed bytes.
//
// The bytes live as long as the process. The table view of the proportional font is parsed once,
// on first use, from those bytes; every later read is bounded by the font's length.
#pragma once

#include <cstdint>
#include <span>

namespace ui::frame {

inline constexpr std::uint32_t kSansFontId = 1;
inline constexpr std::uint32_t kMonoFontId = 2;

// The bytes of font 1 or 2; empty for any other id.
[[nodiscard]] std::span<const std::uint8_t> embeddedFontBytes(std::uint32_t fontId) noexcept;

// Where the estimate's tables sit inside a font's bytes. An offset of 0 means the table is
// missing or malformed, and lookups through it find nothing.
struct FontTables {
  std::span<const std::uint8_t> bytes;
  std::uint32_t cmapFormat4;       // the format 4 subtable (Windows Unicode BMP or Unicode platform)
  std::uint32_t hmtx;              // horizontal metrics
  std::uint16_t longMetricCount;   // numberOfHMetrics of hhea
  std::uint16_t glyphCount;        // numGlyphs of maxp
  std::uint16_t unitsPerEm;        // of head
};

// Reads the table directory of a TrueType font. Never fails: what is missing stays 0.
[[nodiscard]] FontTables readFontTables(std::span<const std::uint8_t> bytes) noexcept;

// The proportional font's tables, parsed on first use.
[[nodiscard]] const FontTables& sansFontTables() noexcept;

// Glyph index of a code point in the format 4 character map, 0 when absent (code points at or
// above 0x10000, a missing map, or a read past the font's end).
[[nodiscard]] std::uint16_t lookupGlyphIndex(const FontTables& font, std::uint32_t codePoint) noexcept;

// Advance width in font units of a glyph; glyphs past the last long metric use the last one.
// 0 when the metrics are missing.
[[nodiscard]] std::uint16_t glyphAdvanceUnits(const FontTables& font, std::uint16_t glyph) noexcept;

}  // namespace ui::frame
