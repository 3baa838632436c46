#include "app/mcp/mcp_credentials.h"

#include <cstring>
#include <memory_resource>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/base/known_secrets.h"
#include "tests/support/matchers.h"
#include "ui/null_platform/null_platform.h"

namespace app::mcp {
namespace {

using testing_support::ErrorIs;

// The null platform's in-memory credential store, owned by the test's thread.
class McpCredentials : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = ui::null_platform::createNullPlatform();
    ASSERT_NE(state_, nullptr);
    platform_ = ui::null_platform::nullPlatformInterface(*state_);
    store_ = mcpCredentialStoreOnThisThread(&platform_);
  }
  void TearDown() override { ui::null_platform::teardownNullPlatform(state_); }

  std::string stored(std::string_view locator) {
    char buffer[20'000];
    ui::Text out{};
    const ui::CredentialKey key{kMcpCredentialService, locator};
    const auto e = platform_.slots.getCredential(platform_.slots.servicesContext, &key, buffer, sizeof buffer, &out);
    return e == ui::PlatformError::Success ? std::string(out.view()) : "<" + std::string(ui::platformErrorName(e)) + ">";
  }

  // Runs f on a thread of its own, as a worker would.
  template <typename F>
  static void onWorker(F f) {
    std::thread t(f);
    t.join();
  }

  ui::null_platform::NullPlatformState* state_ = nullptr;
  ui::PlatformInterface platform_{};
  McpCredentialStore store_{};
};

// A secret found but not copied, its memory refusing the block: out of memory, with no bytes, and
// the refresh read's OutOfMemory, never a secret found empty.
TEST_F(McpCredentials, AFoundSecretWhoseCopyIsRefusedIsOutOfMemory) {
  ASSERT_TRUE(storeMcpCredential(&store_, "v1/a", "client-secret"));
  McpCredentialRead read = readMcpCredential(&store_, "v1/a", std::pmr::null_memory_resource());
  EXPECT_EQ(read.kind, McpCredentialKind::OutOfMemory);
  EXPECT_TRUE(read.secret.empty());
  EXPECT_THAT(readMcpRefreshCredential(&store_, "v1/a", std::pmr::null_memory_resource()),
              ErrorIs(Error::OutOfMemory));
  // No entry needs no block: absent, not out of memory.
  EXPECT_EQ(readMcpCredential(&store_, "v1/absent", std::pmr::null_memory_resource()).kind,
            McpCredentialKind::Absent);
}

TEST_F(McpCredentials, StoreRefusesEmptyOversizedAndExistingSecrets) {
  EXPECT_FALSE(storeMcpCredential(&store_, "v1/a", ""));
  EXPECT_FALSE(storeMcpCredential(&store_, "v1/a", std::string(16'385, 's')));
  EXPECT_EQ(stored("v1/a"), "<CredentialNotFound>");
  EXPECT_EQ(state_->credentialStores, 0u);
  const std::string longest(16'384, 't');
  EXPECT_TRUE(storeMcpCredential(&store_, "v1/a", longest));
  EXPECT_EQ(stored("v1/a"), longest);
  EXPECT_FALSE(storeMcpCredential(&store_, "v1/a", "other"));
  EXPECT_EQ(stored("v1/a"), longest) << "an existing entry is never overwritten";
  EXPECT_EQ(probeMcpCredential(&store_, "v1/a"), 1);
  EXPECT_EQ(probeMcpCredential(&store_, "v1/none"), 0);
  EXPECT_EQ(probeMcpCredential(&store_, std::string(100'000, 'l')), -2);
}

// A secret that is stored or read joins the set state texts are masked against, and leaves it
// when its entry is deleted.
TEST_F(McpCredentials, CapturedSecretsAreMaskedUntilTheyAreDeleted) {
  auto known = [](std::string_view secret) {
    bool found = false;
    forEachKnownSecret([&](std::string_view s) noexcept {
      found = found || s == secret;
      return true;
    });
    return found;
  };
  const std::size_t before = knownSecretCount();
  ASSERT_TRUE(storeMcpCredential(&store_, "v1/mask/stdio", "API_TOKEN-value-1"));
  EXPECT_TRUE(known("API_TOKEN-value-1"));
  ASSERT_TRUE(deleteMcpCredential(&store_, "v1/mask/stdio"));
  EXPECT_FALSE(known("API_TOKEN-value-1"));
  // Read back after a restart: the store holds it, this process has not seen it yet.
  const ui::CredentialRecord record{kMcpCredentialService, "v1/mask/oauth", "access-token-xyz-2"};
  ASSERT_EQ(platform_.slots.setCredential(platform_.slots.servicesContext, &record), ui::PlatformError::Success);
  EXPECT_FALSE(known("access-token-xyz-2"));
  EXPECT_EQ(readMcpCredential(&store_, "v1/mask/oauth").kind, McpCredentialKind::Found);
  EXPECT_TRUE(known("access-token-xyz-2"));
  ASSERT_TRUE(deleteMcpCredential(&store_, "v1/mask/oauth"));
  EXPECT_FALSE(known("access-token-xyz-2"));
  // A refused store leaves nothing behind.
  EXPECT_FALSE(storeMcpCredential(&store_, "v1/mask/none", ""));
  EXPECT_EQ(knownSecretCount(), before);
}

TEST_F(McpCredentials, ReadsFoundAbsentAndEmpty) {
  const ui::CredentialRecord empty{kMcpCredentialService, "v1/empty", ""};
  ASSERT_EQ(platform_.slots.setCredential(platform_.slots.servicesContext, &empty), ui::PlatformError::Success);
  ASSERT_TRUE(storeMcpCredential(&store_, "v1/t", "token"));
  McpCredentialRead r = readMcpCredential(&store_, "v1/t");
  EXPECT_EQ(r.kind, McpCredentialKind::Found);
  EXPECT_EQ(r.secret.view(), "token");
  McpCredentialRead e = readMcpCredential(&store_, "v1/empty");
  EXPECT_EQ(e.kind, McpCredentialKind::Found);
  EXPECT_TRUE(e.secret.empty());
  EXPECT_EQ(readMcpCredential(&store_, "v1/none").kind, McpCredentialKind::Absent);
  EXPECT_EQ(readMcpCredential(&store_, std::string(100'000, 'l')).kind, McpCredentialKind::Unavailable);
  EXPECT_THAT(readMcpRefreshCredential(&store_, "v1/none"), ErrorIs(Error::SecretMissing));
  auto refresh = readMcpRefreshCredential(&store_, "v1/empty");
  ASSERT_THAT(refresh, IsOk());
  EXPECT_TRUE(refresh->empty());
  EXPECT_TRUE(deleteMcpCredential(&store_, "v1/t"));
  EXPECT_TRUE(deleteMcpCredential(&store_, "v1/t")) << "deleting what is not there succeeds";
  EXPECT_FALSE(deleteMcpCredential(&store_, std::string(100'000, 'l'))) << "a store error is no deletion";
  EXPECT_EQ(stored("v1/t"), "<CredentialNotFound>");
}

TEST_F(McpCredentials, OtherThreadsAndMissingHandlesAreUnavailable) {
  ASSERT_TRUE(storeMcpCredential(&store_, "v1/t", "token"));
  const std::uint64_t storesBefore = state_->credentialStores;
  onWorker([&] {
    EXPECT_EQ(probeMcpCredential(&store_, "v1/t"), 2);
    EXPECT_FALSE(storeMcpCredential(&store_, "v1/n", "x"));
    EXPECT_FALSE(deleteMcpCredential(&store_, "v1/t"));
    EXPECT_EQ(readMcpCredential(&store_, "v1/t").kind, McpCredentialKind::Unavailable);
    EXPECT_THAT(readMcpRefreshCredential(&store_, "v1/t"), ErrorIs(Error::SecretUnavailable));
  });
  EXPECT_EQ(state_->credentialStores, storesBefore);
  EXPECT_EQ(stored("v1/t"), "token");
  EXPECT_EQ(probeMcpCredential(nullptr, "v1/t"), 2);
  McpCredentialStore noPlatform{nullptr, pthread_self()};
  EXPECT_FALSE(storeMcpCredential(&noPlatform, "v1/x", "x"));
  ui::PlatformInterface withoutRead = platform_;
  withoutRead.slots.getCredential = nullptr;
  McpCredentialStore partial = mcpCredentialStoreOnThisThread(&withoutRead);
  EXPECT_EQ(probeMcpCredential(&partial, "v1/t"), 2);
  EXPECT_FALSE(storeMcpCredential(&partial, "v1/x", "x")) << "no read means no proof the locator is free";
  EXPECT_EQ(readMcpCredential(&partial, "v1/t").kind, McpCredentialKind::Unavailable);
}

// A store that counts every call that reaches it, passing each on to the null platform's.
struct CallCountingStore {
  ui::PlatformSlots inner{};
  int calls = 0;
  static ui::PlatformError get(void* ctx, const ui::CredentialKey* key, char* buffer, std::size_t capacity,
                               ui::Text* out) {
    auto& self = *static_cast<CallCountingStore*>(ctx);
    ++self.calls;
    return self.inner.getCredential(self.inner.servicesContext, key, buffer, capacity, out);
  }
  static ui::PlatformError set(void* ctx, const ui::CredentialRecord* record) {
    auto& self = *static_cast<CallCountingStore*>(ctx);
    ++self.calls;
    return self.inner.setCredential(self.inner.servicesContext, record);
  }
  static ui::PlatformError remove(void* ctx, const ui::CredentialKey* key) {
    auto& self = *static_cast<CallCountingStore*>(ctx);
    ++self.calls;
    return self.inner.deleteCredential(self.inner.servicesContext, key);
  }
};

// A secret that cannot be stored, and any call from a thread other than the owner's, answer
// before anything reaches the store; a length-0 secret reads as found without taking a block.
TEST_F(McpCredentials, RefusalsReachNothingAndAnEmptySecretTakesNoBlock) {
  CallCountingStore counting;
  counting.inner = platform_.slots;
  ui::PlatformInterface watched = platform_;
  watched.slots.servicesContext = &counting;
  watched.slots.getCredential = &CallCountingStore::get;
  watched.slots.setCredential = &CallCountingStore::set;
  watched.slots.deleteCredential = &CallCountingStore::remove;
  const McpCredentialStore store = mcpCredentialStoreOnThisThread(&watched);
  EXPECT_FALSE(storeMcpCredential(&store, "v1/a", ""));
  EXPECT_FALSE(storeMcpCredential(&store, "v1/a", std::string(kMaxMcpSecretBytes + 1, 's')));
  EXPECT_EQ(counting.calls, 0);
  onWorker([&] {
    EXPECT_EQ(probeMcpCredential(&store, "v1/a"), 2);
    EXPECT_EQ(readMcpCredential(&store, "v1/a").kind, McpCredentialKind::Unavailable);
    EXPECT_FALSE(storeMcpCredential(&store, "v1/a", "x"));
    EXPECT_FALSE(deleteMcpCredential(&store, "v1/a"));
  });
  EXPECT_EQ(counting.calls, 0);
  const ui::CredentialRecord empty{kMcpCredentialService, "v1/empty", ""};
  ASSERT_EQ(platform_.slots.setCredential(platform_.slots.servicesContext, &empty), ui::PlatformError::Success);
  const McpCredentialRead read = readMcpCredential(&store, "v1/empty", std::pmr::null_memory_resource());
  EXPECT_EQ(read.kind, McpCredentialKind::Found);
  EXPECT_TRUE(read.secret.empty());
  auto refresh = readMcpRefreshCredential(&store, "v1/empty", std::pmr::null_memory_resource());
  ASSERT_THAT(refresh, IsOk());
  EXPECT_TRUE(refresh->empty());
  EXPECT_EQ(counting.calls, 2);
}

// A platform that works in the whole buffer it is handed (its answer at the start, its own
// working bytes at the end) and, on the next read, looks for what the last one left there.
struct ScratchWatchingStore {
  static constexpr std::string_view kWorking = "working-bytes-of-the-keyring";
  const char* lastBuffer = nullptr;
  std::size_t lastCapacity = 0;
  bool leftoverSeen = false;
  int reads = 0;
  static ui::PlatformError get(void* ctx, const ui::CredentialKey*, char* buffer, std::size_t capacity,
                               ui::Text* out) {
    auto& self = *static_cast<ScratchWatchingStore*>(ctx);
    if (self.lastBuffer == buffer && self.lastCapacity == capacity) {
      const std::string_view seen(buffer, capacity);
      self.leftoverSeen = self.leftoverSeen || seen.find(kWorking) != std::string_view::npos;
    }
    ++self.reads;
    self.lastBuffer = buffer;
    self.lastCapacity = capacity;
    std::memcpy(buffer + capacity - kWorking.size(), kWorking.data(), kWorking.size());
    std::memcpy(buffer, "token", 5);
    *out = ui::Text{buffer, 5};
    return ui::PlatformError::Success;
  }
};

// Every read overwrites the whole scratch it lent the platform, not only the bytes answered:
// nothing the platform left at its end is there when the next read lends the same scratch.
TEST_F(McpCredentials, EveryReadZeroesTheWholeScratch) {
  ScratchWatchingStore watcher;
  ui::PlatformInterface watching = platform_;
  watching.slots.servicesContext = &watcher;
  watching.slots.getCredential = &ScratchWatchingStore::get;
  const McpCredentialStore store = mcpCredentialStoreOnThisThread(&watching);
  for (int i = 0; i < 3; ++i) (void)probeMcpCredential(&store, "v1/t");
  ASSERT_EQ(watcher.reads, 3);
  EXPECT_FALSE(watcher.leftoverSeen);
}

}  // namespace
}  // namespace app::mcp
