/*
 * Pins down how text is split into lines, cut, aligned, stacked and keyed, by laying out short
 * strings whose widths can be summed by hand. Small builders make a source and its options, and
 * layout fills a caller-owned array of lines that the checks then read. Unless a measurer is set,
 * the widths come from the built-in estimate, so the figures depend on the embedded font. The
 * glyph tests supply ready-made glyphs and check how glyph ranges map back to bytes. Sources only
 * point at their text and glyphs, which must outlive the calls.
 */
#include "ui/text/text_lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "ui/text/text_measure.h"

namespace ui::frame {
namespace {

// The source points into text, so the characters must outlive it, and a string that changes length
// needs a new source.
TextSource plain(std::string_view text, float size = 10.0f) {
  TextSource s{};
  s.face = 0;
  s.text = text.data();
  s.textLength = text.size();
  s.size = size;
  return s;
}

// With the defaults a line is neither wrapped nor moved, and one that is too wide is cut with an
// ellipsis. A maxWidth of 0 means no limit.
TextLayoutOptions opts(float maxWidth, std::uint8_t wrap = 0, std::uint8_t align = 0, std::uint8_t overflow = 0) {
  TextLayoutOptions o{};
  o.maxWidth = maxWidth;
  o.wrap = wrap;
  o.align = align;
  o.overflow = overflow;
  return o;
}

// Rebuilds the lines from their byte ranges, so the result shows what layout left out: line feeds
// and the blanks dropped at a word break.
std::vector<std::string> lineTexts(std::string_view text, const TextLayoutOptions& o, float size = 10.0f) {
  TextLine lines[64];
  const TextLayoutSummary s = layoutTextLines(plain(text, size), o, lines, 64);
  EXPECT_EQ(s.status, PlatformError::Success);
  std::vector<std::string> out;
  for (std::uint64_t i = 0; i < s.lineCount; ++i) out.emplace_back(text.substr(lines[i].byteStart, lines[i].byteLength));
  return out;
}

using Lines = std::vector<std::string>;

// Widths at size 10: a 5.61, b 6.15, space 2.6, x 5.29.
TEST(TextLines, BreakAtLineFeedsAndAtWhatFits) {
  struct Case {
    std::string_view name, text;
    TextLayoutOptions options;
    Lines want;
  };
  // At a limit of 20, "aaa" is 16.83 and the blank brings it to 19.43, so the first b (25.58)
  // overflows and word wrap goes back to the blank. "aaaaaa" has no blank to go back to and breaks
  // before the fourth a, which would reach 22.44.
  const Case cases[] = {
      {"empty", "", opts(0), {""}},
      {"final line feed", "a\n", opts(0), {"a", ""}},
      {"two line feeds", "\n\n", opts(0), {"", "", ""}},
      {"word wrap", "aaa bbb", opts(20, 1), {"aaa", "bbb"}},
      {"word too wide", "aaaaaa", opts(20, 1), {"aaa", "aaa"}},
      {"one character wider than the line", "aaa", opts(1, 1), {"a", "a", "a"}},
      {"character wrap ignores spaces", "aa aaa", opts(20, 2), {"aa a", "aa"}},
      {"character wrap 3", "aa aaa", opts(20, 3), {"aa a", "aa"}},
      {"spaces at the line start", "  aaa", opts(20, 1), {"  ", "aaa"}},
      {"no limit", "aaa bbb", opts(0, 1), {"aaa bbb"}},
      {"negative limit", "aaa bbb", opts(-5, 1), {"aaa bbb"}},
      {"NaN limit", "aaa bbb", opts(std::numeric_limits<float>::quiet_NaN(), 1), {"aaa bbb"}},
      {"infinite limit", "aaa bbb", opts(std::numeric_limits<float>::infinity(), 1), {"aaa bbb"}},
      {"line feed inside a wrapped paragraph", "aa\naaa bbb", opts(20, 1), {"aa", "aaa", "bbb"}},
      {"several spaces between words", "aaa   bbb", opts(20, 1), {"aaa", "bbb"}},
      {"without wrap lines end only at line feeds", "aaa bbb\nx", opts(10, 0), {"aaa bbb", "x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lineTexts(c.text, c.options), c.want);
  }
}

// Under the built-in estimate a line ends where the sum of its characters' advances first passes
// the limit (at the last blank before it under word wrap): the same end for every face, wrap mode,
// limit and start, whatever mix of printable ASCII, control bytes, blanks and longer UTF-8
// sequences the text holds.
TEST(TextLines, AnEstimatedLineEndsWhereItsAdvancesFirstPassTheLimit) {
  const auto charLength = [](unsigned char lead) -> std::uint64_t {
    if ((lead & 0xE0u) == 0xC0u) return 2;
    if ((lead & 0xF0u) == 0xE0u) return 3;
    if ((lead & 0xF8u) == 0xF0u) return 4;
    return 1;
  };
  // The rule written out: advances one character at a time, blanks remembered.
  const auto expectedEnd = [&](std::string_view t, std::uint64_t start, std::uint64_t face, unsigned wrap,
                               float limit, float size) -> std::uint64_t {
    const std::uint64_t n = t.size();
    float width = 0.0f;
    bool blank = false;
    std::uint64_t lastBreak = start;
    for (std::uint64_t cur = start; cur < n;) {
      if (t[cur] == '\n') return cur;
      // A sequence cut off by the end of the text is shortened to what is left. The last sample
      // ends in E2 80, where the lead announces three bytes and two remain.
      const std::uint64_t next = std::min(cur + charLength(static_cast<unsigned char>(t[cur])), n);
      width += estimateTextAdvance(face, t.data() + cur, next - cur, size);
      // The break is recorded before the limit is tested, so a blank that itself passes the limit
      // can still end the line. For "aaa " at size 10 and limit 17, the blank takes 16.83 to
      // 19.43; lastBreak is 4 and the trimming below returns 3.
      if (t[cur] == ' ' || t[cur] == '\t') lastBreak = next, blank = true;
      if (width > limit) {
        // The first character is taken even when it is too wide; returning start would give an
        // empty line and no progress.
        if (cur == start) return next;
        if (wrap != 1 || !blank || lastBreak <= start) return cur;
        std::uint64_t p = lastBreak;
        while (p > start && (t[p - 1] == ' ' || t[p - 1] == '\t')) --p;
        // When only blanks come before the break, trimming them would leave an empty line, so the
        // line keeps them. "  aaa" at size 10 and limit 20 ends at 2, not 0.
        return p == start ? lastBreak : p;
      }
      cur = next;
    }
    return n;
  };
  const std::string texts[] = {
      "The quick brown fox jumps over the lazy dog, twice: 0123456789 ~!@#$%^&*()_+{}|:<>?",
      "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "tabs\tbetween\twords and\x7f delete \x01 bytes\tend",
      "caf\xC3\xA9 na\xC3\xAFve \xE2\x80\x94 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E words \xF0\x9F\x98\x80 and more ascii after",
      "  leading blanks   and    runs of them    ",
      "first paragraph line\nsecond line after a feed \xC3\xA9\nthird",
      "cut inside a sequence \xE2\x80",
  };
  const std::uint64_t faces[] = {0, 1, 2, 3, 4, 6};
  int checked = 0;
  for (const std::string& t : texts) {
    for (const std::uint64_t face : faces) {
      for (const std::uint8_t wrap : {std::uint8_t{1}, std::uint8_t{2}}) {
        for (float limit = 3.0f; limit <= 160.0f; limit += 6.5f) {
          // Steps of 7 bytes ignore character boundaries. In the fourth text, start 14 is the
          // second byte of a three-byte sequence, which both sides must count as a character of
          // one byte.
          for (std::uint64_t start = 0; start < t.size(); start += 7) {
            const float size = 11.0f;
            const TextLayoutOptions o = opts(limit, wrap);
            ASSERT_EQ(measureTextSegment(t.data(), t.size(), start, face, o, size),
                      expectedEnd(t, start, face, wrap, limit, size))
                << "text " << t << ", face " << face << ", wrap " << int{wrap} << ", limit " << limit << ", start "
                << start;
            ++checked;
          }
        }
      }
    }
  }
  EXPECT_GT(checked, 1000);
}

// Every byte is 10 wide here, so at a limit of 35 "aa " reaches 30 and the next letter 40, which
// sends the break back to the blank. The counters show which callback supplied the widths.
TEST(TextLines, AWrappedLineWithAMeasurerUsesTheWholeTextsAdvances) {
  struct Calls {
    int advances = 0;
    int widths = 0;
  } calls;
  const TextMeasurer m{&calls,
                       [](void* c, std::uint64_t, const char*, std::uint64_t n, float) {
                         ++static_cast<Calls*>(c)->widths;
                         return 10.0f * static_cast<float>(n);
                       },
                       [](void* c, std::uint64_t, const char*, std::uint64_t n, float* out, std::uint64_t, float) {
                         ++static_cast<Calls*>(c)->advances;
                         for (std::uint64_t i = 0; i < n; ++i) out[i] = 10.0f;
                         return true;
                       },
                       nullptr};
  TextLayoutOptions o = opts(35, 1);
  o.measurer = &m;
  const std::string_view text = "aa bb cc dd";
  EXPECT_EQ(lineTexts(text, o), (Lines{"aa", "bb", "cc", "dd"}));
  EXPECT_EQ(calls.advances, 1);  // one request for the whole text, served for every line
  // Widths only: each candidate prefix is measured.
  const TextMeasurer widthsOnly{&calls, m.measureWidth, nullptr, nullptr};
  o.measurer = &widthsOnly;
  EXPECT_EQ(lineTexts(text, o), (Lines{"aa", "bb", "cc", "dd"}));
  EXPECT_GT(calls.widths, 4);
}

TEST(TextLines, ASingleLineThatDoesNotFitEndsInAnEllipsis) {
  // "ab" is 11.76 wide; the tolerance is 0.125.
  TextLine lines[4];
  const TextSource s = plain("ab");
  // The text is 0.10 over the limit, inside the tolerance, so it stays whole and reports its full
  // width instead of the limit.
  TextLayoutSummary fits = layoutTextLines(s, opts(11.66f), lines, 4);
  ASSERT_EQ(fits.lineCount, 1u);
  EXPECT_EQ(lines[0].bytesTruncated, 0);
  EXPECT_EQ(lines[0].ellipsisWidth, 0.0f);
  EXPECT_NEAR(lines[0].width, 11.76f, 1e-4f);

  const std::string_view longer = "abababab";  // 47.04
  const TextSource l = plain(longer);
  TextLayoutSummary cut = layoutTextLines(l, opts(30.0f), lines, 4);
  ASSERT_EQ(cut.lineCount, 1u);
  EXPECT_EQ(lines[0].bytesTruncated, 1);
  EXPECT_NEAR(lines[0].ellipsisWidth, 7.91f, 1e-4f);
  // 30 - 7.91 = 22.09 holds "abab" wide 23.52? No: "aba" is 17.37, "abab" 23.52; three letters.
  EXPECT_EQ(lines[0].visibleBytes, 3u);
  EXPECT_NEAR(lines[0].width, 7.91f + 17.37f, 1e-3f);

  TextLayoutSummary slightly = layoutTextLines(s, opts(11.56f), lines, 4);
  ASSERT_EQ(slightly.lineCount, 1u);
  EXPECT_EQ(lines[0].bytesTruncated, 1);  // 0.2 over
  EXPECT_EQ(lines[0].visibleBytes, 0u);   // "a" and "…" are 13.52

  // Trailing spaces before the ellipsis go.
  (void)layoutTextLines(plain("a    bbbbbbbb"), opts(22.0f), lines, 4);
  // 22 - 7.91 = 14.09 holds the a and three blanks (13.41); a fourth would make 16.01. The blanks
  // are then dropped, which leaves one byte.
  EXPECT_EQ(lines[0].visibleBytes, 1u);
  EXPECT_NEAR(lines[0].width, 5.61f + 7.91f, 1e-3f);

  // An ellipsis wider than the box leaves nothing visible.
  (void)layoutTextLines(s, opts(5.0f), lines, 4);
  // The 7.91 ellipsis does not fit in 5, so the line is marked as cut while both its width and its
  // ellipsis width are 0.
  EXPECT_EQ(lines[0].bytesTruncated, 1);
  EXPECT_EQ(lines[0].visibleBytes, 0u);
  EXPECT_EQ(lines[0].ellipsisWidth, 0.0f);
  EXPECT_EQ(lines[0].width, 0.0f);

  // Overflow allowed, or wrapping on: nothing is cut.
  (void)layoutTextLines(l, opts(30.0f, 0, 0, 1), lines, 4);
  EXPECT_EQ(lines[0].bytesTruncated, 0);
  EXPECT_NEAR(lines[0].width, 47.04f, 1e-3f);
}

TEST(TextLines, AlignmentMovesLinesNarrowerThanTheBox) {
  TextLine lines[2];
  TextSource s = plain("ab");
  s.originX = 100;
  // Overflow is allowed so that the box of 5 further down leaves the line whole; otherwise it
  // would be cut and there would be no wide line to place.
  TextLayoutOptions o = opts(40.0f, 0, 1, 1);
  (void)layoutTextLines(s, o, lines, 2);
  // Half of the free space, (40 - 11.76) / 2 = 14.12, goes before the line; align 2 puts all 28.24
  // there.
  EXPECT_NEAR(lines[0].x, 100.0f + (40.0f - 11.76f) * 0.5f, 1e-4f);
  o.align = 2;
  (void)layoutTextLines(s, o, lines, 2);
  EXPECT_NEAR(lines[0].x, 100.0f + 40.0f - 11.76f, 1e-4f);
  o.maxWidth = 5.0f;  // wider than the box: stays put
  (void)layoutTextLines(s, o, lines, 2);
  EXPECT_EQ(lines[0].x, 100.0f);
  // An unlimited width is no box to align in: the line is not moved to infinity.
  o.maxWidth = std::numeric_limits<float>::infinity();
  (void)layoutTextLines(s, o, lines, 2);
  EXPECT_EQ(lines[0].x, 100.0f);
}

TEST(TextLines, LinesStackByTheLineHeightFromTheFirstBaseline) {
  TextLine lines[4];
  TextSource s = plain("a\nbb\nab");
  s.originY = 50.0f;
  const TextLayoutSummary r = layoutTextLines(s, opts(0), lines, 4);
  ASSERT_EQ(r.lineCount, 3u);
  EXPECT_EQ(lines[0].baseline, 50.0f);
  EXPECT_EQ(lines[1].baseline, 62.5f);  // 1.25 x size
  EXPECT_EQ(lines[2].baseline, 75.0f);
  // The top is one text size above the baseline: 50 - 10.
  EXPECT_EQ(lines[0].top, 40.0f);
  EXPECT_EQ(lines[0].height, 12.5f);
  EXPECT_EQ(r.boundsPresent, 1);
  EXPECT_EQ(r.bounds.x, 0.0f);
  EXPECT_EQ(r.bounds.y, 40.0f);
  // The widest line sets the width: "bb" is 2 x 6.15.
  EXPECT_NEAR(r.bounds.width, 12.3f, 1e-4f);
  EXPECT_EQ(r.bounds.height, 37.5f);
  TextLayoutOptions tall = opts(0);
  tall.lineHeight = 20.0f;
  (void)layoutTextLines(s, tall, lines, 4);
  EXPECT_EQ(lines[2].baseline, 90.0f);
  // The source's own layout replaces the caller's options.
  s.hasLayout = 1;
  s.layout = opts(0);
  s.layout.lineHeight = 30.0f;
  (void)layoutTextLines(s, tall, lines, 4);
  // 50 + 2 x 30; the line height of 20 still passed in tall would have given 90.
  EXPECT_EQ(lines[2].baseline, 110.0f);
}

TEST(TextLines, MoreLinesThanTheArrayHoldsIsTextLayoutLineListFull) {
  // A line feed also opens the line after it, so 64 of them make one line more than the array
  // holds.
  std::string text(64, '\n');  // 65 lines
  TextLine lines[64];
  const TextLayoutSummary full = layoutTextLines(plain(text), opts(0), lines, 64);
  EXPECT_EQ(full.status, PlatformError::TextLayoutLineListFull);
  EXPECT_EQ(static_cast<int>(full.status), 321);
  EXPECT_EQ(full.lineCount, 0u);
  text.pop_back();
  EXPECT_EQ(layoutTextLines(plain(text), opts(0), lines, 64).lineCount, 64u);
  // Even an empty text needs one line, so an array of no entries is already too small.
  EXPECT_EQ(layoutTextLines(plain(""), opts(0), lines, 0).status, PlatformError::TextLayoutLineListFull);
}

TEST(TextLayoutKey, ChangesWithEveryInputThatChangesTheLines) {
  const TextSource s = plain("hello");
  const std::uint64_t base = computeTextLayoutKey(s, opts(0)).identity;
  EXPECT_EQ(computeTextLayoutKey(plain("hello"), opts(0)).identity, base);
  EXPECT_NE(computeTextLayoutKey(plain("hellp"), opts(0)).identity, base);
  EXPECT_NE(computeTextLayoutKey(plain("hello", 11), opts(0)).identity, base);
  EXPECT_NE(computeTextLayoutKey(s, opts(10)).identity, base);
  EXPECT_NE(computeTextLayoutKey(s, opts(0, 1)).identity, base);
  EXPECT_NE(computeTextLayoutKey(s, opts(0, 0, 1)).identity, base);
  EXPECT_NE(computeTextLayoutKey(s, opts(0, 0, 0, 1)).identity, base);
  // A negative limit and 0 both mean no limit, so they lay out alike and must share a key.
  EXPECT_EQ(computeTextLayoutKey(s, opts(-3)).identity, base);  // clamped at 0
  // The value 1 in wrap and in align must not give the same key, so the key has to depend on which
  // field holds it.
  EXPECT_NE(computeTextLayoutKey(s, opts(0, 1)).identity, computeTextLayoutKey(s, opts(0, 0, 1)).identity);
  const TextLayoutKey k = computeTextLayoutKey(s, opts(-3, 1));
  EXPECT_EQ(k.maxWidth, 0.0f);
  EXPECT_EQ(k.textLength, 5u);
  EXPECT_EQ(k.wrap, 1);
}

// Pre-shaped glyphs: each covers one byte and advances 10.
struct Shaped {
  std::string text;
  std::vector<PositionedGlyph> glyphs;
  // The result points into this object's text and glyphs, so the object must outlive it and stay
  // unchanged while it is used.
  TextSource source() const {
    TextSource s = plain(text);
    s.glyphs = glyphs.data();
    s.glyphCount = glyphs.size();
    return s;
  }
};

// Without bytes, the glyphs have empty byte ranges, which leaves only a glyph's place in the run
// to tell which character it shows.
Shaped shape(std::string_view text, bool withBytes = true) {
  Shaped s{std::string(text), {}};
  for (std::uint64_t i = 0; i < text.size(); ++i) {
    s.glyphs.push_back(PositionedGlyph{0, withBytes ? i : 0, withBytes ? 1u : 0u, 1, 10.0f * static_cast<float>(i), 0, 10});
  }
  return s;
}

TEST(TextLines, GlyphLinesWrapAtWhitespaceGlyphs) {
  const Shaped s = shape("aa bb");
  TextLine lines[8];
  const TextLayoutSummary r = layoutTextLines(s.source(), opts(35, 1), lines, 8);
  // The glyphs end at 10, 20, 30 and 40, so glyph 3 is the first past 35; the break falls at the
  // blank, glyph 2, which belongs to neither line.
  ASSERT_EQ(r.lineCount, 2u);
  EXPECT_EQ(lines[0].glyphStart, 0u);
  EXPECT_EQ(lines[0].glyphCount, 2u);
  EXPECT_EQ(lines[1].glyphStart, 3u);  // the space is skipped
  EXPECT_EQ(lines[1].glyphCount, 2u);
  EXPECT_EQ(lines[1].byteStart, 3u);
  EXPECT_EQ(lines[1].byteLength, 2u);
  EXPECT_EQ(lines[0].width, 20.0f);
  // Character wrap breaks at the overflowing glyph.
  const TextLayoutSummary c = layoutTextLines(s.source(), opts(35, 2), lines, 8);
  ASSERT_EQ(c.lineCount, 2u);
  EXPECT_EQ(lines[0].glyphCount, 3u);
  // An empty glyph run still yields one line.
  const Shaped none = shape("");
  TextSource empty = none.source();
  empty.glyphCount = 0;
  EXPECT_EQ(layoutTextLines(empty, opts(0), lines, 8).lineCount, 1u);
}

TEST(TextLines, AGlyphLineThatDoesNotFitKeepsTheGlyphsBeforeTheEllipsis) {
  const Shaped s = shape("abcdefgh");
  TextLine lines[2];
  ASSERT_EQ(layoutTextLines(s.source(), opts(45), lines, 2).lineCount, 1u);
  EXPECT_EQ(lines[0].glyphsTruncated, 1);
  EXPECT_EQ(lines[0].visibleGlyphs, 3u);  // 45 - 7.91 holds three glyphs of 10
  EXPECT_EQ(lines[0].visibleBytes, 3u);
  EXPECT_NEAR(lines[0].width, 30.0f + 7.91f, 1e-3f);
}

TEST(GlyphRanges, MapByProportionWhenGlyphsCarryNoBytes) {
  // The literal is split because a hex escape takes in all the hex digits that follow, and c would
  // be read as part of it. The characters start at bytes 0, 1, 3 and 4.
  const std::string_view text = "a\xC3\xA9" "cd";  // four characters, five bytes
  struct Case {
    std::uint64_t first, count, total;
    ByteRange want;
  };
  // Glyph 5 of 10 covers characters 2.0 to 2.4, and the range widens to all of character 2, bytes
  // 3 to 4. A count past the end stops at the text's end, and a total of 0 gives an empty range.
  const Case cases[] = {
      {5, 1, 10, {3, 4}},   // glyph 5 of 10 is character 2
      {0, 10, 10, {0, 5}},
      {0, 0, 10, {0, 0}},
      {9, 5, 10, {4, 5}},
      {0, 1, 0, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << "+" << c.count << "/" << c.total);
    const ByteRange r = mapGlyphRangeToBytes(text.data(), text.size(), c.first, c.count, c.total);
    EXPECT_EQ(r.start, c.want.start);
    EXPECT_EQ(r.end, c.want.end);
  }
  const ByteRange none = mapGlyphRangeToBytes("", 0, 0, 1, 1);
  EXPECT_EQ(none.end, 0u);
}

TEST(GlyphRanges, ByteRangesSnapToCharacterStarts) {
  const std::string text = "a\xC3\xA9" "c";
  std::vector<PositionedGlyph> glyphs = {{0, 0, 1, 1, 0, 0, 5}, {0, 2, 1, 2, 5, 0, 5}, {0, 3, 1, 3, 10, 0, 5}};
  ByteRange r = glyphRangeBytes(text.data(), text.size(), glyphs.data(), 3, 1, 1);
  EXPECT_EQ(r.start, 1u);  // byte 2 is inside "é"
  EXPECT_EQ(r.end, 3u);
  r = glyphRangeBytes(text.data(), text.size(), glyphs.data(), 3, 0, 99);
  EXPECT_EQ(r.start, 0u);
  EXPECT_EQ(r.end, 4u);
  glyphs[2].byteStart = 100;  // past the text: clamped to its end
  r = glyphRangeBytes(text.data(), text.size(), glyphs.data(), 3, 2, 1);
  EXPECT_EQ(r.start, 4u);
  EXPECT_EQ(r.end, 4u);
  const Shaped bare = shape("a b", false);
  const TextSource s = bare.source();
  EXPECT_FALSE(isWhitespaceGlyph(s, 0));
  // With no bytes of its own, glyph 1 of 3 maps to character 1, the blank. Index 3 lies past the
  // run and counts as no blank.
  EXPECT_TRUE(isWhitespaceGlyph(s, 1));
  EXPECT_FALSE(isWhitespaceGlyph(s, 3));
}

}  // namespace
}  // namespace ui::frame
