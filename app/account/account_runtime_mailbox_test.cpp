// The login mailbox's drain as the credential keeper: a failed refresh whose token is intact
// gives up its marker and, for a cause that may pass, retries in 30 seconds; an identity whose
// account id cannot be kept forgets the stored credential; and an attempt that fails while the
// account stays signed in, or a sign-in the user cancels, arms the refresh timer again (it may
// have fired while the attempt ran, when no refresh could begin).
#include "app/account/account_runtime.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/account/account_operations.h"
#include "app/account/account_runtime_test.h"
#include "tests/support/fake_browser.h"

namespace app::account {
namespace {

const ui::null_platform::TimerEntry* armedRefreshTimer(const Runtime& t) {
  for (std::size_t i = 0; i < t.state->timerCount; ++i) {
    const ui::null_platform::TimerEntry& e = t.state->timers[i];
    if (e.id == kAccountRefreshTimerTag && e.active) return &e;
  }
  return nullptr;
}

// Signed in, the usage fetch of the sign-in done and the refresh timer no longer armed.
void signedInWithoutTimer(Runtime& t) {
  t.signIn();
  ASSERT_TRUE(t.pumpUntil([&] { return t.runtime.usage.attempt == nullptr; }));
  ASSERT_TRUE(cancelAccountTimer(t.runtime.binding, kAccountRefreshTimerTag).has_value());
  ASSERT_EQ(armedRefreshTimer(t), nullptr);
}

// The refresh of the held token (attempt 70) waiting for its worker: in its token exchange with
// its marker in the store, or in its identity fetch after its tokens were stored.
void refreshInFlight(Runtime& t, AccountPhase phase) {
  AccountMachine& m = t.runtime.machine;
  m.status = AccountStatus::refreshing;
  m.isRefresh = true;
  m.phase = phase;
  m.attemptId = 70;
  m.generation = 71;
  rememberRefreshInFlight(t.runtime.attemptCredential, 70, t.runtime.credentialGeneration, "refresh-1");
  if (phase != AccountPhase::token_exchange) return;
  ASSERT_TRUE(storeRefreshInFlightMarker(t.runtime.binding, "refresh-1").has_value());
  t.runtime.refreshInFlight = true;
}

bool postFailure(Runtime& t, std::uint64_t attempt, AccountErrorCode code, bool intact) {
  NetworkResult result;
  result.failure = code;
  result.refreshTokenIntact = intact;
  return postNetworkResult(t.runtime, attempt, result);
}

// A refresh that failed with its token intact deletes the marker and stays signed in; only a
// cancel, a deadline or an unreachable service arms the 30-second retry. A failure that may have
// spent the token keeps the marker and the refresh-in-flight flag, and arms nothing.
TEST(AccountRuntimeMailbox, AFailedRefreshRetriesSoonOnlyWithItsTokenIntactAndACauseThatMayPass) {
  const struct {
    AccountErrorCode code;
    bool intact;
    bool retry;
  } cases[] = {
      {AccountErrorCode::deadline_exceeded, true, true},
      {AccountErrorCode::user_cancelled, true, true},
      {AccountErrorCode::sorvik_service_unavailable, true, true},
      {AccountErrorCode::token_refresh_failed, true, false},
      {AccountErrorCode::deadline_exceeded, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << accountErrorWord(c.code) << " intact " << c.intact);
    Runtime t;
    signedInWithoutTimer(t);
    refreshInFlight(t, AccountPhase::token_exchange);
    ASSERT_TRUE(postFailure(t, 70, c.code, c.intact));
    pumpAccountRuntime(t.runtime);
    EXPECT_EQ(t.view().state, AccountViewState::authenticated);
    EXPECT_EQ(t.view().lastError, c.code);
    EXPECT_EQ(t.runtime.machine.phase, AccountPhase::idle);
    EXPECT_EQ(t.stored(), "refresh-1");
    EXPECT_EQ(t.runtime.refreshInFlight, !c.intact);
    EXPECT_EQ(t.stored(true).size(), c.intact ? 0u : 67u);
    const ui::null_platform::TimerEntry* timer = armedRefreshTimer(t);
    if (c.retry) {
      ASSERT_NE(timer, nullptr);
      EXPECT_EQ(timer->intervalNs, kRetrySoonDelayNs);
    } else {
      EXPECT_EQ(timer, nullptr) << "a failed refresh is not scheduled again";
    }
  }
}

// The identity fetched for the stored credential must name an account id of 1 to 256 bytes of
// valid UTF-8 to be kept with it; any other forgets the token and the marker and signs out.
TEST(AccountRuntimeMailbox, AnIdentityWhoseAccountIdCannotBeKeptForgetsTheStoredCredential) {
  const struct {
    std::string accountId;
    bool kept;
  } cases[] = {{"acct-7", true}, {std::string(256, 'a'), true}, {"", false}, {std::string(257, 'a'), false},
               {"acct-\xff", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accountId.size());
    Runtime t;
    signedInWithoutTimer(t);
    // A start-up refresh: the account is not known yet, so the identity names it.
    refreshInFlight(t, AccountPhase::identity_fetch);
    t.runtime.machine.accountId.clear();
    t.runtime.credentials.accountId.clear();
    NetworkResult result;
    result.identity.emplace();
    result.identity->accountId = c.accountId;
    ASSERT_TRUE(postNetworkResult(t.runtime, 70, result));
    pumpAccountRuntime(t.runtime);
    if (c.kept) {
      EXPECT_EQ(t.view().state, AccountViewState::authenticated);
      EXPECT_EQ(t.runtime.credentials.accountId, c.accountId);
      EXPECT_TRUE(t.runtime.credentials.held);
      EXPECT_EQ(t.stored(), "refresh-1");
      EXPECT_NE(armedRefreshTimer(t), nullptr) << "an identity success schedules the refresh";
    } else {
      EXPECT_EQ(t.view().state, AccountViewState::signed_out);
      EXPECT_EQ(t.view().lastError, AccountErrorCode::sorvik_unauthorized);
      EXPECT_FALSE(t.runtime.credentials.held);
      EXPECT_EQ(t.stored(), "");
      EXPECT_EQ(t.stored(true), "");
      EXPECT_FALSE(t.runtime.refreshInFlight);
    }
  }
}

// A second sign-in or a logout that fails while the account stays signed in arms the refresh
// timer again, whichever way the failure came: from the browser callback, from a login exchange
// whose token the store refused or that brought no grant, from the network or the logout itself,
// or from the user cancelling the sign-in in its browser phase.
TEST(AccountRuntimeMailbox, AFailedSignInOrLogoutThatLeavesTheAccountSignedInArmsTheRefreshAgain) {
  {
    SCOPED_TRACE("logout");
    Runtime t;
    signedInWithoutTimer(t);
    t.runtime.machine.phase = AccountPhase::logout;
    t.runtime.machine.attemptId = 80;
    ASSERT_TRUE(postFailure(t, 80, AccountErrorCode::credential_store_delete_failed, false));
    pumpAccountRuntime(t.runtime);
    EXPECT_EQ(t.view().state, AccountViewState::authenticated);
    EXPECT_EQ(t.view().lastError, AccountErrorCode::credential_store_delete_failed);
    EXPECT_NE(armedRefreshTimer(t), nullptr);
  }
  {
    SCOPED_TRACE("login exchange unreachable");
    Runtime t;
    signedInWithoutTimer(t);
    t.runtime.machine.status = AccountStatus::authorizing;
    t.runtime.machine.phase = AccountPhase::token_exchange;
    t.runtime.machine.attemptId = 81;
    ASSERT_TRUE(postFailure(t, 81, AccountErrorCode::sorvik_service_unavailable, false));
    pumpAccountRuntime(t.runtime);
    EXPECT_EQ(t.view().state, AccountViewState::authenticated);
    EXPECT_NE(armedRefreshTimer(t), nullptr);
  }
  {
    SCOPED_TRACE("login tokens the store refuses");
    Runtime t;
    signedInWithoutTimer(t);
    t.runtime.machine.status = AccountStatus::authorizing;
    t.runtime.machine.phase = AccountPhase::token_exchange;
    t.runtime.machine.attemptId = 82;
    NetworkResult result;
    result.kind = kLoginTokensResult;
    result.grant.emplace("access-x", std::string(2561, 'r'), 4'000'000'000);
    ASSERT_TRUE(postNetworkResult(t.runtime, 82, result));
    pumpAccountRuntime(t.runtime);
    EXPECT_EQ(t.view().state, AccountViewState::authenticated);
    EXPECT_EQ(t.view().lastError, AccountErrorCode::credential_store_write_failed);
    EXPECT_EQ(t.stored(), "refresh-1");
    EXPECT_NE(armedRefreshTimer(t), nullptr);
  }
  {
    SCOPED_TRACE("browser callback refused");
    Runtime t;
    signedInWithoutTimer(t);
    t.service.setAuthorizeError("access_denied");
    ASSERT_TRUE(t.operate(beginLogin(t.runtime.machine)).accepted);
    const std::string url(t.state->openedUrl.view());
    testing_support::FakeBrowser browser({.caFile = t.service.caFile()});
    EXPECT_EQ(browser.open(url).status, 400);
    ASSERT_TRUE(t.pumpUntil([&] { return t.runtime.machine.phase == AccountPhase::idle; }));
    EXPECT_EQ(t.view().state, AccountViewState::authenticated);
    EXPECT_EQ(t.view().lastError, AccountErrorCode::user_cancelled);
    EXPECT_NE(armedRefreshTimer(t), nullptr);
  }
  {
    SCOPED_TRACE("login tokens result without a grant");
    Runtime t;
    signedInWithoutTimer(t);
    t.runtime.machine.status = AccountStatus::authorizing;
    t.runtime.machine.phase = AccountPhase::token_exchange;
    t.runtime.machine.attemptId = 83;
    NetworkResult result;
    result.kind = kLoginTokensResult;
    ASSERT_TRUE(postNetworkResult(t.runtime, 83, result));
    pumpAccountRuntime(t.runtime);
    EXPECT_EQ(t.view().state, AccountViewState::authenticated);
    EXPECT_EQ(t.view().lastError, AccountErrorCode::account_operation_failed);
    EXPECT_EQ(t.stored(), "refresh-1");
    EXPECT_NE(armedRefreshTimer(t), nullptr);
  }
  {
    SCOPED_TRACE("sign-in cancelled by the user");
    Runtime t;
    signedInWithoutTimer(t);
    ASSERT_TRUE(executeAccountOperation(t.runtime, AccountOperation::beginLogin).accepted);
    handleAccountRefreshTimer(t.runtime);  // the timer fires in the browser phase: no refresh begins
    ASSERT_EQ(t.runtime.machine.phase, AccountPhase::browser_authorization);
    ASSERT_TRUE(executeAccountOperation(t.runtime, AccountOperation::cancelOperation).accepted);
    pumpAccountRuntime(t.runtime);
    EXPECT_EQ(t.view().state, AccountViewState::authenticated);
    EXPECT_EQ(t.view().lastError, AccountErrorCode::user_cancelled);
    EXPECT_NE(armedRefreshTimer(t), nullptr);
  }
}

// A stored refresh token of up to 4,096 bytes is read at the start and becomes the candidate the
// first refresh spends.
TEST(AccountRuntimeMailbox, AStoredTokenOfUpTo4096BytesIsTheStartsCandidate) {
  for (const std::size_t bytes : {2560u, 2561u, 4096u}) {
    SCOPED_TRACE(bytes);
    Runtime t;
    t.service.setTokenError(503, "temporarily_unavailable");
    const std::string token(bytes, 't');
    const ui::CredentialRecord record{kAccountService, kRefreshTokenAccount, token};
    ASSERT_EQ(t.platform.slots.setCredential(t.platform.slots.servicesContext, &record), ui::PlatformError::Success);
    startAccountRuntime(t.runtime);
    EXPECT_EQ(t.runtime.storedCandidate, token);
    EXPECT_TRUE(t.runtime.refreshInFlight) << "the refresh of the candidate begins at once";
    EXPECT_NE(t.view().lastError, AccountErrorCode::credential_store_read_failed);
  }
}

// The shutdown answers the stopped machine's input, which the shutdown hook commits: the machine
// stopped and idle with its identity kept, its effect releasing the platform for the attempt
// that was running. Nothing is installed or released until the commit.
TEST(AccountRuntimeMailbox, TheShutdownAnswersTheStopThatItsHookCommits) {
  Runtime t;
  t.signIn();
  ASSERT_TRUE(t.operate(beginLogin(t.runtime.machine)).accepted);
  const std::uint64_t attempt = t.runtime.machine.attemptId;
  ASSERT_NE(attempt, 0u);
  std::optional<AccountCommitInput> stop = stopAccountRuntime(t.runtime);
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(stop->machine.status, AccountStatus::stopped);
  EXPECT_EQ(stop->machine.phase, AccountPhase::idle);
  EXPECT_EQ(stop->machine.attemptId, 0u);
  EXPECT_EQ(stop->machine.accountId, "acct-9");
  EXPECT_EQ(stop->event, AccountEvent::progress);
  ASSERT_TRUE(stop->effect.has_value());
  EXPECT_EQ(stop->effect->kind, AccountEffectKind::release_platform);
  EXPECT_EQ(stop->effect->attemptId, std::optional<std::uint64_t>(attempt));
  EXPECT_EQ(t.runtime.machine.attemptId, attempt) << "not installed before the hook commits it";
  EXPECT_TRUE(t.runtime.binding.bound);
  EXPECT_FALSE(t.runtime.stopped);
  commitAccountStop(t.runtime, std::move(stop));
  EXPECT_TRUE(t.runtime.stopped);
  EXPECT_EQ(t.runtime.machine.status, AccountStatus::stopped);
  EXPECT_FALSE(t.runtime.binding.bound);
  EXPECT_FALSE(t.runtime.signIn.listener.bound()) << "the sign-in's listener is released";
}

// An effect left in the slot when the hook commits the stop refuses that commit: the hook empties
// the slot and commits the stop once more, so the machine still stops and the platform is released.
TEST(AccountRuntimeMailbox, TheStopIsCommittedOnceMoreWhenAnEffectHoldsTheSlot) {
  Runtime t;
  t.signIn();
  ASSERT_TRUE(t.operate(beginLogin(t.runtime.machine)).accepted);
  std::optional<AccountCommitInput> stop = stopAccountRuntime(t.runtime);
  ASSERT_TRUE(stop.has_value());
  t.runtime.pendingEffect = AccountEffect{AccountEffectKind::cancel, std::nullopt, {}};
  commitAccountStop(t.runtime, std::move(stop));
  EXPECT_TRUE(t.runtime.stopped);
  EXPECT_EQ(t.runtime.machine.status, AccountStatus::stopped);
  EXPECT_EQ(t.runtime.machine.attemptId, 0u);
  EXPECT_FALSE(t.runtime.pendingEffect.has_value());
  EXPECT_FALSE(t.runtime.binding.bound);
  EXPECT_FALSE(t.runtime.signIn.listener.bound()) << "the sign-in's listener is released";
}

// A posted result moves into the free slot, with its attempt and kind, and wakes the runtime once;
// the poster's record is left empty, so the tokens belong to the slot alone. A result posted
// while the slot is taken is refused and marks the overflow; it stays whole with its poster,
// which wipes it.
TEST(AccountRuntimeMailbox, APostedResultMovesIntoTheSlotAndARefusedOneStaysWithItsPoster) {
  Runtime t;
  NetworkResult first;
  first.kind = kRefreshTokensResult;
  first.grant.emplace("access-a", std::string(40, 'a'), 4'000'000'000);
  ASSERT_TRUE(postNetworkResult(t.runtime, 5, first));
  EXPECT_FALSE(first.grant.has_value()) << "the poster keeps nothing of the tokens";
  EXPECT_EQ(first.kind, kIdentityOrFailureResult);
  EXPECT_TRUE(t.runtime.mailbox.occupied);
  EXPECT_EQ(t.runtime.mailbox.attemptId, 5u);
  EXPECT_EQ(t.runtime.mailbox.kind, kRefreshTokensResult);
  ASSERT_TRUE(t.runtime.mailbox.network.grant.has_value());
  EXPECT_EQ(t.runtime.mailbox.network.grant->refreshToken(), std::string(40, 'a'));
  EXPECT_EQ(t.wakes.load(), 1);
  EXPECT_FALSE(t.runtime.mailboxOverflow);

  NetworkResult second;
  second.kind = kRefreshTokensResult;
  second.grant.emplace("access-b", std::string(40, 'b'), 4'000'000'000);
  EXPECT_FALSE(postNetworkResult(t.runtime, 6, second));
  EXPECT_TRUE(t.runtime.mailboxOverflow);
  ASSERT_TRUE(second.grant.has_value()) << "a refused result is its poster's to wipe";
  EXPECT_EQ(second.grant->refreshToken(), std::string(40, 'b'));
  EXPECT_EQ(t.runtime.mailbox.attemptId, 5u);
  EXPECT_EQ(t.runtime.mailbox.network.grant->refreshToken(), std::string(40, 'a'));
  EXPECT_EQ(t.wakes.load(), 1);
}

// The overflow flag belongs to the result drained with it. A drain that finds the slot empty
// (the flag set by a result dropped behind one posted after the slot was emptied) leaves it, so
// the next result of the attempt is the one that fails it; the lost result is never silent.
TEST(AccountRuntimeMailbox, AnEmptyDrainLeavesTheOverflowForTheNextResult) {
  Runtime t;
  awaitTokenExchange(t);
  t.runtime.mailboxOverflow = true;
  pumpAccountRuntime(t.runtime);
  EXPECT_TRUE(t.runtime.mailboxOverflow);
  EXPECT_EQ(t.runtime.machine.phase, AccountPhase::token_exchange);
  ASSERT_TRUE(postTokens(t, 40, "refresh-a"));
  pumpAccountRuntime(t.runtime);
  EXPECT_FALSE(t.runtime.mailboxOverflow);
  EXPECT_EQ(t.runtime.machine.phase, AccountPhase::idle);
  EXPECT_EQ(t.view().lastError, AccountErrorCode::account_operation_failed);
  EXPECT_FALSE(t.runtime.credentials.held);
  EXPECT_EQ(t.stored(), "");
}

// Once stopped the runtime drains nothing: a result posted late stays in the slot untouched.
TEST(AccountRuntimeMailbox, AStoppedRuntimeDrainsNothing) {
  Runtime t;
  startAccountRuntime(t.runtime);
  commitAccountStop(t.runtime, stopAccountRuntime(t.runtime));
  const std::size_t facts = t.facts.size();
  ASSERT_TRUE(postFailure(t, 9, AccountErrorCode::deadline_exceeded, false));
  pumpAccountRuntime(t.runtime);
  EXPECT_TRUE(t.runtime.mailbox.occupied);
  EXPECT_EQ(t.runtime.mailbox.attemptId, 9u);
  EXPECT_EQ(t.facts.size(), facts);
}

// The release at shutdown empties the mailbox for good: a slot it finds is dropped, and the
// overflow flag is cleared with it, also when the slot is already empty (the flag left by an
// empty drain for the result posted since).
TEST(AccountRuntimeMailbox, TheReleaseAtShutdownClearsTheSlotAndTheOverflow) {
  for (const bool occupied : {true, false}) {
    SCOPED_TRACE(occupied);
    Runtime t;
    startAccountRuntime(t.runtime);
    if (occupied) {
      ASSERT_TRUE(postFailure(t, 9, AccountErrorCode::deadline_exceeded, false));
      ASSERT_FALSE(postFailure(t, 9, AccountErrorCode::deadline_exceeded, false));
    }
    t.runtime.mailboxOverflow = true;
    commitAccountStop(t.runtime, stopAccountRuntime(t.runtime));
    EXPECT_FALSE(t.runtime.mailbox.occupied);
    EXPECT_FALSE(t.runtime.mailboxOverflow);
  }
}

// A write slot that takes any refresh token, so that only the runtime's own bound refuses one.
struct AnyTokenWrites {
  static inline std::vector<std::size_t> sizes;
  static std::expected<void, Error> write(const PlatformBinding&, std::string_view token) {
    sizes.push_back(token.size());
    return {};
  }
};

// A granted refresh token of 4,096 bytes is handed to the store's write operation; one of 4,097
// fails the sign-in with credential_store_write_failed without reaching it.
TEST(AccountRuntimeMailbox, AGrantedRefreshTokenPast4096BytesNeverReachesTheStore) {
  for (const std::size_t bytes : {std::size_t{4096}, std::size_t{4097}}) {
    SCOPED_TRACE(bytes);
    AnyTokenWrites::sizes.clear();
    Runtime t;
    startAccountRuntime(t.runtime);
    awaitTokenExchange(t);
    t.runtime.table.writeRefreshToken = &AnyTokenWrites::write;
    ASSERT_TRUE(postTokens(t, 40, std::string(bytes, 'r')));
    pumpAccountRuntime(t.runtime);
    if (bytes == 4096) {
      EXPECT_EQ(AnyTokenWrites::sizes, std::vector<std::size_t>{4096});
      EXPECT_TRUE(t.runtime.credentials.held);
      EXPECT_EQ(t.runtime.credentials.refreshToken.size(), 4096u);
      EXPECT_EQ(t.runtime.machine.phase, AccountPhase::identity_fetch) << "the sign-in goes on";
    } else {
      EXPECT_TRUE(AnyTokenWrites::sizes.empty());
      EXPECT_FALSE(t.runtime.credentials.held);
      EXPECT_EQ(t.runtime.machine.phase, AccountPhase::idle);
      EXPECT_EQ(t.view().lastError, AccountErrorCode::credential_store_write_failed);
    }
  }
}

// A refresh of a known account that stores its rotated token arms the refresh timer again, for
// the new access token.
TEST(AccountRuntimeMailbox, AStoredRefreshOfAKnownAccountArmsTheTimerAgain) {
  Runtime t;
  signedInWithoutTimer(t);
  handleAccountRefreshTimer(t.runtime);
  ASSERT_TRUE(t.pumpUntil([&] { return t.runtime.machine.phase == AccountPhase::idle && t.stored() == "refresh-2"; }));
  EXPECT_EQ(t.view().state, AccountViewState::authenticated);
  EXPECT_NE(armedRefreshTimer(t), nullptr);
}

// A refresh token the service rejects is forgotten, and with it the refresh timer is cancelled:
// no refresh is begun later for the account that signed out.
TEST(AccountRuntimeMailbox, ForgettingARejectedTokenCancelsTheRefreshTimer) {
  Runtime t;
  t.signIn();
  ASSERT_NE(armedRefreshTimer(t), nullptr);
  t.service.setTokenError(400, "invalid_grant");
  handleAccountRefreshTimer(t.runtime);
  ASSERT_TRUE(t.pumpUntil([&] { return t.view().state == AccountViewState::signed_out; }));
  EXPECT_EQ(t.view().lastError, AccountErrorCode::sorvik_unauthorized);
  EXPECT_EQ(armedRefreshTimer(t), nullptr);
}

}  // namespace
}  // namespace app::account
