/*
 * These tests pin the embedded font bytes first, then check that both fonts' tables parse, that
 * lookups in the proportional font give the expected glyphs and advances, and that shortened fonts
 * yield nothing. The expected advances are in font units and hold for the pinned bytes, so a
 * failure in the first test explains failures in the later ones. The last test drives the same
 * lookups through stale offsets and through a fresh parse.
 */
#include "ui/text/embedded_fonts.h"

#include <gtest/gtest.h>

#include "platform/crypto/sha256.h"

namespace ui::frame {
namespace {

// Text widths and the drawn goldens belong to these exact bytes; another font build must fail
// here first.
TEST(EmbeddedFonts, AreThePinnedNotoFiles) {
  struct Case {
    std::uint32_t id;
    std::size_t size;
    std::string_view sha256;
  };
  const Case cases[] = {
      {kSansFontId, 512672, "89c3c497f618fdaa0b2d1e98fef93582f28c71debd2c4a8cdf41f190ced2909d"},
      {kMonoFontId, 510612, "6b692c4b6d15ccf59f1c1fe8d11cb8a92f51960f3e9f1f523781755a3af7e29f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const auto bytes = embeddedFontBytes(c.id);
    EXPECT_EQ(bytes.size(), c.size);
    const auto digest = platform::crypto::sha256(bytes);
    EXPECT_EQ(platform::crypto::toHex(digest), c.sha256);
  }
  EXPECT_TRUE(embeddedFontBytes(0).empty());
  EXPECT_TRUE(embeddedFontBytes(3).empty());
}

TEST(EmbeddedFonts, TheTablesOfBothFontsAreFound) {
  for (std::uint32_t id : {kSansFontId, kMonoFontId}) {
    const FontTables t = readFontTables(embeddedFontBytes(id));
    EXPECT_NE(t.cmapFormat4, 0u);
    EXPECT_NE(t.hmtx, 0u);
    // The text hooks divide advances outside printable ASCII by a fixed 1000, so both their
    // divisions agree only while this holds.
    EXPECT_EQ(t.unitsPerEm, 1000);
    EXPECT_GT(t.glyphCount, 825);
    EXPECT_GT(t.longMetricCount, 0);
  }
  const FontTables mono = readFontTables(embeddedFontBytes(kMonoFontId));
  EXPECT_EQ(glyphAdvanceUnits(mono, lookupGlyphIndex(mono, 'W')), 600);
}

TEST(EmbeddedFonts, GlyphLookupFindsMappedCodePointsAndNothingElse) {
  const FontTables& sans = sansFontTables();
  EXPECT_NE(lookupGlyphIndex(sans, 'a'), 0);
  EXPECT_NE(lookupGlyphIndex(sans, 'a'), lookupGlyphIndex(sans, 'b'));
  // At 1000 units per em this is 0.561 em, the value the hooks hand out for 'a'.
  EXPECT_EQ(glyphAdvanceUnits(sans, lookupGlyphIndex(sans, 'a')), 561);
  EXPECT_EQ(glyphAdvanceUnits(sans, lookupGlyphIndex(sans, 0x2026)), 791);
  EXPECT_EQ(lookupGlyphIndex(sans, 0xAC00), 0);     // no Hangul in this font
  EXPECT_EQ(lookupGlyphIndex(sans, 0x1F600), 0);    // past the BMP: never in format 4
  // A format 4 map closes with a segment ending at 0xFFFF, so the search does find a segment here
  // and must still answer glyph 0.
  EXPECT_EQ(lookupGlyphIndex(sans, 0xFFFF), 0);
}

TEST(EmbeddedFonts, ADamagedFontFindsNothingAndReadsNothingPastItsEnd) {
  const auto whole = embeddedFontBytes(kSansFontId);
  // Cut the font inside its character map: lookups stay within the bytes that remain.
  const FontTables full = readFontTables(whole);
  // 0 and 11 bytes are shorter than the 12-byte header of a TrueType file; the other two cuts end
  // inside the character map.
  for (std::size_t cut : {std::size_t{0}, std::size_t{11}, std::size_t{full.cmapFormat4} + 20,
                          std::size_t{full.cmapFormat4} + 200}) {
    SCOPED_TRACE(cut);
    FontTables t = full;
    // The offsets of the whole font stay while its bytes shrink, which puts the bounds checks of
    // the lookup itself to work, not those of the parser.
    t.bytes = whole.first(cut);
    for (std::uint32_t cp : {0x20u, 0x61u, 0x2026u, 0xFFFDu}) (void)lookupGlyphIndex(t, cp);
    EXPECT_EQ(lookupGlyphIndex(t, 0xFFFD), 0);
    const FontTables reread = readFontTables(whole.first(cut));
    EXPECT_EQ(lookupGlyphIndex(reread, 'a'), 0);
  }
  const std::uint8_t tiny[3] = {0, 1, 0};
  const FontTables none = readFontTables(tiny);
  EXPECT_EQ(none.cmapFormat4, 0u);
  EXPECT_EQ(glyphAdvanceUnits(none, 5), 0);
}

}  // namespace
}  // namespace ui::frame
