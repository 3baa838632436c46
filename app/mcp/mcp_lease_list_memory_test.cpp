// The runtime's lease lists over a test allocator in its table: the list of the binding that
// runs and the list of the leases kept for their demands are blocks of that allocator while
// they hold leases (the binding's list brings its memory along when it is installed), and
// every block is back once the runtime is gone; a refused block of either list is the
// command's OutOfMemory, with the running binding's lease held exactly as before (no reference
// taken or dropped) and nothing left behind.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "app/base/state_allocator.h"
#include "app/mcp/mcp_refresh_fixture_test.h"

namespace app::mcp {
namespace {

// Hands every request to a TestStateAllocator, and refuses the nth request for a block of one
// size from the moment it is armed (other requests between do not count).
class SizeRefusal {
 public:
  SizeRefusal() = default;
  SizeRefusal(const SizeRefusal&) = delete;
  SizeRefusal& operator=(const SizeRefusal&) = delete;

  TestStateAllocator& counter() { return inner_; }
  const StateAllocator& allocator() const { return table_; }
  void refuseNthOfSize(std::size_t size, int nth) {
    std::lock_guard lock(mutex_);
    size_ = size;
    nth_ = nth;
    seen_ = 0;
    refused_ = false;
  }
  bool refused() const {
    std::lock_guard lock(mutex_);
    return refused_;
  }

 private:
  static void* allocate(void* self, std::size_t size, std::size_t alignment) {
    auto& s = *static_cast<SizeRefusal*>(self);
    {
      std::lock_guard lock(s.mutex_);
      if (s.nth_ > 0 && size == s.size_ && ++s.seen_ == s.nth_) {
        s.refused_ = true;
        return nullptr;
      }
    }
    return s.inner_.allocator().allocate(size, alignment);
  }
  static void* remap(void* self, void* block, std::size_t oldSize, std::size_t alignment, std::size_t newSize) {
    return static_cast<SizeRefusal*>(self)->inner_.allocator().remap(block, oldSize, alignment, newSize);
  }
  static void release(void* self, void* block, std::size_t size, std::size_t alignment) {
    static_cast<SizeRefusal*>(self)->inner_.allocator().free(block, size, alignment);
  }

  TestStateAllocator inner_;
  StateAllocator table_{this, &SizeRefusal::allocate, &SizeRefusal::remap, &SizeRefusal::release};
  mutable std::mutex mutex_;
  std::size_t size_ = 0;
  int nth_ = 0;
  int seen_ = 0;
  bool refused_ = false;
};

// Outlives every fixture and every record made from it.
SizeRefusal& tableMemory() {
  static SizeRefusal memory;
  return memory;
}

// The blocks of the lists: the memory a list carries, the demand list's room (one slot per
// server a binding may run), a binding list's one lease.
constexpr std::size_t kListMemoryBlock = sizeof(McpListMemory);
constexpr std::size_t kDemandRoomBlock = kMcpAdapterMaxServers * sizeof(McpSecretLease*);
constexpr std::size_t kOneLeaseBlock = sizeof(McpSecretLease*);

class McpLeaseListMemoryTest : public testing::McpRefreshSchedulerTest {
 protected:
  void SetUp() override {
    McpRefreshSchedulerTest::SetUp();
    memory_.refuseNthOfSize(0, 0);
    management_->registry.allocator = memory_.allocator();
    runtime().allocator = &management_->registry.allocator;
    baseline_ = memory_.counter().liveBlocks();
  }
  void TearDown() override {
    memory_.refuseNthOfSize(0, 0);
    McpRefreshSchedulerTest::TearDown();
    engine_.reset();
    // The runtime is gone, and with it its lists and their memories.
    EXPECT_EQ(memory_.counter().liveBlocks(), baseline_);
  }
  std::uint64_t generation() const { return management_->registry.document.generation; }
  std::string serverId() const { return std::string(server(0)->id); }
  bool holds(const void* block) const { return block != nullptr && memory_.counter().holds(block); }
  bool listHeld(const McpSecretLeaseList& list) const {
    return list.capacity() != 0 && holds(list.data()) && holds(list.get_allocator().memory());
  }
  std::uint64_t referencesOf(const McpSecretLease* lease) const { return lease->references.load(); }

