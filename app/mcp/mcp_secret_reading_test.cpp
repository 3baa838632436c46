// The reading of the sign-in's and the refresh's answers once more, from the side of what each
// piece must not do: the answer memory hands out no byte twice and none past its end, and gives
// its block back with nothing of the answer left in it; a sign-in whose answer memory is refused
// sent nothing, so its registry operation is removed, not marked for a new sign-in; the review of
// the leases' demands keeps its list of records in the table's memory, not only the texts.
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "app/base/errors.h"
#include "app/base/state_allocator.h"
#include "app/base/state_memory_resource.h"
#include "app/mcp/mcp_refresh_fixture_test.h"
#include "app/oauth/oauth_client.h"
#include "tests/support/freed_heap_blocks.h"

namespace app::mcp {
namespace {

using oauth::OAuthAnswerMemory;
using testing_support::FakeBrowser;
constexpr std::size_t kAnswerBytes = oauth::kOAuthAnswerMemoryBytes;

// ---- the answer memory on its own ---------------------------------------------------------------

bool overlap(const void* a, std::size_t an, const void* b, std::size_t bn) {
  const auto* x = static_cast<const char*>(a);
  const auto* y = static_cast<const char*>(b);
  return x < y + bn && y < x + an;
}

// What one answer memory takes and refuses: requests that fill it exactly, one byte past it, and
// an aligned request after an odd one.
TEST(McpAnswerMemory, TakesItsWholeSizeAndNotOneByteMore) {
  struct Case {
    std::size_t first;
    std::size_t second;
    std::size_t alignment;  // of the second
    bool secondFits;
  };
  const Case cases[] = {
      {kAnswerBytes, 1, 1, false},   // full: not one byte more
      {kAnswerBytes - 8, 8, 1, true},  // exactly to the end
      {kAnswerBytes - 8, 9, 1, false},
      {1, kAnswerBytes - 1, 1, true},
      {1, 8, 8, true},                 // aligned past the odd byte
      {kAnswerBytes - 8, 8, 16, false},  // its alignment would take it past the end
  };
  for (const Case& c : cases) {
    OAuthAnswerMemory memory;
    void* first = memory.allocate(c.first, 1);
    ASSERT_TRUE(memory.holds(first)) << c.first;
    if (c.secondFits) {
      void* second = memory.allocate(c.second, c.alignment);
      EXPECT_TRUE(memory.holds(second)) << c.first << " " << c.second;
      EXPECT_TRUE(memory.holds(static_cast<char*>(second) + c.second - 1)) << c.first << " " << c.second;
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(second) % c.alignment, 0u) << c.first << " " << c.second;
      EXPECT_FALSE(overlap(first, c.first, second, c.second)) << c.first << " " << c.second;
    } else {
      EXPECT_THROW((void)memory.allocate(c.second, c.alignment), std::bad_alloc) << c.first << " " << c.second;
    }
  }
  OAuthAnswerMemory memory;
  EXPECT_THROW((void)memory.allocate(kAnswerBytes + 1, 1), std::bad_alloc);
}

// A block given back that is not the last one handed out stays used: what comes next lies past
// every live block and leaves their bytes alone.
TEST(McpAnswerMemory, AnEarlierBlockGivenBackIsNotHandedOutAgain) {
  OAuthAnswerMemory memory;
  void* early = memory.allocate(16, 1);
  auto* live = static_cast<char*>(memory.allocate(16, 1));
  std::memset(live, 'y', 16);
  memory.deallocate(early, 16, 1);
  auto* next = static_cast<char*>(memory.allocate(32, 1));
  EXPECT_FALSE(overlap(next, 32, live, 16));
  std::memset(next, 'z', 32);
  EXPECT_EQ(std::string_view(live, 16), std::string(16, 'y'));
  // The last block given back is taken back.
  memory.deallocate(next, 32, 1);
  EXPECT_EQ(memory.allocate(32, 1), next);
}

// An allocator over malloc that looks into every block given back to it for the texts a test
// names.
struct LookingAllocator {
  std::string_view sought[2];
  int found = 0;
  int freed = 0;
  static void* allocate(void*, std::size_t size, std::size_t alignment) {
    return std::aligned_alloc(alignment < alignof(std::max_align_t) ? alignof(std::max_align_t) : alignment,
                              (size + 63) / 64 * 64);
  }
  static void* remap(void*, void*, std::size_t, std::size_t, std::size_t) { return nullptr; }
  static void free(void* self, void* block, std::size_t size, std::size_t) {
    auto& a = *static_cast<LookingAllocator*>(self);
    ++a.freed;
    for (std::string_view s : a.sought) {
      if (!s.empty() && memmem(block, size, s.data(), s.size()) != nullptr) ++a.found;
    }
    std::free(block);
  }
  StateAllocator allocator() { return {this, allocate, remap, free}; }
};

// The answer memory's block goes back to the table's allocator with nothing of the answer in it:
// not the client secret, which wipes itself, and not the client id, which does not.
TEST(McpAnswerMemory, GivesItsBlockBackWithNothingOfTheAnswerInIt) {
  const std::string id = "client-id-of-the-tracker-registration";  // longer than a string's own buffer
  const std::string secret = "client-secret-of-the-tracker-registration";
  const std::string body = R"({"client_id":")" + id + R"(","client_secret":")" + secret + R"("})";
  LookingAllocator looking;
  looking.sought[0] = id;
  looking.sought[1] = secret;
  {
    StateRecord<OAuthAnswerMemory> memory = makeStateRecord<OAuthAnswerMemory>(looking.allocator());
    auto client = oauth::parseClientRegistration(body, "http://127.0.0.1:41000/auth/callback",
                                                 oauth::TokenEndpointAuthMethod::client_secret_post, false,
                                                 memory.get());
    ASSERT_TRUE(client.has_value()) << errorName(client.error());
    ASSERT_TRUE(memory->holds(client->clientId.data()));
    ASSERT_TRUE(client->clientSecret && memory->holds(client->clientSecret->view().data()));
  }
  EXPECT_EQ(looking.freed, 1);
  EXPECT_EQ(looking.found, 0);
}

// ---- what reading an answer leaves in the process heap ------------------------------------------

#if defined(__SANITIZE_ADDRESS__)
using testing_support::heapBlocksLeftHolding;

// The free hook the test below relies on: during the call it counts, once, each block this
// thread gives back still holding the text, and no block zeroed first, given back by another
// thread or given back after the call; a second call site counts the same, not twice.
TEST(FreedHeapBlocks, CountEachBlockThisThreadGivesBackHoldingTheTextOnce) {
  constexpr std::string_view kText = "text-the-free-hook-looks-for-in-a-block-7c1d";
  // Through volatile pointers, so that no block or store is optimised away.
  void* (*volatile allocate)(std::size_t) = std::malloc;
  void (*volatile release)(void*) = std::free;
  void* (*volatile zero)(void*, int, std::size_t) = std::memset;
  const auto holding = [&] {
    char* block = static_cast<char*>(allocate(kText.size()));
    std::memcpy(block, kText.data(), kText.size());
    return block;
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    char* keptPastTheCall = holding();
    EXPECT_EQ(heapBlocksLeftHolding(kText,
                                    [&] {
                                      release(holding());
                                      char* zeroed = holding();
                                      zero(zeroed, 0, kText.size());
                                      release(zeroed);
                                      std::thread other([&] { release(holding()); });
                                      other.join();
                                    }),
              1);
    release(keptPastTheCall);
  }
  EXPECT_EQ(heapBlocksLeftHolding(kText, [&] { release(holding()); }), 1);
}

// Reading a token answer or a registration answer gives no heap block back that still holds its
// secrets: the parse's copy of the body is zeroed like the body buffer it came from.
TEST(McpAnswerReading, LeavesNoSecretOfTheAnswerInTheHeap) {
  const std::string access = "access-token-that-must-not-outlive-its-answer";
  const std::string refresh = "refresh-token-that-must-not-outlive-its-answer";
  const std::string secret = "client-secret-that-must-not-outlive-its-answer";
  const std::string tokens = R"({"token_type":"Bearer","access_token":")" + access + R"(","refresh_token":")" +
                             refresh + R"(","expires_in":3600})";
  const std::string registration = R"({"client_id":"tracker-client","client_secret":")" + secret + R"("})";
  struct Case {
    std::string_view secret;
    bool tokens;
  };
  for (const Case c : {Case{access, true}, Case{refresh, true}, Case{secret, false}}) {
    const int left = heapBlocksLeftHolding(c.secret, [&] {
      OAuthAnswerMemory memory;
      if (c.tokens) {
        EXPECT_TRUE(oauth::parseOAuthTokenResponse(tokens, 1, &memory).has_value());
      } else {
        EXPECT_TRUE(oauth::parseClientRegistration(registration, "http://127.0.0.1:41000/auth/callback",
                                                   oauth::TokenEndpointAuthMethod::client_secret_post, false, &memory)
                        .has_value());
      }
    });
    EXPECT_EQ(left, 0) << c.secret;
  }
}
#endif

