#include "platform/codec/crc32.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace platform::codec
