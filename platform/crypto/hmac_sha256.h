// HMAC-SHA-256 (RFC 2104 over the SHA-256 of sha256.h): a one-shot function and an incremental
// form for a message fed in parts.
//
// A key longer than the 64-byte block is hashed first; any key length, 0 included, is accepted.
// The incremental `HmacSha256` keeps the padded key for its lifetime and starts over after
// `digest()`. One object is not safe to share between threads without a lock.
//
//   platform::crypto::HmacSha256 mac(key);
//   mac.update(part1);
//   mac.update(part2);
//   platform::crypto::Sha256Digest tag = mac.digest();
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/crypto/sha256.h"

namespace platform::crypto {

inline constexpr std::size_t kSha256BlockSize = 64;

[[nodiscard]] Sha256Digest hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) noexcept;
[[nodiscard]] Sha256Digest hmacSha256(std::span<const std::uint8_t> key, std::string_view message) noexcept;

class HmacSha256 {
 public:
  explicit HmacSha256(std::span<const std::uint8_t> key) noexcept;
  ~HmacSha256();
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;

  void update(std::span<const std::uint8_t> bytes) noexcept;
  void update(std::string_view bytes) noexcept;
  // The tag of everything fed since construction or the last digest(); starts over.
  [[nodiscard]] Sha256Digest digest() noexcept;

 private:
  std::array<std::uint8_t, kSha256BlockSize> paddedKey_{};  // the key, hashed when too long, zero-padded
  Sha256 inner_;
};

}  // namespace platform::crypto
