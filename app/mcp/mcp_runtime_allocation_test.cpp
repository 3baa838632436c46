// The authorization runtime and the refresh scheduler over a test allocator in their tables:
// every record a job makes (an attempt with its discovery result and worker, a connection test,
// a rebind job, a refresh attempt) is a block of that allocator while the job runs and is given
// back when it ends; and with each of the allocator's requests refused in turn, every road ends
// as a shortage should, with no registry operation left open and no block left behind.
#include <algorithm>
#include <functional>
#include <initializer_list>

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

// Outlives every fixture and every record made from it.
TestStateAllocator& allocatorOfTheTables() {
  static TestStateAllocator allocator;
  return allocator;
}

// The blocks of the last attempt description the table's begin answered.
struct DescriptionSeen {
  const char* operationId = nullptr;
  const char* serverUrl = nullptr;
} described;
McpAttemptBegin beginSeen(McpManagementState& m, std::uint64_t expected, std::string_view serverId,
                          std::pmr::memory_resource* memory) noexcept {
  McpAttemptBegin begun = beginAuthorizationAttempt(m, expected, serverId, memory);
  described = {begun.description.operationId.data(), begun.description.serverUrl.data()};
  return begun;
}

// Whether the answers of the table's transitions held their arena and their texts in blocks of
// the table's allocator when they were answered (texts longer than a string's own buffer).
struct AnswersSeen {
  bool awaitingHeld = false;
  bool exchangeHeld = false;
} answers;
bool allHeld(std::initializer_list<const void*> blocks) {
  return std::all_of(blocks.begin(), blocks.end(), [](const void* b) { return allocatorOfTheTables().holds(b); });
}
McpAwaitingTokensAnswer awaitingSeen(McpManagementState& m, const McpAwaitingTokensRequest& q) noexcept {
  McpAwaitingTokensAnswer a = enterAwaitingTokens(m, q);
  answers.awaitingHeld = a.code == 0 && !a.scopes.empty() &&
                         allHeld({a.memory.get(), a.issuer.data(), a.resource.data(), a.redirectUri.data(),
                                  a.scopes.data(), a.scopes[0].data()});
  return a;
}
McpCodeExchangeBegin exchangeSeen(McpManagementState& m, std::string_view serverId) noexcept {
  McpCodeExchangeBegin b = beginCodeExchange(m, serverId);
  answers.exchangeHeld = b.code == 0 && b.clientSecretRef.has_value() &&
                         allHeld({b.memory.get(), b.issuer.data(), b.resource.data(), b.redirectUri.data(),
                                  b.clientSecretRef->data()});
  return b;
}

