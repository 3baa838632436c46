// The buffers of one hook exchange (or of one frame compile), released with their owner on every
// path. A buffer is a zeroed slice of the calling thread's hook request region when the region has
// room for it, so the frames after the first map nothing; a larger one (or one the region cannot
// hold beside the slices already held) is mapped whole from the page allocator and unmapped with
// its owner. A failed mapping ends the process with the caller's text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <sys/mman.h>

#include "ui/text/text_hooks.h"
#include "ui/runtime/panic.h"

namespace ui::frame {

namespace hook_buffer_detail {
inline thread_local std::uint64_t tPagesMapped = 0;
}  // namespace hook_buffer_detail

// How many hook buffers the calling thread has mapped from the page allocator.
[[nodiscard]] inline std::uint64_t hookBufferPagesMappedForTesting() noexcept { return hook_buffer_detail::tPagesMapped; }

class HookBuffer {
 public:
  HookBuffer(std::size_t size, std::string_view failure) noexcept : size_(size) {
    if (size_ == 0) return;
    if (std::uint8_t* slice = holdThreadRequestSlice(size_); slice != nullptr) {
      std::memset(slice, 0, size_);
      bytes_ = slice;
      slice_ = true;
      return;
    }
    void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) frameworkPanic(failure);
    ++hook_buffer_detail::tPagesMapped;
    bytes_ = static_cast<std::uint8_t*>(p);
  }
  HookBuffer(const HookBuffer&) = delete;
  HookBuffer& operator=(const HookBuffer&) = delete;
  ~HookBuffer() {
    if (bytes_ == nullptr) return;
    if (slice_) {
      releaseThreadRequestSlice(bytes_, size_);
    } else {
      ::munmap(bytes_, size_);
    }
  }
  [[nodiscard]] std::uint8_t* data() const noexcept { return bytes_; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  // Whether the buffer lies in the thread's request region.
  [[nodiscard]] bool inRegion() const noexcept { return slice_; }

 private:
  std::uint8_t* bytes_ = nullptr;
  std::size_t size_;
  bool slice_ = false;
};

}  // namespace ui::frame
