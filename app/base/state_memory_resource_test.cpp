// Records and containers give each block back with the alignment it was taken with, not only
// its size: an allocator that keeps books by alignment (a pool per alignment, aligned_alloc
// underneath) frees with what it is told.
#include "app/base/state_memory_resource.h"

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory_resource>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace app {
namespace {

// Remembers each live block's size and alignment; a free that names another size or alignment
// is counted as a mismatch.
class AlignmentBooks {
 public:
  AlignmentBooks() : table_{this, allocate, nullptr, free} {}
  AlignmentBooks(const AlignmentBooks&) = delete;
  AlignmentBooks& operator=(const AlignmentBooks&) = delete;
  ~AlignmentBooks() {
    for (auto& [block, shape] : live_) std::free(block);
  }

  const StateAllocator& allocator() const noexcept { return table_; }
  std::size_t live() const noexcept { return live_.size(); }
  int mismatches() const noexcept { return mismatches_; }
  std::size_t largestAlignment() const noexcept { return largest_; }

 private:
  static void* allocate(void* self, std::size_t size, std::size_t alignment) {
    auto* b = static_cast<AlignmentBooks*>(self);
    const std::size_t a = alignment < alignof(std::max_align_t) ? alignof(std::max_align_t) : alignment;
    void* block = std::aligned_alloc(a, (size + a - 1) / a * a);
    if (block == nullptr) return nullptr;
    b->live_.emplace(block, std::pair{size, alignment});
    if (alignment > b->largest_) b->largest_ = alignment;
    return block;
  }
  static void free(void* self, void* block, std::size_t size, std::size_t alignment) {
    auto* b = static_cast<AlignmentBooks*>(self);
    auto it = b->live_.find(block);
    if (it == b->live_.end() || it->second != std::pair{size, alignment}) {
      ++b->mismatches_;
      if (it == b->live_.end()) return;
    }
    b->live_.erase(it);
    std::free(block);
  }

  StateAllocator table_;
  std::map<void*, std::pair<std::size_t, std::size_t>> live_;
  int mismatches_ = 0;
  std::size_t largest_ = 0;
};

struct alignas(128) Wide {
  explicit Wide(int v) : value(v) {}
  int value;
};

TEST(StateMemoryResource, BlocksGoBackWithTheAlignmentTheyWereTakenWith) {
  AlignmentBooks books;
  {
    StateRecord<Wide> record = makeStateRecord<Wide>(books.allocator(), 7);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(record.get()) % alignof(Wide), 0u);
    StateRecord<std::uint8_t> narrow = makeStateRecord<std::uint8_t>(books.allocator(), std::uint8_t{1});
    EXPECT_EQ(books.live(), 2u);
  }
  EXPECT_EQ(books.live(), 0u);
  {
    StateMemoryResource memory(books.allocator());
    std::pmr::vector<Wide> wide(&memory);
    for (int i = 0; i < 5; ++i) wide.emplace_back(i);  // grown, so earlier blocks are freed
    std::pmr::string text(std::string(100, 't'), &memory);
    text.append(std::string(200, 'u'));
    EXPECT_EQ(books.largestAlignment(), alignof(Wide));
  }
  EXPECT_EQ(books.live(), 0u);
  EXPECT_EQ(books.mismatches(), 0);
}

}  // namespace
}  // namespace app
