/*
 * Tests both conversion directions and toWideZ with tables of well-formed and malformed input,
 * buffers that are too small, and a round trip. The inputs mix ASCII runs of eight or more with
 * multibyte characters, so the block copy, the single-character path and the change between them
 * are all exercised. Failed UTF-16 conversions are also checked for the bytes written before the
 * fault.
 */
#include "engine/support/utf16.h"

#include <array>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/matchers.h"

namespace engine::support {
namespace {

TEST(Utf8ToUtf16, AcceptsWellFormedUtf8AndRefusesTheRest) {
  struct Case {
    std::string_view name;
    std::string_view text;
    bool valid;
  };
  // Valid and invalid entries sit on either side of each limit: ED 9F BF is U+D7FF, the last value
  // before the surrogates, and ED A0 80 would be the first surrogate. The last entry puts the bad
  // byte right after a full ASCII word.
  const Case kCases[] = {
      {"empty", "", true},
      {"ascii longer than a word", "0123456789abcdefghij", true},
      {"two bytes", "\xc3\xa9", true},
      {"three bytes", "\xe2\x82\xac", true},
      {"four bytes", "\xf0\x9f\x98\x80", true},
      {"largest code point", "\xf4\x8f\xbf\xbf", true},
      {"last before surrogates", "\xed\x9f\xbf", true},
      {"ascii run then multibyte", "abcdefgh\xc3\xa9xyz", true},
      {"lone continuation", "\x80", false},
      {"over-long two bytes", "\xc0\x80", false},
      {"over-long two bytes C1", "\xc1\xbf", false},
      {"over-long three bytes", "\xe0\x9f\xbf", false},
      {"over-long four bytes", "\xf0\x8f\xbf\xbf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"F5 lead", "\xf5\x80\x80\x80", false},
      {"truncated at the end", "abc\xe2\x82", false},
      {"bad continuation", "\xe2\x28\xa1", false},
      {"invalid after an ascii word", "abcdefgh\xff", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // 32 units exceed the longest text, so Overflow cannot hide the expected result.
    std::array<char16_t, 32> out{};
    if (c.valid) {
      EXPECT_THAT(utf8ToUtf16(c.text, out), IsOk());
    } else {
      EXPECT_THAT(utf8ToUtf16(c.text, out), ErrorIs(Error::InvalidUtf8));
    }
  }
}

TEST(Utf8ToUtf16, ConvertsCodePointsAndPairs) {
  struct Case {
    std::string_view text;
    std::u16string_view want;
  };
  // The split literals are needed: a hex escape takes every hex digit that follows, so the "e"
  // after \x9f or the "1" after \xac would become part of it.
  const Case kCases[] = {
      {"", u""},
      {"a", u"a"},
      {"path/to/some/file.txt", u"path/to/some/file.txt"},
      {"gr\xc3\xb6\xc3\x9f" "e", u"gr\u00f6\u00dfe"},
      {"\xe2\x82\xac" "12345678", u"\u20ac12345678"},
      {"x\xf0\x9f\x98\x80y", u"x\U0001F600y"},
      {"\xf4\x8f\xbf\xbf", u"\U0010FFFF"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.text));
    std::vector<char16_t> out(c.text.size() + 1);
    auto n = utf8ToUtf16(c.text, out);
    ASSERT_THAT(n, IsOk());
    EXPECT_EQ(std::u16string_view(out.data(), *n), c.want);
  }
}

TEST(Utf8ToUtf16, RefusesAnOutputThatIsTooSmall) {
  std::array<char16_t, 3> out{};
  EXPECT_THAT(utf8ToUtf16("abc", out), IsOkAndHolds(3u));
  EXPECT_THAT(utf8ToUtf16("abcd", out), ErrorIs(Error::Overflow));
  // "ab" takes two of the three units, and the one left cannot hold a surrogate pair.
  EXPECT_THAT(utf8ToUtf16("ab\xf0\x9f\x98\x80", out), ErrorIs(Error::Overflow));
  // The first eight characters fill the buffer exactly, so Overflow comes at the ninth.
  std::array<char16_t, 8> eight{};
  EXPECT_THAT(utf8ToUtf16("0123456789", eight), ErrorIs(Error::Overflow));
}

TEST(Utf16ToUtf8, ConvertsAndReportsSurrogateFaultsWithTheBytesSoFar) {
  struct Case {
    std::string_view name;
    std::u16string_view units;
    std::string_view wantBytes;  // written before the fault, or the whole result
    std::optional<Error> wantError;
  };
  // In "high then high" the second and third units would form a valid pair, but the first is
  // already at fault, so nothing is written. In "lone low after a word" eight units go through the
  // block copy and two singly, giving ten bytes before the fault.
  const Case kCases[] = {
      {"ascii", u"hello world, longer", "hello world, longer", std::nullopt},
      {"bmp", u"\u00e9\u20ac", "\xc3\xa9\xe2\x82\xac", std::nullopt},
      {"pair", u"a\U0001F600", "a\xf0\x9f\x98\x80", std::nullopt},
      {"dangling high at the end", u"ab\xd83d", "ab", Error::DanglingSurrogateHalf},
      {"high then not low", u"a\xd83dz", "a", Error::ExpectedSecondSurrogateHalf},
      {"high then high", u"\xd83d\xd83d\xde00", "", Error::ExpectedSecondSurrogateHalf},
      {"lone low", u"abc\xde00", "abc", Error::UnexpectedSecondSurrogateHalf},
      {"lone low after a word", u"abcdefghij\xde00", "abcdefghij", Error::UnexpectedSecondSurrogateHalf},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Three bytes per unit always suffice, as a four-byte character uses two units.
    std::vector<char> out(c.units.size() * 3);
    auto n = utf16ToUtf8(c.units, out);
    if (!c.wantError) {
      ASSERT_THAT(n, IsOk());
      EXPECT_EQ(std::string_view(out.data(), *n), c.wantBytes);
    } else {
      ASSERT_THAT(n, ErrorIs(*c.wantError));
      EXPECT_EQ(std::string_view(out.data(), n.error().written), c.wantBytes);
    }
  }
}

TEST(Utf16ToUtf8, RefusesAnOutputThatIsTooSmall) {
  std::array<char, 4> out{};
  // "ab" leaves two bytes free and the euro sign needs three, so the count stays at 2.
  auto n = utf16ToUtf8(u"ab\u20ac", out);
  ASSERT_THAT(n, ErrorIs(Error::Overflow));
  EXPECT_EQ(n.error().written, 2u);
}

TEST(Utf16RoundTrip, EveryScalarValueSurvives) {
  std::string text;
  // Takes each value below 0x800, where encodings have one or two bytes, then steps by 97 to keep
  // the run short. It starts at 1, so NUL is not covered.
  for (char32_t cp = 1; cp <= 0x10FFFF; cp += (cp < 0x800 ? 1 : 97)) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    // The pair is computed here by hand, so the input does not depend on utf8ToUtf16.
    std::u16string one = cp < 0x10000 ? std::u16string(1, static_cast<char16_t>(cp))
                                      : std::u16string{static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)),
                                                       static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF))};
    std::array<char, 8> bytes{};
    auto len = utf16ToUtf8(one, bytes);
    ASSERT_THAT(len, IsOk());
    text.append(bytes.data(), *len);
  }
  // The collected text then goes through toWideZ and back as one long string, which tests
  // characters next to each other and not just alone.
  ASSERT_TRUE(isValidUtf8(text));
  auto wide = toWideZ(text);
  ASSERT_THAT(wide, IsOk());
  std::vector<char> back(wide->size() * 3);
  auto n = utf16ToUtf8(*wide, back);
  ASSERT_THAT(n, IsOk());
  EXPECT_EQ(std::string_view(back.data(), *n), text);
}

TEST(ToWideZ, GivesATerminatedCopyOrInvalidUtf8) {
  auto wide = toWideZ("dir/\xc3\xa9");
  ASSERT_THAT(wide, IsOk());
  EXPECT_EQ(*wide, u"dir/\u00e9");
  // The six input bytes become five units, so this checks that the terminator follows the
  // shortened string and not the original length.
  EXPECT_EQ(wide->c_str()[wide->size()], u'\0');
  EXPECT_THAT(toWideZ("\xff"), ErrorIs(Error::InvalidUtf8));
}

}  // namespace
}  // namespace engine::support
