// A copy that continues CRC-32 and Adler-32 over the bytes it copies, reading them once: what
// a writer of zlib streams in stored blocks (the PNG writer) does with every byte it passes on.
// The values are exactly those of memcpy followed by crc32 and adler32 over the copy.
//
//   CopyChecksums sums{0, platform::codec::kAdler32Initial};
//   sums = platform::codec::copyWithChecksums(out, pixels, length, sums);
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::codec {

struct CopyChecksums {
  std::uint32_t crc;    // as crc32 continues it: 0 to start
  std::uint32_t adler;  // as adler32 continues it: kAdler32Initial to start
};

// Copies length bytes from source to destination (which must not overlap) and answers both
// checksums continued over them. One pass on x86-64 processors with AVX2 and VPCLMULQDQ; a copy
// and the two checksums elsewhere.
[[nodiscard]] CopyChecksums copyWithChecksums(void* destination, const void* source, std::size_t length,
                                              CopyChecksums previous) noexcept;

}  // namespace platform::codec
