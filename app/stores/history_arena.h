// HistoryArena: the scratch region the history readers allocate what they keep into.
//
// Blocks come from a StateAllocator (at least 64 KiB each, larger for larger requests) and are
// handed out by bumping a pointer; nothing is freed alone. release() (and the destructor) give
// every block back at once, so an image read into the arena lives exactly as long as the
// arena, and a refused read leaves nothing to clean up but the arena itself.
// One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "app/base/state_allocator.h"

namespace app {

class HistoryArena {
 public:
  explicit HistoryArena(const StateAllocator& allocator) noexcept : allocator_(&allocator) {}
  HistoryArena(const HistoryArena&) = delete;
  HistoryArena& operator=(const HistoryArena&) = delete;
  ~HistoryArena() { release(); }

  // n bytes aligned to `alignment` (a power of two), or null when the allocator refused.
  // n = 0 gives a non-null pointer that must not be written.
  [[nodiscard]] void* allocate(std::size_t n, std::size_t alignment = 1) noexcept;
  // Frees every block; earlier pointers are invalid from here on.
  void release() noexcept;

  [[nodiscard]] std::uint64_t blocks() const noexcept { return blocks_; }

 private:
  struct Block {
    Block* next;
    std::size_t size;  // the whole block, header included
  };
  const StateAllocator* allocator_;
  Block* head_ = nullptr;
  char* cursor_ = nullptr;
  char* end_ = nullptr;
  std::uint64_t blocks_ = 0;
};

}  // namespace app
