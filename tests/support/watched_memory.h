// WatchedMemory: a std::pmr::memory_resource for tests of code that takes its memory from the
// caller. It hands out blocks of the heap and keeps the books of every block it gave: how many
// are live, whether an address lies in one of them, which live blocks hold a text, and, for each
// block given back, whether a watched text was still in it (a secret not wiped) or the block was
// all zeros. refuseAt(n) makes its nth allocation from then on throw std::bad_alloc, as a state
// allocator that runs out does.
//
// Thread-safe: the code under test may allocate on one thread while a test server's thread
// looks into the live blocks.
//
//   testing_support::WatchedMemory memory;
//   memory.watch("s3cret");
//   ... run the code with &memory ...
//   EXPECT_EQ(memory.liveBlocks(), 0u);
//   EXPECT_EQ(memory.givenBackHoldingWatched(), 0u);
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <map>
#include <memory_resource>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

class WatchedMemory final : public std::pmr::memory_resource {
 public:
  WatchedMemory() = default;
  WatchedMemory(const WatchedMemory&) = delete;
  WatchedMemory& operator=(const WatchedMemory&) = delete;
  ~WatchedMemory() override {
    for (const auto& [address, block] : live_) ::operator delete(address, std::align_val_t(block.alignment));
  }

  // A text whose presence is looked for in every block given back.
  void watch(std::string text) {
    std::lock_guard lock(mutex_);
    watched_ = std::move(text);
  }
  // The nth allocation counted from now (0: the next one) throws; negative: none does.
  void refuseAt(long n) {
    std::lock_guard lock(mutex_);
    refuseAt_ = n;
    refuseAtLeast_ = 0;
    sinceArmed_ = 0;
    refused_ = 0;
  }

  // The first allocation from now of at least `atLeast` and at most `atMost` bytes throws, once,
  // whatever its number: for a block told by its size, where how many blocks come before it may
  // vary from run to run.
  void refuseFirstOfSize(std::size_t atLeast, std::size_t atMost = static_cast<std::size_t>(-1)) {
    std::lock_guard lock(mutex_);
    refuseAt_ = -1;
    refuseAtLeast_ = atLeast;
    refuseAtMost_ = atMost;
    refused_ = 0;
  }

  std::size_t liveBlocks() const {
    std::lock_guard lock(mutex_);
    return live_.size();
  }
  std::size_t allocations() const {
    std::lock_guard lock(mutex_);
    return allocations_;
  }
  std::size_t refused() const {
    std::lock_guard lock(mutex_);
    return refused_;
  }
  // The size of the block refused last (for failure messages).
  std::size_t refusedBytes() const {
    std::lock_guard lock(mutex_);
    return refusedBytes_;
  }
  // The largest live block's size, and how many blocks of at least `bytes` were handed out.
  std::size_t largestLive() const {
    std::lock_guard lock(mutex_);
    std::size_t largest = 0;
    for (const auto& [start, block] : live_) largest = std::max(largest, block.size);
    return largest;
  }
  std::size_t allocationsOfAtLeast(std::size_t bytes) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(sizes_.begin(), sizes_.end(), [bytes](std::size_t s) { return s >= bytes; }));
  }
  // Whether [address, address + size) lies inside one live block.
  bool owns(const void* address, std::size_t size = 1) const {
    std::lock_guard lock(mutex_);
    const char* p = static_cast<const char*>(address);
    for (const auto& [start, block] : live_) {
      const char* begin = static_cast<const char*>(start);
      if (p >= begin && p + size <= begin + block.size) return true;
    }
    return false;
  }
  // How many live blocks hold `text` now.
  std::size_t liveBlocksHolding(std::string_view text) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [start, block] : live_) n += holds(start, block.size, text) ? 1 : 0;
    return n;
  }
  // Blocks given back that still held the watched text, and blocks of at least `size` bytes
  // given back all zeros.
  std::size_t givenBackHoldingWatched() const {
    std::lock_guard lock(mutex_);
    return givenBackHoldingWatched_;
  }
  std::size_t givenBackZeroedOfAtLeast(std::size_t size) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(zeroedSizes_.begin(), zeroedSizes_.end(),
                                                  [size](std::size_t s) { return s >= size; }));
  }

 private:
  struct Block {
    std::size_t size;
    std::size_t alignment;
  };

  static bool holds(const void* start, std::size_t size, std::string_view text) {
    if (text.empty()) return false;
    const std::string_view bytes(static_cast<const char*>(start), size);
    return bytes.find(text) != std::string_view::npos;
  }

  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    std::lock_guard lock(mutex_);
    if (refuseAt_ >= 0 && sinceArmed_++ == refuseAt_) {
      ++refused_;
      refusedBytes_ = bytes;
      throw std::bad_alloc();
    }
    if (refuseAtLeast_ != 0 && bytes >= refuseAtLeast_ && bytes <= refuseAtMost_) {
      refuseAtLeast_ = 0;
      ++refused_;
      refusedBytes_ = bytes;
      throw std::bad_alloc();
    }
    void* block = ::operator new(bytes == 0 ? 1 : bytes, std::align_val_t(alignment));
    live_.emplace(block, Block{bytes, alignment});
    sizes_.push_back(bytes);
    ++allocations_;
    return block;
  }

  void do_deallocate(void* block, std::size_t bytes, std::size_t alignment) override {
    std::lock_guard lock(mutex_);
    auto it = live_.find(block);
    if (it == live_.end() || it->second.size != bytes || it->second.alignment != alignment) std::abort();
    if (holds(block, bytes, watched_)) ++givenBackHoldingWatched_;
    const char* p = static_cast<const char*>(block);
    if (std::all_of(p, p + bytes, [](char c) { return c == 0; })) zeroedSizes_.push_back(bytes);
    live_.erase(it);
    ::operator delete(block, std::align_val_t(alignment));
  }

  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

  mutable std::mutex mutex_;
  std::map<void*, Block> live_;
  std::vector<std::size_t> sizes_;
  std::string watched_;
  long refuseAt_ = -1;
  std::size_t refuseAtLeast_ = 0;  // 0: no refusal by size
  std::size_t refuseAtMost_ = 0;
  long sinceArmed_ = 0;
  std::size_t refused_ = 0;
  std::size_t refusedBytes_ = 0;
  std::size_t allocations_ = 0;
  std::size_t givenBackHoldingWatched_ = 0;
  std::vector<std::size_t> zeroedSizes_;
};

}  // namespace testing_support
