#include "platform/codec/adler32.h"

#include <climits>

#include <zlib.h>

#include "platform/codec/internal/simd_checksums.h"

namespace platform::codec {

std::uint32_t adler32(const void* bytes, std::size_t length, std::uint32_t previous) noexcept {
  if (length >= 64 && internal::simdChecksumsAvailable())
    return internal::adler32Blocks(static_cast<const std::uint8_t*>(bytes), length, previous);
  // zlib takes a uInt length, so a longer buffer goes in pieces; the sums continue across them.
  uLong sum = previous;
  const auto* at = static_cast<const Bytef*>(bytes);
  while (length > 0) {
    const uInt piece = length > UINT_MAX ? UINT_MAX : static_cast<uInt>(length);
    sum = ::adler32(sum, at, piece);
    at += piece;
    length -= piece;
  }
  return static_cast<std::uint32_t>(sum);
}

}  // namespace platform::codec
