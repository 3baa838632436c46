#include "app/stores/history_arena.h"

#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

namespace app {
namespace {

TEST(HistoryArena, HandsOutAlignedBlocksAndReleasesThemAtOnce) {
  TestStateAllocator alloc;
  {
    HistoryArena arena(alloc.allocator());
    EXPECT_NE(arena.allocate(0), nullptr);
    EXPECT_EQ(alloc.requests(), 0u);  // nothing asked for an empty block
    auto* a = static_cast<char*>(arena.allocate(3));
    auto* b = arena.allocate(8, 8);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b) % 8, 0u);
    std::memset(a, 'a', 3);
    EXPECT_EQ(arena.blocks(), 1u);
    // A request larger than a block gets a block of its own.
    auto* big = static_cast<char*>(arena.allocate(1 << 20));
    ASSERT_NE(big, nullptr);
    std::memset(big, 'b', 1 << 20);
    EXPECT_EQ(arena.blocks(), 2u);
    EXPECT_EQ(a[2], 'a');
    arena.release();
    EXPECT_EQ(alloc.liveBlocks(), 0u);
    EXPECT_NE(arena.allocate(16), nullptr);  // usable again after a release
  }
  EXPECT_EQ(alloc.liveBlocks(), 0u);  // the destructor released the rest
}

TEST(HistoryArena, ARefusedBlockIsNull) {
  TestStateAllocator alloc;
  HistoryArena arena(alloc.allocator());
  alloc.refuseRequest(1);
  EXPECT_EQ(arena.allocate(10), nullptr);
  EXPECT_NE(arena.allocate(10), nullptr);
  EXPECT_EQ(arena.allocate(SIZE_MAX - 8), nullptr);
}

}  // namespace
}  // namespace app