// ---- the runtime over a table allocator that refuses an answer memory ------------------------

// Hands every request to a TestStateAllocator, refusing the answer memory of the number given
// (counted from 1 since the last count() reset) and counting the answer memories asked for.
class AnswerRefusing {
 public:
  TestStateAllocator& counter() { return inner_; }
  const StateAllocator& allocator() const { return table_; }
  void refuseAnswer(int number) {
    std::lock_guard lock(mutex_);
    refuse_ = number;
    asked_ = 0;
    refused_ = 0;
  }
  int asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  int refused() const {
    std::lock_guard lock(mutex_);
    return refused_;
  }

 private:
  static void* allocate(void* self, std::size_t size, std::size_t alignment) {
    auto& m = *static_cast<AnswerRefusing*>(self);
    if (size == sizeof(OAuthAnswerMemory)) {
      std::lock_guard lock(m.mutex_);
      if (++m.asked_ == m.refuse_) {
        ++m.refused_;
        return nullptr;
      }
    }
    return m.inner_.allocator().allocate(size, alignment);
  }
  static void* remap(void* self, void* block, std::size_t oldSize, std::size_t alignment, std::size_t newSize) {
    return static_cast<AnswerRefusing*>(self)->inner_.allocator().remap(block, oldSize, alignment, newSize);
  }
  static void free(void* self, void* block, std::size_t size, std::size_t alignment) {
    static_cast<AnswerRefusing*>(self)->inner_.allocator().free(block, size, alignment);
  }

