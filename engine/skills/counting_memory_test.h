// A memory resource for the Skill catalog and policy snapshot tests that counts the blocks live
// in it, so a test sees every catalog, handle, box and snapshot it allocated freed again.
#pragma once

#include <cstddef>
#include <memory_resource>

namespace engine::skills::testing_memory {

// Allocates from new/delete and counts the blocks not yet given back. Not thread-safe.
class CountingMemory : public std::pmr::memory_resource {
 public:
  std::size_t liveBlocks() const { return live_; }

 private:
  void* do_allocate(std::size_t bytes, std::size_t align) override {
    ++live_;
    return std::pmr::new_delete_resource()->allocate(bytes, align);
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t align) override {
    --live_;
    std::pmr::new_delete_resource()->deallocate(p, bytes, align);
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
  std::size_t live_ = 0;
};

}  // namespace engine::skills::testing_memory
