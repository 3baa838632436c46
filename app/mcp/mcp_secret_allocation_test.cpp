// The answers and secrets of the runtime's jobs over a test allocator in their tables: a
// sign-in's registration answer (client id and secret), the code the browser brought and the
// tokens, a due refresh's secrets read back and its new tokens, the requests' buffers and the
// review's copies of a lease's demand live in memory of the table's allocator while the job
// runs and are given back when it ends; with each of the allocator's requests
// refused in turn, every road ends as a shortage should and leaves nothing behind.
#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "app/base/state_allocator.h"
#include "app/mcp/mcp_oauth_worker.h"
#include "app/mcp/mcp_refresh_fixture_test.h"
#include "app/mcp/adapter_blocks_test.h"
#include "app/mcp/transport_blocks_test.h"
#include "app/mcp/reauth_blocks_test.h"

namespace app::mcp {
namespace {

using testing_support::FakeBrowser;

// Hands every request to a TestStateAllocator and keeps the extent of each live block, so a test
// can ask which block a text lies in (an answer's texts share one block), and counts the answer
// memories it was asked for and that were refused.
class BlockMap {
 public:
  BlockMap() = default;
  BlockMap(const BlockMap&) = delete;
  BlockMap& operator=(const BlockMap&) = delete;

  TestStateAllocator& counter() { return inner_; }
  const StateAllocator& allocator() const { return table_; }
  // The live block that `p` lies in, or null.
  const void* blockOf(const void* p) const {
    std::lock_guard lock(mutex_);
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    auto it = live_.upper_bound(at);
    if (p == nullptr || it == live_.begin()) return nullptr;
    --it;
    return at < it->first + it->second ? reinterpret_cast<const void*>(it->first) : nullptr;
  }
  bool live(const void* block) const { return block != nullptr && inner_.holds(block); }
  int refusedAnswerMemories() const {
    std::lock_guard lock(mutex_);
    return refusedAnswers_;
  }
  // The requests' buffers (a registration's or a token request's) handed out and refused.
  int requestBuffersMade() const {
    std::lock_guard lock(mutex_);
    return buffersMade_;
  }
  int refusedRequestBuffers() const {
    std::lock_guard lock(mutex_);
    return refusedBuffers_;
  }
  // Refuses the nth request for a block of `size` from now on (counted from 1), whatever other
  // requests come between: the number of a particular block in a walk moves with the steps the
  // UI thread happens to run while a worker works. 0 ends it.
  void refuseNthOfSize(std::size_t size, int nth) {
    std::lock_guard lock(mutex_);
    refuseSize_ = size;
    refuseNth_ = nth;
    seenOfSize_ = 0;
  }

 private:
  static void* allocate(void* self, std::size_t size, std::size_t alignment) {
    auto& m = *static_cast<BlockMap*>(self);
    bool refuse = false;
    {
      std::lock_guard lock(m.mutex_);
      refuse = m.refuseNth_ > 0 && size == m.refuseSize_ && ++m.seenOfSize_ == m.refuseNth_;
    }
    void* block = refuse ? nullptr : m.inner_.allocator().allocate(size, alignment);
    std::lock_guard lock(m.mutex_);
    if (block != nullptr) {
      m.live_[reinterpret_cast<std::uintptr_t>(block)] = size;
      if (size == sizeof(oauth::OAuthRequestBuffers)) ++m.buffersMade_;
    } else if (size == sizeof(oauth::OAuthAnswerMemory)) {
      ++m.refusedAnswers_;
    } else if (size == sizeof(oauth::OAuthRequestBuffers)) {
      ++m.refusedBuffers_;
    }
    return block;
  }
  static void* remap(void* self, void* block, std::size_t oldSize, std::size_t alignment, std::size_t newSize) {
    auto& m = *static_cast<BlockMap*>(self);
    void* moved = m.inner_.allocator().remap(block, oldSize, alignment, newSize);
    std::lock_guard lock(m.mutex_);
    if (moved != nullptr) {
      m.live_.erase(reinterpret_cast<std::uintptr_t>(block));
      m.live_[reinterpret_cast<std::uintptr_t>(moved)] = newSize;
    }
    return moved;
  }
  static void free(void* self, void* block, std::size_t size, std::size_t alignment) {
    auto& m = *static_cast<BlockMap*>(self);
    {
      std::lock_guard lock(m.mutex_);
      m.live_.erase(reinterpret_cast<std::uintptr_t>(block));
    }
    m.inner_.allocator().free(block, size, alignment);
  }

