#include "platform/codec/adler32.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace platform::codec {
namespace {

// Check values of RFC 1950 Adler-32 (the Wikipedia example and zlib's own).
TEST(Adler32, KnownVectors) {
  struct Case {
    std::string_view input;
    std::uint32_t want;
  };
  const Case kCases[] = {
      {"", 0x00000001u},
      {"a", 0x00620062u},
      {"Wikipedia", 0x11E60398u},
      {"123456789", 0x091E01DEu},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.input));
    EXPECT_EQ(adler32(c.input), c.want);
  }
}

// 0xFF bytes push both sums past the modulus fastest; 100,000 of them cross many reductions.
TEST(Adler32, LongRunOfHighBytesReducesBothSums) {
  const std::string bytes(100'000, '\xff');
  std::uint64_t a = 1, b = 0;
  for (unsigned char c : bytes) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  EXPECT_EQ(adler32(bytes), static_cast<std::uint32_t>((b << 16) | a));
}

TEST(Adler32, ContinuedEqualsOneShotAtEverySplit) {
  const std::string text = "stored blocks carry the raw image stream";
  const std::uint32_t whole = adler32(text);
  for (std::size_t split = 0; split <= text.size(); ++split) {
    SCOPED_TRACE(split);
    const std::uint32_t head = adler32(std::string_view(text).substr(0, split));
    EXPECT_EQ(adler32(text.data() + split, text.size() - split, head), whole);
  }
}

}  // namespace
}  // namespace platform::codec
