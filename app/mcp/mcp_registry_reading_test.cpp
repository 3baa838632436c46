// The memory of the registry's commits, read from the allocator's side: every block a commit's
// captured secrets take goes back zeroed, exactly once, whether the commit is released,
// destroyed, moved, assigned over, swapped or kept in a std::optional; a move leaves the
// moved-from commit nothing to give back; a plan's locator lists stay in its arena across moves
// and assignments; and once a commit has run (saved, stale, rejected or refused before the
// transaction) every block of its plan and its secrets is back while the commit still stands.
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/base/state_allocator.h"
#include "app/mcp/mcp_refresh_fixture_test.h"
#include "app/mcp/mcp_registry_state.h"

namespace app::mcp {
namespace {

// An allocator over a test allocator that looks, in each block given back, for the bytes of the
// secrets it watches before it hands the block on.
struct WatchingAllocator {
  TestStateAllocator inner;
  std::vector<std::string> watched;
  int givenBackHolding = 0;
  std::uint64_t givenBack = 0;

  StateAllocator allocator() {
    StateAllocator a;
    a.context = this;
    a.allocateFn = [](void* self, std::size_t size, std::size_t alignment) {
      return static_cast<WatchingAllocator*>(self)->inner.allocator().allocate(size, alignment);
    };
    a.remapFn = [](void* self, void* block, std::size_t oldSize, std::size_t alignment, std::size_t newSize) {
      return static_cast<WatchingAllocator*>(self)->inner.allocator().remap(block, oldSize, alignment, newSize);
    };
    a.freeFn = [](void* self, void* block, std::size_t size, std::size_t alignment) {
      auto* w = static_cast<WatchingAllocator*>(self);
      const std::string_view bytes(static_cast<const char*>(block), size);
      for (const std::string& s : w->watched) {
        if (bytes.find(s) != std::string_view::npos) ++w->givenBackHolding;
      }
      ++w->givenBack;
      w->inner.allocator().free(block, size, alignment);
    };
    return a;
  }
};

// Secrets longer than a string's own buffer, none a part of another.
const std::string kFirst = std::string(40, 'a') + "-first-secret";
const std::string kSecond = std::string(40, 'b') + "-second-secret";
const std::string kThird = std::string(40, 'c') + "-third-secret";

std::string secretOf(const McpRegistryCommit& c, std::size_t i) { return std::string(c.secrets[i].secret.view()); }

TEST(McpRegistryCommitMemory, EveryWayACommitEndsGivesItsSecretsBackZeroedOnce) {
  WatchingAllocator w;
  w.watched = {kFirst, kSecond, kThird};
  const StateAllocator a = w.allocator();

  {  // released: nothing of it left, and a later capture makes its memory anew
    McpRegistryCommit c;
    captureMcpCommitSecret(c, a, "v1/one", kFirst);
    captureMcpCommitSecret(c, a, "v1/two", kSecond);
    EXPECT_GT(w.inner.liveBlocks(), 0u);
    releaseMcpCommitState(c);
    EXPECT_EQ(w.inner.liveBlocks(), 0u);
    EXPECT_TRUE(c.secrets.empty());
    EXPECT_FALSE(c.memory);
    captureMcpCommitSecret(c, a, "v1/three", kThird);
    ASSERT_EQ(c.secrets.size(), 1u);
    EXPECT_EQ(secretOf(c, 0), kThird);
    EXPECT_EQ(std::string_view(c.secrets[0].locator), "v1/three");
    EXPECT_TRUE(w.inner.holds(c.secrets[0].secret.view().data()));
    releaseMcpCommitState(c);
    releaseMcpCommitState(c);  // a second release has nothing left to give back
    EXPECT_EQ(w.inner.liveBlocks(), 0u);
  }
  {  // destroyed without a release
    McpRegistryCommit c;
    captureMcpCommitSecret(c, a, "v1/one", kFirst);
  }
  EXPECT_EQ(w.inner.liveBlocks(), 0u);

  {  // moved: the moved-from one's release gives back and wipes nothing
    McpRegistryCommit from;
    captureMcpCommitSecret(from, a, "v1/one", kFirst);
    captureMcpCommitSecret(from, a, "v1/two", kSecond);
    const std::uint64_t live = w.inner.liveBlocks();
    McpRegistryCommit to(std::move(from));
    const std::uint64_t givenBack = w.givenBack;
    releaseMcpCommitState(from);
    EXPECT_EQ(w.givenBack, givenBack);
    EXPECT_EQ(w.inner.liveBlocks(), live);
    ASSERT_EQ(to.secrets.size(), 2u);
    EXPECT_EQ(secretOf(to, 0), kFirst);
    EXPECT_EQ(secretOf(to, 1), kSecond);
    // The moved-from commit captures again in memory of its own.
    captureMcpCommitSecret(from, a, "v1/three", kThird);
    releaseMcpCommitState(to);
    ASSERT_EQ(from.secrets.size(), 1u);
    EXPECT_EQ(secretOf(from, 0), kThird);
    releaseMcpCommitState(from);
    EXPECT_EQ(w.inner.liveBlocks(), 0u);
  }
  {  // assigned over: the target's own secrets go back, the source's come along as they are
    McpRegistryCommit target;
    captureMcpCommitSecret(target, a, "v1/one", kFirst);
    McpRegistryCommit source;
    captureMcpCommitSecret(source, a, "v1/two", kSecond);
    captureMcpCommitSecret(source, a, "v1/three", kThird);
    target = std::move(source);
    ASSERT_EQ(target.secrets.size(), 2u);
    EXPECT_EQ(secretOf(target, 0), kSecond);
    EXPECT_EQ(secretOf(target, 1), kThird);
    EXPECT_TRUE(w.inner.holds(target.secrets[1].secret.view().data()));
    McpRegistryCommit& alias = target;
    target = std::move(alias);  // onto itself: nothing changes
    ASSERT_EQ(target.secrets.size(), 2u);
    EXPECT_EQ(secretOf(target, 0), kSecond);
    target = McpRegistryCommit{};  // over by an empty one
    EXPECT_TRUE(target.secrets.empty());
    EXPECT_EQ(w.inner.liveBlocks(), 0u);
  }
  {  // swapped, and kept in and moved between optionals
    McpRegistryCommit one;
    captureMcpCommitSecret(one, a, "v1/one", kFirst);
    McpRegistryCommit two;
    captureMcpCommitSecret(two, a, "v1/two", kSecond);
    std::swap(one, two);
    EXPECT_EQ(secretOf(one, 0), kSecond);
    EXPECT_EQ(secretOf(two, 0), kFirst);
    std::optional<McpRegistryCommit> kept;
    kept.emplace(std::move(one));
    std::optional<McpRegistryCommit> other = std::move(kept);
    kept.reset();
    releaseMcpCommitState(one);
    ASSERT_TRUE(other.has_value());
    ASSERT_EQ(other->secrets.size(), 1u);
    EXPECT_EQ(secretOf(*other, 0), kSecond);
    other = std::move(two);
    EXPECT_EQ(secretOf(*other, 0), kFirst);
    other.reset();
    EXPECT_EQ(w.inner.liveBlocks(), 0u);
  }
  EXPECT_EQ(w.givenBackHolding, 0);
  EXPECT_GT(w.givenBack, 0u);
}

TEST(McpRegistryCommitMemory, ASecondCaptureRefusedLeavesTheFirstAsItWas) {
  WatchingAllocator w;
  w.watched = {kFirst, kSecond};
  const StateAllocator a = w.allocator();
  int refusals = 0;
  for (std::uint64_t n = 1;; ++n) {
    ASSERT_LT(n, 20u);
    McpRegistryCommit c;
    captureMcpCommitSecret(c, a, "v1/one", kFirst);
    const std::uint64_t live = w.inner.liveBlocks();
    w.inner.resetCounts();
    w.inner.refuseRequest(n);
    bool refused = false;
    try {
      captureMcpCommitSecret(c, a, "v1/two-with-a-locator-longer-than-a-string-buffer", kSecond);
    } catch (const std::bad_alloc&) {
      refused = true;
    }
    w.inner.refuseRequest(0);
    if (!refused) {
      EXPECT_EQ(c.secrets.size(), 2u);
      break;
    }
    ++refusals;
    EXPECT_EQ(w.inner.liveBlocks(), live) << n;
    ASSERT_EQ(c.secrets.size(), 1u) << n;
    EXPECT_EQ(secretOf(c, 0), kFirst) << n;
    EXPECT_EQ(std::string_view(c.secrets[0].locator), "v1/one") << n;
    releaseMcpCommitState(c);
    EXPECT_EQ(w.inner.liveBlocks(), 0u) << n;
  }
  EXPECT_GE(refusals, 3);  // the locator, the secret's bytes, the list grown
  EXPECT_EQ(w.inner.liveBlocks(), 0u);
  EXPECT_EQ(w.givenBackHolding, 0);
}

// Outlives every fixture and every record made from it.
WatchingAllocator& watchingAllocatorOfTheRegistry() {
  static WatchingAllocator allocator;
  return allocator;
}

class McpRegistryCommitRoads : public testing::McpRefreshSchedulerTest {
 protected:
  void SetUp() override {
    McpRefreshSchedulerTest::SetUp();
    w_.inner.refuseRequest(0);
    w_.watched = {kFirst, kSecond};
    w_.givenBackHolding = 0;
    management_->registry.allocator = w_.allocator();
    baseline_ = w_.inner.liveBlocks();
    const std::string payload =
        R"({"displayName":"Docs","endpoint":"https://docs.example.com/mcp","headerNames":["X-Api-Key"],)"
        R"("negotiation":"automatic","timeoutMs":30000,"authMode":"static","expectedDesiredGeneration":"0"})";
    ASSERT_EQ(call("orvane.mcp.createHttpServer", payload), R"({"outcome":"saved","desiredGeneration":"1"})");
    settle();
  }
  void TearDown() override {
    w_.inner.refuseRequest(0);
    EXPECT_EQ(w_.inner.liveBlocks(), baseline_ + testing::blocksOfDocument(management_->registry.document));
    EXPECT_EQ(w_.givenBackHolding, 0);
    McpRefreshSchedulerTest::TearDown();
  }
  // The commit that stores secret under a new locator as the server's header credential.
  McpRegistryCommit stage(std::string_view secret, std::string* locatorOut = nullptr) {
    McpRegistryState& r = management_->registry;
    const auto locator = newCredentialLocator(r, r.document.servers);
    EXPECT_TRUE(locator.has_value());
    if (!locator) return {};
    McpServerRecord candidate = r.document.servers[0];
    candidate.transport.headers[0].credential_ref = locator->view();
    if (locatorOut != nullptr) *locatorOut = std::string(locator->view());
    return stageServerWithSecret(r, 0, candidate, locator->view(), secret);
  }

