/*
 * Drives the account transitions directly, with no runtime, and checks the machine, effect and
 * event each one returns. States are mostly reached by chaining real transitions, starting from
 * `signedOut` or `signedIn`; a few fields are set by hand where a case needs a value that the
 * chain does not give. Results pass through `committed` or `refused`, which unwrap the variant,
 * and `committed` also checks the status and phase rule on each machine it sees. Tables of cases
 * cover the failure rules and the cutting of error details.
 */
#include "app/account/account_machine.h"

#include <limits>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace app::account {
namespace {

using S = AccountStatus;
using P = AccountPhase;
using E = AccountErrorCode;

// Returns a copy, so callers may pass a temporary transition and keep the result. On a wrong kind
// it records a failure and returns a default commit, letting the test run on, which is why callers
// assert that an effect is present before they read it.
AccountCommit committed(const AccountTransition& t) {
  const auto* c = std::get_if<AccountCommit>(&t);
  if (c == nullptr) {
    ADD_FAILURE() << "expected a commit, got " << (std::holds_alternative<AccountIgnore>(t) ? "ignore" : "refuse");
    return {};
  }
  EXPECT_TRUE(isConsistentAccountMachine(c->machine));
  return *c;
}

// Returns `none` when there was no refusal, which matches no code the tests expect, so the
// caller's comparison fails as well.
E refused(const AccountTransition& t) {
  const auto* r = std::get_if<AccountRefuse>(&t);
  if (r == nullptr) {
    ADD_FAILURE() << "expected a refusal";
    return E::none;
  }
  return r->code;
}

// A default machine is in checking, where a login is refused, so the status is moved on by hand.
// Generation stays at its default 1, which makes the first attempt id 1.
AccountMachine signedOut() {
  AccountMachine m;
  m.status = S::signed_out;
  return m;
}

// The limit is left absent, so a test that sees one knows it came from its own identity result.
AccountIdentity ann() { return {"sub-ann", "Ann", "a***@example.com", "+861****5678", std::nullopt}; }

// Drives a sign-in to the end through every phase, as the runtime does.
AccountMachine signedIn(AccountMachine m = signedOut(), const AccountIdentity& who = ann()) {
  m = committed(beginLogin(m)).machine;
  // One id serves all the steps that follow. From the defaults the machine returned has attempt id
  // 0 and generation 2, so the next attempt a test starts gets id 2.
  const std::uint64_t id = m.attemptId;
  m = committed(applyAuthorizationCode(m, id, {"code", "verifier"})).machine;
  m = committed(applyAttemptResult(m, id, AttemptTokensObtained{})).machine;
  return committed(applyAttemptResult(m, id, AttemptIdentity{who})).machine;
}

TEST(AccountMachine, ErrorWordsRoundTripAndUnknownValuesFallBack) {
  EXPECT_EQ(accountErrorWord(E::none), "none");
  EXPECT_EQ(accountErrorWord(E::oauth_callback_rejected), "oauth_callback_rejected");
  EXPECT_EQ(accountErrorWord(E::sorvik_platform_unsupported), "sorvik_platform_unsupported");
  EXPECT_EQ(accountErrorWord(E::account_operation_failed), "account_operation_failed");
  // The codes reach the word table as plain numbers, so inserting or reordering an enumerator
  // would shift the words. Two positions are pinned: one in the middle and the last, which is the
  // count of 25 minus one.
  EXPECT_EQ(static_cast<int>(E::account_operation_failed), 24);
  EXPECT_EQ(static_cast<int>(E::sorvik_unauthorized), 12);
  for (unsigned i = 0; i < kAccountErrorCodeCount; ++i) {
    const auto code = static_cast<E>(i);
    // This also proves the words distinct: if two codes shared a word, the lookup would return the
    // lower one and the higher code would fail here.
    EXPECT_EQ(accountErrorFromWord(accountErrorWord(code)), code) << i;
  }
  // 25 is the first value past the last code and gets the fallback word. The next line checks that
  // the start of a real word is not accepted as one.
  EXPECT_EQ(accountErrorWord(static_cast<E>(25)), "account_operation_failed");
  EXPECT_EQ(accountErrorFromWord("sorvik"), std::nullopt);
}

TEST(AccountMachine, SignInRunsEveryPhaseUnderOneAttempt) {
  AccountMachine m = signedOut();
  AccountCommit c = committed(beginLogin(m));
  EXPECT_EQ(c.machine.status, S::authorizing);
  EXPECT_EQ(c.machine.phase, P::browser_authorization);
  // The id is the old generation, 1, and the counter has moved on to 2.
  EXPECT_EQ(c.machine.attemptId, 1u);
  EXPECT_EQ(c.machine.generation, 2u);
  ASSERT_TRUE(c.effect.has_value());
  EXPECT_EQ(c.effect->kind, AccountEffectKind::oauth);
  EXPECT_EQ(c.attemptId, std::optional<std::uint64_t>(1));
  EXPECT_EQ(c.event, AccountEvent::progress);

  // A second sign-in while the first waits is refused.
  EXPECT_EQ(refused(beginLogin(c.machine)), E::invalid_state);

  c = committed(applyAuthorizationCode(c.machine, 1, {"the-code", "the-verifier"}));
  EXPECT_EQ(c.machine.phase, P::token_exchange);
  EXPECT_EQ(c.machine.status, S::authorizing);
  ASSERT_TRUE(c.effect.has_value());
  EXPECT_EQ(c.effect->kind, AccountEffectKind::login_exchange);
  // The exchange effect must carry the code and verifier unchanged, since the machine itself
  // stores neither of them.
  EXPECT_EQ(c.effect->codeMaterial, (AuthorizationCodeMaterial{"the-code", "the-verifier"}));

  // Only the browser phase can be cancelled.
  EXPECT_EQ(refused(cancelLogin(c.machine)), E::invalid_state);

  c = committed(applyAttemptResult(c.machine, 1, AttemptTokensObtained{}));
  EXPECT_EQ(c.machine.phase, P::identity_fetch);
  ASSERT_TRUE(c.effect.has_value());
  EXPECT_EQ(c.effect->kind, AccountEffectKind::identity);
  EXPECT_EQ(refused(cancelLogin(c.machine)), E::invalid_state);

  // The identity replaces the whole block, the per-account limit with it.
  AccountIdentity limited = ann();
  // The test identity has no limit, so the 3 seen below can only come from this result.
  limited.concurrencyLimit = 3;
  c = committed(applyAttemptResult(c.machine, 1, AttemptIdentity{limited}));
  EXPECT_EQ(c.machine.concurrencyLimit, std::optional<std::uint32_t>(3));
  EXPECT_EQ(c.machine.status, S::authenticated);
  EXPECT_EQ(c.machine.phase, P::idle);
  EXPECT_EQ(c.machine.attemptId, 0u);
  EXPECT_EQ(c.machine.accountId, "sub-ann");
  EXPECT_EQ(c.machine.emailHint, "a***@example.com");
  EXPECT_FALSE(c.effect.has_value());
  // Still 2 after every phase: the whole sign-in used a single id, and finishing it neither takes
  // nor returns one.
  EXPECT_EQ(c.machine.generation, 2u);
}

TEST(AccountMachine, StartingAnAttemptClearsTheLastErrorAndItsDetail) {
  // A detail without its error would make the published view non-canonical.
  AccountMachine out = signedOut();
  // Error and detail are planted by hand, because a finished sign-in leaves the error at `none`
  // and there would be nothing to clear.
  out.lastError = E::user_cancelled;
  out.errorDetail = "closed";
  AccountMachine in = signedIn();
  in.lastError = E::deadline_exceeded;
  in.errorDetail = "slow";
  // The two starts clear the error in separate code, one in `beginLogin` and one in the helper
  // shared by both refreshes, so both are run.
  for (const AccountCommit& c : {committed(beginLogin(out)), committed(beginTokenRefresh(in))}) {
    EXPECT_EQ(c.machine.lastError, E::none);
    EXPECT_EQ(c.machine.errorDetail, "");
  }
}

TEST(AccountMachine, StaleResultsAreIgnoredWithoutChange) {
  AccountMachine m = committed(beginLogin(signedOut())).machine;
  EXPECT_TRUE(std::holds_alternative<AccountIgnore>(applyAuthorizationCode(m, 7, {"c", "v"})));
  // The running attempt has id 1. Tokens during the browser phase would fail that attempt if the
  // id matched, so an ignore here shows that the id is compared before the phase is judged.
  EXPECT_TRUE(std::holds_alternative<AccountIgnore>(applyAttemptResult(m, 7, AttemptTokensObtained{})));
  EXPECT_TRUE(std::holds_alternative<AccountIgnore>(
      applyAttemptResult(m, 7, AttemptFailure{E::deadline_exceeded, "late"})));
  // No attempt at all: every outcome is stale; a code outside the browser phase is refused.
  const AccountMachine idle = signedIn();
  // Id 0 equals the idle machine's own `attemptId`, so only the phase test can make this result
  // stale.
  EXPECT_TRUE(std::holds_alternative<AccountIgnore>(applyAttemptResult(idle, 0, AttemptLogoutFinished{})));
  EXPECT_EQ(refused(applyAuthorizationCode(idle, 1, {"c", "v"})), E::invalid_state);
}

TEST(AccountMachine, OutcomesInTheWrongPhaseFailTheAttempt) {
  // Each outcome below carries this machine's own id, so none is dropped as stale and the wrong
  // phase alone decides.
  const AccountMachine browser = committed(beginLogin(signedOut())).machine;
  struct Case {
    const char* name;
    AttemptOutcome outcome;
  };
  const std::vector<Case> cases = {
      {"identity while the browser waits", AttemptIdentity{ann()}},
      {"tokens while the browser waits", AttemptTokensObtained{}},
      {"logout finished during sign-in", AttemptLogoutFinished{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AccountCommit got = committed(applyAttemptResult(browser, browser.attemptId, c.outcome));
    // Signed out because this sign-in began with no account; over a known account the same failure
    // in the browser phase would end authenticated.
    EXPECT_EQ(got.machine.status, S::signed_out);
    EXPECT_EQ(got.machine.lastError, E::invalid_state);
    EXPECT_EQ(got.event, AccountEvent::failure);
    EXPECT_EQ(got.attemptId, std::optional<std::uint64_t>(browser.attemptId));
  }
}

TEST(AccountMachine, FailureStatusDependsOnAttemptKindAndPhase) {
  const AccountMachine known = signedIn();
  // Re-login over a signed-in account.
  const AccountMachine relogin = committed(beginLogin(known)).machine;
  // The three re-login machines share one attempt, stopped at successive phases, so the cases can
  // show that the outcome changes once the tokens have been obtained.
  const AccountMachine reloginExchange =
      committed(applyAuthorizationCode(relogin, relogin.attemptId, {"c", "v"})).machine;
  const AccountMachine reloginIdentity =
      committed(applyAttemptResult(reloginExchange, relogin.attemptId, AttemptTokensObtained{})).machine;
  const AccountMachine refresh = committed(beginTokenRefresh(known)).machine;
  const AccountMachine logout = committed(beginLogout(known)).machine;
  // A refresh at start-up: no identity yet.
  AccountMachine checking;
  // This call returns a commit and not a variant, so it needs no unwrapping, and the status and
  // phase check in `committed` does not run on it.
  const AccountMachine startup = beginStartupRefresh(checking).machine;

  struct Case {
    const char* name;
    AccountMachine before;
    E code;
    S want;
    bool keepsIdentity;
  };
  // credential_store_delete_failed appears twice with opposite results: a refresh ends signed out,
  // a logout stays authenticated, because the logout phase is tested before the code is looked at.
  // The timeout and unauthorized cases start from the same refresh machine, so there only the code
  // makes the difference.
  const std::vector<Case> cases = {
      {"re-login fails in the browser", relogin, E::oauth_callback_rejected, S::authenticated, true},
      {"re-login fails exchanging the code", reloginExchange, E::oauth_exchange_failed, S::authenticated, true},
      {"re-login fails fetching the identity", reloginIdentity, E::sorvik_protocol_invalid, S::signed_out, false},
      {"refresh times out", refresh, E::deadline_exceeded, S::authenticated, true},
      {"refresh is unauthorized", refresh, E::sorvik_unauthorized, S::signed_out, false},
      {"refresh cannot delete the token", refresh, E::credential_store_delete_failed, S::signed_out, false},
      {"start-up refresh fails", startup, E::sorvik_service_unavailable, S::signed_out, false},
      {"logout fails", logout, E::credential_store_delete_failed, S::authenticated, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AccountCommit got = committed(applyAttemptFailure(c.before, c.code, "detail"));
    EXPECT_EQ(got.machine.status, c.want);
    EXPECT_EQ(got.machine.phase, P::idle);
    EXPECT_EQ(got.machine.attemptId, 0u);
    EXPECT_EQ(got.machine.lastError, c.code);
    EXPECT_EQ(got.machine.errorDetail, "detail");
    // The identity must follow the status: kept whenever the account still stands, emptied
    // whenever the failure signs out.
    EXPECT_EQ(got.machine.accountId, c.keepsIdentity ? "sub-ann" : "");
    EXPECT_EQ(got.machine.emailHint, c.keepsIdentity ? "a***@example.com" : "");
    EXPECT_EQ(got.attemptId, std::optional<std::uint64_t>(c.before.attemptId));
    EXPECT_FALSE(got.effect.has_value());
  }
  // `none` is no failure word: it becomes account_operation_failed.
  EXPECT_EQ(committed(applyAttemptFailure(refresh, E::none, "")).machine.lastError, E::account_operation_failed);
  // An idle machine has no attempt that could fail, so the call is refused and not ignored.
  EXPECT_EQ(refused(applyAttemptFailure(known, E::deadline_exceeded, "")), E::invalid_state);
}

TEST(AccountMachine, RefreshOfAKnownAccountSkipsTheIdentityAndChecksTheSubject) {
  const AccountMachine known = signedIn();
  AccountCommit c = committed(beginTokenRefresh(known));
  EXPECT_EQ(c.machine.status, S::refreshing);
  EXPECT_TRUE(c.machine.isRefresh);
  ASSERT_TRUE(c.effect.has_value());
  EXPECT_EQ(c.effect->kind, AccountEffectKind::token_refresh);
  const AccountMachine refreshing = c.machine;
  // Tokens alone end this refresh, because the machine already knows the account. No identity
  // effect follows, and the stored identity is left in place.
  c = committed(applyAttemptResult(refreshing, refreshing.attemptId, AttemptTokensObtained{}));
  EXPECT_EQ(c.machine.status, S::authenticated);
  EXPECT_FALSE(c.effect.has_value());
  EXPECT_EQ(c.machine.accountId, "sub-ann");

  // A start-up refresh fetches the identity; a refresh whose identity names another account
  // signs out.
  AccountMachine checking;
  // A start-up refresh has an empty `accountId`, so the same tokens outcome leads on to
  // identity_fetch, and the identity that arrives there is accepted without a comparison.
  AccountMachine m = beginStartupRefresh(checking).machine;
  EXPECT_EQ(m.status, S::refreshing);
  m = committed(applyAttemptResult(m, m.attemptId, AttemptTokensObtained{})).machine;
  EXPECT_EQ(m.phase, P::identity_fetch);
  EXPECT_EQ(committed(applyAttemptResult(m, m.attemptId, AttemptIdentity{ann()})).machine.status, S::authenticated);

  // The phase is set by hand: a refresh of a known account ends when its tokens arrive, so no
  // chain of transitions leads to this state. It is the one in which the account comparison
  // applies.
  AccountMachine odd = refreshing;
  odd.phase = P::identity_fetch;
  AccountIdentity other = ann();
  other.accountId = "sub-bob";
  const AccountCommit swapped = committed(applyAttemptResult(odd, odd.attemptId, AttemptIdentity{other}));
  EXPECT_EQ(swapped.machine.status, S::signed_out);
  EXPECT_EQ(swapped.machine.lastError, E::sorvik_unauthorized);
  // The mismatch goes through the failure path, so neither the old account nor the new one remains
  // in the machine.
  EXPECT_EQ(swapped.machine.accountId, "");
}

TEST(AccountMachine, CancelReturnsToWhereTheSignInStarted) {
  AccountMachine fresh = committed(beginLogin(signedOut())).machine;
  AccountCommit c = committed(cancelLogin(fresh));
  EXPECT_EQ(c.machine.status, S::signed_out);
  EXPECT_EQ(c.machine.lastError, E::user_cancelled);
  EXPECT_EQ(c.event, AccountEvent::failure);
  ASSERT_TRUE(c.effect.has_value());
  EXPECT_EQ(c.effect->kind, AccountEffectKind::cancel);
  // The effect names the cancelled attempt, although the machine returned beside it already holds
  // id 0.
  EXPECT_EQ(c.effect->attemptId, fresh.attemptId);

  // The second sign-in keeps the first identity in the machine, and that is what brings the cancel
  // back to authenticated.
  AccountMachine relogin = committed(beginLogin(signedIn())).machine;
  c = committed(cancelLogin(relogin));
  EXPECT_EQ(c.machine.status, S::authenticated);
  EXPECT_EQ(c.machine.accountId, "sub-ann");
  EXPECT_EQ(refused(cancelLogin(c.machine)), E::invalid_state);
}

TEST(AccountMachine, LogoutEndsSignedOutOrStaysSignedInOnFailure) {
  const AccountMachine known = signedIn();
  AccountCommit c = committed(beginLogout(known));
  // The account still counts as signed in while it leaves. Only the phase shows the logout, so the
  // refusals below all rest on the phase and not on the status.
  EXPECT_EQ(c.machine.status, S::authenticated);
  EXPECT_EQ(c.machine.phase, P::logout);
  ASSERT_TRUE(c.effect.has_value());
  EXPECT_EQ(c.effect->kind, AccountEffectKind::logout);
  EXPECT_EQ(refused(beginTokenRefresh(c.machine)), E::invalid_state);
  EXPECT_EQ(refused(beginLogout(c.machine)), E::invalid_state);
  // Signed in but leaving: a sign-in must wait for the logout to end.
  EXPECT_EQ(refused(beginLogin(c.machine)), E::invalid_state);
  const AccountCommit done = committed(applyAttemptResult(c.machine, c.machine.attemptId, AttemptLogoutFinished{}));
  EXPECT_EQ(done.machine.status, S::signed_out);
  EXPECT_EQ(done.event, AccountEvent::logout_finished);
  EXPECT_EQ(refused(beginLogout(done.machine)), E::invalid_state);
  // The identity went with the sign-out: a sign-in that then fails, in the browser, exchanging the
  // code (a 500 or garbage) or fetching the identity, ends signed out, never as the old account.
  EXPECT_EQ(done.machine.accountId, "");
  EXPECT_EQ(done.machine.displayName, "");
  EXPECT_EQ(done.machine.emailHint, "");
  const AccountMachine browser = committed(beginLogin(done.machine)).machine;
  const AccountMachine exchange = committed(applyAuthorizationCode(browser, browser.attemptId, {"c", "v"})).machine;
  // Both phases fall back to authenticated if an `accountId` is still present. An identity left
  // over from before the logout would therefore fail each of these six combinations.
  for (const AccountMachine& at : {browser, exchange})
    for (const E code : {E::oauth_callback_rejected, E::sorvik_service_unavailable, E::sorvik_protocol_invalid}) {
      const AccountCommit failed = committed(applyAttemptFailure(at, code, ""));
      EXPECT_EQ(failed.machine.status, S::signed_out);
      EXPECT_EQ(failed.machine.lastError, code);
      EXPECT_EQ(failed.machine.displayName, "");
    }
}

TEST(AccountMachine, StartingTransitionsRefuseAnExhaustedGeneration) {
  // 0 and 2^64-1 are the two values that cannot serve as an id.
  for (const std::uint64_t g : {std::uint64_t{0}, std::numeric_limits<std::uint64_t>::max()}) {
    SCOPED_TRACE(g);
    AccountMachine out = signedOut();
    out.generation = g;
    EXPECT_EQ(refused(beginLogin(out)), E::generation_mismatch);
    AccountMachine in = signedIn();
    // Set after the sign-in is complete, since the sign-in itself needs a valid generation to
    // start.
    in.generation = g;
    EXPECT_EQ(refused(beginLogin(in)), E::generation_mismatch);
    EXPECT_EQ(refused(beginLogout(in)), E::generation_mismatch);
    EXPECT_EQ(refused(beginTokenRefresh(in)), E::generation_mismatch);
  }
  AccountMachine last = signedOut();
  // The last value that still works: the attempt gets 2^64-2 and the counter moves to 2^64-1, from
  // which the next start would be refused.
  last.generation = std::numeric_limits<std::uint64_t>::max() - 1;
  EXPECT_EQ(committed(beginLogin(last)).machine.attemptId, std::numeric_limits<std::uint64_t>::max() - 1);
}

TEST(AccountMachine, RescheduleAndScheduleFailureKeepTheAccount) {
  AccountMachine known = signedIn();
  known.lastError = E::sorvik_service_unavailable;
  known.errorDetail = "down";
  AccountCommit c = committed(rescheduleRefresh(known));
  // The timer request is only a flag on the commit; the machine itself stays authenticated and
  // idle, with the old error gone.
  EXPECT_TRUE(c.scheduleRefresh);
  EXPECT_EQ(c.machine.lastError, E::none);
  EXPECT_EQ(c.machine.errorDetail, "");
  EXPECT_EQ(refused(rescheduleRefresh(signedOut())), E::invalid_state);

  // Losing the timer does not cost the session: the account stays signed in, and only the error
  // and the event tell of the failure.
  c = failRefreshSchedule(signedIn());
  EXPECT_EQ(c.machine.status, S::authenticated);
  EXPECT_EQ(c.machine.lastError, E::refresh_schedule_failed);
  EXPECT_EQ(c.event, AccountEvent::failure);
}

TEST(AccountMachine, StartupFailureAndStopAndAdmission) {
  AccountMachine checking;
  AccountCommit c = startupFailure(checking, E::token_refresh_failed);
  EXPECT_EQ(c.machine.status, S::signed_out);
  EXPECT_EQ(c.machine.lastError, E::token_refresh_failed);
  EXPECT_EQ(c.event, AccountEvent::failure);
  // `none` is swapped for a real code here too, but for the credential read error and not the
  // general one that a failed attempt gets.
  EXPECT_EQ(startupFailure(checking, E::none).machine.lastError, E::credential_store_read_failed);

  AccountMachine waiting = committed(beginLogin(signedOut())).machine;
  c = committed(stopMachine(waiting));
  EXPECT_EQ(c.machine.status, S::stopped);
  EXPECT_EQ(c.machine.phase, P::idle);
  ASSERT_TRUE(c.effect.has_value());
  EXPECT_EQ(c.effect->kind, AccountEffectKind::release_platform);
  // Stopped is not a status a sign-in may start from, so the machine cannot be brought back
  // through `beginLogin`.
  EXPECT_EQ(refused(beginLogin(c.machine)), E::invalid_state);

  // `waiting` is used again after the stop above, which works because transitions only read their
  // input. The attempt had no account behind it, so it ends signed out.
  c = failEffectAdmission(waiting);
  EXPECT_EQ(c.machine.lastError, E::local_resource_exhausted);
  EXPECT_EQ(c.machine.status, S::signed_out);
}

// A failure's detail is kept up to its 512 bytes, cut before a character it would halve.
TEST(AccountMachine, FailureDetailsKeepTheirBoundAndWholeCharacters) {
  const AccountMachine refresh = committed(beginTokenRefresh(signedIn())).machine;
  const std::string e = "\xC3\xA9";         // two bytes
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    std::string detail;
    std::string kept;
  };
  // All but the first and third details exceed the bound. With 510 letters and a three-byte
  // character, bytes 512 and 511 are continuations, so the cut moves back to 510 and the whole
  // character goes. With 509 letters the character fills bytes 509 to 511 and byte 512 is the
  // letter b, so the cut stays at 512 and only that letter is lost.
  const std::vector<Case> cases = {
      {std::string(512, 'a'), std::string(512, 'a')},
      {std::string(513, 'a'), std::string(512, 'a')},
      {std::string(510, 'a') + e, std::string(510, 'a') + e},
      {std::string(511, 'a') + e, std::string(511, 'a')},
      {std::string(510, 'a') + euro, std::string(510, 'a')},
      {std::string(509, 'a') + euro + "b", std::string(509, 'a') + euro},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail.size());
    EXPECT_EQ(committed(applyAttemptFailure(refresh, E::deadline_exceeded, c.detail)).machine.errorDetail, c.kept);
  }
}

// What a transition does not name is copied: the identity through a start-up failure, the
// generation through a stop, the attempt through a code.
TEST(AccountMachine, TransitionsChangeOnlyWhatTheyName) {
  AccountMachine checking;
  checking.errorDetail = "left over";
  // Differs from the default 1, so a transition that built a fresh machine instead of copying
  // would show.
  checking.generation = 9;
  const AccountCommit failed = startupFailure(checking, E::credential_store_delete_failed);
  EXPECT_EQ(failed.machine.errorDetail, "");
  EXPECT_EQ(failed.machine.generation, 9u);
  EXPECT_EQ(failed.machine.phase, P::idle);
  EXPECT_FALSE(failed.effect.has_value());
  // A start-up failure asks for no follow-up: no refresh, no timer and no retry.
  EXPECT_FALSE(failed.refreshNow || failed.scheduleRefresh || failed.retrySoon);

  const AccountMachine refreshing = committed(beginTokenRefresh(signedIn())).machine;
  const AccountCommit stopped = committed(stopMachine(refreshing));
  EXPECT_EQ(stopped.machine.attemptId, 0u);
  EXPECT_FALSE(stopped.machine.isRefresh);
  EXPECT_EQ(stopped.machine.generation, refreshing.generation);
  EXPECT_EQ(stopped.machine.accountId, "sub-ann");
  // The stopped machine has id 0, so the commit is where the interrupted attempt can still be
  // read.
  EXPECT_EQ(stopped.attemptId, std::optional<std::uint64_t>(refreshing.attemptId));
  EXPECT_EQ(stopped.event, AccountEvent::progress);

  const AccountMachine browser = committed(beginLogin(signedOut())).machine;
  const AccountCommit code = committed(applyAuthorizationCode(browser, browser.attemptId, {"c", "v"}));
  EXPECT_EQ(code.machine.attemptId, browser.attemptId);
  // Only a start takes an id; later steps of the same attempt leave the counter where it was.
  EXPECT_EQ(code.machine.generation, browser.generation);
  EXPECT_EQ(code.machine.status, S::authorizing);
  EXPECT_EQ(code.attemptId, std::optional<std::uint64_t>(browser.attemptId));

  AccountMachine known = signedIn();
  known.errorDetail = "kept";
  known.lastError = E::deadline_exceeded;
  const AccountCommit unscheduled = failRefreshSchedule(known);
  EXPECT_EQ(unscheduled.machine.accountId, "sub-ann");
  EXPECT_EQ(unscheduled.machine.generation, known.generation);
  // Only the error code is replaced here, so a detail already in the machine is carried over.
  EXPECT_EQ(unscheduled.machine.errorDetail, "kept");
  EXPECT_FALSE(unscheduled.effect.has_value());

  // Starting a logout copies the last error and its detail; only its end clears them.
  const AccountCommit leaving = committed(beginLogout(known));
  EXPECT_EQ(leaving.machine.lastError, E::deadline_exceeded);
  EXPECT_EQ(leaving.machine.errorDetail, "kept");
  EXPECT_EQ(leaving.machine.accountId, "sub-ann");
}

TEST(AccountMachineDeathTest, RequiredTransitionsEndTheProcessWhenTheyCannotCommit) {
  // The machine is signed out, which none of these transitions accepts. The cast to void is there
  // because the results are marked nodiscard.
  EXPECT_DEATH((void)beginStartupRefresh(signedOut()), "Account runtime lost its required transition");
  EXPECT_DEATH((void)failRefreshSchedule(signedOut()), "Account runtime lost its required transition");
  EXPECT_DEATH((void)startupFailure(signedOut(), E::none), "Account runtime lost its required transition");
  // The text differs from the others because the idle phase is caught by its own check, before the
  // failure transition is tried.
  EXPECT_DEATH((void)failEffectAdmission(signedOut()), "Account effect admission failed without an active attempt");
}

}  // namespace
}  // namespace app::account
