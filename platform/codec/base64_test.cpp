#include "platform/codec/base64.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace platform::codec {
namespace {

TEST(DecodeBase64, Cases) {
  struct Case {
    const char* name;
    std::string_view text;
    std::optional<std::string> want;
  };
  const Case kCases[] = {
      {"empty", "", std::string()},
      {"whole group", "QUJD", "ABC"},
      {"one pad", "QUI=", "AB"},
      {"two pads", "QQ==", "A"},
      {"two groups", "QUJDRA==", "ABCD"},
      {"plus and slash", "+/+/", std::string("\xFB\xFF\xBF", 3)},
      {"NUL bytes", "AAAA", std::string(3, '\0')},
      {"short", "QUJ", std::nullopt},
      {"pad in a group before the last", "QQ==QUJD", std::nullopt},
      {"digit after pad", "QQ=A", std::nullopt},
      {"pad in the second place", "Q===", std::nullopt},
      {"URL-safe alphabet", "-_-_", std::nullopt},
      {"line break", "QUJ\nQUJD", std::nullopt},
      {"space", "QU D", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeBase64(c.text), c.want);
  }
}

TEST(EncodeBase64, PadsTheLastGroupAndRoundTrips) {
  struct Case {
    std::string_view bytes, want;
  };
  const Case kCases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"},
      {std::string_view("\xFB\xFF\xBF", 3), "+/+/"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(encodeBase64(c.bytes), c.want);
    EXPECT_EQ(encodedBase64Length(c.bytes.size()), c.want.size());
    EXPECT_EQ(decodeBase64(c.want), std::string(c.bytes));
  }
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(decodeBase64(encodeBase64(all)), all);
}

TEST(EncodeBase64, IntoWritesExactlyTheEncodedLength) {
  char out[9];
  out[8] = '#';
  encodeBase64Into("abcde", 5, out);
  EXPECT_EQ(std::string_view(out, 8), "YWJjZGU=");
  EXPECT_EQ(out[8], '#');
}

TEST(EncodeBase64Url, UsesTheUrlAlphabetWithoutPadding) {
  struct Case {
    std::string_view input, want;
  };
  // RFC 4648 section 10, and bytes whose digits differ between the two alphabets.
  const Case cases[] = {
      {"", ""},           {"f", "Zg"},           {"fo", "Zm8"},     {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"},  {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "-_-_"}, {"\xfb\xef", "--8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.want));
    EXPECT_EQ(encodeBase64Url(c.input), c.want);
    EXPECT_EQ(encodedBase64UrlLength(c.input.size()), c.want.size());
  }
  const std::string bytes(32, '\xff');
  char out[44];
  out[43] = 'x';
  encodeBase64UrlInto(bytes.data(), bytes.size(), out);
  EXPECT_EQ(std::string_view(out, 43), std::string(42, '_') + "8");
  EXPECT_EQ(out[43], 'x');
}

}  // namespace
}  // namespace platform::codec
