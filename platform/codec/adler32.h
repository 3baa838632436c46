// Adler-32 of RFC 1950, as zlib computes it: two sums modulo 65,521, the first starting at 1.
// The checksum of no bytes is 1. Pure functions.
//
//   std::uint32_t a = platform::codec::adler32(part1);
//   a = platform::codec::adler32(part2.data(), part2.size(), a);   // == adler32(part1 + part2)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform::codec {

inline constexpr std::uint32_t kAdler32Initial = 1;

// The checksum of the bytes, continuing from `previous` (the checksum of the bytes before them;
// kAdler32Initial to start).
[[nodiscard]] std::uint32_t adler32(const void* bytes, std::size_t length,
                                    std::uint32_t previous = kAdler32Initial) noexcept;

[[nodiscard]] inline std::uint32_t adler32(std::string_view bytes) noexcept {
  return adler32(bytes.data(), bytes.size());
}

}  // namespace platform::codec
