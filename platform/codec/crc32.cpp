#include "platform/codec/crc32.h"

#include <climits>

#include <zlib.h>

namespace platform::codec {

std::uint32_t crc32(const void* bytes, std::size_t length, std::uint32_t previous) noexcept {
  // zlib takes a uInt length, so a longer buffer goes in pieces; the CRC continues across them.
  uLong crc = previous;
  const auto* at = static_cast<const Bytef*>(bytes);
  while (length > 0) {
    const uInt piece = length > UINT_MAX ? UINT_MAX : static_cast<uInt>(length);
    crc = ::crc32(crc, at, piece);
    at += piece;
    length -= piece;
  }
  return static_cast<std::uint32_t>(crc);
}

}  // namespace platform::codec
