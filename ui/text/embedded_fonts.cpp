/*
 * Places two font files in the program's read-only data and reads glyph numbers and advances
 * straight from their bytes. readFontTables finds the table offsets once; lookupGlyphIndex then
 * maps a code point to a glyph, and glyphAdvanceUnits maps that glyph to an advance in font units.
 * A zero offset means a missing table, and lookups that find nothing answer 0.
 */
#include "ui/text/embedded_fonts.h"

#include <cstddef>

// The font files go into read-only data as they are; the paths are the installed Debian files
// that CMake found.
asm(".section .rodata\n"
    ".balign 16\n"
    "orvane_embedded_font_sans:\n"
    ".incbin \"" ORVANE_FONT_SANS_PATH "\"\n"
    "orvane_embedded_font_sans_end:\n"
    ".balign 16\n"
    "orvane_embedded_font_mono:\n"
    ".incbin \"" ORVANE_FONT_MONO_PATH "\"\n"
    "orvane_embedded_font_mono_end:\n"
    ".previous\n");

extern "C" {
// C linkage keeps these names equal to the assembler labels. Declared as arrays, they stand for
// addresses; the end labels mark one past the last byte and are only subtracted.
extern const std::uint8_t orvane_embedded_font_sans[];
extern const std::uint8_t orvane_embedded_font_sans_end[];
extern const std::uint8_t orvane_embedded_font_mono[];
extern const std::uint8_t orvane_embedded_font_mono_end[];
}

namespace ui::frame {
namespace {

// Big-endian reads that answer 0 past the end, so a damaged table only finds nothing.
std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) noexcept {
  // Subtracting after the first test avoids at + 2, which could wrap.
  if (at > b.size() || b.size() - at < 2) return 0;
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) noexcept {
  if (at > b.size() || b.size() - at < 4) return 0;
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
         std::uint32_t{b[at + 3]};
}

// Packs four letters in the order be32 reads them, so "cmap" is 0x636D6170. The unsigned casts
// stop a high byte from spreading its sign.
constexpr std::uint32_t tag(const char (&t)[5]) noexcept {
  return (std::uint32_t(static_cast<unsigned char>(t[0])) << 24) |
         (std::uint32_t(static_cast<unsigned char>(t[1])) << 16) |
         (std::uint32_t(static_cast<unsigned char>(t[2])) << 8) | std::uint32_t(static_cast<unsigned char>(t[3]));
}

std::uint32_t findTable(std::span<const std::uint8_t> b, std::uint32_t wanted) noexcept {
  const std::uint16_t count = be16(b, 4);
  for (std::size_t i = 0; i < count; ++i) {
    // The directory has a 12-byte header and 16-byte records, with the table's offset at byte 8 of
    // each.
    const std::size_t record = 12 + 16 * i;
    if (be32(b, record) == wanted) {
      const std::uint32_t offset = be32(b, record + 8);
      // Only the start is checked here; reads inside the table rely on be16 and be32 for their
      // bounds.
      return offset < b.size() ? offset : 0;
    }
  }
  return 0;
}

// The first format 4 subtable among the Windows Unicode BMP (3, 1) and Unicode (0, *) entries.
std::uint32_t findFormat4(std::span<const std::uint8_t> b, std::uint32_t cmap) noexcept {
  if (cmap == 0) return 0;
  const std::uint16_t count = be16(b, cmap + 2);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t record = cmap + 4 + 8 * i;
    const std::uint16_t platformId = be16(b, record);
    const std::uint16_t encodingId = be16(b, record + 2);
    if (!(platformId == 0 || (platformId == 3 && encodingId == 1))) continue;
    // Subtable offsets count from the start of cmap, not of the file.
    const std::size_t sub = std::size_t{cmap} + be32(b, record + 4);
    if (sub < b.size() && be16(b, sub) == 4) return static_cast<std::uint32_t>(sub);
  }
  return 0;
}

}  // namespace