  TestStateAllocator inner_;
  StateAllocator table_{this, allocate, remap, free};
  mutable std::mutex mutex_;
  int refuse_ = 0;
  int asked_ = 0;
  int refused_ = 0;
};

// Outlives every fixture and every record made from it.
AnswerRefusing& refusingTable() {
  static AnswerRefusing table;
  return table;
}

// The blocks the table's allocator held when the registry was handed the review's demand.
std::uint64_t blocksAtTheDemand = 0;
decltype(McpRefreshCallbacks::applyReauthorizationDemand) realDemand = nullptr;
std::expected<std::uint8_t, Error> demandCounted(McpManagementState& m, const McpDemandReview& d) noexcept {
  blocksAtTheDemand = refusingTable().counter().liveBlocks();
  return realDemand(m, d);
}

class McpSecretReadingTest : public testing::McpRefreshSchedulerTest {
 protected:
  void SetUp() override {
    McpRefreshSchedulerTest::SetUp();
    table_.refuseAnswer(0);
    fake_.setAuthMethod("client_secret_post");
    management_->registry.allocator = table_.allocator();
    runtime().allocator = &management_->registry.allocator;
    baseline_ = table_.counter().liveBlocks();
  }
  void TearDown() override {
    table_.refuseAnswer(0);
    McpRefreshSchedulerTest::TearDown();
    engine_.reset();
    EXPECT_EQ(table_.counter().liveBlocks(), baseline_);
  }
  std::size_t requestsTo(std::string_view target) {
    std::size_t n = 0;
    for (const auto& q : fake_.http().requests()) n += q.target == target;
    return n;
  }

