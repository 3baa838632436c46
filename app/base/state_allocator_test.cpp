#include "app/base/state_allocator.h"
#include "app/base/state_memory_resource.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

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

// Containers over the resource take every block from the allocator and give it back with the
// size it was taken with (the test allocator aborts on any other size); a refused request is a
// std::bad_alloc that leaves nothing behind.
TEST(StateMemoryResource, ContainersKeepTheAllocatorsBooks) {
  TestStateAllocator a;
  StateMemoryResource memory(a.allocator());
  {
    std::pmr::vector<std::pmr::string> texts(&memory);
    texts.emplace_back("a text longer than the string's own small buffer");
    texts.emplace_back(std::string(300, 'x'));
    EXPECT_GE(a.liveBlocks(), 3u);  // the vector's block and the two texts
    EXPECT_EQ(texts[1].size(), 300u);
    texts.erase(texts.begin());
  }
  EXPECT_EQ(a.liveBlocks(), 0u);

  for (std::uint64_t n = 1; n <= 3; ++n) {
    a.resetCounts();
    a.refuseRequest(n);
    bool refused = false;
    try {
      std::pmr::vector<std::pmr::string> texts(&memory);
      texts.emplace_back(std::string(100, 'a'));
      texts.emplace_back(std::string(100, 'b'));
    } catch (const std::bad_alloc&) {
      refused = true;
    }
    EXPECT_TRUE(refused) << n;
    EXPECT_EQ(a.liveBlocks(), 0u) << n;
  }
  a.refuseRequest(0);
}

// Two resources over one allocator are one resource: a text moves from one to the other without
// a new block, and is freed through the second.
TEST(StateMemoryResource, ResourcesOverOneAllocatorAreEqual) {
  TestStateAllocator a, b;
  StateMemoryResource first(a.allocator()), second(a.allocator()), other(b.allocator());
  EXPECT_TRUE(first.is_equal(second));
  EXPECT_FALSE(first.is_equal(other));
  EXPECT_FALSE(first.is_equal(*std::pmr::new_delete_resource()));
  std::pmr::string from(std::string(200, 'm'), &first);
  const std::uint64_t requests = a.requests();
  {
    std::pmr::string to(&second);
    to = std::move(from);
    EXPECT_EQ(a.requests(), requests);
    EXPECT_EQ(to.size(), 200u);
    std::pmr::string elsewhere(&other);
    elsewhere = to;  // another allocator: a copy of its own
    EXPECT_EQ(b.liveBlocks(), 1u);
  }
  EXPECT_EQ(a.liveBlocks(), 0u);
  EXPECT_EQ(b.liveBlocks(), 0u);
}

struct Counted {
  explicit Counted(int& alive, bool fail = false) : alive_(alive) {
    if (fail) throw std::bad_alloc();
    ++alive_;
  }
  ~Counted() { --alive_; }
  int& alive_;
  alignas(64) char payload[100] = {};
};

// A record lives in one block of its allocator until its owner lets go: destroyed, then freed
// with its size. A refused block or a constructor that throws leaves no block.
TEST(StateRecord, IsMadeInAndGivenBackToItsAllocator) {
  TestStateAllocator a;
  int alive = 0;
  {
    StateRecord<Counted> record = makeStateRecord<Counted>(a.allocator(), alive);
    EXPECT_EQ(alive, 1);
    EXPECT_EQ(a.liveBlocks(), 1u);
    EXPECT_EQ(a.liveBytes(), sizeof(Counted));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(record.get()) % alignof(Counted), 0u);
  }
  EXPECT_EQ(alive, 0);
  EXPECT_EQ(a.liveBlocks(), 0u);

  // A record and a container outlive the table they read the allocator from.
  {
    auto table = std::make_unique<StateAllocator>(a.allocator());
    StateRecord<Counted> record = makeStateRecord<Counted>(*table, alive);
    auto memory = std::make_unique<StateMemoryResource>(*table);
    std::pmr::string text(std::string(100, 't'), memory.get());
    table.reset();
    EXPECT_EQ(a.liveBlocks(), 2u);
    text = std::pmr::string(memory.get());
  }
  EXPECT_EQ(a.liveBlocks(), 0u);

  a.refuseRequest(a.requests() + 1);
  EXPECT_THROW((void)makeStateRecord<Counted>(a.allocator(), alive), std::bad_alloc);
  a.refuseRequest(0);
  EXPECT_THROW((void)makeStateRecord<Counted>(a.allocator(), alive, true), std::bad_alloc);
  EXPECT_EQ(alive, 0);
  EXPECT_EQ(a.liveBlocks(), 0u);
}

}  // namespace
}  // namespace app