  SizeRefusal& memory_ = tableMemory();
  std::uint64_t baseline_ = 0;
};

TEST_F(McpLeaseListMemoryTest, TheRuntimesListsAreBlocksOfItsAllocatorWhileTheyHoldLeases) {
  createOAuthServer();
  makeScheduler();
  signIn();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(runtime().leases.size(), 1u);
  // The binding's list, moved in with the memory the builder made it in.
  EXPECT_TRUE(listHeld(runtime().leases));
  // The demand list has its room from the jobs that ran, in the same allocator.
  EXPECT_TRUE(listHeld(runtime().demandLeases));
  EXPECT_GE(runtime().demandLeases.capacity(), kMcpAdapterMaxServers);
  EXPECT_TRUE(runtime().demandLeases.empty());

  // A token the server refuses to a connection test: the test binding's lease keeps its demand
  // in the demand list, which took no new block for it.
  const void* room = runtime().demandLeases.data();
  fake_.setInvalidTokenScope("https://tracker.example.com/scopes/everything");
  ASSERT_EQ(testMcpConnection(runtime(), generation(), serverId()).code, 0);
  settle();
  fake_.setInvalidTokenScope(std::nullopt);
  ASSERT_EQ(runtime().demandLeases.size(), 1u);
  EXPECT_EQ(runtime().demandLeases.data(), room);
  EXPECT_TRUE(listHeld(runtime().demandLeases));
  const McpSecretLease* kept = runtime().demandLeases[0];
  EXPECT_NE(kept, runtime().leases[0]);
  EXPECT_EQ(referencesOf(kept), 1u);  // the list's alone: the test's engine is closed
  // Reviewed: the lease is let go of, the list keeps its room.
  EXPECT_TRUE(reviewReauthorizationDemands(*scheduler_));
  EXPECT_EQ(oauth().status, kOAuthReauthRequired);
  EXPECT_TRUE(runtime().demandLeases.empty());
  EXPECT_TRUE(listHeld(runtime().demandLeases));
}

// Each block of the lists refused in turn on the roads that make them (a rebind, a connection
// test): the command answers OutOfMemory, no job is left, the running binding's lease is the one
// it was with the references it had, and nothing else of the road is left in the allocator.
TEST_F(McpLeaseListMemoryTest, ARefusedBlockOfAListIsTheCommandsOutOfMemoryAndKeepsTheLeasesReferences) {
  createOAuthServer();
  makeScheduler();
  signIn();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(runtime().leases.size(), 1u);
  struct Road {
    const char* what;
    std::function<McpCommandStatus()> start;
  };
  const Road roads[] = {
      {"rebind", [&] { return rebindMcpAuthorization(runtime()); }},
      {"connection test", [&] { return testMcpConnection(runtime(), generation(), serverId()); }},
  };
  struct Block {
    const char* what;
    std::size_t size;
    bool demandList;  // the demand list's block: made afresh for the walk
  };
  const Block blocks[] = {
      {"demand list memory", kListMemoryBlock, true},
      {"demand list room", kDemandRoomBlock, true},
      {"binding list memory", kListMemoryBlock, false},
      {"binding list slot", kOneLeaseBlock, false},
  };
  int refusedRoads = 0;
  for (const Road& road : roads) {
    for (const Block& block : blocks) {
      for (int nth = 1;; ++nth) {
        ASSERT_LT(nth, 200) << road.what << " " << block.what;
        // Without memory, the demand list makes its memory and room again on this road.
        if (block.demandList) runtime().demandLeases = McpSecretLeaseList();
        const McpSecretLease* running = runtime().leases[0];
        const std::uint64_t references = referencesOf(running);
        const std::uint64_t before = memory_.counter().liveBlocks() -
                                     testing::blocksOfLeaseLists(runtime(), memory_.counter()) -
                                     testing::blocksOfDocument(management_->registry.document);
        memory_.refuseNthOfSize(block.size, nth);
        const McpCommandStatus status = road.start();
        const bool refused = memory_.refused();
        memory_.refuseNthOfSize(0, 0);
        if (!refused) {
          EXPECT_FALSE(status.error) << road.what << " " << block.what;
          settle();
          break;
        }
        ++refusedRoads;
        ASSERT_TRUE(status.error) << road.what << " " << block.what << " " << nth;
        EXPECT_EQ(*status.error, Error::OutOfMemory) << road.what << " " << block.what << " " << nth;
        EXPECT_EQ(runtime().rebindJob, nullptr);
        EXPECT_EQ(runtime().connectionTest, nullptr);
        EXPECT_NE(management_->runtimeRebindState, 1);
        ASSERT_EQ(runtime().leases.size(), 1u);
        EXPECT_EQ(runtime().leases[0], running) << road.what << " " << block.what << " " << nth;
        EXPECT_EQ(referencesOf(running), references) << road.what << " " << block.what << " " << nth;
        EXPECT_TRUE(runtime().demandLeases.empty());
        EXPECT_EQ(memory_.counter().liveBlocks() - testing::blocksOfLeaseLists(runtime(), memory_.counter()) -
                      testing::blocksOfDocument(management_->registry.document),
                  before)
            << road.what << " " << block.what << " " << nth;
      }
    }
  }
  // Each list's blocks were among those refused, on both roads.
  EXPECT_GE(refusedRoads, 8);
  // The binding that runs after the walks is whole, its list in the allocator.
  ASSERT_EQ(runtime().leases.size(), 1u);
  EXPECT_TRUE(listHeld(runtime().leases));
}

}  // namespace
}  // namespace app::mcp
