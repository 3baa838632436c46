#include "platform/codec/crc32.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

namespace platform::codec {
namespace {

// Published check values of CRC-32/ISO-HDLC.
TEST(Crc32, KnownVectors) {
  struct Case {
    std::string_view input;
    std::uint32_t want;
  };
  const Case kCases[] = {
      {"", 0x00000000u},
      {"a", 0xE8B7BE43u},
      {"123456789", 0xCBF43926u},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
      {std::string_view("\0\0\0\0", 4), 0x2144DF1Cu},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.input));
    EXPECT_EQ(crc32(c.input), c.want);
  }
}

TEST(Crc32, ContinuedEqualsOneShotAtEverySplit) {
  const std::string text = "QZTF frames carry their own checksums";
  const std::uint32_t whole = crc32(text);
  for (std::size_t split = 0; split <= text.size(); ++split) {
    SCOPED_TRACE(split);
    const std::uint32_t head = crc32(std::string_view(text).substr(0, split));
    EXPECT_EQ(crc32(text.data() + split, text.size() - split, head), whole);
  }
}


// The vector form (taken for 64 bytes and more where the processor has it) agrees with zlib at
// every length around its lane and block sizes, at every alignment, from any previous value,
// and on runs of 0xFF that push the sums hardest.
TEST(Crc32, AgreesWithZlibAtEveryLengthAndAlignment) {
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
        const std::uint32_t previousModular = previous;
        EXPECT_EQ(crc32(at, length), static_cast<std::uint32_t>(::crc32(0, at, static_cast<uInt>(length))));
        EXPECT_EQ(crc32(at, length, previousModular),
                  static_cast<std::uint32_t>(::crc32(previousModular, at, static_cast<uInt>(length))));
      }
    }
  }
}

}  // namespace
}  // namespace platform::codec
