// FNV-1a, 64-bit: the hash that names lock claim files. Several processes compute the same claim
// name independently, so the constants and the byte order (one byte at a time, xor then
// multiply) are fixed and must never change.
#pragma once

#include <cstdint>
#include <string_view>

namespace engine::support {

inline constexpr std::uint64_t kFnv1a64OffsetBasis = 0xcbf29ce484222325ULL;
inline constexpr std::uint64_t kFnv1a64Prime = 0x100000001b3ULL;

// Continues a hash over more bytes; start from kFnv1a64OffsetBasis.
[[nodiscard]] constexpr std::uint64_t fnv1a64Update(std::uint64_t hash, std::string_view bytes) noexcept {
  for (const char c : bytes) {
    hash ^= static_cast<std::uint8_t>(c);
    hash *= kFnv1a64Prime;
  }
  return hash;
}

[[nodiscard]] constexpr std::uint64_t fnv1a64(std::string_view bytes) noexcept {
  return fnv1a64Update(kFnv1a64OffsetBasis, bytes);
}

}  // namespace engine::support
