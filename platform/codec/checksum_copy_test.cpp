/*
 * Runs copyWithChecksums on random bytes and on runs of 0xFF, and compares the copy with its
 * source and both sums with zlib's own. The output is refilled with 0xA5 before each case, so a
 * stray write on either side of the copied range shows. A second, shorter test starts from the
 * initial values.
 */
#include "platform/codec/checksum_copy.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "platform/codec/adler32.h"

namespace platform::codec {
namespace {

// The copy is exact and both sums agree with zlib at every length around the 64-byte block and
// the 5,552-byte reduction span, at every alignment of either side, from any previous values,
// and on runs of 0xFF that push the sums hardest.
TEST(CopyWithChecksums, CopiesAndAgreesWithZlibAtEveryLengthAndAlignment) {
  std::mt19937 random(4321);
  std::vector<unsigned char> noise(80'000);
  for (unsigned char& b : noise) b = static_cast<unsigned char>(random());
  const std::vector<unsigned char> high(80'000, 0xFF);
  // The furthest case writes up to 32 + 70,001 = 70,033, and the marker byte after it must still
  // lie inside the buffer.
  std::vector<unsigned char> out(80'100);
  for (const std::vector<unsigned char>* source : std::initializer_list<const std::vector<unsigned char>*>{&noise, &high}) {
    for (std::size_t from : {0u, 1u, 7u, 16u, 33u}) {
      for (std::size_t to : {0u, 3u, 32u}) {
        for (std::size_t length : {0u, 1u, 63u, 64u, 65u, 127u, 128u, 191u, 4'720u, 5'503u, 5'504u, 5'505u, 5'552u,
                                    5'568u, 11'104u, 65'535u, 70'001u}) {
          SCOPED_TRACE(testing::Message() << "from " << from << " to " << to << " length " << length);
          const unsigned char* at = source->data() + from;
          // Any 32-bit value can be a CRC, but the two halves of an Adler-32 are remainders modulo
          // 65,521, so each half is drawn below that.
          const CopyChecksums previous{static_cast<std::uint32_t>(random()),
                                       static_cast<std::uint32_t>(random() % 65'521) |
                                           (static_cast<std::uint32_t>(random() % 65'521) << 16)};
          std::fill(out.begin(), out.end(), 0xA5);
          const CopyChecksums got = copyWithChecksums(out.data() + to, at, length, previous);
          EXPECT_TRUE(std::equal(at, at + length, out.begin() + static_cast<std::ptrdiff_t>(to)));
          // This holds for length 0 too, where the byte at to itself must stay 0xA5.
          EXPECT_EQ(out[to + length], 0xA5) << "wrote past the end";
          // With to = 0 there is no byte before the copy to look at.
          if (to > 0) {
            EXPECT_EQ(out[to - 1], 0xA5) << "wrote before the start";
          }
          EXPECT_EQ(got.crc, static_cast<std::uint32_t>(::crc32(previous.crc, at, static_cast<uInt>(length))));
          EXPECT_EQ(got.adler, static_cast<std::uint32_t>(::adler32(previous.adler, at, static_cast<uInt>(length))));
        }
      }
    }
  }
}

TEST(CopyWithChecksums, StartsFromTheChecksumsOfNothing) {
  const std::vector<unsigned char> bytes(1'000, 0x3c);
  std::vector<unsigned char> out(bytes.size());
  const CopyChecksums got = copyWithChecksums(out.data(), bytes.data(), bytes.size(), {0, kAdler32Initial});
  EXPECT_EQ(got.crc, static_cast<std::uint32_t>(::crc32(0, bytes.data(), 1'000)));
  // zlib's Adler-32 of no bytes is 1, unlike the CRC, which starts from 0.
  EXPECT_EQ(got.adler, static_cast<std::uint32_t>(::adler32(1, bytes.data(), 1'000)));
}

}  // namespace
}  // namespace platform::codec