  TestStateAllocator inner_;
  StateAllocator table_{this, allocate, remap, free};
  mutable std::mutex mutex_;
  std::map<std::uintptr_t, std::size_t> live_;
  int refusedAnswers_ = 0;
  int buffersMade_ = 0;
  int refusedBuffers_ = 0;
  std::size_t refuseSize_ = 0;
  int refuseNth_ = 0;
  int seenOfSize_ = 0;
};

// Outlives every fixture and every record made from it.
BlockMap& blocksOfTheTables() {
  static BlockMap blocks;
  return blocks;
}

// The blocks the answers' texts lay in when the registry was handed them, and whether each was
// then a live block of the table's allocator.
struct Seen {
  const void* clientId = nullptr;
  bool clientIdInline = false;  // short enough to be held in the string itself
  const void* clientSecret = nullptr;
  const void* access = nullptr;
  const void* refresh = nullptr;
  const void* demandServerId = nullptr;
  const void* demandScopes = nullptr;
  const void* demandScope = nullptr;
  // The refresh worker's order while it runs: the client secret and the refresh token read
  // from the credential store, and the refresh attempt's own block.
  const void* orderClientSecret = nullptr;
  const void* orderRefresh = nullptr;
  const void* refreshAttempt = nullptr;
  bool orderHeld = false;  // both in live blocks of the table's allocator
  // The code the browser brought: in the callback worker's result before it is collected, and
  // in the exchange worker's order while it runs.
  const void* callbackCode = nullptr;
  const void* exchangeCode = nullptr;
  bool codesHeld = false;  // each in a live block of the table's allocator when seen
  int calls = 0;
} seen;

decltype(McpAuthorizationCallbacks::applyDynamicRegistration) realRegistration = nullptr;
decltype(McpAuthorizationCallbacks::finishCodeExchange) realExchange = nullptr;
decltype(McpRefreshCallbacks::applyRefreshResult) realRefresh = nullptr;
decltype(McpRefreshCallbacks::applyReauthorizationDemand) realDemand = nullptr;

const void* blockOf(const void* p) { return blocksOfTheTables().blockOf(p); }

std::expected<McpMutationOutcome, Error> registrationSeen(McpManagementState& m, const McpRegisteredClient& c) noexcept {
  seen.clientId = blockOf(c.clientId.data());
  seen.clientIdInline = seen.clientId == nullptr && c.clientId.size() < 16;
  seen.clientSecret = c.clientSecret ? blockOf(c.clientSecret->data()) : nullptr;
  ++seen.calls;
  return realRegistration(m, c);
}
std::expected<McpMutationOutcome, Error> exchangeSeen(McpManagementState& m, const McpIssuedTokens& t) noexcept {
  seen.access = blockOf(t.accessToken.data());
  seen.refresh = t.refreshToken ? blockOf(t.refreshToken->data()) : nullptr;
  ++seen.calls;
  return realExchange(m, t);
}
std::expected<McpMutationOutcome, Error> refreshSeen(McpManagementState& m, const McpRefreshResult& r,
                                                     McpRefreshCompletion* completion) noexcept {
  seen.access = blockOf(r.accessToken.data());
  seen.refresh = r.refreshToken ? blockOf(r.refreshToken->data()) : nullptr;
  ++seen.calls;
  return realRefresh(m, r, completion);
}
std::expected<std::uint8_t, Error> demandSeen(McpManagementState& m, const McpDemandReview& d) noexcept {
  seen.demandServerId = blockOf(d.serverId.data());
  seen.demandScopes = blockOf(d.scopes.data());
  seen.demandScope = d.scopes.empty() ? nullptr : blockOf(d.scopes[0].data());
  ++seen.calls;
  return realDemand(m, d);
}

// Longer than a string's own buffer, so each copy of it takes memory.
const std::string kScope = "tracker.read.every-project-and-every-issue-of-the-workspace";

class McpSecretAllocationTest : public testing::McpRefreshSchedulerTest {
 protected:
  void SetUp() override {
    McpRefreshSchedulerTest::SetUp();
    counter().refuseRequest(0);
    // A client with a secret, so the registration answers one.
    fake_.setAuthMethod("client_secret_post");
    management_->registry.allocator = blocks_.allocator();
    runtime().allocator = &management_->registry.allocator;
    realRegistration = runtime().applyDynamicRegistration;
    realExchange = runtime().finishCodeExchange;
    runtime().applyDynamicRegistration = registrationSeen;
    runtime().finishCodeExchange = exchangeSeen;
    seen = Seen{};
    baseline_ = counter().liveBlocks();
    secretsBefore_ = liveSharedSecretsForTesting();
  }
  void TearDown() override {
    counter().refuseRequest(0);
    McpRefreshSchedulerTest::TearDown();
    engine_.reset();
    EXPECT_EQ(counter().liveBlocks(), baseline_);
  }
  TestStateAllocator& counter() { return blocks_.counter(); }
  // The scheduler over the runtime, with the registry's refresh and demand callbacks watched.
  void watchedScheduler() {
    makeScheduler();
    realRefresh = scheduler_->callbacks.applyRefreshResult;
    realDemand = scheduler_->callbacks.applyReauthorizationDemand;
    scheduler_->callbacks.applyRefreshResult = refreshSeen;
    scheduler_->callbacks.applyReauthorizationDemand = demandSeen;
  }
  std::uint64_t generation() const { return management_->registry.document.generation; }
  // The blocks of the leases alive (each with its server id and one current secret with its
  // bytes), all from the table's allocator.
  std::uint64_t leaseBlocks() const { return 4 * (liveSharedSecretsForTesting() - secretsBefore_); }
  // The blocks of the runtime's lease lists, from the same allocator.
  std::uint64_t listBlocks() { return testing::blocksOfLeaseLists(runtime(), counter()); }
  // The blocks the authority's pending reauthorizations hold, from the same allocator.
  std::uint64_t reauthBlocks() { return testing::blocksOfReauthorizations(management_->authority, counter()); }
  // The blocks the engine's adapters hold, with their connectors, notes and transport contexts,
  // from the same allocator.
  std::uint64_t transportBlocks() {
    McpRuntimeState* const state = engine_ ? engine_->state() : nullptr;
    return testing::blocksOfRunningTransports(state, counter()) + testing::blocksOfRunningAdapters(state, counter());
  }
  std::uint64_t summaryBlocks() {
    return testing::blocksOfSummary(management_->summary, management_->proofs, counter());
  }
  void expectNothingLeft(std::uint64_t n) {
    EXPECT_EQ(runtime().currentAttempt, nullptr) << n;
    if (scheduler_) {
      EXPECT_EQ(scheduler_->attempt, nullptr) << n;
    }
    EXPECT_FALSE(management_->registry.document.oauth_operation) << n;
    EXPECT_EQ(counter().liveBlocks(), baseline_ + leaseBlocks() + listBlocks() + reauthBlocks() + summaryBlocks() + testing::blocksOfDocument(management_->registry.document) + transportBlocks()) << n;
  }
  void makeDue() {
    now_ = *oauth().grant->expires_at_unix_ms + 1000;
    scheduler_->retryAtMs.reset();
  }
  // Runs the due refresh to its collection; false when none started. Notes where the worker's
  // order holds its secrets while the worker runs.
  bool refreshToTheEnd() {
    startDueMcpRefresh(*scheduler_);
    if (scheduler_->attempt == nullptr) return false;
    const McpRefreshWorkerOrder& order = scheduler_->attempt->worker.order;
    seen.orderClientSecret = order.clientSecret ? blockOf(order.clientSecret->view().data()) : nullptr;
    seen.orderRefresh = blockOf(order.refreshToken.view().data());
    seen.refreshAttempt = blockOf(scheduler_->attempt.get());
    seen.orderHeld = blocks_.live(seen.orderClientSecret) && blocks_.live(seen.orderRefresh);
    for (int i = 0; i < 100 && scheduler_->attempt != nullptr; ++i) {
      const std::uint64_t seenWakes = wakes_.seen();
      if (scheduleMcpTokenRefresh(*scheduler_)) break;
      if (!wakes_.waitPast(seenWakes, std::chrono::seconds(60))) break;
    }
    return true;
  }
  // Signs the server in as signIn() does, noting where the code the browser brought lies: in
  // the callback worker's result once it has finished (before the runtime collects it), and in
  // the exchange worker's order while that runs.
  void signInWatchingTheCode() {
    opened_.clear();
    ASSERT_EQ(authorizeMcpServer(runtime(), generation(), server(0)->id).code, 0);
    ASSERT_TRUE(stepUntil([&] { return !opened_.empty(); }));
    FakeBrowser browser({.caFile = fake_.caFile()});
    ASSERT_EQ(browser.open(opened_).status, 200);
    bool callbackHeld = false, exchangeHeld = false;
    ASSERT_TRUE(stepUntil([&] {
      const McpAuthorizationAttempt* a = runtime().currentAttempt.get();
      if (a == nullptr) return true;
      const McpOAuthWorker* w = a->worker.get();
      if (w == nullptr) return false;
      if (w->order.kind == McpOAuthOrderKind::callback && w->finished.load(std::memory_order_acquire) != 0 &&
          seen.callbackCode == nullptr) {
        seen.callbackCode = blockOf(w->result.code.view().data());
        callbackHeld = !w->result.code.empty() && blocks_.live(seen.callbackCode);
      }
      if (w->order.kind == McpOAuthOrderKind::exchange && seen.exchangeCode == nullptr) {
        seen.exchangeCode = blockOf(w->order.code.view().data());
        exchangeHeld = !w->order.code.empty() && blocks_.live(seen.exchangeCode);
      }
      return false;
    }));
    seen.codesHeld = callbackHeld && exchangeHeld;
    ASSERT_EQ(oauth().status, kOAuthReady);
    settle();
    ASSERT_EQ(runtime().leases.size(), 1u);
  }
  // A demand for a scope beyond the grant, left on the binding's lease as a connection leaves it.
  void leaveDemand() {
    McpSecretLease& lease = *runtime().leases[0];
    const std::string_view added[] = {kScope};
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
  }