class McpRuntimeAllocationTest : public testing::McpRefreshSchedulerTest {
 protected:
  void SetUp() override {
    McpRefreshSchedulerTest::SetUp();
    allocator_.refuseRequest(0);
    // As the application composes them: the runtime's records come from the allocator the
    // registry's own buffers and orders come from.
    management_->registry.allocator = allocator_.allocator();
    runtime().allocator = &management_->registry.allocator;
    baseline_ = allocator_.liveBlocks();
    secretsBefore_ = liveSharedSecretsForTesting();
  }
  // Once the runtime, the scheduler and the engine whose connections hold the leases are gone,
  // every block is back.
  void TearDown() override {
    allocator_.refuseRequest(0);
    McpRefreshSchedulerTest::TearDown();
    engine_.reset();
    EXPECT_EQ(allocator_.liveBlocks(), baseline_);
  }
  std::uint64_t generation() const { return management_->registry.document.generation; }
  std::string serverId() const { return std::string(server(0)->id); }
  bool holds(const void* record) const { return record != nullptr && allocator_.holds(record); }
  // A selection's requests: the list's room and memory are blocks of the allocator, and every id
  // and tool list (with its tools) is made in that memory.
  bool requestsHeld(const McpServerRequestList& requests) const {
    std::pmr::memory_resource* const memory = requests.get_allocator().resource();
    if (requests.empty() || !holds(requests.data()) || !holds(requests.get_allocator().memory())) return false;
    return std::all_of(requests.begin(), requests.end(), [&](const McpServerRequest& r) {
      if (r.serverId.get_allocator().resource() != memory || r.allowedTools.get_allocator().resource() != memory) {
        return false;
      }
      if (r.allowedTools.capacity() != 0 && !holds(r.allowedTools.data())) return false;
      return std::all_of(r.allowedTools.begin(), r.allowedTools.end(),
                         [&](const std::pmr::string& tool) { return tool.get_allocator().resource() == memory; });
    });
  }
  // Nothing of a job is left: no record, no open registry operation, no block of the allocator.
  void expectNothingLeft(std::uint64_t n) {
    EXPECT_EQ(runtime().currentAttempt, nullptr) << n;
    EXPECT_EQ(runtime().connectionTest, nullptr) << n;
    EXPECT_EQ(runtime().rebindJob, nullptr) << n;
    if (scheduler_) {
      EXPECT_EQ(scheduler_->attempt, nullptr) << n;
    }
    EXPECT_FALSE(management_->registry.document.oauth_operation) << n;
    EXPECT_NE(management_->runtimeRebindState, 1) << n;  // no rebind held open
    EXPECT_EQ(allocator_.liveBlocks(), baseline_ + leaseBlocks() + listBlocks() + reauthBlocks() + summaryBlocks() + testing::blocksOfDocument(management_->registry.document) + transportBlocks()) << n;
  }
  // The blocks of the leases alive: a binding's lease lives while the binding or a connection of
  // the engine holds it (a replaced binding's until the engine lets go), each with its server id
  // and one current secret with its bytes, every one of them from the table's allocator.
  std::uint64_t leaseBlocks() const { return 4 * (liveSharedSecretsForTesting() - secretsBefore_); }
  // The blocks of the runtime's lease lists, from the same allocator.
  std::uint64_t listBlocks() { return testing::blocksOfLeaseLists(runtime(), allocator_); }
  // The blocks the authority's pending reauthorizations hold, from the same allocator.
  std::uint64_t reauthBlocks() const { return testing::blocksOfReauthorizations(management_->authority, allocator_); }
  // The blocks the engine's adapters hold, with their connectors, notes and transport contexts,
  // from the same allocator.
  std::uint64_t transportBlocks() const {
    McpRuntimeState* const state = engine_ ? engine_->state() : nullptr;
    return testing::blocksOfRunningTransports(state, allocator_) + testing::blocksOfRunningAdapters(state, allocator_);
  }
  std::uint64_t summaryBlocks() const {
    return testing::blocksOfSummary(management_->summary, management_->proofs, allocator_);
  }
  // Runs the due refresh to its collection; false when none started.
  bool refreshToTheEnd() {
    startDueMcpRefresh(*scheduler_);
    if (scheduler_->attempt == nullptr) return false;
    for (int i = 0; i < 100 && scheduler_->attempt != nullptr; ++i) {
      const std::uint64_t seen = wakes_.seen();
      if (scheduleMcpTokenRefresh(*scheduler_)) break;
      if (!wakes_.waitPast(seen, std::chrono::seconds(60))) break;
    }
    return true;
  }
  void makeDue() {
    now_ = *oauth().grant->expires_at_unix_ms + 1000;
    scheduler_->retryAtMs.reset();
  }

  TestStateAllocator& allocator_ = allocatorOfTheTables();
  std::uint64_t baseline_ = 0;
  std::uint64_t secretsBefore_ = 0;
};

