#include "app/base/state_memory_resource.h"

namespace app {

void* StateMemoryResource::do_allocate(std::size_t bytes, std::size_t alignment) {
  // A request of 0 bytes still gets a block of its own: the allocator never sees 0.
  void* block = allocator_.allocate(bytes == 0 ? 1 : bytes, alignment);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void StateMemoryResource::do_deallocate(void* block, std::size_t bytes, std::size_t alignment) {
  allocator_.free(block, bytes == 0 ? 1 : bytes, alignment);
}

bool StateMemoryResource::do_is_equal(const std::pmr::memory_resource& other) const noexcept {
  if (this == &other) return true;
  const auto* same = dynamic_cast<const StateMemoryResource*>(&other);
  if (same == nullptr) return false;
  const StateAllocator& a = allocator_;
  const StateAllocator& b = same->allocator_;
  return a.context == b.context && a.allocateFn == b.allocateFn && a.freeFn == b.freeFn;
}

}  // namespace app
