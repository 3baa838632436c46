/*
 * GoogleTest cases that pin the byte-level behaviour of the text helpers: UTF-8 checks, encoding,
 * cutting and repair, decimal parsing, trimming, token search and hex output. The table tests loop
 * over rows and put a trace label on each, because a failed EXPECT lets the loop go on and the
 * label tells which row it was. Some helpers check others: encoded and repaired text is passed
 * back to isValidUtf8. The budget cut is also compared with a slow reference walk on pseudo-random
 * bytes, and that walk itself relies on utf8SequenceLength.
 */
#include "engine/support/text.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/matchers.h"

namespace engine::support {
namespace {

TEST(IsValidUtf8, Cases) {
  struct Case {
    const char* name;
    std::string text;
    bool want;
  };
  // Several rows sit on either side of a limit: ED 9F BF is U+D7FF and ED A0 80 would be U+D800,
  // F4 8F BF BF is U+10FFFF and F4 90 80 80 would be U+110000. The NUL row passes its length
  // because construction from a plain literal would stop at the NUL and test only "a".
  const Case kCases[] = {
      {"empty", "", true},
      {"ascii with NUL", std::string("a\0b", 3), true},
      {"two-byte", "\xC3\xA9", true},
      {"three-byte", "\xE2\x82\xAC", true},
      {"four-byte", "\xF0\x9F\x98\x80", true},
      {"largest code point", "\xF4\x8F\xBF\xBF", true},
      {"U+2028", "\xE2\x80\xA8", true},
      {"last before surrogates", "\xED\x9F\xBF", true},
      {"lone continuation", "\x80", false},
      {"lead at end", "a\xC3", false},
      {"over-long two-byte", "\xC0\x80", false},
      {"over-long C1", "\xC1\xBF", false},
      {"over-long three-byte", "\xE0\x80\x80", false},
      {"over-long four-byte", "\xF0\x8F\xBF\xBF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"F5 lead", "\xF5\x80\x80\x80", false},
      {"truncated three-byte", "\xE2\x82", false},
      {"bad continuation", "\xE2\x28\xA1", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isValidUtf8(c.text), c.want);
  }
}

// Each case put at every offset of a long ASCII text, and once more after a second ASCII run
// that follows a valid sequence: ASCII runs are skipped four words and a word at a time wherever
// they start.
TEST(IsValidUtf8, SequencesAtEveryOffsetOfAsciiRuns) {
  struct Case {
    const char* name;
    std::string_view piece;
    bool want;
  };
  const Case kCases[] = {
      {"two-byte", "\xC3\xA9", true},
      {"four-byte", "\xF0\x9F\x98\x80", true},
      {"lone continuation", "\x80", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"lead at end", "\xC3", false},
  };
  for (const Case& c : kCases) {
    // The ASCII before and after the piece adds up to 72 bytes, so the last round puts the piece
    // at the very end of the text.
    for (std::size_t at = 0; at <= 72; ++at) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(at));
      std::string once = std::string(at, 'a') + std::string(c.piece);
      // The lone lead gets no ASCII after it; a following "b" would turn the row into a
      // bad-continuation case instead of a sequence cut off by the end.
      const bool ends = std::string_view(c.name) == "lead at end";
      if (!ends) once += std::string(72 - at, 'b');
      EXPECT_EQ(isValidUtf8(once), c.want);
      // The prefix is valid and 22 bytes long (19 + 3), so the expected result stays the same
      // while the second ASCII run starts at an offset that is not a multiple of 8.
      const std::string second = std::string(19, 'c') + "\xE2\x82\xAC" + once;
      EXPECT_EQ(isValidUtf8(second), c.want);
    }
  }
}

TEST(Utf8SequenceLength, ReportsTheLengthAtAPosition) {
  // The sequences start at offsets 0, 1, 3 and 6; offset 10 holds a stray continuation byte, and
  // the size is 11.
  const std::string t = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x80";
  EXPECT_EQ(utf8SequenceLength(t, 0), 1u);
  EXPECT_EQ(utf8SequenceLength(t, 1), 2u);
  EXPECT_EQ(utf8SequenceLength(t, 3), 3u);
  EXPECT_EQ(utf8SequenceLength(t, 6), 4u);
  EXPECT_EQ(utf8SequenceLength(t, 10), 0u);
  EXPECT_EQ(utf8SequenceLength(t, 11), 0u);  // past the end
}

TEST(AppendUtf8, EncodesEachLengthAtItsBounds) {
  struct Case {
    std::uint32_t codePoint;
    std::string want;
  };
  // The rows pair the last code point of one length with the first of the next: 7F/80, 7FF/800 and
  // FFFF/10000. D7FF and E000 are the neighbours of the surrogate range, which the caller must not
  // pass.
  const Case kCases[] = {
      {0x00, std::string(1, '\0')},
      {0x41, "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0xE9, "\xC3\xA9"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0x20AC, "\xE2\x82\xAC"},
      {0xD7FF, "\xED\x9F\xBF"},
      {0xE000, "\xEE\x80\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const Case& c : kCases) {
    // The label prints as a decimal number, so a failure for 0x20AC shows 8364.
    SCOPED_TRACE(c.codePoint);
    // Starting from a non-empty string shows that the bytes are appended and the earlier content
    // is kept.
    std::string out = "x";
    appendUtf8(out, c.codePoint);
    EXPECT_EQ(out, "x" + c.want);
    EXPECT_TRUE(isValidUtf8(out));
  }
}

TEST(ParseUnsignedDecimal, Values) {
  EXPECT_THAT(parseUnsignedDecimal("0"), IsOkAndHolds(0u));
  EXPECT_THAT(parseUnsignedDecimal("007"), IsOkAndHolds(7u));
  EXPECT_THAT(parseUnsignedDecimal("18446744073709551615"), IsOkAndHolds(18446744073709551615u));
}

TEST(ParseUnsignedDecimal, Errors) {
  struct Case {
    const char* text;
    Error want;
  };
  // The last row fixes which error wins: a bad byte after digits that already overflow still gives
  // InvalidCharacter, so the parser may not report Overflow before it has looked at the remaining
  // bytes.
  const Case kCases[] = {
      {"", Error::InvalidCharacter},
      {"-1", Error::InvalidCharacter},
      {"+1", Error::InvalidCharacter},
      {" 1", Error::InvalidCharacter},
      {"1 ", Error::InvalidCharacter},
      {"12a", Error::InvalidCharacter},
      {"0x10", Error::InvalidCharacter},
      {"18446744073709551616", Error::Overflow},
      {"99999999999999999999999", Error::Overflow},
      {"99999999999999999999999x", Error::InvalidCharacter},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(parseUnsignedDecimal(c.text), ErrorIs(c.want));
  }
}

TEST(TruncateUtf8, StopsOnCharacterBoundaries) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string want;
  };
  // In "inside a character" the cut at 4 falls on AC, moves back over 82 and stops at the lead E2,
  // leaving 2 bytes. With limit 5 the next byte is "c", not a continuation byte, so the cut stays.
  const Case kCases[] = {
      {"fits", "abc", 3, "abc"},
      {"ascii cut", "abcdef", 4, "abcd"},
      {"zero", "abc", 0, ""},
      {"inside a character", "ab" + euro, 4, "ab"},
      {"after a character", "ab" + euro + "c", 5, "ab" + euro},
      {"before a character", "ab" + euro, 2, "ab"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(truncateUtf8(c.text, c.limit), c.want);
  }
  // A 121-byte command whose 120th byte is inside a character keeps 119 bytes.
  const std::string preview = std::string(119, 'x') + euro;
  EXPECT_EQ(truncateUtf8(preview, 120).size(), 119u);
}

// One table for the budget routines: each case gives the byte count of utf8PrefixWithin, the
// length of utf8BudgetPrefix, incompleteUtf8Tail (-1 for none) and firstUtf8CharLength.
TEST(Utf8Budget, PrefixCutTailAndFirstCharacter) {
  const std::string e9 = "\xC3\xA9";              // two bytes
  const std::string euro = "\xE2\x82\xAC";        // three bytes
  const std::string grin = "\xF0\x9F\x98\x80";    // four bytes
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::size_t within;
    std::size_t budget;
    long tail;
    std::size_t first;
  };
  // Literals such as "\xFF" "ab" are split because a hex escape would otherwise take the letters a
  // and b as further digits. Where within and budget differ, the first character alone exceeds the
  // limit: four bytes at limit 2 give 0 and 4. The row with the euro sign and an unfinished tail
  // gives 0 for both, as the unfinished end rules out the exception.
  const Case kCases[] = {
      {"empty", "", 5, 0, 0, -1, 0},
      {"limit 0", "abc", 0, 0, 0, -1, 1},
      {"whole", "abc", 3, 3, 3, -1, 1},
      {"ascii cut", "abcdef", 4, 4, 4, -1, 1},
      {"two-byte second, limit 2", "a" + e9, 2, 1, 1, -1, 1},
      {"two-byte second, limit 3", "a" + e9, 3, 3, 3, -1, 1},
      {"leading four-byte, limit 2", grin + "abc", 2, 0, 4, -1, 4},
      {"leading four-byte, limit 4", grin + "abc", 4, 4, 4, -1, 4},
      {"lone lead byte", "\xE2", 5, 0, 0, 0, 1},
      {"0xFF counts one", "\xFF" "ab", 2, 2, 2, -1, 1},
      {"continuation byte counts one", "\x80" "a", 5, 2, 2, -1, 1},
      {"over-long form counts one", "\xC0\xAF" "a", 5, 3, 3, -1, 1},
      {"surrogate counts one", "\xED\xA0\x80", 5, 3, 3, -1, 1},
      {"lead then ASCII", "\xE2" "ab", 5, 3, 3, -1, 1},
      {"tail of two bytes of three", "ab\xE2\x82", 10, 2, 2, 2, 1},
      {"three ASCII letters", "abc", 10, 3, 3, -1, 1},
      {"first fits not, text ends inside", euro + "\xE2\x82", 2, 0, 0, 3, 3},
      {"complete tail", "ab" + euro, 10, 5, 5, -1, 1},
      {"long ASCII cut inside a word", std::string(30, 'a'), 13, 13, 13, -1, 1},
      {"long ASCII, a character across the limit", std::string(17, 'a') + euro + "b", 18, 17, 17, -1, 1},
      {"long ASCII, a character ending at the limit", std::string(17, 'a') + euro + "b", 20, 20, 20, -1, 1},
      {"long ASCII, a broken lead after a word", std::string(16, 'a') + "\xE2" + std::string(9, 'b'), 40, 26, 26, -1, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8PrefixWithin(c.text, c.limit), c.within);
    // Comparing contents as well as length makes sure the result is taken from the start of the
    // text.
    EXPECT_EQ(utf8BudgetPrefix(c.text, c.limit), std::string_view(c.text).substr(0, c.budget));
    const auto tail = incompleteUtf8Tail(c.text);
    EXPECT_EQ(tail.has_value() ? static_cast<long>(*tail) : -1L, c.tail);
    EXPECT_EQ(firstUtf8CharLength(c.text), c.first);
  }
}

// The cut as a walk from the first byte, unit by unit: the reference the three-byte look-back of
// utf8PrefixWithin must agree with.
std::size_t walkedPrefixWithin(std::string_view text, std::size_t limit) {
  // Only the lead class is read here, so C0 declares two bytes although no valid sequence starts
  // with it; the well-formedness check comes later in the walk. The parameter is unsigned because
  // plain char may be signed, and bytes from 0x80 up would then compare as negative.
  const auto declared = [](unsigned char b) -> std::size_t {
    return b < 0x80 ? 1 : b < 0xC0 ? 0 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : b < 0xF8 ? 4 : 0;
  };
  const auto continuation = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  const std::size_t bound = std::min(limit, text.size());
  std::size_t i = 0;
  while (i < bound) {
    const std::size_t d = declared(static_cast<unsigned char>(text[i]));
    if (d <= 1) {
      ++i;
      continue;
    }
    bool broken = false;
    // The look-ahead runs to the end of the text, not to the limit. For E2 61 with limit 1 the
    // lead is broken and counts as one byte, while E2 82 with limit 1 stops the walk at 0.
    for (std::size_t k = 1; k < d && i + k < text.size(); ++k) {
      if (!continuation(static_cast<unsigned char>(text[i + k]))) broken = true;
    }
    if (broken) {
      ++i;
      continue;
    }
    // This must come after the broken check, or a broken lead near the limit would stop the walk
    // instead of counting as one byte. The subtractions cannot wrap, since i is below bound and
    // bound is at most the text size.
    if (text.size() - i < d || bound - i < d) break;
    // ED A0 80 has its continuation bytes in place but is a surrogate, so with enough room it
    // advances byte by byte to 3. With limit 2 the check above stops it at 0, just like a
    // well-formed sequence.
    i += utf8SequenceLength(text, i) == d ? d : 1;
  }
  return i;
}

TEST(Utf8Budget, PrefixAgreesWithAWalkFromTheFirstByteOnRandomBytes) {
  // Leads of every length, continuation bytes, bytes that lead nothing, over-long and surrogate
  // starts, and ASCII.
  const unsigned char alphabet[] = {'a', 0x80, 0x9F, 0xBF, 0xC0, 0xC2, 0xDF, 0xE0, 0xE2, 0xED, 0xEF, 0xF0, 0xF4, 0xF8, 0xFF};
  // The fixed seed makes each run produce the same texts, so a failure can be repeated. The
  // arithmetic wraps modulo 2^32, which is defined for unsigned types.
  std::uint32_t seed = 11;
  for (int round = 0; round < 20000; ++round) {
    seed = seed * 1664525u + 1013904223u;
    std::string text(seed % 13, 'a');
    for (char& c : text) {
      seed = seed * 1664525u + 1013904223u;
      // The index comes from the upper bits because the low bits of a generator with a
      // power-of-two modulus repeat after short periods.
      c = static_cast<char>(alphabet[(seed >> 16) % sizeof alphabet]);
    }
    // The limits run from 0 to two past the end, so both the empty cut and a limit beyond the text
    // are covered for each text.
    for (std::size_t limit = 0; limit <= text.size() + 2; ++limit) {
      ASSERT_EQ(utf8PrefixWithin(text, limit), walkedPrefixWithin(text, limit))
          << "limit " << limit << " text " << testing::PrintToString(text);
    }
  }
}

TEST(SanitizeUtf8, ReplacesEachBadByte) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // Replacement is per byte, not per broken sequence: the two bytes left of a three-byte character
  // become two U+FFFD, and a surrogate form becomes three.
  const Case kCases[] = {
      {"valid", "a\xC3\xA9z", "a\xC3\xA9z"},
      {"lone continuation", "a\x80z", "a" + fffd + "z"},
      {"cut short at the end", "a\xE2\x82", "a" + fffd + fffd},
      {"overlong", "\xC0\xAF", fffd + fffd},
      {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
      {"NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sanitizeUtf8(c.in), c.want);
    EXPECT_TRUE(isValidUtf8(sanitizeUtf8(c.in)));
  }
}

TEST(TrimAnyOf, TrimsListedBytesAtBothEndsOnly) {
  struct Case {
    const char* name;
    std::string_view text, bytes, want;
  };
  // In "only listed bytes" the newline is not in the set, so it stops the trim at once and shields
  // the blanks behind it.
  const Case kCases[] = {
      {"both ends", " \ta b\r ", " \t\r", "a b"},
      {"inner bytes stay", "\"a\"b\"", "\"", "a\"b"},
      {"only listed bytes", "\n x \n", " ", "\n x \n"},
      {"all trimmed", " \r \r", " \r", ""},
      {"empty text", "", " ", ""},
      {"empty set", " a ", "", " a "},
      {"one byte kept", "x", " ", "x"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trimAnyOf(c.text, c.bytes), c.want);
  }
  // Evaluated by the compiler, so the build fails if trimAnyOf can no longer be used in constant
  // expressions.
  static_assert(trimAnyOf("'a'", "'") == "a");
}

TEST(ContainsCommandToken, NeedsBoundariesOnBothSides) {
  struct Case {
    const char* name;
    std::string_view text;
    std::string_view word;
    bool want;
  };
  // The boundary sets differ by side: ";", "|" and "&" may end a token but not precede one, so
  // "chmod 777;ls" matches and "ls;777" does not. A failed occurrence must not end the search: in
  // "aaa aa" offsets 0 and 1 fail on a neighbouring "a", and offset 4 matches.
  const Case kCases[] = {
      {"whole text", "/", "/", true},
      {"after blank, at end", "rm -rf /", "/", true},
      {"inside a path", "rm -rf /tmp", "/", false},
      {"later occurrence counts", "/tmp x /", "/", true},
      {"quoted", "rm -Rf '/'", "/", true},
      {"followed by semicolon", "chmod 777;ls", "777", true},
      {"followed by pipe and amp", "a 777|b 777&", "777", true},
      {"longer number", "chmod 0777 f", "777", false},
      {"tab before", "x\t-rf", "-rf", true},
      {"dash prefix is not a boundary", "x --rf", "-rf", false},
      {"empty word", "abc", "", false},
      {"root then a blank", "rm -rf / --no-preserve-root", "/", true},
      {"home wildcard", "rm -rf ~/*", "~/*", true},
      {"mode then a blank", "chmod 777 file", "777", true},
      {"mode at the end", "chmod -R 777", "777", true},
      {"double-quoted", "chmod \"777\" f", "777", true},
      {"right after a semicolon", "ls;777", "777", false},
      {"after a semicolon and a blank", "ls; 777", "777", true},
      {"right after a pipe or an ampersand", "a|777 b&777", "777", false},
      {"inside a longer token, then alone", "x777 777", "777", true},
      {"overlapping occurrences", "aaa aa", "aa", true},
      {"case matters", "chmod -RF /", "-rf", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(containsCommandToken(c.text, c.word), c.want);
    EXPECT_EQ(hasShellWord(c.text, c.word), c.want);
  }
}

TEST(FormatHexId6, TwoDigitsPerByte) {
  // Values below 0x10 show that the leading zero is kept, which holds the id at 12 characters.
  const std::uint8_t bytes[6] = {0x00, 0x0f, 0xa0, 0xff, 0x12, 0x09};
  EXPECT_EQ(formatHexId6(std::span<const std::uint8_t, 6>(bytes)), "000fa0ff1209");
  EXPECT_EQ(formatHexBytes({}), "");
}

}  // namespace
}  // namespace engine::support
