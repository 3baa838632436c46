// SecretMemory<N>: N bytes of memory for secrets, taken whole (as a member, or as one block of
// an allocator) before the step that needs them, so that keeping what arrives cannot run short
// once the step is under way: the answer of a request the server may have acted on, the code a
// browser brings, the secrets read back for a refresh.
//
// A request for more than what is left (or for an alignment above std::max_align_t) throws
// std::bad_alloc. A block given back is overwritten with zeros and taken back only when it is
// the last one handed out; the others stay used until the memory goes. Every byte is
// overwritten with zeros when the memory is dropped. It compares equal only to itself, so a
// container moved onto one of another memory copies its bytes there.
#pragma once

#include <cstddef>
#include <memory_resource>
#include <new>

#include "app/oauth/wipe.h"

namespace app::oauth {

template <std::size_t N>
class SecretMemory final : public std::pmr::memory_resource {
 public:
  SecretMemory() noexcept = default;
  SecretMemory(const SecretMemory&) = delete;
  SecretMemory& operator=(const SecretMemory&) = delete;
  ~SecretMemory() override { wipe(buffer_, sizeof buffer_); }

  // Whether `block` lies in this memory.
  [[nodiscard]] bool holds(const void* block) const noexcept {
    const auto* p = static_cast<const unsigned char*>(block);
    return p >= buffer_ && p < buffer_ + sizeof buffer_;
  }

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    if (alignment > alignof(std::max_align_t)) throw std::bad_alloc();
    const std::size_t at = (used_ + alignment - 1) & ~(alignment - 1);
    if (at > sizeof buffer_ || bytes > sizeof buffer_ - at) throw std::bad_alloc();
    used_ = at + bytes;
    return buffer_ + at;
  }
  void do_deallocate(void* block, std::size_t bytes, std::size_t) override {
    auto* p = static_cast<unsigned char*>(block);
    if (!holds(p)) return;
    wipe(p, bytes);
    if (p + bytes == buffer_ + used_) used_ = static_cast<std::size_t>(p - buffer_);
  }
  [[nodiscard]] bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }

  alignas(std::max_align_t) unsigned char buffer_[N];
  std::size_t used_ = 0;
};

}  // namespace app::oauth
