/*
 * Turns 32 digest bytes into 64 hex characters; the sha256Hex that returns a string sizes its
 * buffer first and fills it through the span overload, which hashes and calls hexDigest.
 */
#include "engine/support/digest.h"

#include "platform/crypto/sha256.h"

namespace engine::support {

void hexDigest(std::span<const std::uint8_t, 32> digest,
               std::span<char, kHexDigestLength> out) noexcept {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < digest.size(); ++i) {
    // For 0xAF the shift gives 10, 'a', and the mask 15, 'f'.
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 0x0F];
  }
}

void sha256Hex(std::string_view bytes, std::span<char, kHexDigestLength> out) noexcept {
  const platform::crypto::Sha256Digest d = platform::crypto::sha256(bytes);
  hexDigest(d, out);
}

std::string sha256Hex(std::string_view bytes) {
  std::string out(kHexDigestLength, '\0');
  sha256Hex(bytes, std::span<char, kHexDigestLength>(out.data(), kHexDigestLength));
  return out;
}

}  // namespace engine::support
