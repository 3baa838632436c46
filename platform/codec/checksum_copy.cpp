/*
 * Hands the whole 64-byte blocks to a combined vector routine where the processor has one, then
 * copies and sums the rest with memcpy, crc32 and adler32.
 */
#include "platform/codec/checksum_copy.h"

#include <cstring>

#include "platform/codec/adler32.h"
#include "platform/codec/crc32.h"
#include "platform/codec/internal/simd_checksums.h"

namespace platform::codec {

CopyChecksums copyWithChecksums(void* destination, const void* source, std::size_t length,
                                CopyChecksums previous) noexcept {
  auto* to = static_cast<std::uint8_t*>(destination);
  const auto* from = static_cast<const std::uint8_t*>(source);
  if (length >= 64 && internal::wideChecksumsAvailable()) {
    // Rounds down to a multiple of 64: 100 bytes give 64 here and leave 36.
    const std::size_t whole = length & ~std::size_t{63};
    internal::copyChecksumBlocks(to, from, whole, previous.crc, previous.adler);
    to += whole;
    from += whole;
    length -= whole;
  }
  // The block routine has updated previous in place, so without a rest it already holds the
  // answer.
  if (length == 0) return previous;
  std::memcpy(to, from, length);
  return {crc32(to, length, previous.crc), adler32(to, length, previous.adler)};
}

}  // namespace platform::codec
