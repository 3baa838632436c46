// Whole pages from the page allocator for the buffers of one hook exchange, released with their
// owner on every path. A failed mapping ends the process with the caller's text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <sys/mman.h>

#include "ui/runtime/panic.h"

namespace ui::frame {

class PageBuffer {
 public:
  PageBuffer(std::size_t size, std::string_view failure) noexcept : size_(size) {
    if (size_ == 0) return;
    void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) frameworkPanic(failure);
    bytes_ = static_cast<std::uint8_t*>(p);
  }
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  ~PageBuffer() {
    if (bytes_ != nullptr) ::munmap(bytes_, size_);
  }
  [[nodiscard]] std::uint8_t* data() const noexcept { return bytes_; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }

 private:
  std::uint8_t* bytes_ = nullptr;
  std::size_t size_;
};

}  // namespace ui::frame
