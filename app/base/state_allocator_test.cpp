#include "app/base/state_allocator.h"

#include <cstring>

#include <gtest/gtest.h>

namespace app {
namespace {

TEST(TestStateAllocator, RefusesOnlyTheNumberedRequestAndKeepsBooks) {
  TestStateAllocator a;
  a.refuseRequest(2);
  const StateAllocator& alloc = a.allocator();
  void* first = alloc.allocate(10);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(alloc.allocate(20), nullptr);  // request 2 refused
  void* third = alloc.allocate(30);
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(a.requests(), 3u);
  EXPECT_EQ(a.liveBlocks(), 2u);
  EXPECT_EQ(a.liveBytes(), 40u);

  std::memset(first, 'x', 10);
  void* grown = alloc.remap(first, 10, 0, 100);
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(static_cast<char*>(grown)[9], 'x');
  EXPECT_EQ(a.liveBytes(), 130u);

  alloc.free(grown, 100);
  alloc.free(third, 30);
  EXPECT_EQ(a.liveBlocks(), 0u);
  EXPECT_EQ(a.liveBytes(), 0u);
}

TEST(TestStateAllocator, ARefusedRemapLeavesTheBlock) {
  TestStateAllocator a;
  const StateAllocator& alloc = a.allocator();
  auto* block = static_cast<char*>(alloc.allocate(8));
  ASSERT_NE(block, nullptr);
  std::memcpy(block, "abcdefgh", 8);
  a.refuseRequest(2);
  EXPECT_EQ(alloc.remap(block, 8, 0, 64), nullptr);
  EXPECT_EQ(std::memcmp(block, "abcdefgh", 8), 0);
  EXPECT_EQ(a.liveBytes(), 8u);
  alloc.free(block, 8);
}

TEST(SystemStateAllocator, HonoursLargeAlignment) {
  const StateAllocator& alloc = systemStateAllocator();
  void* block = alloc.allocate(100, 4096);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 4096, 0u);
  void* moved = alloc.remap(block, 100, 4096, 10000);
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(moved) % 4096, 0u);
  alloc.free(moved, 10000, 4096);
}

}  // namespace
}  // namespace app
