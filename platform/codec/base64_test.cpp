/*
 * Checks the encoders and the decoder against fixed vectors, and the encoders also against a slow
 * bit-at-a-time reference. referenceBase64 and mixedBytes serve two tests: one drives
 * encodeBase64Into over many lengths and start offsets, the other calls the internal vector
 * encoders directly and compares just the prefix they report as used. Tests that write into a raw
 * buffer put a marker character right after the expected text and check that it survives.
 */
#include "platform/codec/base64.h"

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/codec/internal/simd_base64.h"

namespace platform::codec {
namespace {

TEST(DecodeBase64, Cases) {
  struct Case {
    const char* name;
    std::string_view text;
    // An empty string and nullopt are different answers: the empty text must decode to a present,
    // empty value.
    std::optional<std::string> want;
  };
  // Each refused text but the first keeps a length that is a multiple of 4, so the length rule
  // alone can't reject it. "QUJ\nQUJD" has 8 characters and "QU D" has 4; there the stray
  // character must be what fails.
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
    // The length formula must agree with the real text: "fo" gives (2 + 2) / 3 * 4 = 4, the size
    // of "Zm8=".
    EXPECT_EQ(encodedBase64Length(c.bytes.size()), c.want.size());
    EXPECT_EQ(decodeBase64(c.want), std::string(c.bytes));
  }
  std::string all;
  // An int counter, since an eight-bit one would wrap before reaching 256 and the loop would not
  // end. The 256 bytes are 85 groups of 3 and one byte over, so the round trip also passes through
  // a "==" ending.
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(decodeBase64(encodeBase64(all)), all);
}

TEST(EncodeBase64, IntoWritesExactlyTheEncodedLength) {
  // Five bytes encode to (5 + 2) / 3 * 4 = 8 characters, so out[8] is the first place the encoder
  // must leave alone.
  char out[9];
  out[8] = '#';
  encodeBase64Into("abcde", 5, out);
  EXPECT_EQ(std::string_view(out, 8), "YWJjZGU=");
  EXPECT_EQ(out[8], '#');
}

// The digits of the bytes, one bit at a time: an encoder that shares nothing with the code.
std::string referenceBase64(std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // One digit per started 6 bits. The single byte "A" (01000001) starts digits at bits 0 and 6,
  // both 010000 = 16, giving "QQ", which the padding below completes to "QQ==".
  for (std::size_t bit = 0; bit < bytes.size() * 8; bit += 6) {
    unsigned digit = 0;
    for (std::size_t k = bit; k < bit + 6; ++k) {
      // Bits are taken from the top of each byte downwards; positions past the last byte read as
      // 0, which fills up the last digit.
      const unsigned b = k < bytes.size() * 8 ? (static_cast<unsigned char>(bytes[k / 8]) >> (7 - k % 8)) & 1u : 0u;
      digit = digit << 1 | b;
    }
    out += kDigits[digit];
  }
  while (out.size() % 4 != 0) out += '=';
  return out;
}

// Bytes covering every digit in every position of a group, then a pseudo-random tail.
std::string mixedBytes(std::size_t n) {
  std::string bytes(n, '\0');
  // The xorshift steps below need a non-zero state, since zero would stay zero for good. The fixed
  // seed gives the same bytes on every run.
  std::uint32_t x = 2463534242u;
  for (std::size_t i = 0; i < n; ++i) {
    if (i < 768) {
      // Adds 85 for each 256 bytes passed, so the three stretches differ: i = 256 gives 192 + 85 =
      // 277, cut to 21, where i = 0 gives 0.
      bytes[i] = static_cast<char>((i * 3 / 4 + i / 256 * 85) & 0xFF);
    } else {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      bytes[i] = static_cast<char>(x & 0xFF);
    }
  }
  return bytes;
}

TEST(EncodeBase64, EveryLengthAndPathMatchesTheReference) {
  const std::string bytes = mixedBytes(2048);
  // The lengths surround the step and read-ahead sizes of the vector forms tested below (12 and
  // 16, 24 and 28). At 52 = 28 + 24 the wider form has room for a second step; at 51 it has not.
  for (std::size_t n : {0, 1, 2, 3, 11, 12, 13, 15, 16, 17, 23, 24, 27, 28, 29, 40, 51, 52, 53, 100, 767, 768, 2047,
                        2048}) {
    SCOPED_TRACE(n);
    for (std::size_t start : {0, 1, 5}) {
      // At 2048 bytes only start 0 fits, and at 2047 starts 0 and 1; the other starts would run
      // past the buffer.
      if (start + n > bytes.size()) continue;
      const std::string_view in(bytes.data() + start, n);
      const std::string want = referenceBase64(in);
      std::string out(want.size() + 1, '#');
      encodeBase64Into(in.data(), in.size(), out.data());
      EXPECT_EQ(out.substr(0, want.size()), want);
      EXPECT_EQ(out.back(), '#');  // nothing past the encoded length
    }
  }
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(encodeBase64(all), referenceBase64(all));
}

TEST(EncodeBase64, EachVectorFormMatchesTheReferenceOnItsPrefix) {
  using Form = std::size_t (*)(const unsigned char*, std::size_t, char*) noexcept;
  struct Case {
    const char* name;
    bool available;
    Form encode;
    // step is how many input bytes one round consumes; readAhead is how many must be left for a
    // round to begin, because a round loads more than it consumes.
    std::size_t step, readAhead;
  };
  const Case kCases[] = {
      {"ssse3", internal::ssse3Base64Available(), internal::encodeBase64Ssse3, 12, 16},
      {"avx2", internal::avx2Base64Available(), internal::encodeBase64Avx2, 24, 28},
  };
  const std::string bytes = mixedBytes(1500);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (!c.available) continue;
    // The lengths lie on both sides of the first and second step. For 12 and 16 they are 0, 15,
    // 16, 27, 28 and 1500; 27 allows one step and leaves 15, while 28 allows two and leaves 4.
    for (std::size_t n : {std::size_t{0}, c.readAhead - 1, c.readAhead, c.readAhead + c.step - 1,
                          c.readAhead + c.step, std::size_t{1500}}) {
      SCOPED_TRACE(n);
      // The 8 extra characters keep the marker checked below inside the string even when every
      // whole group was encoded.
      std::string out(n / 3 * 4 + 8, '#');
      const std::size_t used = c.encode(reinterpret_cast<const unsigned char*>(bytes.data()), n, out.data());
      EXPECT_EQ(used % c.step, 0u);
      EXPECT_LT(n - used, c.readAhead);  // it stops only where a step would read past the end
      // The lower bound: an input shorter than readAhead must be left whole, and otherwise the
      // last step began with at least readAhead bytes, so at least 16 - 12 = 4 or 28 - 24 = 4
      // remain.
      EXPECT_GE(n - used, n < c.readAhead ? n : c.readAhead - c.step);
      // used is a multiple of 3, so the reference text of the prefix has no padding and can be
      // compared whole.
      EXPECT_EQ(out.substr(0, used / 3 * 4), referenceBase64(std::string_view(bytes.data(), used)));
      EXPECT_EQ(out[used / 3 * 4], '#');
    }
  }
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
  // 32 bytes are 256 bits: 42 digits of six ones ('_'), then the last 4 ones with two zero bits,
  // 111100 = 60, which is '8'. That makes 43 characters, and out[43] is the marker.
  const std::string bytes(32, '\xff');
  char out[44];
  out[43] = 'x';
  encodeBase64UrlInto(bytes.data(), bytes.size(), out);
  EXPECT_EQ(std::string_view(out, 43), std::string(42, '_') + "8");
  EXPECT_EQ(out[43], 'x');
}

}  // namespace
}  // namespace platform::codec
