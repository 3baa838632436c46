/*
 * Serves requests by bumping a cursor through the newest block and asks the StateAllocator for
 * another block when the rest does not fit. Blocks are chained through headers at their start,
 * which release() walks to free them.
 */
#include "app/stores/history_arena.h"

#include <cstdint>

namespace app {
namespace {
constexpr std::size_t kMinBlock = 64 * 1024;
char gEmpty[1];
}  // namespace

void* HistoryArena::allocate(std::size_t n, std::size_t alignment) noexcept {
  if (n == 0) return gEmpty;
  auto aligned = [alignment](char* p) {
    const auto v = reinterpret_cast<std::uintptr_t>(p);
    return reinterpret_cast<char*>((v + alignment - 1) & ~(std::uintptr_t{alignment} - 1));
  };
  if (cursor_ != nullptr) {
    char* p = aligned(cursor_);
    // Aligning can carry p past end_; the negative distance would become a huge size_t, so the
    // order is tested first.
    if (p <= end_ && n <= static_cast<std::size_t>(end_ - p)) {
      cursor_ = p + n;
      return p;
    }
  }
  const std::size_t header = (sizeof(Block) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
                             alignof(std::max_align_t);
  const std::size_t need = header + n + alignment;
  // Catches wrap-around: with a 16 byte header, n = SIZE_MAX - 8 and alignment 1, need wraps to 8,
  // below n.
  if (need < n) return nullptr;
  const std::size_t size = need > kMinBlock ? need : kMinBlock;
  auto* raw = static_cast<char*>(allocator_->allocate(size, alignof(std::max_align_t)));
  if (raw == nullptr) return nullptr;
  auto* block = reinterpret_cast<Block*>(raw);
  block->next = head_;
  block->size = size;
  head_ = block;
  ++blocks_;
  char* p = aligned(raw + header);
  cursor_ = p + n;
  end_ = raw + size;
  return p;
}

void HistoryArena::release() noexcept {
  while (head_ != nullptr) {
    Block* next = head_->next;
    allocator_->free(head_, head_->size, alignof(std::max_align_t));
    head_ = next;
  }
  cursor_ = end_ = nullptr;
  blocks_ = 0;
}

}  // namespace app
