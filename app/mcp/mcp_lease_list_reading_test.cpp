// Room in a list of lease references: reserveLeaseRoom gives a list room for the references it
// is asked for beyond those it holds, whatever the list held and wherever it lived, so that the
// pushes after it take no block; a refusal of any of its blocks leaves the list as it was. And
// the runtime's demand list: each job that may give up a lease makes its room when it starts,
// so a demand its lease carries is kept for review, whatever room the list had before.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/base/state_allocator.h"
#include "app/mcp/mcp_refresh_fixture_test.h"
#include "app/mcp/secret_lease.h"

namespace app::mcp {
namespace {

// Stand-ins for leases: the list only keeps the pointers, it never reads through them.
std::array<std::max_align_t, 16> slots;
McpSecretLease* leaseAt(std::size_t i) { return reinterpret_cast<McpSecretLease*>(&slots[i]); }

struct Start {
  const char* what;
  bool withMemory;   // the list already has a memory over the allocator (its room is full)
  std::size_t held;  // references it holds
  std::size_t more;  // room asked for
};

constexpr Start kStarts[] = {
    {"an empty list without memory", false, 0, 3},
    {"a list without memory holding references", false, 3, 2},
    {"a full list in memory", true, 4, 3},
    {"a full list in memory asked for one", true, 5, 1},
    {"a full list in memory asked for none", true, 2, 0},
};

// The list of a start, made over a (memory and room of exactly `held`) or in operator new's.
McpSecretLeaseList listOf(const Start& start, const StateAllocator& a) {
  McpSecretLeaseList list;
  if (start.withMemory) {
    EXPECT_TRUE(reserveLeaseRoom(list, start.held, a));
  } else {
    list.reserve(start.held);
  }
  for (std::size_t i = 0; i < start.held; ++i) list.push_back(leaseAt(i));
  if (start.withMemory) {
    EXPECT_EQ(list.capacity(), list.size()) << start.what;
  }
  return list;
}

TEST(McpSecretLeaseListRoom, RoomIsBeyondWhatTheListHoldsAndThePushesAfterItTakeNoBlock) {
  for (const Start& start : kStarts) {
    TestStateAllocator a;
    {
      McpSecretLeaseList list = listOf(start, a.allocator());
      ASSERT_TRUE(reserveLeaseRoom(list, start.more, a.allocator())) << start.what;
      // The list and its memory are the allocator's, the references it held kept in order.
      ASSERT_NE(list.get_allocator().memory(), nullptr) << start.what;
      EXPECT_TRUE(a.holds(list.get_allocator().memory())) << start.what;
      ASSERT_EQ(list.size(), start.held) << start.what;
      for (std::size_t i = 0; i < start.held; ++i) EXPECT_EQ(list[i], leaseAt(i)) << start.what;
      if (list.capacity() != 0) {
        EXPECT_TRUE(a.holds(list.data())) << start.what;
      }
      EXPECT_GE(list.capacity() - list.size(), start.more) << start.what;
      const std::uint64_t requests = a.requests();
      for (std::size_t i = 0; i < start.more; ++i) list.push_back(leaseAt(start.held + i));
      EXPECT_EQ(a.requests(), requests) << start.what;
    }
    EXPECT_EQ(a.liveBlocks(), 0u) << start.what;
  }
}

TEST(McpSecretLeaseListRoom, ARefusedBlockLeavesTheListAsItWas) {
  int refusals = 0;
  for (const Start& start : kStarts) {
    TestStateAllocator a;
    for (std::uint64_t n = 1;; ++n) {
      ASSERT_LT(n, 16u) << start.what;
      {
        McpSecretLeaseList list = listOf(start, a.allocator());
        const McpSecretLease* const* data = list.data();
        const std::size_t capacity = list.capacity();
        const McpListMemory* memory = list.get_allocator().memory();
        const std::uint64_t live = a.liveBlocks();
        a.resetCounts();
        a.refuseRequest(n);
        const bool made = reserveLeaseRoom(list, start.more, a.allocator());
        a.refuseRequest(0);
        if (made) {
          EXPECT_GE(list.capacity() - list.size(), start.more) << start.what;
          break;
        }
        ++refusals;
        EXPECT_EQ(list.data(), data) << start.what << " " << n;
        EXPECT_EQ(list.capacity(), capacity) << start.what << " " << n;
        EXPECT_EQ(list.get_allocator().memory(), memory) << start.what << " " << n;
        ASSERT_EQ(list.size(), start.held) << start.what << " " << n;
        for (std::size_t i = 0; i < start.held; ++i) EXPECT_EQ(list[i], leaseAt(i)) << start.what;
        EXPECT_EQ(a.liveBlocks(), live) << start.what << " " << n;
      }
      EXPECT_EQ(a.liveBlocks(), 0u) << start.what;
    }
  }
  // The memory and the room of each list without memory, the room of each full one.
  EXPECT_GE(refusals, 6);
}

class McpDemandListRoomTest : public testing::McpRefreshSchedulerTest {
 protected:
  std::uint64_t generation() const { return management_->registry.document.generation; }
};

// The room the demand list has when a job starts: none (as the runtime's record starts), or
// a list whose room earlier entries fill (entries without a lease, which the review and the
// runtime's release pass over).
struct Room {
  const char* what;
  std::size_t filled;  // 0: a list without memory
};
constexpr Room kRooms[] = {{"a list without memory", 0}, {"a full list", kMcpAdapterMaxServers + 3}};

void giveRoom(McpSecretLeaseList& list, const Room& room) {
  list = McpSecretLeaseList();
  if (room.filled == 0) return;
  ASSERT_TRUE(reserveLeaseRoom(list, room.filled, systemStateAllocator()));
  while (list.size() < list.capacity()) list.push_back(nullptr);
}

std::size_t leasesIn(const McpSecretLeaseList& list) {
  std::size_t n = 0;
  for (const McpSecretLease* lease : list) n += lease != nullptr ? 1 : 0;
  return n;
}

// A token the server refuses to a connection test leaves its demand on the test binding's lease,
// which the test gives up when it is collected: the lease waits in the demand list for review,
// which asks for a new sign-in.
TEST_F(McpDemandListRoomTest, AConnectionTestsRefusedTokenIsReviewedWhateverRoomTheDemandListHad) {
  createOAuthServer();
  makeScheduler();
  signIn();
  ASSERT_FALSE(HasFatalFailure());
  for (const Room& room : kRooms) {
    SCOPED_TRACE(room.what);
    ASSERT_EQ(oauth().status, kOAuthReady);
    giveRoom(runtime().demandLeases, room);
    ASSERT_FALSE(HasFatalFailure());
    fake_.setInvalidTokenScope("https://tracker.example.com/scopes/everything");
    ASSERT_EQ(testMcpConnection(runtime(), generation(), std::string(server(0)->id)).code, 0);
    settle();
    fake_.setInvalidTokenScope(std::nullopt);
    EXPECT_EQ(leasesIn(runtime().demandLeases), 1u);
    EXPECT_TRUE(reviewReauthorizationDemands(*scheduler_));
    EXPECT_EQ(oauth().status, kOAuthReauthRequired);
    EXPECT_EQ(leasesIn(runtime().demandLeases), 0u);
    if (room.filled == 0) {
      // Signed in again for the next room.
      signIn();
      ASSERT_FALSE(HasFatalFailure());
    }
  }
}

}  // namespace
}  // namespace app::mcp
