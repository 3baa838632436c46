// The state allocator as a std::pmr::memory_resource, and records made in its memory.
//
// StateMemoryResource hands every allocate and deallocate to its StateAllocator with the same
// size and alignment, so std::pmr containers over it keep the allocator's books exactly; a
// refused request throws std::bad_alloc, as operator new would, for the caller that already
// turns a shortage into OutOfMemory. Two resources over the same allocator compare equal, so a
// container moves between them without copying.
//
// makeStateRecord constructs one record in memory from the allocator; the StateRecord it gives
// (a unique_ptr) destroys the record and frees its block through the same allocator. Both keep
// a copy of the allocator (its context and operations), not the address of the table it was
// read from, so a record may outlive that table; the allocator's context must outlive them:
//
//   StateRecord<Job> job = makeStateRecord<Job>(*allocator, ...);   // std::bad_alloc when refused
#pragma once

#include <cstddef>
#include <memory>
#include <memory_resource>
#include <new>
#include <utility>

#include "app/base/state_allocator.h"

namespace app {

class StateMemoryResource final : public std::pmr::memory_resource {
 public:
  explicit StateMemoryResource(const StateAllocator& allocator) noexcept : allocator_(allocator) {}
  StateMemoryResource(const StateMemoryResource&) = delete;
  StateMemoryResource& operator=(const StateMemoryResource&) = delete;

  [[nodiscard]] const StateAllocator& stateAllocator() const noexcept { return allocator_; }

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override;
  void do_deallocate(void* block, std::size_t bytes, std::size_t alignment) override;
  [[nodiscard]] bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override;

  StateAllocator allocator_;
};

// Destroys a record made by makeStateRecord and gives its block back to the allocator it came
// from.
template <class T>
struct StateRecordDeleter {
  StateAllocator allocator;
  void operator()(T* record) const noexcept {
    record->~T();
    allocator.free(record, sizeof(T), alignof(T));
  }
};

template <class T>
using StateRecord = std::unique_ptr<T, StateRecordDeleter<T>>;

// A T constructed from args in a block of the allocator; std::bad_alloc when the allocator
// refuses (nothing is left allocated then, nor when T's constructor throws).
template <class T, class... Args>
[[nodiscard]] StateRecord<T> makeStateRecord(const StateAllocator& allocator, Args&&... args) {
  void* block = allocator.allocate(sizeof(T), alignof(T));
  if (block == nullptr) throw std::bad_alloc();
  try {
    T* record = ::new (block) T(std::forward<Args>(args)...);
    return StateRecord<T>(record, StateRecordDeleter<T>{allocator});
  } catch (...) {
    allocator.free(block, sizeof(T), alignof(T));
    throw;
  }
}

}  // namespace app
