// A packet buffer of the layout hooks: on the stack up to Local bytes, else mapped from the page
// allocator and unmapped when the buffer goes out of scope (a failed check ends the process, so
// no path keeps a mapping). A failed mapping ends the process with the caller's text.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ui/runtime/panic.h"

namespace ui::layout::internal {

template <std::size_t Local>
class PacketBuffer {
 public:
  PacketBuffer(std::size_t size, std::string_view failure) noexcept : size_(size) {
    if (size <= Local) {
      bytes_ = local_;
      return;
    }
    void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) frameworkPanic(failure);
    bytes_ = static_cast<std::uint8_t*>(block);
  }
  PacketBuffer(const PacketBuffer&) = delete;
  PacketBuffer& operator=(const PacketBuffer&) = delete;
  ~PacketBuffer() {
    if (bytes_ != local_) munmap(bytes_, size_);
  }
  [[nodiscard]] std::uint8_t* data() noexcept { return bytes_; }
  [[nodiscard]] const std::uint8_t* data() const noexcept { return bytes_; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool mapped() const noexcept { return bytes_ != local_; }

 private:
  alignas(8) std::uint8_t local_[Local];
  std::uint8_t* bytes_ = nullptr;
  std::size_t size_;
};

}  // namespace ui::layout::internal
