// SHA-256 (FIPS 180-4) over OpenSSL's EVP interface: a one-shot function and an incremental
// hasher, plus the lower-case hex form of a digest.
//
// The incremental `Sha256` owns its OpenSSL context (released by the destructor) and may be fed
// any number of times before `digest()`; after `digest()` it starts over empty. One object is
// not safe to share between threads without a lock; separate objects are independent.
//
//   platform::crypto::Sha256 h;
//   h.update(part1);
//   h.update(part2);
//   std::string hex = platform::crypto::toHex(h.digest());
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace platform::crypto {

inline constexpr std::size_t kSha256DigestSize = 32;
using Sha256Digest = std::array<std::uint8_t, kSha256DigestSize>;

// The digest of the bytes in one call.
[[nodiscard]] Sha256Digest sha256(std::span<const std::uint8_t> bytes) noexcept;
[[nodiscard]] Sha256Digest sha256(std::string_view bytes) noexcept;

class Sha256 {
 public:
  Sha256() noexcept;
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;

  void update(std::span<const std::uint8_t> bytes) noexcept;
  void update(std::string_view bytes) noexcept;
  // The digest of everything fed since construction or the last digest(); resets the hasher.
  [[nodiscard]] Sha256Digest digest() noexcept;

 private:
  void* ctx_ = nullptr;  // EVP_MD_CTX*, kept opaque so this header needs no OpenSSL headers
};

// Lower-case hexadecimal, two characters per byte, high nibble first.
[[nodiscard]] std::string toHex(std::span<const std::uint8_t> bytes);

}  // namespace platform::crypto
