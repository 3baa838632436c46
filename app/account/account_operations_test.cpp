#include "app/account/account_operations.h"

#include <string>

#include <gtest/gtest.h>

#include "app/account/account_runtime_test.h"

namespace app::account {
namespace {

std::string reply(const AccountOperationResult& r) {
  char buffer[128];
  auto n = writeAccountOperationReply(r, buffer, sizeof buffer);
  return n ? std::string(buffer, *n) : "<" + std::string(errorName(n.error())) + ">";
}

TEST(AccountOperations, SignInCancelAndTheReplies) {
  Runtime t;
  startAccountRuntime(t.runtime);
  const AccountOperationResult begun = executeAccountOperation(t.runtime, AccountOperation::beginLogin);
  EXPECT_EQ(reply(begun), "{\"accepted\":true,\"errorCode\":\"none\",\"attemptId\":\"1\"}");
  // A second sign-in during the browser phase is refused.
  EXPECT_EQ(reply(executeAccountOperation(t.runtime, AccountOperation::beginLogin)),
            "{\"accepted\":false,\"errorCode\":\"invalid_state\",\"attemptId\":null}");
  const AccountOperationResult cancelled = executeAccountOperation(t.runtime, AccountOperation::cancelOperation);
  EXPECT_EQ(reply(cancelled), "{\"accepted\":true,\"errorCode\":\"none\",\"attemptId\":\"1\"}");
  ASSERT_TRUE(t.pumpUntil([&] { return t.view().state == AccountViewState::signed_out; }));
  EXPECT_FALSE(t.runtime.signIn.listener.bound()) << "the port is closed";
  // Nothing to cancel now; signed out, no recharge; a closing coordinator refuses everything.
  EXPECT_EQ(executeAccountOperation(t.runtime, AccountOperation::cancelOperation).errorCode, AccountErrorCode::invalid_state);
  EXPECT_EQ(executeAccountOperation(t.runtime, AccountOperation::openRecharge).errorCode, AccountErrorCode::invalid_state);
  EXPECT_EQ(executeAccountOperation(t.runtime, AccountOperation::refreshSummary).errorCode, AccountErrorCode::invalid_state);
  EXPECT_EQ(executeAccountOperation(t.runtime, AccountOperation::beginLogin, true).errorCode, AccountErrorCode::invalid_state);
}

TEST(AccountOperations, SignedInRechargeUsageAndRefresh) {
  Runtime t;
  t.signIn();
  const AccountOperationResult recharge = executeAccountOperation(t.runtime, AccountOperation::openRecharge);
  EXPECT_EQ(reply(recharge), "{\"accepted\":true,\"errorCode\":\"none\",\"attemptId\":null}");
  EXPECT_EQ(t.state->openedUrl.view(), t.channel.baseUrl + "/app/billing");
  t.state->failNextOpenUrl = true;
  EXPECT_EQ(executeAccountOperation(t.runtime, AccountOperation::openRecharge).errorCode,
            AccountErrorCode::account_operation_failed);
  // The sign-in started a usage fetch: a second one waits until it has been taken back.
  ASSERT_TRUE(t.pumpUntil([&] { return t.runtime.usage.attempt == nullptr; }));
  // A started fetch is published at once, so that the page sees it running; a refused one is not.
  const std::size_t published = t.facts.size();
  const AccountOperationResult first = executeAccountOperation(t.runtime, AccountOperation::refreshSummary);
  EXPECT_TRUE(first.accepted);
  EXPECT_TRUE(first.hasAttempt);
  ASSERT_EQ(t.facts.size(), published + 1);
  EXPECT_TRUE(t.view().usage.operation);
  EXPECT_EQ(executeAccountOperation(t.runtime, AccountOperation::refreshSummary).errorCode,
            AccountErrorCode::operation_in_progress);
  EXPECT_EQ(t.facts.size(), published + 1);
  {
    // The running fetch is named before a new start would look at the clock.
    const WallClock clock = t.runtime.binding.clock;
    t.runtime.binding.clock = WallClock{};
    EXPECT_EQ(executeAccountOperation(t.runtime, AccountOperation::refreshSummary).errorCode,
              AccountErrorCode::operation_in_progress);
    t.runtime.binding.clock = clock;
  }
  ASSERT_TRUE(t.pumpUntil([&] { return t.runtime.usage.attempt == nullptr; }));
  // An access token an hour from expiry: the retry only re-arms the timer; 30 s from it, a refresh.
  const AccountOperationResult notDue = executeAccountOperation(t.runtime, AccountOperation::retryRefresh);
  EXPECT_EQ(reply(notDue), "{\"accepted\":true,\"errorCode\":\"none\",\"attemptId\":null}");
  t.runtime.credentials.expiresAt = static_cast<std::int64_t>(*readAccountClock(t.runtime.binding)) + 30;
  const AccountOperationResult due = executeAccountOperation(t.runtime, AccountOperation::retryRefresh);
  EXPECT_TRUE(due.accepted);
  EXPECT_TRUE(due.hasAttempt);
  EXPECT_EQ(executeAccountOperation(t.runtime, AccountOperation::retryRefresh).errorCode, AccountErrorCode::invalid_state)
      << "refused while the refresh is in flight";
  ASSERT_TRUE(t.pumpUntil([&] { return !t.runtime.refreshInFlight && t.runtime.machine.phase == AccountPhase::idle; }));
  EXPECT_EQ(t.stored(), "refresh-2");
  const AccountOperationResult out = executeAccountOperation(t.runtime, AccountOperation::logout);
  EXPECT_TRUE(out.hasAttempt);
  ASSERT_TRUE(t.pumpUntil([&] { return t.view().state == AccountViewState::signed_out; }));
}

// A retry that cannot read the clock, or finds the platform unbound, is accepted and the failure
// shows only as the view's last error; an unbound platform cannot open the billing page.
TEST(AccountOperations, ARetryWithoutClockOrPlatformIsAcceptedAsAScheduleFailure) {
  Runtime t;
  t.signIn();
  ASSERT_TRUE(t.pumpUntil([&] { return t.runtime.usage.attempt == nullptr; }));
  const WallClock clock = t.runtime.binding.clock;
  t.runtime.binding.clock = WallClock{};
  t.facts.clear();
  EXPECT_EQ(reply(executeAccountOperation(t.runtime, AccountOperation::retryRefresh)),
            "{\"accepted\":true,\"errorCode\":\"none\",\"attemptId\":null}");
  ASSERT_FALSE(t.facts.empty());
  EXPECT_EQ(t.view().lastError, AccountErrorCode::refresh_schedule_failed);
  EXPECT_EQ(t.view().state, AccountViewState::authenticated);
  t.runtime.binding.clock = clock;
  {
    // Without a usable service address there is no billing page to open: the browser is not asked.
    const std::string base = t.runtime.channel.baseUrl;
    const std::string opened(t.state->openedUrl.view());
    t.runtime.channel.baseUrl.clear();
    EXPECT_EQ(executeAccountOperation(t.runtime, AccountOperation::openRecharge).errorCode,
              AccountErrorCode::sorvik_platform_unsupported);
    EXPECT_EQ(t.state->openedUrl.view(), opened);
    t.runtime.channel.baseUrl = base;
  }
  t.runtime.binding.bound = false;
  EXPECT_EQ(executeAccountOperation(t.runtime, AccountOperation::openRecharge).errorCode,
            AccountErrorCode::sorvik_platform_unsupported);
  t.facts.clear();
  EXPECT_TRUE(executeAccountOperation(t.runtime, AccountOperation::retryRefresh).accepted);
  ASSERT_FALSE(t.facts.empty());
  // The schedule failure is the retry's own commit, not a re-armed schedule that fails after it.
  EXPECT_EQ(t.facts.front().view.lastError, AccountErrorCode::refresh_schedule_failed);
  EXPECT_EQ(t.view().lastError, AccountErrorCode::refresh_schedule_failed);
  EXPECT_FALSE(t.runtime.refreshInFlight);
  t.runtime.binding.bound = true;
}

// A refresh whose answer was lost may have spent the stored token: until that is settled the
// retry is refused, due or not, and no token request leaves.
TEST(AccountOperations, ARetryIsRefusedWhileARefreshMayHaveSpentTheToken) {
  Runtime t;
  t.signIn();
  ASSERT_TRUE(t.pumpUntil([&] { return t.runtime.usage.attempt == nullptr; }));
  const auto tokenRequests = [&] {
    std::size_t n = 0;
    for (const auto& r : t.service.http().requests()) n += r.target == "/api/oauth/token" ? 1 : 0;
    return n;
  };
  t.runtime.credentials.expiresAt = 1;
  t.service.setTokenError(500, "server_error");
  const AccountOperationResult refresh = executeAccountOperation(t.runtime, AccountOperation::retryRefresh);
  ASSERT_TRUE(refresh.hasAttempt);
  ASSERT_TRUE(t.pumpUntil([&] { return t.runtime.machine.phase == AccountPhase::idle; }));
  ASSERT_TRUE(t.runtime.refreshInFlight) << "a server error may follow a rotation";
  ASSERT_EQ(t.view().state, AccountViewState::authenticated);
  const std::size_t sent = tokenRequests();
  const std::int64_t now = static_cast<std::int64_t>(*readAccountClock(t.runtime.binding));
  for (const std::int64_t expiresAt : {std::int64_t{1}, now + 3600}) {
    SCOPED_TRACE(expiresAt);
    t.runtime.credentials.expiresAt = expiresAt;
    const std::size_t facts = t.facts.size();
    EXPECT_EQ(reply(executeAccountOperation(t.runtime, AccountOperation::retryRefresh)),
              "{\"accepted\":false,\"errorCode\":\"invalid_state\",\"attemptId\":null}");
    pumpAccountRuntime(t.runtime);
    EXPECT_EQ(t.facts.size(), facts) << "nothing committed";
  }
  EXPECT_EQ(tokenRequests(), sent);
  // Settled, but with no refresh token left to spend there is nothing to retry either.
  t.runtime.refreshInFlight = false;
  t.runtime.credentials.held = false;
  EXPECT_EQ(executeAccountOperation(t.runtime, AccountOperation::retryRefresh).errorCode, AccountErrorCode::invalid_state);
  EXPECT_EQ(tokenRequests(), sent);
}

// A retry is refused unless the account is signed in and idle: during its sign-out, a refresh's
// identity fetch, a second sign-in, the start-up check or while signed out. The clock is gone,
// so a check that let one through would record a schedule failure on that machine.
TEST(AccountOperations, ARetryOutsideAnIdleSignedInAccountIsRefused) {
  Runtime t;
  t.signIn();
  ASSERT_TRUE(t.pumpUntil([&] { return t.runtime.usage.attempt == nullptr; }));
  ASSERT_TRUE(t.runtime.credentials.held);
  struct Case {
    std::string_view name;
    AccountStatus status;
    AccountPhase phase;
    bool isRefresh;
  };
  const Case cases[] = {
      {"signing out", AccountStatus::authenticated, AccountPhase::logout, false},
      {"identity fetch of a refresh", AccountStatus::refreshing, AccountPhase::identity_fetch, true},
      {"second sign-in", AccountStatus::authorizing, AccountPhase::browser_authorization, false},
      {"start-up check", AccountStatus::checking, AccountPhase::idle, false},
      {"signed out", AccountStatus::signed_out, AccountPhase::idle, false},
  };
  const AccountMachine saved = t.runtime.machine;
  const WallClock clock = t.runtime.binding.clock;
  t.runtime.binding.clock = WallClock{};
  const std::size_t facts = t.facts.size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t.runtime.machine.status = c.status;
    t.runtime.machine.phase = c.phase;
    t.runtime.machine.isRefresh = c.isRefresh;
    t.runtime.machine.attemptId = c.phase == AccountPhase::idle ? 0 : 90;
    EXPECT_EQ(reply(executeAccountOperation(t.runtime, AccountOperation::retryRefresh)),
              "{\"accepted\":false,\"errorCode\":\"invalid_state\",\"attemptId\":null}");
    t.runtime.machine = saved;
  }
  t.runtime.binding.clock = clock;
  EXPECT_EQ(t.facts.size(), facts) << "nothing committed";
}

// Once the runtime stops, every operation but the billing page is refused, even before the
// coordinator is told that it closes, and nothing is committed.
TEST(AccountOperations, AStoppingRuntimeRefusesEveryOperationButTheBillingPage) {
  Runtime t;
  t.signIn();
  ASSERT_TRUE(t.pumpUntil([&] { return t.runtime.usage.attempt == nullptr; }));
  t.runtime.stopping = true;
  const std::size_t facts = t.facts.size();
  for (const AccountOperation operation : {AccountOperation::beginLogin, AccountOperation::cancelOperation,
                                           AccountOperation::retryRefresh, AccountOperation::refreshSummary,
                                           AccountOperation::logout}) {
    SCOPED_TRACE(static_cast<int>(operation));
    EXPECT_EQ(reply(executeAccountOperation(t.runtime, operation)),
              "{\"accepted\":false,\"errorCode\":\"invalid_state\",\"attemptId\":null}");
  }
  EXPECT_EQ(t.facts.size(), facts);
  EXPECT_EQ(t.runtime.machine.phase, AccountPhase::idle);
  EXPECT_EQ(t.stored(), "refresh-1");
  EXPECT_TRUE(executeAccountOperation(t.runtime, AccountOperation::openRecharge).accepted);
  t.runtime.stopping = false;
}

TEST(AccountOperations, TheReplyRefusesInconsistentResultsAndSmallBuffers) {
  EXPECT_EQ(reply({0, false, true, AccountErrorCode::invalid_state}), "<InvalidAccountCommandResult>");
  EXPECT_EQ(reply({0, true, true, AccountErrorCode::none}), "<InvalidAccountCommandResult>");
  EXPECT_EQ(reply({3, true, false, AccountErrorCode::invalid_state}), "<InvalidAccountCommandResult>");
  EXPECT_EQ(reply({0, false, false, AccountErrorCode::generation_mismatch}),
            "{\"accepted\":false,\"errorCode\":\"generation_mismatch\",\"attemptId\":null}");
  // A reply that fills the buffer exactly fits; one byte less does not.
  const std::string full = "{\"accepted\":false,\"errorCode\":\"generation_mismatch\",\"attemptId\":null}";
  std::string exact(full.size(), '\0');
  auto fitted = writeAccountOperationReply({0, false, false, AccountErrorCode::generation_mismatch}, exact.data(),
                                           exact.size());
  ASSERT_TRUE(fitted.has_value());
  EXPECT_EQ(exact.substr(0, *fitted), full);
  EXPECT_EQ(writeAccountOperationReply({0, false, false, AccountErrorCode::generation_mismatch}, exact.data(),
                                       exact.size() - 1)
                .error(),
            Error::NoSpaceLeft);
  char small[10];
  EXPECT_EQ(writeAccountOperationReply({0, false, true, AccountErrorCode::none}, small, sizeof small).error(),
            Error::NoSpaceLeft);
}

}  // namespace
}  // namespace app::account