  WatchingAllocator& w_ = watchingAllocatorOfTheRegistry();
  std::uint64_t baseline_ = 0;
};

TEST_F(McpRegistryCommitRoads, EveryRoadOfACommitGivesItsPlanAndSecretsBackWhileTheCommitStands) {
  McpRegistryState& r = management_->registry;
  struct Road {
    const char* name;
    std::uint8_t result;
  };
  const Road roads[] = {{"saved", 1}, {"stale", 4}, {"rejected by the credential store", 4},
                        {"refused while recovery is pending", 4}};
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    const std::uint64_t generation = r.document.generation;
    const std::string before = registryText();
    std::string locator;
    McpRegistryCommit commit = stage(kFirst, &locator);
    ASSERT_EQ(commit.kind, 2);
    ASSERT_EQ(commit.secrets.size(), 1u);
    ASSERT_EQ(commit.plan.transaction.candidate_locators.size(), 1u);
    EXPECT_TRUE(w_.inner.holds(commit.plan.transaction.candidate_locators[0].data()));
    EXPECT_GT(w_.inner.liveBlocks(), baseline_);
    std::uint64_t expected = generation + 1;
    if (road.result == 4 && std::string_view(road.name) == "stale") {
      // Another commit at the same generation runs first.
      McpRegistryCommit first = stage(kSecond);
      ASSERT_EQ(executeMcpRegistryCommit(r, first), McpCommitResult{1});
      ASSERT_EQ(r.document.generation, generation + 1);
      expected = generation + 1;
    } else if (std::string_view(road.name) == "rejected by the credential store") {
      put(locator, "someone else's");  // the new locator is found taken: the transaction stops
      expected = generation;
    } else if (road.result == 4) {
      r.recovery = 1;
      expected = generation;
    }
    const std::string unchanged = registryText();
    const auto result = executeMcpRegistryCommit(r, commit);
    r.recovery = 0;
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, road.result);
    EXPECT_EQ(r.document.generation, expected);
    if (road.result != 1) {
      EXPECT_EQ(registryText(), unchanged);
    } else {
      EXPECT_NE(registryText(), before);
      EXPECT_TRUE(stored(locator));
    }
    // Released by the run: its secrets, their memory, its plan's arena and lists are back now.
    EXPECT_TRUE(commit.secrets.empty());
    EXPECT_TRUE(commit.plan.transaction.candidate_locators.empty());
    EXPECT_EQ(w_.inner.liveBlocks(), baseline_ + testing::blocksOfDocument(management_->registry.document));
    EXPECT_EQ(w_.givenBackHolding, 0);
  }
}

