// SHA-256 (FIPS 180-4): a one-shot function and an incremental hasher over OpenSSL's EVP
// interface, an incremental state that lives wholly inside its object, and the lower-case hex
// form of a digest.
//
// The incremental `Sha256` owns its OpenSSL context (released by the destructor) and may be fed
// any number of times before `digest()`; after `digest()` it starts over empty. `Sha256State`
// behaves the same, but keeps the chaining words, the bit count and the 64-byte block buffer in
// its own bytes, so making, feeding and finishing one allocates nothing and cannot fail; it is
// the hasher for code that must not allocate. One object is not safe to share between threads
// without a lock; separate objects are independent.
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

class Sha256State {
 public:
  Sha256State() noexcept;
  Sha256State(const Sha256State&) = delete;
  Sha256State& operator=(const Sha256State&) = delete;

  // Bytes go into the block buffer; each block is compressed as it fills.
  void update(std::span<const std::uint8_t> bytes) noexcept;
  void update(std::string_view bytes) noexcept;
  // The digest of everything fed since construction or the last digest(); starts over empty.
  [[nodiscard]] Sha256Digest digest() noexcept;

  // The size of OpenSSL's SHA-256 context, which the storage below holds (checked where OpenSSL
  // is included, so this header needs none of its headers).
  static constexpr std::size_t kStorageSize = 112;

 private:
  alignas(8) unsigned char storage_[kStorageSize];
};

// Lower-case hexadecimal, two characters per byte, high nibble first.
[[nodiscard]] std::string toHex(std::span<const std::uint8_t> bytes);

}  // namespace platform::crypto
