// The refresh scheduler over the real registry callbacks (the fixture of
// mcp_refresh_fixture_test.h).
#include "app/mcp/mcp_refresh_scheduler.h"

#include <gtest/gtest.h>

#include "app/mcp/mcp_refresh_fixture_test.h"
#include "app/oauth/exchange_guard.h"

namespace app::mcp {
namespace {

using testing_support::FakeBrowser;
using testing_support::FakeOAuthServer;
using testing::McpRefreshSchedulerTest;

// The worker's deadline is read on the table's clock; a refresh that cannot read it sends
// nothing, closes its operation again and is retried later.
TEST_F(McpRefreshSchedulerTest, TheWorkersDeadlineIsReadOnTheTablesClock) {
  authorized();
  const McpOAuthGrant before = *oauth().grant;
  testing::SetClock clock;
  clock.works = false;
  scheduler_->callbacks.io = clock.io();
  now_ = *before.expires_at_unix_ms + 1000;
  startDueMcpRefresh(*scheduler_);
  EXPECT_EQ(scheduler_->attempt, nullptr);
  EXPECT_FALSE(management_->registry.document.oauth_operation);
  ASSERT_TRUE(scheduler_->retryAtMs);

  clock.works = true;
  clock.ns = oauth::monotonicNowNs();
  now_ = *scheduler_->retryAtMs;
  startDueMcpRefresh(*scheduler_);
  ASSERT_NE(scheduler_->attempt, nullptr);
  EXPECT_EQ(scheduler_->attempt->worker.deadlineNs, clock.ns + kMcpRefreshTimeoutNs);
  for (int i = 0; i < 100; ++i) {
    const std::uint64_t seen = wakes_.seen();
    if (scheduleMcpTokenRefresh(*scheduler_)) break;
    ASSERT_TRUE(wakes_.waitPast(seen, std::chrono::seconds(60)));
  }
  EXPECT_EQ(refreshRequests(), 1u);
  EXPECT_EQ(oauth().grant->token_revision, before.token_revision + 1);
  scheduler_->callbacks.io = posixStoreIo();
}

TEST_F(McpRefreshSchedulerTest, TheDueGrantIsRefreshedIntoNewLocatorsAndTheLease) {
  authorized();
  const McpOAuthGrant before = *oauth().grant;
  const std::string oldAccess(before.access_token_ref), oldRefresh(*before.refresh_token_ref);
  const std::string firstRefreshToken = fake_.lastRefreshToken();
  armMcpRefreshTimer(*scheduler_);
  ASSERT_TRUE(armedAt_);
  EXPECT_EQ(*armedAt_, *before.expires_at_unix_ms);
  EXPECT_LE(*armedAt_, now_ + 1000 + 5000);  // "expires_in":1 from the exchange's clock

  // Not yet due: the wake only re-arms.
  now_ = *before.expires_at_unix_ms - 1;
  startDueMcpRefresh(*scheduler_);
  EXPECT_EQ(scheduler_->attempt, nullptr);
  EXPECT_EQ(refreshRequests(), 0u);

  now_ = *before.expires_at_unix_ms + 1000;
  ASSERT_TRUE(refreshNow());
  ASSERT_EQ(refreshRequests(), 1u);
  const std::string form = fake_.http().requests().back().body;
  EXPECT_NE(form.find("&refresh_token=" + firstRefreshToken + "&resource="), std::string::npos) << form;
  ASSERT_EQ(oauth().status, kOAuthReady);
  const McpOAuthGrant& after = *oauth().grant;
  EXPECT_EQ(after.token_revision, 2u);
  EXPECT_NE(after.access_token_ref, oldAccess);
  EXPECT_FALSE(stored(oldAccess));
  EXPECT_FALSE(stored(oldRefresh));
  EXPECT_TRUE(stored(after.access_token_ref));
  McpSecretLease& lease = *runtime().leases[0];
  McpSharedSecret* current = takeCurrentSecret(lease);
  ASSERT_NE(current, nullptr);
  EXPECT_EQ(current->bytes.view(), fake_.lastAccessToken());
  EXPECT_EQ(current->tokenRevision, 2u);
  dropSharedSecret(current);
  EXPECT_FALSE(management_->registry.document.oauth_operation);
  // Two wakes in a row start one refresh at most.
  startDueMcpRefresh(*scheduler_);
  startDueMcpRefresh(*scheduler_);
  EXPECT_LE(refreshRequests(), 2u);
  stopMcpTokenRefresh(*scheduler_);
}

TEST_F(McpRefreshSchedulerTest, InvalidGrantEndsTheGrant) {
  authorized();
  fake_.setKnob("token", {.status = 400, .error = "invalid_grant"});
  now_ = *oauth().grant->expires_at_unix_ms + 1;
  ASSERT_TRUE(refreshNow());
  EXPECT_EQ(oauth().status, kOAuthReauthRequired);
  EXPECT_FALSE(oauth().grant);
  EXPECT_FALSE(management_->registry.document.oauth_operation);
}

TEST_F(McpRefreshSchedulerTest, AServerErrorEndsTheGrantAsTheRefreshTokenMayBeSpent) {
  authorized();
  fake_.setKnob("token", {.status = 503});
  now_ = *oauth().grant->expires_at_unix_ms + 1;
  ASSERT_TRUE(refreshNow());
  EXPECT_EQ(oauth().status, kOAuthReauthRequired);
  EXPECT_FALSE(oauth().grant);
}

TEST_F(McpRefreshSchedulerTest, AnUnreachableServerClearsTheOperationAndRetriesIn30Seconds) {
  authorized();
  fake_.setKnob("prm", {.status = 500});
  const std::uint64_t due = *oauth().grant->expires_at_unix_ms;
  now_ = due + 1;
  ASSERT_TRUE(refreshNow());
  EXPECT_EQ(oauth().status, kOAuthReady);
  EXPECT_EQ(oauth().grant->token_revision, 1u);
  EXPECT_FALSE(management_->registry.document.oauth_operation);
  EXPECT_EQ(refreshRequests(), 0u);
  ASSERT_TRUE(armedAt_);
  EXPECT_EQ(*armedAt_, now_ + 30'000);
  // A wake before the retry time starts nothing.
  now_ += 29'999;
  startDueMcpRefresh(*scheduler_);
  EXPECT_EQ(scheduler_->attempt, nullptr);
  fake_.setKnob("prm", {});
  now_ += 1;
  ASSERT_TRUE(refreshNow());
  EXPECT_EQ(oauth().grant->token_revision, 2u);
}

// A due grant whose refresh the registry cannot record starts nothing and keeps the grant: the
// timer is armed for the retry 30 s later, whose wake refreshes it.
TEST_F(McpRefreshSchedulerTest, ARefreshTheRegistryCannotRecordIsTriedAgain30SecondsLater) {
  authorized();
  ASSERT_FALSE(HasFatalFailure());
  scheduler_->callbacks.beginDueRefresh = [](McpManagementState&, std::string_view) noexcept {
    McpRefreshOrder order;
    order.status = 2;
    return order;
  };
  now_ = *oauth().grant->expires_at_unix_ms + 1;
  armedAt_.reset();
  startDueMcpRefresh(*scheduler_);
  EXPECT_EQ(scheduler_->attempt, nullptr);
  EXPECT_EQ(oauth().status, kOAuthReady);
  ASSERT_TRUE(scheduler_->retryAtMs);
  EXPECT_EQ(*scheduler_->retryAtMs, now_ + 30'000);
  ASSERT_TRUE(armedAt_) << "the retry is armed";
  EXPECT_EQ(*armedAt_, now_ + 30'000);
  scheduler_->callbacks.beginDueRefresh = mcpRefreshCallbacksFor(runtime(), {this, arm, cancel}).beginDueRefresh;
  now_ += 30'000;
  ASSERT_TRUE(refreshNow());
  EXPECT_EQ(oauth().grant->token_revision, 2u);
  stopMcpTokenRefresh(*scheduler_);
}

TEST_F(McpRefreshSchedulerTest, AMissingRefreshTokenEndsTheGrantWithoutARequest) {
  authorized();
  ::unlink(keyring_.path(*oauth().grant->refresh_token_ref).c_str());
  now_ = *oauth().grant->expires_at_unix_ms + 1;
  EXPECT_FALSE(refreshNow());
  EXPECT_EQ(oauth().status, kOAuthReauthRequired);
  EXPECT_EQ(refreshRequests(), 0u);
  EXPECT_FALSE(management_->registry.document.oauth_operation);
}

// How the order of a due refresh is changed before the scheduler reads it: a stored grant whose
// client authentication cannot be used as it stands.
enum class OrderFault { unknownMethod, noneWithSecret, secretMethodWithoutSecret };
OrderFault orderFault = OrderFault::unknownMethod;

McpRefreshOrder beginRefreshWithFault(McpManagementState& m, std::string_view id) noexcept {
  McpRefreshOrder order = beginDueRefresh(m, id);
  switch (orderFault) {
    case OrderFault::unknownMethod: order.authMethod = "private_key_jwt"; break;
    case OrderFault::noneWithSecret:
      // A locator whose entry exists, so that the read succeeds and only the pairing refuses.
      order.authMethod = "none";
      order.clientSecretRef.emplace(order.refreshTokenRef, order.arena());
      break;
    case OrderFault::secretMethodWithoutSecret:
      order.authMethod = "client_secret_post";
      order.clientSecretRef.reset();
      break;
  }
  return order;
}

// A stored client authentication that cannot be used (a method other than the three, "none"
// with a client secret, a secret method without one) ends the grant before any worker starts:
// nothing is sent, not even discovery, the operation is closed, and the next try waits 30 s.
TEST_F(McpRefreshSchedulerTest, AnUnusableStoredClientAuthenticationEndsTheGrantBeforeAnyRequest) {
  const OrderFault faults[] = {OrderFault::unknownMethod, OrderFault::noneWithSecret,
                               OrderFault::secretMethodWithoutSecret};
  authorized();
  ASSERT_FALSE(HasFatalFailure());
  for (const OrderFault fault : faults) {
    SCOPED_TRACE(static_cast<int>(fault));
    if (oauth().status != kOAuthReady) {
      signIn();
      ASSERT_FALSE(HasFatalFailure());
    }
    ASSERT_EQ(oauth().status, kOAuthReady);
    orderFault = fault;
    scheduler_->callbacks.beginDueRefresh = beginRefreshWithFault;
    scheduler_->retryAtMs.reset();
    now_ = *oauth().grant->expires_at_unix_ms + 1;
    const std::size_t requests = fake_.http().requests().size();
    startDueMcpRefresh(*scheduler_);
    EXPECT_EQ(scheduler_->attempt, nullptr);
    EXPECT_EQ(fake_.http().requests().size(), requests);
    EXPECT_EQ(oauth().status, kOAuthReauthRequired);
    EXPECT_FALSE(management_->registry.document.oauth_operation);
    ASSERT_TRUE(scheduler_->retryAtMs);
    EXPECT_EQ(*scheduler_->retryAtMs, now_ + 30'000);
  }
  stopMcpTokenRefresh(*scheduler_);
}

// What the runtime and the scheduler asked of their tables' entries, in order; each entry then
// does the real work.
std::vector<std::string> tableCalls;

McpOperationAnswer beginRegistrationSeen(McpManagementState& m, const McpConsentRequest& q) noexcept {
  tableCalls.push_back("begin registration");
  return beginDynamicRegistration(m, q);
}
std::expected<McpMutationOutcome, Error> applyRegistrationSeen(McpManagementState& m,
                                                               const McpRegisteredClient& c) noexcept {
  tableCalls.push_back("apply registration");
  return applyDynamicRegistration(m, c);
}
McpAwaitingTokensAnswer awaitingSeen(McpManagementState& m, const McpAwaitingTokensRequest& q) noexcept {
  tableCalls.push_back("awaiting tokens");
  return enterAwaitingTokens(m, q);
}
McpCodeExchangeBegin beginExchangeSeen(McpManagementState& m, std::string_view id) noexcept {
  tableCalls.push_back("begin exchange");
  return beginCodeExchange(m, id);
}
std::expected<McpMutationOutcome, Error> finishExchangeSeen(McpManagementState& m, const McpIssuedTokens& t) noexcept {
  tableCalls.push_back("finish exchange");
  return finishCodeExchange(m, t);
}
std::expected<McpMutationOutcome, Error> clearSeen(McpManagementState& m, std::string_view id) noexcept {
  tableCalls.push_back(id.rfind("oauth-", 0) == 0 ? "clear" : "clear without an oauth- id");
  return clearOAuthOperation(m, id);
}
std::expected<McpMutationOutcome, Error> markSeen(McpManagementState& m, std::string_view id) noexcept {
  tableCalls.push_back(id.rfind("oauth-", 0) == 0 ? "mark" : "mark without an oauth- id");
  return markOperationReauthRequired(m, id);
}
McpRefreshDeadline deadlineSeen(McpManagementState& m) noexcept {
  McpRefreshDeadline d = nextRefreshDeadline(m);
  if (d.present) tableCalls.push_back("deadline");
  return d;
}
McpRefreshOrder beginRefreshSeen(McpManagementState& m, std::string_view id) noexcept {
  tableCalls.push_back("begin refresh");
  return beginDueRefresh(m, id);
}
std::expected<McpMutationOutcome, Error> applyRefreshSeen(McpManagementState& m, const McpRefreshResult& q,
                                                          McpRefreshCompletion* completion) noexcept {
  tableCalls.push_back("apply refresh");
  return applyRefreshResult(m, q, completion);
}

// The first n calls (collecting a refresh arms the timer again, which reads the deadline).
std::vector<std::string> firstCalls(std::size_t n) {
  return {tableCalls.begin(), tableCalls.begin() + static_cast<std::ptrdiff_t>(std::min(n, tableCalls.size()))};
}

// The authorization's registry steps go through the runtime's table, the refresh's through the
// scheduler's, and the two operation writes the scheduler calls are the runtime's, called with
// the registry's "oauth-" operation id.
TEST_F(McpRefreshSchedulerTest, TheRegistryIsReachedThroughTheTables) {
  McpAuthorizationRuntime& r = runtime();
  tableCalls.clear();
  r.beginDynamicRegistration = beginRegistrationSeen;
  r.applyDynamicRegistration = applyRegistrationSeen;
  r.enterAwaitingTokens = awaitingSeen;
  r.beginCodeExchange = beginExchangeSeen;
  r.finishCodeExchange = finishExchangeSeen;
  r.clearOAuthOperation = clearSeen;
  r.markOperationReauthRequired = markSeen;
  authorized();
  EXPECT_EQ(tableCalls, (std::vector<std::string>{"begin registration", "apply registration", "awaiting tokens",
                                                  "begin exchange", "finish exchange"}));

  tableCalls.clear();
  scheduler_->callbacks.nextRefreshDeadline = deadlineSeen;
  scheduler_->callbacks.beginDueRefresh = beginRefreshSeen;
  scheduler_->callbacks.applyRefreshResult = applyRefreshSeen;
  fake_.setKnob("prm", {.status = 500});  // sends nothing: the operation is cleared
  now_ = *oauth().grant->expires_at_unix_ms + 1;
  ASSERT_TRUE(refreshNow());
  EXPECT_EQ(firstCalls(3), (std::vector<std::string>{"deadline", "begin refresh", "clear"}));

  tableCalls.clear();
  fake_.setKnob("prm", {});
  now_ += 30'000;
  ASSERT_TRUE(refreshNow());
  EXPECT_EQ(oauth().grant->token_revision, 2u);
  EXPECT_EQ(firstCalls(3), (std::vector<std::string>{"deadline", "begin refresh", "apply refresh"}));

  tableCalls.clear();
  fake_.setKnob("token", {.status = 400, .error = "invalid_grant"});
  now_ = *oauth().grant->expires_at_unix_ms + 1;
  ASSERT_TRUE(refreshNow());
  EXPECT_EQ(oauth().status, kOAuthReauthRequired);
  EXPECT_EQ(firstCalls(3), (std::vector<std::string>{"deadline", "begin refresh", "mark"}));
  stopMcpTokenRefresh(*scheduler_);
}

TEST_F(McpRefreshSchedulerTest, AHostThatRefusesTheTimerEndsTheProcess) {
  testing::Samples samples;
  seed(testing::documentOf(1, {samples.oauth("tracker", "tracker")}));
  openManagement();
  runtime().context = management_.get();
  McpRefreshScheduler s;
  s.callbacks = mcpRefreshCallbacksFor(runtime(), {this, arm, cancel});
  s.enabled = true;
  timerWorks_ = false;
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_DEATH(armMcpRefreshTimer(s), "MCP OAuth refresh lost its required expiry timer");
  s.enabled = false;
}

}  // namespace
}  // namespace app::mcp
