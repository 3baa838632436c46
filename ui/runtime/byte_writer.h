// The runtime's byte sink: a caller's buffer with a fill position and a drain operation that
// hands buffered bytes onward. Text writers (the accessibility text, the PNG writer, the
// automation files) write through one; where the bytes end up is the drain's affair: a file, a
// hash, a growing string in a test. A writer without a drain is a bounded buffer: what does not
// fit fails with NoSpaceLeft and stays out.
//
// Every operation answers 0 or the first error of the drain; after an error the writer keeps
// what it held, and later writes may be tried again (the callers stop at the first error).
// Nothing allocates. Single-threaded, like its callers.
//
//   char buffer[512];
//   ByteWriter out{buffer, sizeof buffer, 0, &file, drainToFile};
//   out.write(Text("a11y root=@w1"));
//   out.flush();
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/runtime/platform_error.h"
#include "ui/runtime/platform_types.h"

namespace ui {

struct ByteWriter {
  char* buffer;
  std::size_t capacity;
  std::size_t fill = 0;
  void* context = nullptr;
  // Consumes all of bytes or answers an error. Empty: the writer is a bounded buffer.
  PlatformError (*drain)(void* context, const char* bytes, std::size_t length) = nullptr;

  // Buffers the bytes; when they do not fit, drains the buffer first, and hands a piece at
  // least as large as the buffer straight to the drain.
  PlatformError write(const void* bytes, std::size_t length) noexcept;
  PlatformError write(Text bytes) noexcept { return write(bytes.data, bytes.size); }
  PlatformError writeByte(char byte) noexcept;
  PlatformError writeUnsigned(std::uint64_t value) noexcept;
  // Drains what is buffered (nothing to do without a drain).
  PlatformError flush() noexcept;
  Text buffered() const noexcept { return Text(buffer, fill); }
};

}  // namespace ui