  BlockMap& blocks_ = blocksOfTheTables();
  std::uint64_t baseline_ = 0;
  std::uint64_t secretsBefore_ = 0;
};

TEST_F(McpSecretAllocationTest, AnswersTokensAndDemandsAreTheTablesMemoryWhileTheJobRuns) {
  createOAuthServer();
  // The sign-in: the registration's client id and secret, then the tokens of the code
  // exchange, each in a block of the table's allocator when the registry takes them; the code
  // the browser brought likewise, in the callback's result and in the exchange's order.
  const int buffersBefore = blocks_.requestBuffersMade();
  signInWatchingTheCode();
  ASSERT_FALSE(HasFatalFailure());
  // The registration's and the code exchange's fixed buffers lay on the worker's stack: no block
  // of the table's allocator.
  EXPECT_EQ(blocks_.requestBuffersMade() - buffersBefore, 0);
  EXPECT_TRUE(seen.codesHeld);
  EXPECT_NE(seen.callbackCode, seen.exchangeCode);  // the callback's memory is not the attempt's
  EXPECT_FALSE(blocks_.live(seen.callbackCode));
  EXPECT_FALSE(blocks_.live(seen.exchangeCode));
  EXPECT_EQ(seen.calls, 2);
  EXPECT_TRUE(seen.clientId != nullptr || seen.clientIdInline);
  EXPECT_FALSE(blocks_.live(seen.clientId));
  for (const void* block : {seen.clientSecret, seen.access, seen.refresh}) {
    EXPECT_NE(block, nullptr);
    EXPECT_FALSE(blocks_.live(block));  // given back with the job
  }
  expectNothingLeft(0);

  // A due refresh: the new tokens likewise.
  watchedScheduler();
  makeDue();
  const std::uint64_t revision = oauth().grant->token_revision;
  seen = Seen{};
  const int refreshBuffersBefore = blocks_.requestBuffersMade();
  ASSERT_TRUE(refreshToTheEnd());
  EXPECT_EQ(oauth().grant->token_revision, revision + 1);
  EXPECT_EQ(blocks_.requestBuffersMade() - refreshBuffersBefore, 0);  // on the refresh worker's stack
  EXPECT_EQ(seen.calls, 1);
  EXPECT_NE(seen.access, nullptr);
  EXPECT_NE(seen.refresh, nullptr);
  EXPECT_FALSE(blocks_.live(seen.access));
  EXPECT_FALSE(blocks_.live(seen.refresh));
  // The client secret and the refresh token it sent, read from the credential store.
  EXPECT_TRUE(seen.orderHeld);
  EXPECT_EQ(seen.orderClientSecret, seen.refreshAttempt);  // its own memory, part of its block
  EXPECT_EQ(seen.orderRefresh, seen.refreshAttempt);
  EXPECT_FALSE(blocks_.live(seen.orderClientSecret));
  EXPECT_FALSE(blocks_.live(seen.orderRefresh));
  expectNothingLeft(0);

  // The review of a lease's demand: its copy of the server id and of the scope list.
  leaveDemand();
  ASSERT_FALSE(HasFatalFailure());
  seen = Seen{};
  EXPECT_TRUE(reviewReauthorizationDemands(*scheduler_));
  EXPECT_EQ(oauth().status, kOAuthReauthRequired);
  EXPECT_EQ(seen.calls, 1);
  for (const void* block : {seen.demandServerId, seen.demandScopes, seen.demandScope}) {
    EXPECT_NE(block, nullptr);
    EXPECT_FALSE(blocks_.live(block));
  }
  expectNothingLeft(0);
}

// Each road walked again with the table allocator's request number n refused, for every n up to
// the first walk that reaches no refusal. A sign-in whose registration's or exchange's answer
// memory is refused (refused by its kind first, then among the numbered requests) ends before
// that request is sent, a refresh whose answer memory is refused is retried later with the grant unchanged, and a review short of memory leaves the demand pending with the lease's lock given
// back. Each leaves nothing behind.
TEST_F(McpSecretAllocationTest, EachRefusedRequestEndsItsRoadAndLeavesNothing) {
  createOAuthServer();
  // One sign-in, driven as far as it goes; the requests the servers received meanwhile.
  const auto signInWalk = [&](std::uint64_t n) {
    opened_.clear();
    const std::size_t requestsBefore = fake_.http().requests().size();
    const McpAuthorizeAnswer begun = authorizeMcpServer(runtime(), generation(), server(0)->id);
    if (begun.error) {
      EXPECT_EQ(*begun.error, Error::OutOfMemory) << n;
    } else {
      EXPECT_EQ(begun.code, 0) << n;
      EXPECT_TRUE(stepUntil([&] { return !opened_.empty() || runtime().currentAttempt == nullptr; })) << n;
      if (runtime().currentAttempt != nullptr) {
        FakeBrowser browser({.caFile = fake_.caFile()});
        EXPECT_EQ(browser.open(opened_).status, 200) << n;
        EXPECT_TRUE(stepUntil([&] { return runtime().currentAttempt == nullptr; })) << n;
      }
    }
    std::vector<std::string> targets;
    const auto& requests = fake_.http().requests();
    for (std::size_t i = requestsBefore; i < requests.size(); ++i) targets.push_back(requests[i].target);
    return targets;
  };
  const auto sent = [](const std::vector<std::string>& targets, std::string_view target) {
    return std::find(targets.begin(), targets.end(), target) != targets.end();
  };

  // By kind, before anything is registered: the registration's answer memory.
  // Refused, the sign-in ends with nothing registered and nothing sent to either endpoint.
  struct Kind {
    const char* what;
    std::size_t size;
  };
  // (The requests' fixed buffers lie on the workers' stacks: no block of theirs is refused.)
  const Kind kinds[] = {
      {"the answer memory", sizeof(oauth::OAuthAnswerMemory)},
  };
  // One sign-in with the first block of the kind refused: it is that block that was refused,
  // the sign-in ended with nothing left, and neither the registration nor the exchange was sent.
  const auto walkRefusingKind = [&](const Kind& k) {
    const int answersBefore = blocks_.refusedAnswerMemories();
    const int buffersBefore = blocks_.refusedRequestBuffers();
    blocks_.refuseNthOfSize(k.size, 1);
    const std::vector<std::string> targets = signInWalk(0);
    blocks_.refuseNthOfSize(0, 0);
    settle();
    expectNothingLeft(0);
    const bool answer = k.size == sizeof(oauth::OAuthAnswerMemory);
    EXPECT_EQ(blocks_.refusedAnswerMemories() - answersBefore, answer ? 1 : 0);
    EXPECT_EQ(blocks_.refusedRequestBuffers() - buffersBefore, answer ? 0 : 1);
    EXPECT_NE(oauth().status, kOAuthReady);
    EXPECT_FALSE(sent(targets, "/register"));
    EXPECT_FALSE(sent(targets, "/token"));
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(std::string("the registration's ") + k.what);
    walkRefusingKind(k);
    EXPECT_FALSE(oauth().registration.client_id.has_value());
  }

  // By number: whatever is refused, the sign-in ends as a shortage should and leaves nothing;
  // one refused before the registration or the exchange was sent ended it there.
  for (std::uint64_t n = 1;; ++n) {
    ASSERT_LT(n, 300u);
    ASSERT_NE(oauth().status, kOAuthReady);
    counter().resetCounts();
    counter().refuseRequest(n);
    const int answersRefused = blocks_.refusedAnswerMemories();
    const int buffersRefused = blocks_.refusedRequestBuffers();
    const std::vector<std::string> targets = signInWalk(n);
    const bool refused = counter().requests() >= n;
    counter().refuseRequest(0);
    settle();
    expectNothingLeft(n);
    if (blocks_.refusedAnswerMemories() != answersRefused || blocks_.refusedRequestBuffers() != buffersRefused) {
      EXPECT_NE(oauth().status, kOAuthReady) << n;
      EXPECT_FALSE(sent(targets, "/token")) << n;
    }
    if (oauth().status == kOAuthReady) break;
    ASSERT_TRUE(refused) << n;
  }
  if (runtime().leases.empty()) {  // the last walk's rebind was the one refused
    ASSERT_EQ(rebindMcpAuthorization(runtime()).code, 0);
    settle();
  }
  ASSERT_EQ(runtime().leases.size(), 1u);

  // By kind, signing in again with the client registered (a connection's demand made the
  // server ask for it): the exchange's answer memory. Refused, nothing reaches the
  // token endpoint and the server has no tokens.
  watchedScheduler();
  leaveDemand();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(reviewReauthorizationDemands(*scheduler_));
  ASSERT_EQ(oauth().status, kOAuthReauthRequired);
  for (const Kind& k : kinds) {
    SCOPED_TRACE(std::string("the exchange's ") + k.what);
    walkRefusingKind(k);
    EXPECT_TRUE(oauth().registration.client_id.has_value());
  }

  // By kind, a due refresh: its answer memory. Refused, nothing is sent, the
  // refresh is retried later and the grant stays as it was. (By number, which block a request
  // number names moves with timing: the worker takes the refresh's HTTP blocks on its thread
  // while the UI thread's steps take theirs.)
  watchedScheduler();
  if (oauth().status != kOAuthReady) {
    signIn();
    ASSERT_FALSE(HasFatalFailure());
  }
  for (const Kind& k : kinds) {
    SCOPED_TRACE(std::string("the refresh's ") + k.what);
    makeDue();
    const std::uint64_t revision = oauth().grant->token_revision;
    const std::size_t refreshesBefore = refreshRequests();
    const int answersBefore = blocks_.refusedAnswerMemories();
    const int buffersBefore = blocks_.refusedRequestBuffers();
    blocks_.refuseNthOfSize(k.size, 1);
    refreshToTheEnd();
    blocks_.refuseNthOfSize(0, 0);
    expectNothingLeft(0);
    const bool answer = k.size == sizeof(oauth::OAuthAnswerMemory);
    EXPECT_EQ(blocks_.refusedAnswerMemories() - answersBefore, answer ? 1 : 0);
    EXPECT_EQ(blocks_.refusedRequestBuffers() - buffersBefore, answer ? 0 : 1);
    EXPECT_EQ(refreshRequests(), refreshesBefore);
    EXPECT_TRUE(scheduler_->retryAtMs);
    EXPECT_EQ(oauth().status, kOAuthReady);
    EXPECT_EQ(oauth().grant->token_revision, revision);
  }

  watchedScheduler();
  int unstarted = 0;
  for (std::uint64_t n = 1;; ++n) {
    ASSERT_LT(n, 200u);
    if (oauth().status != kOAuthReady) {
      signIn();
      ASSERT_FALSE(HasFatalFailure()) << n;
    }
    makeDue();
    const std::uint64_t revision = oauth().grant->token_revision;
    const std::size_t refreshesBefore = refreshRequests();
    const int answersRefused = blocks_.refusedAnswerMemories();
    const int buffersRefused = blocks_.refusedRequestBuffers();
    counter().resetCounts();
    counter().refuseRequest(n);
    const bool started = refreshToTheEnd();
    const bool refused = counter().requests() >= n;
    counter().refuseRequest(0);
    expectNothingLeft(n);
    if (!started && refused) {
      // Short before the worker started (the attempt, its order and its texts):
      // nothing was sent, and the refresh is retried later with the grant as it was.
      EXPECT_EQ(refreshRequests(), refreshesBefore) << n;
      EXPECT_TRUE(scheduler_->retryAtMs) << n;
      EXPECT_EQ(oauth().status, kOAuthReady) << n;
      EXPECT_EQ(oauth().grant->token_revision, revision) << n;
      ++unstarted;
    }
    if (blocks_.refusedAnswerMemories() != answersRefused || blocks_.refusedRequestBuffers() != buffersRefused) {
      // Nothing was sent: retried later, the grant as it was.
      EXPECT_EQ(refreshRequests(), refreshesBefore) << n;
      EXPECT_TRUE(scheduler_->retryAtMs) << n;
      EXPECT_EQ(oauth().status, kOAuthReady) << n;
      EXPECT_EQ(oauth().grant->token_revision, revision) << n;
    }
    if (!refused) {
      EXPECT_EQ(oauth().grant->token_revision, revision + 1);
      break;
    }
  }
  EXPECT_GT(unstarted, 0);

  // The review: a shortage leaves the demand pending for the next review, and the review that
  // gets through takes it.
  int shortReviews = 0;
  leaveDemand();
  ASSERT_FALSE(HasFatalFailure());
  McpSecretLease& lease = *runtime().leases[0];
  for (std::uint64_t n = 1;; ++n) {
    ASSERT_LT(n, 100u);
    const std::uint64_t before = counter().liveBlocks();
    counter().resetCounts();
    counter().refuseRequest(n);
    const bool accepted = reviewReauthorizationDemands(*scheduler_);
    const bool refused = counter().requests() >= n;
    counter().refuseRequest(0);
    ASSERT_EQ(lease.lockWord.load(), 0u) << n;
    if (lease.demand.pending == 0) {  // taken (refused only after the registry had it, if at all)
      EXPECT_TRUE(accepted) << n;
      EXPECT_EQ(oauth().status, kOAuthReauthRequired) << n;
      break;
    }
    ASSERT_TRUE(refused) << n;
    EXPECT_FALSE(accepted) << n;
    EXPECT_EQ(lease.demand.listPresent, 1) << n;
    EXPECT_EQ(counter().liveBlocks(), before) << n;
    EXPECT_EQ(oauth().status, kOAuthReady) << n;
    ++shortReviews;
  }
  // The record list, the record's scope list and its scope, at least.
  EXPECT_GE(shortReviews, 3);
  expectNothingLeft(0);
}

}  // namespace
}  // namespace app::mcp
