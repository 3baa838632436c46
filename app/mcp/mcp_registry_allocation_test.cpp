// The registry's commits over a test allocator as the registry's allocator: the secrets a commit
// captures (a secret the bridge hands in, the tokens of a sign-in) and the locators its plan
// creates and retires are blocks of that allocator while the transaction stores and deletes
// them, and every block is back once the commit is done; with each of the allocator's requests
// refused in turn, a capture answers OutOfMemory and leaves the registry, "registry.json" and
// the credential store as they were, with nothing left behind.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/base/state_allocator.h"
#include "app/mcp/mcp_refresh_fixture_test.h"

namespace app::mcp {
namespace {

// Outlives every fixture and every record made from it.
TestStateAllocator& allocatorOfTheRegistry() {
  static TestStateAllocator allocator;
  return allocator;
}

// What the transaction handed the credential store, and whether the plan's locator and the
// captured secret's bytes were blocks of the registry's allocator at that moment.
struct StoreSeen {
  std::string locator;
  std::string secret;
  bool locatorHeld = false;
  bool secretHeld = false;
};
// A locator the transaction deleted, and whether the plan's text of it was such a block.
struct RemoveSeen {
  std::string locator;
  bool held = false;
};

std::string capture(std::string_view id, std::uint64_t generation, std::string_view secret) {
  return R"({"serverId":")" + std::string(id) + R"(","expectedDesiredGeneration":")" + std::to_string(generation) +
         R"(","slot":{"kind":"http_header","name":"X-Api-Key"},"secret":")" + std::string(secret) + "\"}";
}

class McpRegistryAllocationTest : public testing::McpRefreshSchedulerTest {
 protected:
  void SetUp() override {
    McpRefreshSchedulerTest::SetUp();
    allocator_.refuseRequest(0);
    management_->registry.allocator = allocator_.allocator();
    // The transaction's stores go through the test first, then on to the real credential store.
    McpCredentialCallbacks& k = management_->registry.credentials;
    original_ = k;
    k.context = this;
    k.probe = [](void* self, std::string_view l) {
      const McpCredentialCallbacks& o = static_cast<McpRegistryAllocationTest*>(self)->original_;
      return o.probe(o.context, l);
    };
    k.store = &McpRegistryAllocationTest::store;
    k.remove = [](void* self, std::string_view l) {
      auto* t = static_cast<McpRegistryAllocationTest*>(self);
      t->removes_.push_back({std::string(l), t->allocator_.holds(l.data())});
      return t->original_.remove(t->original_.context, l);
    };
    baseline_ = allocator_.liveBlocks();
  }
  void TearDown() override {
    allocator_.refuseRequest(0);
    EXPECT_EQ(allocator_.liveBlocks(), baseline_ + testing::blocksOfDocument(management_->registry.document));
    McpRefreshSchedulerTest::TearDown();
  }
  static bool store(void* self, std::string_view locator, std::string_view secret) {
    auto* t = static_cast<McpRegistryAllocationTest*>(self);
    t->stores_.push_back({std::string(locator), std::string(secret), t->allocator_.holds(locator.data()),
                          t->allocator_.holds(secret.data())});
    return t->original_.store(t->original_.context, locator, secret);
  }
  // A server with a static header, at generation 1.
  std::string createStaticServer() {
    const std::string payload =
        R"({"displayName":"Docs","endpoint":"https://docs.example.com/mcp","headerNames":["X-Api-Key"],)"
        R"("negotiation":"automatic","timeoutMs":30000,"authMode":"static","expectedDesiredGeneration":"0"})";
    EXPECT_EQ(call("orvane.mcp.createHttpServer", payload), R"({"outcome":"saved","desiredGeneration":"1"})");
    settle();  // the rebind the new server starts
    return server(0) != nullptr ? std::string(server(0)->id) : std::string();
  }
  std::size_t keyringEntries() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(keyringDir_.path())) ++n;
    return n;
  }

  TestStateAllocator& allocator_ = allocatorOfTheRegistry();
  McpCredentialCallbacks original_;
  std::vector<StoreSeen> stores_;
  std::vector<RemoveSeen> removes_;
  std::uint64_t baseline_ = 0;
};

