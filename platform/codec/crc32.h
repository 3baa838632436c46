// CRC-32 of IEEE 802.3: the reflected polynomial 0xEDB88320, initial value 0xFFFFFFFF and a final
// complement, as zlib computes it. The CRC of no bytes is 0. Pure functions.
//
//   std::uint32_t c = platform::codec::crc32(part1);
//   c = platform::codec::crc32(part2.data(), part2.size(), c);   // == crc32(part1 + part2)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform::codec {

// The CRC of the bytes, continuing from `previous` (the CRC of the bytes before them; 0 to start).
[[nodiscard]] std::uint32_t crc32(const void* bytes, std::size_t length, std::uint32_t previous = 0) noexcept;

[[nodiscard]] inline std::uint32_t crc32(std::string_view bytes) noexcept { return crc32(bytes.data(), bytes.size()); }

}  // namespace platform::codec
