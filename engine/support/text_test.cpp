#include "engine/support/text.h"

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

TEST(Utf8SequenceLength, ReportsTheLengthAtAPosition) {
  const std::string t = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x80";
  EXPECT_EQ(utf8SequenceLength(t, 0), 1u);
  EXPECT_EQ(utf8SequenceLength(t, 1), 2u);
  EXPECT_EQ(utf8SequenceLength(t, 3), 3u);
  EXPECT_EQ(utf8SequenceLength(t, 6), 4u);
  EXPECT_EQ(utf8SequenceLength(t, 10), 0u);
  EXPECT_EQ(utf8SequenceLength(t, 11), 0u);  // past the end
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

}  // namespace
}  // namespace engine::support
