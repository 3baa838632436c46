/*
 * Funnels every write through write(), which fills the buffer and calls flush() to make room, so
 * bytes reach the drain in the order written.
 */
#include "ui/runtime/byte_writer.h"

#include <charconv>
#include <cstring>

namespace ui {

PlatformError ByteWriter::write(const void* bytes, std::size_t length) noexcept {
  if (length == 0) return PlatformError::Success;
  // Subtracting cannot wrap while fill stays within capacity; adding length to fill could.
  if (length <= capacity - fill) {
    std::memcpy(buffer + fill, bytes, length);
    fill += length;
    return PlatformError::Success;
  }
  if (drain == nullptr) return PlatformError::NoSpaceLeft;
  if (PlatformError e = flush(); e != PlatformError::Success) return e;
  if (length >= capacity) return drain(context, static_cast<const char*>(bytes), length);
  std::memcpy(buffer, bytes, length);
  fill = length;
  return PlatformError::Success;
}

PlatformError ByteWriter::writeByte(char byte) noexcept { return write(&byte, 1); }

PlatformError ByteWriter::writeUnsigned(std::uint64_t value) noexcept {
  // The largest 64-bit value has exactly 20 digits, so the conversion cannot run out of room.
  char digits[20];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  return write(digits, static_cast<std::size_t>(result.ptr - digits));
}

PlatformError ByteWriter::flush() noexcept {
  if (drain == nullptr || fill == 0) return PlatformError::Success;
  const PlatformError e = drain(context, buffer, fill);
  if (e == PlatformError::Success) fill = 0;
  return e;
}

}  // namespace ui