TEST_F(McpRuntimeAllocationTest, EachJobsRecordsAreBlocksOfTheTablesAllocatorUntilTheJobEnds) {
  // Scopes longer than a string's own small buffer have blocks of their own.
  fake_.setScopes({"https://tracker.example.com/scopes/files.read", "https://tracker.example.com/scopes/files.write"});
  // A confidential client: the code exchange sends a client secret too.
  fake_.setAuthMethod("client_secret_basic");
  createOAuthServer();
  // A sign-in: the attempt and its discovery worker, then its discovery result and the next
  // worker.
  opened_.clear();
  runtime().beginAuthorizationAttempt = beginSeen;
  runtime().enterAwaitingTokens = awaitingSeen;
  runtime().beginCodeExchange = exchangeSeen;
  answers = {};
  ASSERT_EQ(authorizeMcpServer(runtime(), generation(), serverId()).code, 0);
  ASSERT_NE(runtime().currentAttempt, nullptr);
  EXPECT_TRUE(holds(runtime().currentAttempt.get()));
  EXPECT_TRUE(holds(runtime().currentAttempt->worker.get()));
  EXPECT_TRUE(holds(runtime().currentAttempt->serverId.data()));  // its texts too
  // The description was made in the attempt's memory: the attempt holds its very blocks.
  EXPECT_TRUE(holds(described.operationId));
  EXPECT_EQ(runtime().currentAttempt->operationId.data(), described.operationId);
  EXPECT_EQ(runtime().currentAttempt->serverUrl.data(), described.serverUrl);
  ASSERT_TRUE(stepUntil([&] { return !opened_.empty(); }));
  ASSERT_NE(runtime().currentAttempt, nullptr);
  EXPECT_TRUE(holds(runtime().currentAttempt->discovery.get()));
  // What discovery found keeps its texts and lists in arenas of the same allocator, which the
  // worker made them from.
  const McpDiscoveryResult& found = *runtime().currentAttempt->discovery;
  ASSERT_FALSE(found.resource.authorizationServers.empty());
  ASSERT_TRUE(found.server.registrationEndpoint.has_value());
  for (const void* block : {static_cast<const void*>(found.resource.memory.get()),
                            static_cast<const void*>(found.resource.resource.data()),
                            static_cast<const void*>(found.resource.authorizationServers.data()),
                            static_cast<const void*>(found.resource.authorizationServers[0].data()),
                            static_cast<const void*>(found.server.memory.get()),
                            static_cast<const void*>(found.server.issuer.data()),
                            static_cast<const void*>(found.server.authorizationEndpoint.data()),
                            static_cast<const void*>(found.server.tokenEndpoint.data()),
                            static_cast<const void*>(found.server.registrationEndpoint->data()),
                            static_cast<const void*>(found.server.tokenAuthMethods.data())}) {
    EXPECT_TRUE(holds(block));
  }
  // So do the scope lists and their texts: the scopes asked for (the challenge's), those the
  // resource and the authorization server support.
  for (const auto* scopes :
       {&found.resource.challengeScopes, &found.resource.scopesSupported, &found.server.scopesSupported}) {
    ASSERT_EQ(scopes->size(), 2u);
    EXPECT_TRUE(holds(scopes->data()));
    EXPECT_TRUE(holds((*scopes)[0].data()));
    EXPECT_TRUE(holds((*scopes)[1].data()));
  }
  EXPECT_TRUE(holds(runtime().currentAttempt->worker.get()));  // the callback's
  EXPECT_TRUE(holds(runtime().currentAttempt->listener.get()));  // the loopback listener it serves
  FakeBrowser browser({.caFile = fake_.caFile()});
  ASSERT_EQ(browser.open(opened_).status, 200);
  // The code exchange's order: the code the browser brought, the code verifier and the client
  // secret read back from the credential store, each in a block of the table's allocator while
  // the exchange runs.
  ASSERT_TRUE(stepUntil([&] {
    const McpAuthorizationAttempt* a = runtime().currentAttempt.get();
    return a == nullptr || (a->worker != nullptr && a->worker->order.kind == McpOAuthOrderKind::exchange);
  }));
  ASSERT_NE(runtime().currentAttempt, nullptr);
  const McpOAuthWorkerOrder& exchange = runtime().currentAttempt->worker->order;
  ASSERT_FALSE(exchange.code.empty());
  ASSERT_EQ(exchange.codeVerifier.view().size(), 43u);
  ASSERT_TRUE(exchange.clientSecret.has_value());
  EXPECT_TRUE(holds(exchange.code.view().data()));
  EXPECT_TRUE(holds(exchange.codeVerifier.view().data()));
  EXPECT_TRUE(holds(exchange.clientSecret->view().data()));
  ASSERT_TRUE(stepUntil([&] { return runtime().currentAttempt == nullptr; }));
  ASSERT_EQ(oauth().status, kOAuthReady);
  // The answers of the consent recorded and of the code exchange opened kept their texts in
  // arenas of the table's allocator (TearDown sees them back with everything else).
  EXPECT_TRUE(answers.awaitingHeld);
  EXPECT_TRUE(answers.exchangeHeld);
  // The tokens stored start a rebind.
  ASSERT_NE(runtime().rebindJob, nullptr);
  EXPECT_TRUE(holds(runtime().rebindJob.get()));
  settle();
  ASSERT_EQ(runtime().leases.size(), 1u);
  // The binding's lease, its server id and its first secret with the secret's bytes stay for as
  // long as the binding runs (TearDown sees them back).
  const McpSecretLease* lease = runtime().leases[0];
  EXPECT_TRUE(holds(lease));
  EXPECT_TRUE(holds(lease->serverId.data()));
  EXPECT_TRUE(holds(lease->current));
  EXPECT_TRUE(holds(lease->current->bytes.data));
  expectNothingLeft(0);

  // A connection test.
  ASSERT_EQ(testMcpConnection(runtime(), generation(), serverId()).code, 0);
  ASSERT_NE(runtime().connectionTest, nullptr);
  EXPECT_TRUE(holds(runtime().connectionTest.get()));
  settle();
  EXPECT_EQ(management_->connectionTest.state, 1);
  expectNothingLeft(0);

  // A rebind asked for.
  ASSERT_EQ(rebindMcpAuthorization(runtime()).code, 0);
  EXPECT_TRUE(holds(runtime().rebindJob.get()));
  EXPECT_TRUE(requestsHeld(runtime().rebindJob->serverRequests));
  settle();
  expectNothingLeft(0);

  // A due refresh, from the scheduler's table (which shares the runtime's allocator).
  makeScheduler();
  makeDue();
  const std::uint64_t revision = oauth().grant->token_revision;
  startDueMcpRefresh(*scheduler_);
  ASSERT_NE(scheduler_->attempt, nullptr);
  EXPECT_TRUE(holds(scheduler_->attempt.get()));
  // The order's arena and its texts.
  const McpRefreshOrder& order = scheduler_->attempt->order;
  EXPECT_TRUE(holds(order.memory.get()));
  EXPECT_TRUE(holds(order.operationId.data()));
  EXPECT_TRUE(holds(order.refreshTokenRef.data()));
  // The worker's order took the order's texts over, in the arena's blocks.
  const McpRefreshWorkerOrder& work = scheduler_->attempt->worker.order;
  EXPECT_TRUE(holds(work.serverUrl.data()));
  EXPECT_TRUE(holds(work.resource.data()));
  EXPECT_TRUE(holds(work.issuer.data()));
  ASSERT_FALSE(work.scopes.empty());
  EXPECT_TRUE(holds(work.scopes.data()));
  for (int i = 0; i < 100; ++i) {
    const std::uint64_t seen = wakes_.seen();
    if (scheduleMcpTokenRefresh(*scheduler_)) break;
    ASSERT_TRUE(wakes_.waitPast(seen, std::chrono::seconds(60)));
  }
  EXPECT_EQ(oauth().grant->token_revision, revision + 1);
  // The refreshed secret the scheduler made lives on in the lease, its bytes with it, until its
  // last holder lets go (TearDown).
  ASSERT_EQ(runtime().leases.size(), 1u);
  const McpSharedSecret* secret = runtime().leases[0]->current;
  EXPECT_TRUE(holds(secret));
  EXPECT_TRUE(holds(secret->bytes.data));
  EXPECT_EQ(allocator_.liveBlocks(), baseline_ + leaseBlocks() + listBlocks() + reauthBlocks() + summaryBlocks() + testing::blocksOfDocument(management_->registry.document) + transportBlocks());

  // A token the server refuses to a connection test with a scope challenge: the demand the
  // connection leaves holds its scopes in the lease's memory until the review takes it.
  const std::string scope = "https://tracker.example.com/scopes/everything";
  fake_.setInvalidTokenScope(scope);
  ASSERT_EQ(testMcpConnection(runtime(), generation(), serverId()).code, 0);
  settle();
  McpSecretLease* demanding = nullptr;
  for (const auto* list : {&runtime().leases, &runtime().demandLeases}) {
    for (McpSecretLease* held : *list) {
      if (held != nullptr && held->demand.pending != 0) demanding = held;
    }
  }
  ASSERT_NE(demanding, nullptr);
  lockSecretLease(*demanding);
  const bool listHeld = demanding->demand.listPresent != 0 && demanding->demand.scopes.size() == 1 &&
                        std::string_view(demanding->demand.scopes[0]) == scope;
  const bool inTheLeasesMemory =
      holds(demanding->demand.scopes.data()) && holds(demanding->demand.scopes[0].data());
  unlockSecretLease(*demanding);
  EXPECT_TRUE(listHeld);
  EXPECT_TRUE(inTheLeasesMemory);
  EXPECT_TRUE(holds(demanding));
  // Reviewed: the server asks for a new sign-in, and the demand's blocks are back.
  EXPECT_TRUE(reviewReauthorizationDemands(*scheduler_));
  EXPECT_EQ(oauth().status, kOAuthReauthRequired);
  EXPECT_EQ(allocator_.liveBlocks(), baseline_ + leaseBlocks() + listBlocks() + reauthBlocks() + summaryBlocks() + testing::blocksOfDocument(management_->registry.document) + transportBlocks());
  fake_.setInvalidTokenScope(std::nullopt);
}

