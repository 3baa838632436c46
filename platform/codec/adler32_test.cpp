#include "platform/codec/adler32.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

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


// The vector form (taken for 64 bytes and more where the processor has it) agrees with zlib at
// every length around its lane and block sizes, at every alignment, from any previous value,
// and on runs of 0xFF that push the sums hardest.
TEST(Adler32, AgreesWithZlibAtEveryLengthAndAlignment) {
  std::mt19937 random(1234);
  std::vector<unsigned char> bytes(70'000);
  for (unsigned char& b : bytes) b = static_cast<unsigned char>(random());
  std::vector<unsigned char> high(70'000, 0xFF);
  for (const std::vector<unsigned char>* source : {&bytes, &high}) {
    for (std::size_t offset = 0; offset < 16; ++offset) {
      for (std::size_t length : {0u, 1u, 15u, 16u, 63u, 64u, 65u, 79u, 80u, 127u, 128u, 129u, 1000u, 5551u, 5552u, 5553u,
                                  11'104u, 65'535u, 69'000u}) {
        SCOPED_TRACE(testing::Message() << "offset " << offset << " length " << length);
        const unsigned char* at = source->data() + offset;
        const std::uint32_t previous = static_cast<std::uint32_t>(random());
        const std::uint32_t previousModular = (((previous >> 16) % 65521) << 16) | ((previous & 0xFFFF) % 65521);
        EXPECT_EQ(adler32(at, length), static_cast<std::uint32_t>(::adler32(1, at, static_cast<uInt>(length))));
        EXPECT_EQ(adler32(at, length, previousModular),
                  static_cast<std::uint32_t>(::adler32(previousModular, at, static_cast<uInt>(length))));
      }
    }
  }
}

}  // namespace
}  // namespace platform::codec
