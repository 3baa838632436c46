#include "platform/codec/crc32.h"

#include <climits>

#include <zlib.h>

#include "platform/codec/internal/simd_checksums.h"

namespace platform::codec {

std::uint32_t crc32(const void* bytes, std::size_t length, std::uint32_t previous) noexcept {
  // zlib takes a uInt length, so a longer buffer goes in pieces; the CRC continues across them.
  uLong crc = previous;
  const auto* at = static_cast<const Bytef*>(bytes);
  // The folding form takes whole 16-byte lanes and works on the register, which zlib keeps
  // complemented; zlib finishes the rest.
  if (length >= 64 && internal::simdChecksumsAvailable()) {
    const std::size_t whole = length & ~std::size_t{15};
    crc = ~internal::crc32Fold(at, whole, ~previous);
    crc &= 0xFFFF'FFFFu;
    at += whole;
    length -= whole;
  }
  while (length > 0) {
    const uInt piece = length > UINT_MAX ? UINT_MAX : static_cast<uInt>(length);
    crc = ::crc32(crc, at, piece);
    at += piece;
    length -= piece;
  }
  return static_cast<std::uint32_t>(crc);
}

}  // namespace platform::codec
