// The last records of the sign-in and the refresh that keep their bytes in memory of their own,
// read from the side of their bounds and their moves: an id held in its own bytes takes up to
// its capacity and refuses anything longer whole; an answer carrying its arena, moved or
// assigned, gives each block back once; a secret moved between two memories is copied into
// the target's and leaves nothing in the source's; the memories taken whole for a callback's
// code and a refresh's two secrets hold the largest that can come.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/base/errors.h"
#include "app/base/state_allocator.h"
#include "app/base/state_memory_resource.h"
#include "app/mcp/mcp_credentials.h"
#include "app/mcp/mcp_oauth_worker.h"
#include "app/mcp/mcp_refresh_fixture_test.h"
#include "app/mcp/mcp_oauth_transitions.h"
#include "app/mcp/mcp_refresh_scheduler.h"
#include "app/oauth/callback_server.h"
#include "app/oauth/secret_bytes.h"
#include "app/oauth/secret_memory.h"

namespace app::mcp {
namespace {

using testing_support::FakeBrowser;

template <std::size_t N>
bool allZero(const oauth::SecretMemory<N>& memory, const void* from, std::size_t bytes) {
  EXPECT_TRUE(memory.holds(from));
  const auto* p = static_cast<const unsigned char*>(from);
  for (std::size_t i = 0; i < bytes; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// ---- the ids held in their own bytes ----------------------------------------------------------

TEST(McpIdTextBounds, HoldsUpToItsCapacityAndRefusesALongerIdWhole) {
  constexpr std::size_t kCap = McpIdText::kCapacity;
  static_assert(kCap == 256, "the registry's ids are at most 256 bytes");
  struct Case {
    std::size_t length;
    bool held;
  };
  const Case cases[] = {{0, true}, {1, true}, {kCap - 1, true}, {kCap, true}, {kCap + 1, false}, {4 * kCap, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::string text(c.length, 'x');
    if (!text.empty()) text.back() = 'z';  // a cut id would lose its last byte
    McpIdText id;
    ASSERT_TRUE(id.assign("v1/earlier-id"));
    EXPECT_EQ(id.assign(text), c.held);
    EXPECT_EQ(McpIdText::fits(text), c.held);
    if (c.held) {
      EXPECT_EQ(id.view(), text);
    } else {
      // Refused: neither cut to a shorter id nor the earlier one left in place.
      EXPECT_TRUE(id.empty());
      EXPECT_EQ(id.view(), "");
    }
  }
}

// ---- answers that carry their arena -----------------------------------------------------------

const std::string kLong(200, 'q');  // past any short-string buffer: each text is a block

template <class Answer>
Answer filledAnswer(TestStateAllocator& t, std::string_view tag) {
  Answer a(makeStateRecord<StateMemoryResource>(t.allocator(), t.allocator()));
  a.issuer.assign(std::string(tag) + kLong);
  a.resource.assign(std::string(tag) + kLong);
  a.redirectUri.assign(std::string(tag) + kLong);
  a.clientId.assign(std::string(tag) + kLong);
  a.serverId.assign(tag);
  a.code = 0;
  return a;
}

template <class Answer>
void movesGiveEachBlockBackOnce() {
  TestStateAllocator t;
  {
    Answer first = filledAnswer<Answer>(t, "first");
    const std::uint64_t heldByOne = t.liveBlocks();
    ASSERT_GE(heldByOne, 5u);  // the arena record and four texts
    EXPECT_TRUE(t.holds(first.issuer.data()));

    // Moved by construction: the texts keep their blocks, the arena goes with them.
    const char* issuerBlock = first.issuer.data();
    Answer second(std::move(first));
    EXPECT_EQ(second.issuer.data(), issuerBlock);
    EXPECT_EQ(std::string_view(second.issuer), "first" + kLong);
    EXPECT_EQ(second.serverId.view(), "first");
    EXPECT_EQ(t.liveBlocks(), heldByOne);

    // Assigned onto an answer with an arena of its own: that one's blocks go, these stay.
    Answer third = filledAnswer<Answer>(t, "third");
    EXPECT_EQ(t.liveBlocks(), 2 * heldByOne);
    third = std::move(second);
    EXPECT_EQ(t.liveBlocks(), heldByOne);
    EXPECT_EQ(third.issuer.data(), issuerBlock);
    EXPECT_EQ(std::string_view(third.clientId), "first" + kLong);
    EXPECT_TRUE(t.holds(third.clientId.data()));

    // Assigned onto itself: nothing changes.
    Answer& same = third;
    third = std::move(same);
    EXPECT_EQ(std::string_view(third.issuer), "first" + kLong);
    EXPECT_EQ(t.liveBlocks(), heldByOne);

    // Assigned onto a refusal without an arena, and a refusal assigned back over it.
    Answer refusal;
    refusal = std::move(third);
    EXPECT_EQ(std::string_view(refusal.resource), "first" + kLong);
    EXPECT_EQ(t.liveBlocks(), heldByOne);
    refusal = Answer{};
    EXPECT_EQ(t.liveBlocks(), 0u);
    // The moved-from answers (first, second, third) are destroyed here: none frees a block
    // again (the test allocator aborts on a block it no longer holds).
  }
  EXPECT_EQ(t.liveBlocks(), 0u);
}

TEST(McpAnswerArena, AConsentEchoMovedOrAssignedGivesEachBlockBackOnce) {
  movesGiveEachBlockBackOnce<McpAwaitingTokensAnswer>();
}

TEST(McpAnswerArena, ACodeExchangeMovedOrAssignedGivesEachBlockBackOnce) {
  movesGiveEachBlockBackOnce<McpCodeExchangeBegin>();
}

TEST(McpAnswerArena, ACodeExchangesSecretLocatorMovesWithItsArena) {
  TestStateAllocator t;
  {
    McpCodeExchangeBegin a(makeStateRecord<StateMemoryResource>(t.allocator(), t.allocator()));
    a.clientSecretRef.emplace("v1/" + kLong, a.arena());
    const char* block = a.clientSecretRef->data();
    EXPECT_TRUE(t.holds(block));
    McpCodeExchangeBegin b;
    b = std::move(a);
    ASSERT_TRUE(b.clientSecretRef.has_value());
    EXPECT_EQ(b.clientSecretRef->data(), block);
    EXPECT_EQ(std::string_view(*b.clientSecretRef), "v1/" + kLong);
  }
  EXPECT_EQ(t.liveBlocks(), 0u);
}

// ---- secrets moved between memories -----------------------------------------------------------

TEST(McpSecretMove, BetweenTwoMemoriesTheSecretIsCopiedAndNothingStaysInTheSource) {
  oauth::SecretMemory<256> source;
  oauth::SecretMemory<256> target;
  const std::string secret(100, 's');
  oauth::SecretBytes from(secret, &source);
  const char* sourceBlock = from.view().data();
  ASSERT_TRUE(source.holds(sourceBlock));
  oauth::SecretBytes to(&target);
  to = std::move(from);
  EXPECT_EQ(to.view(), secret);
  EXPECT_TRUE(target.holds(to.view().data()));
  EXPECT_TRUE(from.empty());
  EXPECT_TRUE(allZero(source, sourceBlock, secret.size()));
}

TEST(McpSecretMove, ACopyTheTargetRefusesLeavesTheSourceAsItWas) {
  oauth::SecretMemory<64> source;
  oauth::SecretMemory<16> target;
  const std::string secret(40, 'r');
  oauth::SecretBytes from(secret, &source);
  oauth::SecretBytes to(&target);
  EXPECT_THROW(to = std::move(from), std::bad_alloc);
  EXPECT_EQ(from.view(), secret);
  EXPECT_TRUE(source.holds(from.view().data()));
  EXPECT_TRUE(to.empty());
}

TEST(McpSecretMove, ABlockGivenBackOnAnotherThreadIsZeroedAndTakenBack) {
  oauth::SecretMemory<64> memory;
  auto secret = std::make_unique<oauth::SecretBytes>(std::string(64, 'k'), &memory);
  const char* block = secret->view().data();
  std::thread([&] { secret.reset(); }).join();
  EXPECT_TRUE(allZero(memory, block, 64));
  // Taken back whole: the same 64 bytes are had again.
  oauth::SecretBytes again(std::string(64, 'm'), &memory);
  EXPECT_EQ(again.view().data(), block);
}

TEST(McpSecretMove, AnyTextGivenBackToASecretMemoryIsZeroedWhileTheMemoryLives) {
  // The answer's texts (a client id, a token's text) are plain strings in the answer memory: the
  // memory itself zeroes what they give back, the earlier block and the last one alike.
  oauth::SecretMemory<512> memory;
  const char* earlier = nullptr;
  const char* last = nullptr;
  {
    std::pmr::string first(100, 'a', &memory);
    std::pmr::string second(100, 'b', &memory);
    earlier = first.data();
    last = second.data();
  }
  EXPECT_TRUE(allZero(memory, earlier, 100));
  EXPECT_TRUE(allZero(memory, last, 100));
}

// ---- the memories taken whole before a wait or a refresh --------------------------------------

TEST(McpWholeMemories, TheCodeMemoryHoldsTheLongestCodeAndNothingLonger) {
  const std::size_t longest = oauth::kMcpCallbackRules.maxCodeBytes;
  ASSERT_EQ(longest, oauth::kMaxAuthorizationCodeBytes);
  {
    oauth::AuthorizationCodeMemory memory;
    auto code = oauth::copyAuthorizationCode(std::string(longest, 'c'), longest, &memory);
    ASSERT_TRUE(code.has_value());
    EXPECT_TRUE(memory.holds(code->view().data()));
    EXPECT_EQ(code->view().size(), longest);
  }
  {
    oauth::AuthorizationCodeMemory memory;
    auto code = oauth::copyAuthorizationCode(std::string(longest + 1, 'c'), longest, &memory);
    ASSERT_FALSE(code.has_value());
    EXPECT_EQ(code.error(), Error::FieldTooLarge);
  }
}

TEST(McpWholeMemories, AValidCallbacksCodeIsKeptInTheCodeMemory) {
  oauth::AuthorizationCodeMemory memory;
  const std::string stateToken(43, 'S');
  oauth::McpCallbackHandlerState state;
  state.memory = &memory;
  state.expectedState = stateToken;
  const std::string code(7000, 'C');
  const std::string target = "/auth/callback?state=" + stateToken + "&code=" + code;
  auto answer = oauth::handleMcpOAuthCallback(state, oauth::CallbackRequestView{target});
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->bad);
  ASSERT_TRUE(state.done);
  EXPECT_FALSE(state.failed);
  EXPECT_EQ(state.code.view(), code);
  EXPECT_TRUE(memory.holds(state.code.view().data()));
}

TEST(McpWholeMemories, ARefreshAttemptsMemoryHoldsTwoSecretsOfTheLongestStored) {
  using RefreshSecrets = decltype(McpRefreshAttempt::secrets);
  RefreshSecrets memory;
  oauth::SecretBytes clientSecret(std::string(kMaxMcpSecretBytes, 'a'), &memory);
  oauth::SecretBytes refreshToken(std::string(kMaxMcpSecretBytes, 'b'), &memory);
  EXPECT_TRUE(memory.holds(clientSecret.view().data()));
  EXPECT_TRUE(memory.holds(refreshToken.view().data()));
  EXPECT_EQ(refreshToken.view(), std::string(kMaxMcpSecretBytes, 'b'));
}

// ---- the client secret read back for the code exchange ----------------------------------------

// Notes the size of every byte block (alignment 1, a secret's kind) asked of the process's
// default memory resource while it is installed. It lives as long as the process: a block made
// while it was installed is given back through it later.
class ByteBlocksOfTheDefault final : public std::pmr::memory_resource {
 public:
  static ByteBlocksOfTheDefault& instance() {
    static ByteBlocksOfTheDefault* const seen = new ByteBlocksOfTheDefault;
    return *seen;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    sizes_.clear();
  }
  [[nodiscard]] bool asked(std::size_t bytes) const {
    std::lock_guard lock(mutex_);
    return std::find(sizes_.begin(), sizes_.end(), bytes) != sizes_.end();
  }

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    if (alignment == 1) {
      std::lock_guard lock(mutex_);
      sizes_.push_back(bytes);
    }
    return std::pmr::new_delete_resource()->allocate(bytes, alignment);
  }
  void do_deallocate(void* block, std::size_t bytes, std::size_t alignment) override {
    std::pmr::new_delete_resource()->deallocate(block, bytes, alignment);
  }
  [[nodiscard]] bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }

  mutable std::mutex mutex_;
  std::vector<std::size_t> sizes_;
};

std::pmr::memory_resource* defaultBeforeTheExchange = nullptr;

// Opens the code exchange as the table does, and from there on watches the default resource.
McpCodeExchangeBegin exchangeWatched(McpManagementState& m, std::string_view serverId) noexcept {
  ByteBlocksOfTheDefault::instance().clear();
  defaultBeforeTheExchange = std::pmr::set_default_resource(&ByteBlocksOfTheDefault::instance());
  return beginCodeExchange(m, serverId);
}

class McpExchangeSecretRead : public testing::McpRefreshSchedulerTest {};

// The client secret read back from the credential store for the exchange is made in the
// runtime's memory from the start: no block of its size is asked of the default resource
// between the code exchange's opening and its order handed to the worker.
TEST_F(McpExchangeSecretRead, TheClientSecretIsReadIntoTheRuntimesMemory) {
  fake_.setAuthMethod("client_secret_basic");
  createOAuthServer();
  opened_.clear();
  runtime().beginCodeExchange = exchangeWatched;
  ASSERT_EQ(authorizeMcpServer(runtime(), management_->registry.document.generation, std::string(server(0)->id)).code, 0);
  ASSERT_TRUE(stepUntil([&] { return !opened_.empty(); }));
  FakeBrowser browser({.caFile = fake_.caFile()});
  ASSERT_EQ(browser.open(opened_).status, 200);
  std::size_t secretBytes = 0;
  ASSERT_TRUE(stepUntil([&] {
    const McpAuthorizationAttempt* a = runtime().currentAttempt.get();
    if (a == nullptr || a->worker == nullptr || a->worker->order.kind != McpOAuthOrderKind::exchange) {
      return a == nullptr;
    }
    if (defaultBeforeTheExchange != nullptr) {
      std::pmr::set_default_resource(defaultBeforeTheExchange);
      defaultBeforeTheExchange = nullptr;
    }
    if (a->worker->order.clientSecret) secretBytes = a->worker->order.clientSecret->view().size();
    return true;
  }));
  if (defaultBeforeTheExchange != nullptr) std::pmr::set_default_resource(defaultBeforeTheExchange);
  defaultBeforeTheExchange = nullptr;
  ASSERT_NE(secretBytes, 0u);
  EXPECT_FALSE(ByteBlocksOfTheDefault::instance().asked(secretBytes));
  ASSERT_TRUE(stepUntil([&] { return runtime().currentAttempt == nullptr; }));
  EXPECT_EQ(oauth().status, kOAuthReady);
  settle();
}

}  // namespace
}  // namespace app::mcp
