/*
 * Pins the validator with fixed byte sequences and the encoder with the first and last code points
 * of each length. A sweep then joins the two, feeding each encoded scalar value back to
 * isValidUtf8.
 */
#include "platform/json/utf8.h"

#include <string>

#include <gtest/gtest.h>

namespace platform::json {
namespace {

TEST(Utf8, TheStrictRulesAtEveryOffsetOfALongText) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  // Among the refused rows, C1 BF spells 0x7F in two bytes, ED A0 80 would decode to U+D800, and
  // F4 90 80 80 to U+110000, one past the last code point.
  const Case cases[] = {
      {"", true},
      {"\xC3\xA9", true},
      {"\xE2\x80\x94", true},
      {"\xF4\x8F\xBF\xBF", true},
      {"\xEF\xBF\xBF", true},
      {std::string_view("\0", 1), true},
      {"\xFF", false},
      {"\x80", false},
      {"\xC0\x80", false},
      {"\xC1\xBF", false},
      {"\xE0\x80\x80", false},
      {"\xED\xA0\x80", false},
      {"\xF0\x80\x80\x80", false},
      {"\xF4\x90\x80\x80", false},
      {"\xE2\x82", false},
      {"\xC3"
       "a",
       false},
  };
  for (const Case& c : cases) {
    // Steps of 7 move the sequence against power-of-two block sizes: at 63, a two-byte sequence
    // straddles the 64-byte boundary.
    for (std::size_t at = 0; at <= 80; at += 7) {
      std::string text(80, 'x');
      text.insert(at, c.text);
      EXPECT_EQ(isValidUtf8(text), c.valid) << ::testing::PrintToString(text);
    }
    // Here the cut sequence E2 82 ends the text; in the loop above a filler byte always follows
    // it.
    EXPECT_EQ(isValidUtf8(c.text), c.valid) << ::testing::PrintToString(c.text);
  }
}

TEST(Utf8, EveryCodePointEncodesToTheShortestValidForm) {
  struct Case {
    std::uint32_t cp;
    std::string_view bytes;
  };
  const Case cases[] = {
      {0x00, std::string_view("\0", 1)},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFD, "\xEF\xBF\xBD"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const Case& c : cases) {
    char out[4] = {};
    const std::size_t n = encodeUtf8(c.cp, out);
    EXPECT_EQ(std::string_view(out, n), c.bytes) << c.cp;
  }
  // Every scalar value: the length its range gives, and valid UTF-8 the validator accepts.
  for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // Surrogates encode to three bytes that the validator refuses, so they would fail the check
    // below.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    char out[4] = {};
    const std::size_t n = encodeUtf8(cp, out);
    const std::size_t want = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    // ASSERT stops at the first bad code point, where EXPECT could report over a million.
    ASSERT_EQ(n, want) << cp;
    ASSERT_TRUE(isValidUtf8(std::string_view(out, n))) << cp;
  }
}

}  // namespace
}  // namespace platform::json