TEST_F(McpRegistryAllocationTest, ASecretFromTheBridgeIsABlockOfTheRegistrysAllocatorUntilTheCommitEnds) {
  const std::string id = createStaticServer();
  ASSERT_FALSE(id.empty());
  const std::string secret(64, 'k');  // longer than a string's own buffer
  ASSERT_EQ(call("orvane.mcp.captureSecret", capture(id, 1, secret)), R"({"outcome":"saved","desiredGeneration":"2"})");
  ASSERT_EQ(stores_.size(), 1u);
  EXPECT_EQ(stores_[0].secret, secret);
  EXPECT_EQ(OptText(stores_[0].locator), server(0)->transport.headers[0].credential_ref);
  EXPECT_TRUE(stores_[0].locatorHeld);
  EXPECT_TRUE(stores_[0].secretHeld);
  EXPECT_TRUE(stored(stores_[0].locator));
  EXPECT_EQ(allocator_.liveBlocks(), baseline_ + testing::blocksOfDocument(management_->registry.document));

  // A second value retires the first one's locator, which the commit deletes.
  settle();  // the rebind the new value starts
  ASSERT_EQ(call("orvane.mcp.captureSecret", capture(id, 2, std::string(64, 'n'))),
            R"({"outcome":"saved","desiredGeneration":"3"})");
  ASSERT_EQ(stores_.size(), 2u);
  EXPECT_TRUE(stores_[1].locatorHeld);
  EXPECT_TRUE(stores_[1].secretHeld);
  ASSERT_EQ(removes_.size(), 1u);
  EXPECT_EQ(removes_[0].locator, stores_[0].locator);
  EXPECT_TRUE(removes_[0].held);
  EXPECT_FALSE(stored(stores_[0].locator));
  EXPECT_EQ(allocator_.liveBlocks(), baseline_ + testing::blocksOfDocument(management_->registry.document));
}

TEST_F(McpRegistryAllocationTest, TheTokensOfASignInAreBlocksOfTheRegistrysAllocatorUntilTheirCommitEnds) {
  createOAuthServer();
  signIn();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_FALSE(stores_.empty());
  const McpOAuthGrant& grant = *server(0)->auth.oauth->grant;
  bool accessStored = false;
  for (const StoreSeen& s : stores_) {
    accessStored = accessStored || s.locator == grant.access_token_ref;
    EXPECT_TRUE(s.locatorHeld) << s.locator;
    EXPECT_TRUE(s.secretHeld) << s.locator;
  }
  EXPECT_TRUE(accessStored);
  EXPECT_EQ(allocator_.liveBlocks(), baseline_ + testing::blocksOfDocument(management_->registry.document));
}

TEST_F(McpRegistryAllocationTest, ACaptureShortOfMemoryLeavesTheRegistryAsItWas) {
  const std::string id = createStaticServer();
  ASSERT_FALSE(id.empty());
  const std::string secret(64, 's');
  int refusals = 0;
  for (std::uint64_t n = 1;; ++n) {
    ASSERT_LT(n, 100u);
    const std::string before = registryText();
    const std::uint64_t generation = management_->registry.document.generation;
    const std::size_t entries = keyringEntries();
    allocator_.resetCounts();
    allocator_.refuseRequest(n);
    const std::string reply = call("orvane.mcp.captureSecret", capture(id, generation, secret));
    const bool refused = allocator_.requests() >= n;
    allocator_.refuseRequest(0);
    EXPECT_EQ(allocator_.liveBlocks(), baseline_ + testing::blocksOfDocument(management_->registry.document)) << n;
    if (!refused) {
      EXPECT_EQ(reply, R"({"outcome":"saved","desiredGeneration":")" + std::to_string(generation + 1) + "\"}");
      EXPECT_EQ(management_->registry.document.generation, generation + 1);
      break;
    }
    ++refusals;
    EXPECT_EQ(reply, "error:OutOfMemory") << n;
    EXPECT_EQ(registryText(), before) << n;
    EXPECT_EQ(management_->registry.document.generation, generation) << n;
    EXPECT_FALSE(server(0)->transport.headers[0].credential_ref) << n;
    EXPECT_EQ(keyringEntries(), entries) << n;
  }
  // The commit's memory, its list, the locator and the secret's bytes; the plan's encoding
  // buffer, its arena, its list and the locator.
  EXPECT_GE(refusals, 8);
}

}  // namespace
}  // namespace app::mcp
