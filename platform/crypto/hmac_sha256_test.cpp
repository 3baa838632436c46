/*
 * Checks the HMAC code against published vectors, both in one call and fed in parts, and then pins
 * down the key length at which hashing the key begins. Tags are compared as hex text, cut to the
 * length of the expected string.
 */
#include "platform/crypto/hmac_sha256.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace platform::crypto {
namespace {

std::vector<std::uint8_t> repeated(std::uint8_t byte, std::size_t n) { return std::vector<std::uint8_t>(n, byte); }
std::vector<std::uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

// One known-answer case. Case 5 lists 32 hex digits, so only the first 16 bytes of its tag are
// compared.
struct Vector {
  std::string_view name;
  std::vector<std::uint8_t> key;
  std::vector<std::uint8_t> data;
  std::string_view hex;  // a prefix of the tag's hex where the case truncates it
};

// Bytes 1, 2, 3 and so on: counting(25) ends at 25. The cast wraps, so a 256th byte would be 0.
std::vector<std::uint8_t> counting(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i + 1);
  return v;
}

// RFC 4231, test cases 1-7.
const Vector kVectors[] = {
    {"1", repeated(0x0b, 20), bytesOf("Hi There"),
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
    {"2 short key", bytesOf("Jefe"), bytesOf("what do ya want for nothing?"),
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {"3", repeated(0xaa, 20), repeated(0xdd, 50), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
    {"4", counting(25), repeated(0xcd, 50), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
    {"5 truncated", repeated(0x0c, 20), bytesOf("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
    {"6 key above the block", repeated(0xaa, 131), bytesOf("Test Using Larger Than Block-Size Key - Hash Key First"),
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    {"7 key and data above the block", repeated(0xaa, 131),
     bytesOf("This is a test using a larger than block-size key and a larger than block-size data. The key needs "
             "to be hashed before being used by the HMAC algorithm."),
     "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
};

TEST(HmacSha256Test, OneShotMatchesTheRfc4231Vectors) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(toHex(hmacSha256(v.key, v.data)).substr(0, v.hex.size()), v.hex);
  }
}

// The chunk sizes sit below, at and just above the 64-byte block, so parts end both on and off
// block boundaries. The second round fails if digest() leaves old message bytes behind or loses
// the key.
TEST(HmacSha256Test, PartsInAnyChunkingAndARepeatedDigestEqualOneShot) {
  for (const Vector& v : kVectors) {
    for (std::size_t chunk : {1u, 7u, 64u, 65u}) {
      SCOPED_TRACE(std::string(v.name) + " chunk " + std::to_string(chunk));
      HmacSha256 mac(v.key);
      for (int round = 0; round < 2; ++round) {  // digest() starts over with the same key
        for (std::size_t i = 0; i < v.data.size(); i += chunk) {
          // The last part may be shorter: 50 bytes in chunks of 7 make seven full parts and one of
          // 1 byte.
          mac.update(std::span(v.data).subspan(i, std::min(chunk, v.data.size() - i)));
        }
        EXPECT_EQ(toHex(mac.digest()).substr(0, v.hex.size()), v.hex);
      }
    }
  }
}

// Covers both sides of the limit: 64 bytes must go in unhashed, while 65 bytes must give the same
// tag as their digest used as the key.
TEST(HmacSha256Test, AKeyOfExactlyOneBlockIsUsedAsItIs) {
  const std::vector<std::uint8_t> key = repeated(0x42, 64);
  const std::vector<std::uint8_t> longer = repeated(0x42, 65);
  // Computed independently (Python's hmac module).
  EXPECT_EQ(toHex(hmacSha256(key, std::string_view("m"))),
            "f1ae914dca1c21736c12bd901f5567e77ffeaa748cc053d7db96f4a75fc5c7d2");
  // The digest is 32 bytes, below the block size, so it is padded rather than hashed again.
  const Sha256Digest hashedKey = sha256(longer);
  EXPECT_EQ(hmacSha256(longer, std::string_view("m")), hmacSha256(hashedKey, std::string_view("m")));
}

}  // namespace
}  // namespace platform::crypto