// A token the server refuses to a connection test with a scope challenge, with each request of
// the table's allocator refused in turn: the connection records its demand under the lease's
// lock whatever ran short (a scope list refused, the challenge's as parsed or the demand's, is a
// demand without a list), gives the lock back every time, and the review takes the demand with
// nothing left behind.
TEST_F(McpRuntimeAllocationTest, ARejectedTokensDemandShortOfMemoryGivesTheLeasesLockBack) {
  createOAuthServer();
  const std::string scope = "https://tracker.example.com/scopes/everything";
  int shortRounds = 0, listless = 0;
  for (std::uint64_t n = 1;; ++n) {
    ASSERT_LT(n, 200u);
    if (oauth().status != kOAuthReady) {
      signIn();
      ASSERT_FALSE(HasFatalFailure()) << n;
    }
    if (!scheduler_) makeScheduler();
    fake_.setInvalidTokenScope(scope);
    allocator_.resetCounts();
    allocator_.refuseRequest(n);
    const McpCommandStatus status = testMcpConnection(runtime(), generation(), serverId());
    if (!status.error) settle();
    const bool refused = allocator_.requests() >= n;
    allocator_.refuseRequest(0);
    fake_.setInvalidTokenScope(std::nullopt);
    for (const auto* list : {&runtime().leases, &runtime().demandLeases}) {
      for (McpSecretLease* held : *list) {
        if (held == nullptr) continue;
        ASSERT_EQ(held->lockWord.load(), 0u) << n;
        lockSecretLease(*held);
        const McpReauthorizationDemand& d = held->demand;
        if (d.pending != 0 && d.scopesGiven != 0 && d.listPresent == 0) ++listless;
        unlockSecretLease(*held);
      }
    }
    (void)reviewReauthorizationDemands(*scheduler_);
    settle();
    for (const auto* list : {&runtime().leases, &runtime().demandLeases}) {
      for (const McpSecretLease* held : *list) {
        if (held != nullptr) {
          EXPECT_EQ(held->demand.pending, 0) << n;
        }
      }
    }
    expectNothingLeft(n);
    if (!refused) break;
    ++shortRounds;
  }
  EXPECT_GT(shortRounds, 3);
  // The challenge's scopes are parsed in the lease's memory, the table's: the parsed list, its
  // scope and their views each ran short once, as did the demand's list and its scope.
  EXPECT_GE(listless, 5);
}