// The spans view static data, so there is nothing to free; an unknown id gives an empty one.
std::span<const std::uint8_t> embeddedFontBytes(std::uint32_t fontId) noexcept {
  if (fontId == kSansFontId) {
    return {orvane_embedded_font_sans,
            static_cast<std::size_t>(orvane_embedded_font_sans_end - orvane_embedded_font_sans)};
  }
  if (fontId == kMonoFontId) {
    return {orvane_embedded_font_mono,
            static_cast<std::size_t>(orvane_embedded_font_mono_end - orvane_embedded_font_mono)};
  }
  return {};
}

// Fields of missing tables stay 0. The result keeps a view of the bytes, which must outlive it.
FontTables readFontTables(std::span<const std::uint8_t> bytes) noexcept {
  FontTables t{};
  t.bytes = bytes;
  t.cmapFormat4 = findFormat4(bytes, findTable(bytes, tag("cmap")));
  t.hmtx = findTable(bytes, tag("hmtx"));
  if (const std::uint32_t hhea = findTable(bytes, tag("hhea")); hhea != 0) t.longMetricCount = be16(bytes, hhea + 34);
  if (const std::uint32_t maxp = findTable(bytes, tag("maxp")); maxp != 0) t.glyphCount = be16(bytes, maxp + 4);
  if (const std::uint32_t head = findTable(bytes, tag("head")); head != 0) t.unitsPerEm = be16(bytes, head + 18);
  return t;
}

const FontTables& sansFontTables() noexcept {
  // Built on the first call; the language makes this initialisation happen once even across
  // threads.
  static const FontTables tables = readFontTables(embeddedFontBytes(kSansFontId));
  return tables;
}

std::uint16_t lookupGlyphIndex(const FontTables& font, std::uint32_t cp) noexcept {
  // Format 4 holds 16-bit codes only.
  if (cp >= 0x10000 || font.cmapFormat4 == 0) return 0;
  const std::span<const std::uint8_t> b = font.bytes;
  const std::size_t sub = font.cmapFormat4;
  // The field is twice the segment count, which is also the byte length of each of the four
  // parallel arrays.
  const std::uint16_t segCountX2 = be16(b, sub + 6);
  if (segCountX2 < 2) return 0;
  const std::size_t ends = sub + 14;
  const std::size_t starts = ends + segCountX2 + 2;  // past the reserved pad
  const std::size_t deltas = starts + segCountX2;
  const std::size_t rangeOffsets = deltas + segCountX2;
  for (std::size_t at = 0; at < segCountX2; at += 2) {
    if (ends + at + 2 > b.size()) return 0;
    // Segments are sorted by end code, so the first end not below cp is the only candidate; a
    // start above cp then means a gap.
    if (be16(b, ends + at) < cp) continue;
    if (starts + at + 2 > b.size() || rangeOffsets + at + 2 > b.size()) return 0;
    const std::uint16_t start = be16(b, starts + at);
    if (start > cp) return 0;
    const std::uint16_t delta = be16(b, deltas + at);
    const std::uint16_t rangeOffset = be16(b, rangeOffsets + at);
    // The sum wraps at 65536 by design: code 0x41 with delta 0xFFE3 gives glyph 0x24.
    if (rangeOffset == 0) return static_cast<std::uint16_t>(cp + delta);
    // The range offset counts from its own slot. With offset 8, start 0x30 and code 0x32, the
    // entry lies 12 bytes past the slot.
    const std::size_t entry = rangeOffsets + at + rangeOffset + 2 * (cp - start);
    if (entry + 2 > b.size()) return 0;
    const std::uint16_t glyph = be16(b, entry);
    // A stored 0 means no glyph, so the delta must not be added to it.
    return glyph == 0 ? 0 : static_cast<std::uint16_t>(glyph + delta);
  }
  return 0;
}

std::uint16_t glyphAdvanceUnits(const FontTables& font, std::uint16_t glyph) noexcept {
  if (font.hmtx == 0 || font.longMetricCount == 0) return 0;
  // Glyphs past the last long metric share its advance: with 3 metrics, glyph 7 reads metric 2, 8
  // bytes into hmtx. The guard above keeps the count minus one from going below zero.
  const std::uint16_t metric = glyph < font.longMetricCount ? glyph : static_cast<std::uint16_t>(font.longMetricCount - 1);
  return be16(font.bytes, std::size_t{font.hmtx} + 4u * metric);
}

}  // namespace ui::frame
