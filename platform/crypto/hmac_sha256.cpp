/*
 * Computes the tag as an outer hash over the key block and the digest of an inner hash, which
 * itself covers the key block and the message. Between calls the inner hasher has already absorbed
 * its key block, so updates pass straight through to it.
 */
#include "platform/crypto/hmac_sha256.h"

#include <algorithm>

namespace platform::crypto {
namespace {

constexpr std::uint8_t kInnerPad = 0x36;
constexpr std::uint8_t kOuterPad = 0x5c;

void feedPaddedKey(Sha256& hash, const std::array<std::uint8_t, kSha256BlockSize>& key, std::uint8_t pad) noexcept {
  std::array<std::uint8_t, kSha256BlockSize> block{};
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(key[i] ^ pad);
  hash.update(block);
}

}  // namespace

HmacSha256::HmacSha256(std::span<const std::uint8_t> key) noexcept {
  // Exactly 64 bytes are used unchanged. A 65-byte key becomes its 32-byte digest followed by 32
  // zeros, since the array starts zeroed; an empty key leaves it all zero.
  if (key.size() > kSha256BlockSize) {
    const Sha256Digest hashed = sha256(key);
    std::copy(hashed.begin(), hashed.end(), paddedKey_.begin());
  } else {
    std::copy(key.begin(), key.end(), paddedKey_.begin());
  }
  feedPaddedKey(inner_, paddedKey_, kInnerPad);
}

// The padded key is secret material: it does not outlive the object.
HmacSha256::~HmacSha256() { std::fill(paddedKey_.begin(), paddedKey_.end(), std::uint8_t{0}); }

void HmacSha256::update(std::span<const std::uint8_t> bytes) noexcept { inner_.update(bytes); }

void HmacSha256::update(std::string_view bytes) noexcept { inner_.update(bytes); }

Sha256Digest HmacSha256::digest() noexcept {
  const Sha256Digest innerDigest = inner_.digest();  // resets the inner hasher
  Sha256 outer;
  feedPaddedKey(outer, paddedKey_, kOuterPad);
  outer.update(innerDigest);
  // Must follow the inner digest, whose reset drops the key block; without this the next message
  // would be hashed unkeyed.
  feedPaddedKey(inner_, paddedKey_, kInnerPad);
  return outer.digest();
}

Sha256Digest hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) noexcept {
  HmacSha256 mac(key);
  mac.update(message);
  return mac.digest();
}

Sha256Digest hmacSha256(std::span<const std::uint8_t> key, std::string_view message) noexcept {
  HmacSha256 mac(key);
  mac.update(message);
  return mac.digest();
}

}  // namespace platform::crypto