TEST_F(McpRegistryCommitRoads, APlansLocatorsStayInItsArenaWhenItIsMovedOrAssigned) {
  McpRegistryState& r = management_->registry;
  std::string firstLocator;
  std::string secondLocator;
  McpRegistryCommit first = stage(kFirst, &firstLocator);
  McpRegistryCommit second = stage(kSecond, &secondLocator);
  ASSERT_EQ(first.kind, 2);
  ASSERT_EQ(second.kind, 2);
  const auto locatorOf = [](const McpCommitPlan& p) {
    return p.transaction.candidate_locators.size() == 1 ? std::string(p.transaction.candidate_locators[0])
                                                        : std::string();
  };
  // Assigned over: the target's arena and lists go back, the source's arrive as they are.
  McpCommitPlan plan = std::move(first.plan);
  const std::uint64_t live = w_.inner.liveBlocks();
  plan = std::move(second.plan);
  EXPECT_LT(w_.inner.liveBlocks(), live);
  EXPECT_EQ(locatorOf(plan), secondLocator);
  EXPECT_TRUE(w_.inner.holds(plan.transaction.candidate_locators[0].data()));
  // Through an optional and an expected, and swapped with an empty plan.
  std::optional<McpCommitPlan> kept(std::move(plan));
  std::expected<McpCommitPlan, Error> handed = std::unexpected(Error::OutOfMemory);
  handed = std::move(*kept);
  kept.reset();
  ASSERT_TRUE(handed.has_value());
  McpCommitPlan empty;
  std::swap(empty, *handed);
  EXPECT_EQ(locatorOf(empty), secondLocator);
  EXPECT_TRUE(handed->transaction.candidate_locators.empty());
  // It still commits.
  second.plan = std::move(empty);
  ASSERT_EQ(executeMcpRegistryCommit(r, second), McpCommitResult{1});
  EXPECT_TRUE(stored(secondLocator));
  EXPECT_FALSE(stored(firstLocator));
  releaseMcpCommitState(first);
  EXPECT_EQ(w_.inner.liveBlocks(), baseline_ + testing::blocksOfDocument(management_->registry.document));
}

}  // namespace
}  // namespace app::mcp
