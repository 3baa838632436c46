// The state allocator: the one way the application state obtains memory.
//
// Every block the state owns is allocated, remapped and freed through a StateAllocator, with
// the size (and alignment) it was allocated with, so an allocator can keep exact books and a
// test can refuse any one request. Alignment 0 means byte alignment. remap may move the block
// or answer null, in which case the old block is untouched and the caller falls back to
// allocate, copy and free.
//
// systemStateAllocator() is the process allocator (malloc underneath), safe from any thread.
// TestStateAllocator counts requests and live blocks and refuses its Nth request, so tests can
// walk an operation through every allocation failure and check that nothing is left behind:
//
//   app::TestStateAllocator a;
//   for (std::uint64_t n = 1;; ++n) {
//     a.refuseRequest(n);
//     if (build(a.allocator())) break;   // succeeded: n went past the last request
//     EXPECT_EQ(a.liveBlocks(), 0u);
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace app {

struct StateAllocator {
  void* context = nullptr;
  void* (*allocateFn)(void* context, std::size_t size, std::size_t alignment) = nullptr;
  void* (*remapFn)(void* context, void* block, std::size_t oldSize, std::size_t alignment,
                   std::size_t newSize) = nullptr;
  void (*freeFn)(void* context, void* block, std::size_t size, std::size_t alignment) = nullptr;

  // Null when refused. A size of 0 is the caller's to avoid: budgeted code never asks for it.
  [[nodiscard]] void* allocate(std::size_t size, std::size_t alignment = 0) const {
    return allocateFn(context, size, alignment);
  }
  // The block resized to newSize (possibly moved, contents kept up to the smaller size), or
  // null with the old block unchanged.
  [[nodiscard]] void* remap(void* block, std::size_t oldSize, std::size_t alignment,
                            std::size_t newSize) const {
    return remapFn(context, block, oldSize, alignment, newSize);
  }
  void free(void* block, std::size_t size, std::size_t alignment = 0) const {
    if (block != nullptr) freeFn(context, block, size, alignment);
  }
};

// The process allocator. Never null-returning except when the system is out of memory.
[[nodiscard]] const StateAllocator& systemStateAllocator() noexcept;

// An allocator for tests: counts every allocate and remap request (numbered from 1), refuses
// the request numbered by refuseRequest (0: none), and keeps the live blocks so that
// liveBlocks() == 0 proves every block was freed. Freeing a block it did not hand out, or with
// another size, aborts the test process: such a fault must not pass unseen.
class TestStateAllocator {
 public:
  TestStateAllocator();
  TestStateAllocator(const TestStateAllocator&) = delete;
  TestStateAllocator& operator=(const TestStateAllocator&) = delete;
  ~TestStateAllocator();

  [[nodiscard]] const StateAllocator& allocator() const noexcept { return allocator_; }

  // Refuse the request with this number (counted since construction or resetCounts()).
  void refuseRequest(std::uint64_t number);
  // Refuse every request from this number on (0: none); refuseRequest ends it.
  void refuseAllFrom(std::uint64_t number);
  // Start counting requests from 1 again.
  void resetCounts();

  [[nodiscard]] std::uint64_t requests() const;
  [[nodiscard]] std::uint64_t liveBlocks() const;
  [[nodiscard]] std::uint64_t liveBytes() const;
  // Whether block is one this allocator handed out and that is not freed yet.
  [[nodiscard]] bool holds(const void* block) const;
  // How many blocks were freed with a byte that was not zero (for texts that must be wiped).
  [[nodiscard]] std::uint64_t freedUnzeroed() const;

 private:
  static void* allocateThunk(void* self, std::size_t size, std::size_t alignment);
  static void* remapThunk(void* self, void* block, std::size_t oldSize, std::size_t alignment,
                          std::size_t newSize);
  static void freeThunk(void* self, void* block, std::size_t size, std::size_t alignment);
  bool takeRequestLocked();

  StateAllocator allocator_;
  mutable std::mutex mutex_;
  std::uint64_t requests_ = 0;
  std::uint64_t refuse_ = 0;
  bool refuseOnward_ = false;
  std::uint64_t liveBytes_ = 0;
  std::uint64_t freedUnzeroed_ = 0;
  std::unordered_map<void*, std::size_t> live_;
};

}  // namespace app