// Each road walked again with its allocator's request number n refused, for every n up to the
// first walk that reaches no refusal: a shortage at the start is the command's OutOfMemory, one
// later ends the job (an attempt ends, a refresh is retried later), and each leaves nothing.
TEST_F(McpRuntimeAllocationTest, EveryRefusedRequestEndsItsRoadAndLeavesNothing) {
  createOAuthServer();
  int shortSignIns = 0;
  for (std::uint64_t n = 1;; ++n) {
    ASSERT_LT(n, 200u);
    ASSERT_NE(oauth().status, kOAuthReady);
    allocator_.resetCounts();
    allocator_.refuseRequest(n);
    opened_.clear();
    const McpAuthorizeAnswer begun = authorizeMcpServer(runtime(), generation(), serverId());
    if (begun.error) {
      EXPECT_EQ(*begun.error, Error::OutOfMemory) << n;
    } else {
      ASSERT_EQ(begun.code, 0) << n;
      ASSERT_TRUE(stepUntil([&] { return !opened_.empty() || runtime().currentAttempt == nullptr; })) << n;
      if (runtime().currentAttempt != nullptr) {
        FakeBrowser browser({.caFile = fake_.caFile()});
        ASSERT_EQ(browser.open(opened_).status, 200) << n;
        ASSERT_TRUE(stepUntil([&] { return runtime().currentAttempt == nullptr; })) << n;
      }
    }
    const bool refused = allocator_.requests() >= n;
    allocator_.refuseRequest(0);
    settle();
    expectNothingLeft(n);
    if (oauth().status == kOAuthReady) break;
    ASSERT_TRUE(refused) << n;
    ++shortSignIns;
  }
  EXPECT_GT(shortSignIns, 3);
  if (runtime().leases.empty()) {  // the last walk's rebind was the one refused
    ASSERT_EQ(rebindMcpAuthorization(runtime()).code, 0);
    settle();
  }
  ASSERT_EQ(runtime().leases.size(), 1u);

  struct Road {
    const char* what;
    std::function<McpCommandStatus()> start;
    // The road hands its work to a thread that takes blocks of the same allocator: a refusal
    // counted before the refusal is lifted may be that thread's, which ends the test it runs
    // and answers nothing to the start.
    bool worker;
  };
  const Road roads[] = {
      {"connection test", [&] { return testMcpConnection(runtime(), generation(), serverId()); }, true},
      {"rebind", [&] { return rebindMcpAuthorization(runtime()); }, false},
  };
  for (const Road& road : roads) {
    for (std::uint64_t n = 1;; ++n) {
      ASSERT_LT(n, 200u) << road.what;
      allocator_.resetCounts();
      allocator_.refuseRequest(n);
      const McpCommandStatus status = road.start();
      const bool refused = allocator_.requests() >= n;
      allocator_.refuseRequest(0);
      if (status.error) {
        EXPECT_EQ(*status.error, Error::OutOfMemory) << road.what << " " << n;
      } else {
        EXPECT_EQ(status.code, 0) << road.what << " " << n;
      }
      settle();
      expectNothingLeft(n);
      if (!refused) {
        EXPECT_FALSE(status.error) << road.what;
        break;
      }
      if (!road.worker) {
        EXPECT_TRUE(status.error) << road.what << " " << n;
      }
    }
  }

  // The due refresh: a refused attempt record sends nothing and is retried later, as is a
  // discovery whose records run short of the table's memory; a refused copy of the new access
  // token leaves the tokens unusable, and the server asks for a new sign-in.
  makeScheduler();
  int retried = 0, rediscovered = 0, reauthorized = 0, passedOn = 0;
  for (std::uint64_t n = 1;; ++n) {
    ASSERT_LT(n, 200u);
    if (oauth().status != kOAuthReady) {
      signIn();
      ASSERT_FALSE(HasFatalFailure()) << n;
      expectNothingLeft(n);
    }
    makeDue();
    const std::uint64_t revision = oauth().grant->token_revision;
    allocator_.resetCounts();
    allocator_.refuseRequest(n);
    const bool started = refreshToTheEnd();
    const bool refused = allocator_.requests() >= n;
    allocator_.refuseRequest(0);
    EXPECT_EQ(scheduler_->attempt, nullptr) << n;
    EXPECT_FALSE(management_->registry.document.oauth_operation) << n;
    if (!refused) {
      EXPECT_TRUE(started);
      EXPECT_EQ(oauth().grant->token_revision, revision + 1);
      EXPECT_TRUE(holds(runtime().leases[0]->current));
      EXPECT_EQ(allocator_.liveBlocks(), baseline_ + leaseBlocks() + listBlocks() + reauthBlocks() + summaryBlocks() + testing::blocksOfDocument(management_->registry.document) + transportBlocks());
      break;
    }
    EXPECT_EQ(allocator_.liveBlocks(), baseline_ + leaseBlocks() + listBlocks() + reauthBlocks() + summaryBlocks() + testing::blocksOfDocument(management_->registry.document) + transportBlocks()) << n;
    if (started && oauth().status == kOAuthReady && oauth().grant->token_revision == revision + 1) {
      // A metadata document whose request ran short after it was sent failed as that document
      // only: discovery went on to the next place, and the refresh got through.
      EXPECT_FALSE(scheduler_->retryAtMs) << n;
      ++passedOn;
    } else if (!started || oauth().status == kOAuthReady) {
      EXPECT_TRUE(scheduler_->retryAtMs) << n;
      EXPECT_EQ(oauth().status, kOAuthReady) << n;
      EXPECT_EQ(oauth().grant->token_revision, revision) << n;
      ++(started ? rediscovered : retried);
    } else {
      EXPECT_EQ(oauth().status, kOAuthReauthRequired) << n;
      ++reauthorized;
    }
  }
  // Retried: the attempt record, the order's arena and its texts, the registry's write of the
  // operation and its encoding buffer, the documents those writes read back (each its list memory,
  // arena, lists and texts, and the block its text is parsed in), and the requests each write's
  // assessment derives the selection with (their room and the server's id). A new sign-in: the
  // token's bytes, their holder, the commit of the new grant, the commit's captured secrets (its
  // memory, its list twice, and each token's locator and bytes), its plan (the scratch lists of
  // locators in use and wanted, the encoding buffer and the document it reads back, the arena, each
  // locator list twice and each locator it creates and retires), its transaction's registry text
  // and the blocks of the refresh's HTTP request. Rediscovered: the worker's discovery records and
  // their texts. Passed on: the blocks of a metadata request after it was sent, in the refresh's
  // memory.
  EXPECT_EQ(retried, 29);
  EXPECT_GE(rediscovered, 8);
  EXPECT_GT(passedOn, 0);
  // The new sign-ins' count moves with timing: the refresh's HTTP blocks are taken on the
  // worker's thread while the UI thread's steps take theirs, so which block a number names
  // varies from run to run. The blocks of the new grant's commit, on the UI thread, are at least
  // 21 of them.
  EXPECT_GE(reauthorized, 21);
}

}  // namespace
}  // namespace app::mcp
