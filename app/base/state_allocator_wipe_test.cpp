// The test allocator's count of blocks freed with a byte left in them, which the tests of texts
// that must be wiped rely on: a block counts once, whichever of its bytes is left, and a zeroed
// block never counts.
#include <cstring>

#include <gtest/gtest.h>

#include "app/base/state_allocator.h"

namespace app {
namespace {

TEST(TestStateAllocator, CountsEachBlockFreedWithAByteLeftOnce) {
  const struct {
    const char* what;
    std::size_t size;
    std::size_t from;  // the bytes [from, to) are left non-zero
    std::size_t to;
    std::uint64_t counted;
  } cases[] = {
      {"a zeroed block", 16, 0, 0, 0},
      {"a zeroed byte", 1, 0, 0, 0},
      {"one byte left", 1, 0, 1, 1},
      {"the first byte left", 16, 0, 1, 1},
      {"the last byte left", 16, 15, 16, 1},
      {"every byte left", 16, 0, 16, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestStateAllocator a;
    auto* block = static_cast<unsigned char*>(a.allocator().allocate(c.size));
    ASSERT_NE(block, nullptr);
    std::memset(block, 0, c.size);
    std::memset(block + c.from, 0x5a, c.to - c.from);
    a.allocator().free(block, c.size);
    EXPECT_EQ(a.freedUnzeroed(), c.counted);
    EXPECT_EQ(a.liveBlocks(), 0u);
  }
  // The count goes on over the allocator's life: a block grown by a remap counts by its new size.
  TestStateAllocator a;
  for (int i = 0; i < 3; ++i) {
    auto* block = static_cast<unsigned char*>(a.allocator().allocate(8));
    ASSERT_NE(block, nullptr);
    std::memset(block, 0, 8);
    block = static_cast<unsigned char*>(a.allocator().remap(block, 8, 0, 32));
    ASSERT_NE(block, nullptr);
    std::memset(block + 8, 0, 24);
    block[31] = i == 1 ? 0 : 1;
    a.allocator().free(block, 32);
  }
  EXPECT_EQ(a.freedUnzeroed(), 2u);
}

}  // namespace
}  // namespace app
