/*
 * Checks the JSON string writers and the two decoders on tables of exact byte strings, and the
 * block escaper also against a slow reference. The helper escaped() collects what
 * appendJsonEscaped appends, and escapedByteByByte() applies the same rules one byte at a time, so
 * long and pseudo-random texts need no result written by hand. Bodies that both decoders accept
 * sit in one shared table, while those the strict one refuses have their own. The last test ties
 * shortEscapedByteSize to the writer it counts for.
 */
#include "engine/support/json_escape.h"

#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/support/text.h"
#include "tests/support/escape_texts.h"
#include "tests/support/matchers.h"

namespace engine::support {
namespace {

struct Pair {
  const char* name;
  // A std::string and not a char pointer, so that a row can hold NUL bytes by giving an explicit
  // length.
  std::string in;
  std::string want;
};

std::string escaped(std::string_view text) {
  std::string out;
  appendJsonEscaped(out, text);
  return out;
}

// Broken UTF-8 costs one U+FFFD per byte, not per sequence: ED A0 80 gives three, because once ED
// is rejected neither A0 nor 80 can start a sequence.
TEST(AppendJsonEscaped, Cases) {
  const Pair kCases[] = {
      {"empty", "", ""},
      {"plain ascii", "hello world", "hello world"},
      {"quote and backslash", R"(a"b\c)", R"(a\"b\\c)"},
      {"tab lf cr", "\t\n\r", R"(\t\n\r)"},
      {"backspace and form feed as \\u", "\b\f", R"(\u0008\u000c)"},
      {"NUL, ESC, 0x1F", std::string("\0\x1b\x1f", 3), R"(\u0000\u001b\u001f)"},
      {"DEL and slash raw", "\x7f/", "\x7f/"},
      {"two-byte kept", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"four-byte kept", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"U+2028 and U+2029 kept", "\xE2\x80\xA8\xE2\x80\xA9", "\xE2\x80\xA8\xE2\x80\xA9"},
      {"lone continuation", "a\x80z", "a\xEF\xBF\xBDz"},
      {"lone lead at end", "a\xC3", "a\xEF\xBF\xBD"},
      {"over-long C0 80", "\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"encoded surrogate ED A0 80", "\xED\xA0\x80",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"broken three-byte E2 82 28", "\xE2\x82(", "\xEF\xBF\xBD\xEF\xBF\xBD("},
      {"truncated four-byte then ascii", "\xF0\x9F\x98z", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz"},
      {"above U+10FFFF", "\xF4\x90\x80\x80",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"mixed", "x\"\xC3\xA9\n\xFF", "x\\\"\xC3\xA9\\n\xEF\xBF\xBD"},
  };
  for (const Pair& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escaped(c.in), c.want);
    // Starting from a filled string shows that the writer appends and leaves the earlier content
    // alone.
    std::string quoted = "prefix:";
    appendJsonString(quoted, c.in);
    EXPECT_EQ(quoted, "prefix:\"" + c.want + "\"");
    std::string viaWriter;
    writeJsonString(viaWriter, c.in);
    EXPECT_EQ(viaWriter, "\"" + c.want + "\"");
  }
}

TEST(AppendJsonEscaped, EveryControlByte) {
  for (int b = 0; b < 0x20; ++b) {
    SCOPED_TRACE(b);
    const std::string got = escaped(std::string(1, static_cast<char>(b)));
    // Three control bytes have a two-byte form, whose letters the table above checks; the other
    // 29, backspace and form feed included, must take the six-byte form.
    if (b == '\t' || b == '\n' || b == '\r') {
      EXPECT_EQ(got.size(), 2u);
    } else {
      EXPECT_EQ(got, fmt::format("\\u{:04x}", b));
    }
  }
}

TEST(AppendJsonEscaped, SpecialBytesAreFoundAtEveryOffset) {
  struct Special {
    std::string in, want;
  };
  const Special kSpecials[] = {{"\"", "\\\""},          {"\\", "\\\\"},
                               {"\n", "\\n"},            {"\x1f", "\\u001f"},
                               {"\x80", "\xEF\xBF\xBD"}, {"\xC3\xA9", "\xC3\xA9"},
                               {"\x7f", "\x7f"}};
  for (const Special& sp : kSpecials) {
    // The filler adds up to 19 bytes at every position, so only the offset of the special piece
    // changes. Offsets 0 to 19 reach past the 16 bytes of an SSE2 register, which puts the piece
    // both inside a first block of that size and after it.
    for (std::size_t pos = 0; pos < 20; ++pos) {
      SCOPED_TRACE(testing::Message() << sp.want << " at " << pos);
      const std::string before(pos, 'a'), after(19 - pos, 'z');
      EXPECT_EQ(escaped(before + sp.in + after), before + sp.want + after);
    }
  }
}

// The escape written one byte at a time: the reference the block scan must match byte for byte.
std::string escapedByteByByte(std::string_view text) {
  std::string out;
  // The step depends on what is found, one byte or a whole UTF-8 sequence, so the body advances i
  // itself.
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // A length of 0 means that no well-formed sequence starts here. One byte is replaced and the
      // scan resumes at the very next one, so E2 82 28 gives two U+FFFD and then the parenthesis.
      const std::size_t n = utf8SequenceLength(text, i);
      out += n == 0 ? std::string_view("\xEF\xBF\xBD") : text.substr(i, n);
      i += n == 0 ? 1 : n;
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  return out;
}

TEST(AppendJsonEscaped, BlockScanMatchesTheByteByByteEscape) {
  // Pieces that need work at every offset of two blocks inside plain text, with text after them
  // or at the very end; then pseudo-random texts over bytes weighted to those that need work.
  const std::string pieces[] = {
      "\"", "\\", std::string(1, '\0'), "\x1F\x7F", "\t\n\r\b\f", "\xC3\xA9", "\xE2\x82\xAC",
      "\xF0\x9F\x98\x80", "\xED\xA0\x80", "\xC0\xAF", "\xF4\x90\x80\x80", "\x80", "\xE2\x82", "\xF0\x9F\x98",
      "\xFF\xFE", "\"\\\"\\\"\\\"\\\"\\\"\\\"\\", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xC3\xA9\xE2\x82\xAC"};
  // The count 11 covers the literal's ten characters and its terminating NUL, so it has to follow
  // any change to the literal.
  const std::string alphabet = std::string("ab \"\\\t\n\r\x7F\x01", 11) + std::string(1, '\0') +
                               "\x80\xBF\xC2\xC3\xDF\xE0\xE2\xED\xEF\xF0\xF4\xF5\xFF\xA0\x9F\x90\x8F";
  testing_support::expectEscapeMatchesReference(pieces, alphabet, escaped, escapedByteByByte);
}

TEST(AppendJsonEscaped, LongTextsIntoStringsWithAnyRoomLeft) {
  // More than one piece of input, with a character at each piece edge, appended after text of
  // several sizes into strings reserved for less than, about and more than the result, so that
  // the pieces the writer takes from the room the string has are of every size.
  std::string text;
  while (text.size() < 70000) text += "Step \"x\"\tcaf\xC3\xA9 \xF0\x9F\x98\x80 \\ plain text\n";
  // Each four-byte character replaces four bytes, two on either side of the edge, so the length
  // stays the same and later edges do not move. It may cut a neighbouring character apart; the
  // reference is computed afterwards and so sees the same broken bytes.
  for (const std::size_t edge : {16384u, 32768u, 49152u}) text.replace(edge - 2, 4, "\xF0\x9F\x98\x80");
  const std::string want = escapedByteByByte(text);
  for (const std::size_t head : {0u, 7u, 300u}) {
    // One 33-byte line escapes to 38 bytes, so the 2122 lines (70026 bytes) grow to about 80600. A
    // reserve of 80000 therefore falls just short, while 90000 is enough even with the longest
    // head.
    for (const std::size_t reserve : {0u, 1000u, 70000u, 75000u, 80000u, 90000u, 200000u}) {
      std::string out;
      out.reserve(reserve);
      out.append(head, 'h');
      appendJsonEscaped(out, text);
      // The size is compared first, and a mismatch ends the test there, before substr could throw
      // on a string shorter than head or two very long texts are printed.
      ASSERT_EQ(out.size(), head + want.size()) << head << ' ' << reserve;
      ASSERT_EQ(out.substr(head), want) << head << ' ' << reserve;
    }
  }
}

TEST(FormatControlEscape, SixBytes) {
  char scratch[6];
  formatControlEscape(0x1F, scratch);
  EXPECT_EQ(std::string_view(scratch, 6), "\\u001f");
  formatControlEscape(0x0C, scratch);
  EXPECT_EQ(std::string_view(scratch, 6), "\\u000c");
}

TEST(WriteJsonStringShortEscapes, Cases) {
  const Pair kCases[] = {
      {"empty", "", R"("")"},
      {"short escapes", "\b\t\n\f\r\"\\", R"("\b\t\n\f\r\"\\")"},
      {"other controls", std::string("\0\x1b", 2), R"("\u0000\u001b")"},
      {"high bytes raw, even invalid", "\xC3\xA9\x80\xFF\x7f", "\"\xC3\xA9\x80\xFF\x7f\""},
      {"slash raw", "a/b", R"("a/b")"},
  };
  for (const Pair& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string out;
    writeJsonStringShortEscapes(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

// Bodies both decoders treat the same way.
const Pair kValidBodies[] = {
    {"empty", "", ""},
    {"plain", "hello", "hello"},
    {"short escapes", R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
    {"unicode one byte", R"(\u0041)", "A"},
    {"NUL", R"(a\u0000b)", std::string("a\0b", 3)},
    {"two bytes", R"(\u00e9)", "\xC3\xA9"},
    {"three bytes upper-case hex", R"(\u20AC)", "\xE2\x82\xAC"},
    {"surrogate pair", R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
    {"lone high then text", R"(\ud83dabc)", "\xEF\xBF\xBD" "abc"},
    {"high then non-surrogate escape", R"(\ud83d\u0041)", "\xEF\xBF\xBD" "A"},
    {"two highs", R"(\ud83d\ud83d\ude00)", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
    {"lone low", R"(\ude00)", "\xEF\xBF\xBD"},
    {"raw utf-8 kept", "\xC3\xA9", "\xC3\xA9"},
};

// In the surrogate pair row, 0xD83D - 0xD800 is 0x3D, which shifted left by 10 gives 0xF400; the
// low half adds 0x200 and the base 0x10000, making U+1F600. With two highs in a row, the first
// becomes U+FFFD and decoding resumes at the second, which still finds its partner.
TEST(UnescapeJsonString, ValidBodies) {
  for (const Pair& c : kValidBodies) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unescapeJsonString(c.in), c.want);
    EXPECT_THAT(unescapeJsonStringStrict(c.in), IsOkAndHolds(c.want));
  }
}

TEST(UnescapeJsonString, BadEscapesLenientlyAndStrictly) {
  // The wanted text is the lenient result. In the last row the high half turns into U+FFFD and the
  // second escape is then read on its own; its two digits are too few, and that is what the strict
  // decoder refuses, not the lone half.
  const Pair kBad[] = {
      {"short \\u at end", R"(\u12)", R"(\u12)"},
      {"non-hex \\u", R"(\u12g4z)", R"(\u12g4z)"},
      {"unknown letter", R"(\x)", "x"},
      {"unknown letter in text", R"(a\qb)", "aqb"},
      {"trailing backslash", "abc\\", "abc\\"},
      {"high with short second", R"(\ud83d\u12)", "\xEF\xBF\xBD\\u12"},
  };
  for (const Pair& c : kBad) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unescapeJsonString(c.in), c.want);
    EXPECT_THAT(unescapeJsonStringStrict(c.in), ErrorIs(Error::InvalidEscape));
  }
}

TEST(UnescapeJsonString, RoundTripsTheEscaper) {
  // The text must be valid UTF-8, since the escaper turns broken bytes into U+FFFD and decoding
  // cannot bring them back.
  std::string text;
  for (int b = 0; b < 0x80; ++b) text.push_back(static_cast<char>(b));
  text += "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  EXPECT_EQ(unescapeJsonString(escaped(text)), text);
}

}  // namespace
}  // namespace engine::support

namespace engine::support {
namespace {

TEST(ShortEscapedByteSize, CountsWhatTheShortEscapeWriterWritesForEveryByte) {
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    std::string out;
    writeJsonStringShortEscapes(out, std::string(1, static_cast<char>(b)));
    // The two bytes taken off are the quotes: a line feed is written as 4 bytes and counts 2, NUL
    // as 8 and counts 6, 0x80 as 3 and counts 1.
    EXPECT_EQ(shortEscapedByteSize(static_cast<unsigned char>(b)), out.size() - 2);
  }
}

}  // namespace
}  // namespace engine::support
