// A StateAllocator over aligned_alloc for the registry document's tests: it keeps every live
// block with its size, so a test can ask whether any byte lies inside one, and refuses the request
// with a given number. Giving back a block it never gave, or with another size, ends the test
// program: such a fault must not pass unseen.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string_view>

#include "app/base/state_allocator.h"
#include "app/mcp/mcp_registry_document.h"

namespace app::mcp::testing {

class BlockBook {
 public:
  BlockBook() {
    allocator_.context = this;
    allocator_.allocateFn = [](void* self, std::size_t size, std::size_t alignment) -> void* {
      auto* b = static_cast<BlockBook*>(self);
      if (++b->requests_ == b->refuse_) return nullptr;
      const std::size_t align = alignment < 16 ? 16 : alignment;
      void* block = std::aligned_alloc(align, (size + align - 1) / align * align);
      b->blocks_[static_cast<const char*>(block)] = size;
      return block;
    };
    allocator_.remapFn = [](void*, void*, std::size_t, std::size_t, std::size_t) -> void* { return nullptr; };
    allocator_.freeFn = [](void* self, void* block, std::size_t size, std::size_t) {
      auto* b = static_cast<BlockBook*>(self);
      const auto at = b->blocks_.find(static_cast<const char*>(block));
      if (at == b->blocks_.end() || at->second != size) std::abort();  // a block it never gave, or resized
      b->blocks_.erase(at);
      std::free(block);
    };
  }
  BlockBook(const BlockBook&) = delete;
  BlockBook& operator=(const BlockBook&) = delete;
  ~BlockBook() {
    for (const auto& [block, size] : blocks_) std::free(const_cast<char*>(block));
  }

  [[nodiscard]] const StateAllocator& allocator() const noexcept { return allocator_; }
  void refuse(std::uint64_t n) {
    requests_ = 0;
    refuse_ = n;
  }
  [[nodiscard]] std::size_t live() const { return blocks_.size(); }
  // Whether bytes [p, p + n) lie inside one live block.
  [[nodiscard]] bool inside(const void* p, std::size_t n) const {
    const auto* c = static_cast<const char*>(p);
    auto at = blocks_.upper_bound(c);
    if (at == blocks_.begin()) return false;
    --at;
    return c >= at->first && c + n <= at->first + at->second;
  }
  [[nodiscard]] bool inside(std::string_view t) const { return inside(t.data(), t.size()); }
  // Whether a list's room (none counts) lies inside one live block.
  template <class T>
  [[nodiscard]] bool holdsList(const McpList<T>& list) const {
    return list.capacity() == 0 || inside(list.data(), list.capacity() * sizeof(T));
  }

 private:
  StateAllocator allocator_{};
  std::map<const char*, std::size_t> blocks_;
  std::uint64_t requests_ = 0;
  std::uint64_t refuse_ = 0;
};

}  // namespace app::mcp::testing