  AnswerRefusing& table_ = refusingTable();
  std::uint64_t baseline_ = 0;
};

// A sign-in whose answer memory is refused (the registration's, then the exchange's) sends
// nothing: the registry operation it opened is removed, as for any refusal before sending, and
// the server is not sent back to a new sign-in; the sign-in after it gets through.
TEST_F(McpSecretReadingTest, ASignInShortOfItsAnswerMemorySentNothingAndRemovesItsOperation) {
  createOAuthServer();
  ASSERT_FALSE(HasFatalFailure());
  struct Case {
    int refused;  // which answer memory of the sign-in
    std::string_view unsent;
  };
  for (const Case c : {Case{1, "/register"}, Case{2, "/token"}}) {
    const std::string status(oauth().status);
    ASSERT_NE(status, kOAuthReady) << c.refused;
    table_.refuseAnswer(c.refused);
    const std::size_t before = requestsTo(c.unsent);
    opened_.clear();
    ASSERT_EQ(authorizeMcpServer(runtime(), management_->registry.document.generation, server(0)->id).code, 0);
    ASSERT_TRUE(stepUntil([&] { return !opened_.empty() || runtime().currentAttempt == nullptr; })) << c.refused;
    if (runtime().currentAttempt != nullptr) {
      FakeBrowser browser({.caFile = fake_.caFile()});
      ASSERT_EQ(browser.open(opened_).status, 200) << c.refused;
      ASSERT_TRUE(stepUntil([&] { return runtime().currentAttempt == nullptr; })) << c.refused;
    }
    settle();
    EXPECT_EQ(table_.refused(), 1) << c.refused;
    EXPECT_EQ(requestsTo(c.unsent), before) << c.refused;
    EXPECT_FALSE(management_->registry.document.oauth_operation) << c.refused;
    EXPECT_NE(oauth().status, kOAuthReauthRequired) << c.refused;
    EXPECT_NE(oauth().status, kOAuthReady) << c.refused;
  }
  table_.refuseAnswer(0);
  signIn();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_GE(table_.asked(), 1);  // the exchange's, and the registration's when it registers again
}

// The review's copies of a demand are all made in the table's memory: when the registry takes the
// demand, the table's allocator holds the record list as well as the server id, the scope list and
// its scope.
TEST_F(McpSecretReadingTest, TheReviewKeepsItsRecordsInTheTablesMemory) {
  authorized();
  ASSERT_FALSE(HasFatalFailure());
  realDemand = scheduler_->callbacks.applyReauthorizationDemand;
  scheduler_->callbacks.applyReauthorizationDemand = demandCounted;
  const std::string scope = "tracker.read.every-project-and-every-issue-of-the-workspace";
  McpSecretLease& lease = *runtime().leases[0];
  const std::string_view added[] = {scope};
  lockSecretLease(lease);
  lease.demand.consentEpoch = lease.current->consentEpoch;
  lease.demand.tokenRevision = lease.current->tokenRevision;
  auto scopes = sortUniqueStrings(&lease.memory, {}, added);
  if (scopes) lease.demand.scopes = std::move(*scopes);
  lease.demand.listPresent = 1;
  lease.demand.scopesGiven = 1;
  lease.demand.pending = 1;
  unlockSecretLease(lease);
  ASSERT_TRUE(scopes.has_value());
  // Strings this long take a block of their own; a shorter server id lives in its record.
  const std::uint64_t texts = 1 + (lease.serverId.size() > 15 ? 1 : 0);
  const std::uint64_t before = table_.counter().liveBlocks();
  blocksAtTheDemand = 0;
  EXPECT_TRUE(reviewReauthorizationDemands(*scheduler_));
  EXPECT_EQ(oauth().status, kOAuthReauthRequired);
  // The record list, the scope list, and the texts.
  EXPECT_GE(blocksAtTheDemand, before + 2 + texts);
}

}  // namespace
}  // namespace app::mcp
