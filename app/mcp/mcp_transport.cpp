#include "app/mcp/mcp_transport.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace app::mcp {

void wipeBytes(void* bytes, std::size_t size) noexcept {
  if (bytes == nullptr || size == 0) return;
  std::memset(bytes, 0, size);
  // Keeps the stores above from being dropped as dead.
  asm volatile("" : : "r"(bytes) : "memory");
}

void freeWiped(char* bytes, std::size_t size) noexcept {
  wipeBytes(bytes, size);
  delete[] bytes;
}

McpWipedBuffer McpWipedBuffer::copyOf(std::string_view bytes) noexcept {
  McpWipedBuffer out;
  if (bytes.empty()) return out;
  out.bytes_ = new (std::nothrow) char[bytes.size()];
  if (out.bytes_ == nullptr) return out;
  std::memcpy(out.bytes_, bytes.data(), bytes.size());
  out.size_ = bytes.size();
  return out;
}

McpWipedBuffer& McpWipedBuffer::operator=(McpWipedBuffer&& other) noexcept {
  if (this != &other) {
    reset();
    bytes_ = other.bytes_;
    size_ = other.size_;
    other.bytes_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

char* McpWipedBuffer::release() noexcept {
  char* bytes = bytes_;
  bytes_ = nullptr;
  size_ = 0;
  return bytes;
}

void McpWipedBuffer::reset() noexcept {
  freeWiped(bytes_, size_);
  bytes_ = nullptr;
  size_ = 0;
}

void mcpFatal(std::string_view text) noexcept {
  (void)!::write(STDERR_FILENO, text.data(), text.size());
  (void)!::write(STDERR_FILENO, "\n", 1);
  std::abort();
}

}  // namespace app::mcp
