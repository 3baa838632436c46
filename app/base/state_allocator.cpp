/*
 * Provides two allocators behind the same table of functions: one directly over the C heap, and
 * one for tests that adds bookkeeping around it. Each test thunk gets its object back through the
 * context pointer and works under that object's mutex. Allocate and remap take a request number
 * before they reach the heap; free takes none, so it can never be refused.
 */
#include "app/base/state_allocator.h"

#include <cstdlib>
#include <cstring>

namespace app {
namespace {

// Sizes rounded up to a multiple of the alignment, as aligned_alloc requires.
std::size_t roundUp(std::size_t size, std::size_t alignment) {
  // Size 100 with alignment 64 gives 163 / 64 = 2, so 128. The alignment must not be 0; callers
  // come here only with one above that of max_align_t.
  return (size + alignment - 1) / alignment * alignment;
}

// False for alignment 0 too, so byte-aligned requests go to plain malloc.
bool needsAlignedAlloc(std::size_t alignment) { return alignment > alignof(std::max_align_t); }

void* systemAllocate(void*, std::size_t size, std::size_t alignment) {
  // malloc may answer null for 0 bytes, which a caller would take for a refusal.
  if (size == 0) size = 1;
  if (needsAlignedAlloc(alignment)) return std::aligned_alloc(alignment, roundUp(size, alignment));
  return std::malloc(size);
}

// realloc does not promise to keep an alignment above the default, so such blocks are moved by
// hand. The old block is freed only once the new one exists, which leaves it intact on failure.
void* systemRemap(void*, void* block, std::size_t oldSize, std::size_t alignment, std::size_t newSize) {
  if (newSize == 0) newSize = 1;
  if (!needsAlignedAlloc(alignment)) return std::realloc(block, newSize);
  void* moved = std::aligned_alloc(alignment, roundUp(newSize, alignment));
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, block, oldSize < newSize ? oldSize : newSize);
  std::free(block);
  return moved;
}

// std::free takes blocks from malloc, realloc and aligned_alloc alike, so size and alignment are
// not needed.
void systemFree(void*, void* block, std::size_t, std::size_t) { std::free(block); }

const StateAllocator kSystem{nullptr, systemAllocate, systemRemap, systemFree};

}  // namespace

const StateAllocator& systemStateAllocator() noexcept { return kSystem; }

// The table holds this object's address as its context, so the object must outlive every user of
// the table.
TestStateAllocator::TestStateAllocator()
    : allocator_{this, allocateThunk, remapThunk, freeThunk} {}

// Blocks still live are released here without being scanned for bytes left in them.
TestStateAllocator::~TestStateAllocator() {
  for (auto& [block, size] : live_) std::free(block);
}

void TestStateAllocator::refuseRequest(std::uint64_t number) {
  std::lock_guard lock(mutex_);
  refuse_ = number;
  refuseOnward_ = false;
}

void TestStateAllocator::refuseAllFrom(std::uint64_t number) {
  std::lock_guard lock(mutex_);
  refuse_ = number;
  refuseOnward_ = number != 0;
}

std::uint64_t TestStateAllocator::freedUnzeroed() const {
  std::lock_guard lock(mutex_);
  return freedUnzeroed_;
}

// Restarts only the numbering. An armed refusal stays and applies to the new count, and the live
// blocks and bytes are kept.
void TestStateAllocator::resetCounts() {
  std::lock_guard lock(mutex_);
  requests_ = 0;
}

std::uint64_t TestStateAllocator::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::uint64_t TestStateAllocator::liveBlocks() const {
  std::lock_guard lock(mutex_);
  return live_.size();
}

std::uint64_t TestStateAllocator::liveBytes() const {
  std::lock_guard lock(mutex_);
  return liveBytes_;
}

bool TestStateAllocator::holds(const void* block) const {
  std::lock_guard lock(mutex_);
  return live_.find(const_cast<void*>(block)) != live_.end();
}

// The caller holds the mutex. A refused request uses up its number too: with refuse_ at 3, request
// 3 fails and 4 passes, or fails as well when refuseOnward_ is set.
bool TestStateAllocator::takeRequestLocked() {
  ++requests_;
  if (refuse_ == 0) return true;
  return refuseOnward_ ? requests_ < refuse_ : requests_ != refuse_;
}

void* TestStateAllocator::allocateThunk(void* self, std::size_t size, std::size_t alignment) {
  auto* a = static_cast<TestStateAllocator*>(self);
  std::lock_guard lock(a->mutex_);
  if (!a->takeRequestLocked()) return nullptr;
  void* block = systemAllocate(nullptr, size, alignment);
  if (block == nullptr) return nullptr;
  a->live_.emplace(block, size);
  a->liveBytes_ += size;
  return block;
}

void* TestStateAllocator::remapThunk(void* self, void* block, std::size_t oldSize, std::size_t alignment,
                                     std::size_t newSize) {
  auto* a = static_cast<TestStateAllocator*>(self);
  std::lock_guard lock(a->mutex_);
  auto it = a->live_.find(block);
  // Checked before the request is numbered, so a wrong block or size aborts even when this request
  // would be refused.
  if (it == a->live_.end() || it->second != oldSize) std::abort();
  if (!a->takeRequestLocked()) return nullptr;
  void* moved = systemRemap(nullptr, block, oldSize, alignment, newSize);
  if (moved == nullptr) return nullptr;
  // The old entry must go first: realloc may return the same address, and emplace would then keep
  // the old size.
  a->live_.erase(it);
  a->live_.emplace(moved, newSize);
  a->liveBytes_ = a->liveBytes_ - oldSize + newSize;
  return moved;
}

void TestStateAllocator::freeThunk(void* self, void* block, std::size_t size, std::size_t) {
  auto* a = static_cast<TestStateAllocator*>(self);
  std::lock_guard lock(a->mutex_);
  auto it = a->live_.find(block);
  if (it == a->live_.end() || it->second != size) std::abort();
  a->live_.erase(it);
  a->liveBytes_ -= size;
  // The bytes must be read before std::free gives them up. The break makes a block count once,
  // however many bytes are left.
  for (std::size_t i = 0; i < size; ++i) {
    if (static_cast<const unsigned char*>(block)[i] != 0) {
      ++a->freedUnzeroed_;
      break;
    }
  }
  std::free(block);
}

}  // namespace app
