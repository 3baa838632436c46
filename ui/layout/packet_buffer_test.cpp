#include "ui/layout/internal/packet_buffer.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdint>

#include <gtest/gtest.h>

namespace ui::layout::internal {
namespace {

// msync fails with ENOMEM on an address range that is not mapped.
bool mapped(const void* at, std::size_t size) {
  return msync(const_cast<void*>(at), size, MS_ASYNC) == 0;
}

TEST(PacketBuffer, SmallPacketsStayOnTheStackAndLargeOnesAreUnmappedWhenDone) {
  {
    PacketBuffer<256> small(256, "unused");
    EXPECT_FALSE(small.mapped());
  }
  const std::uint8_t* at = nullptr;
  {
    PacketBuffer<256> large(257, "unused");
    ASSERT_TRUE(large.mapped());
    at = large.data();
    large.data()[256] = 1;
    EXPECT_TRUE(mapped(at, 257));
  }
  EXPECT_FALSE(mapped(at, 257));
  EXPECT_EQ(errno, ENOMEM);
}

}  // namespace
}  // namespace ui::layout::internal
