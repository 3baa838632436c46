/*
 * Computes each next account state on a copy of the given machine and hands it back inside a
 * transition value, so a refused or ignored input leaves the caller's record as it was. Starting
 * transitions check status and phase, take an attempt id through `startAttempt` and attach the
 * effect to run. Outcomes then come in through `applyAuthorizationCode` and `applyAttemptResult`,
 * which compare ids and move the phase on or end the attempt. Failures meet in
 * `applyAttemptFailure`, the one place that decides whether a failed attempt keeps the account
 * signed in.
 */
#include "app/account/account_machine.h"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include "app/snapshot/account_member.h"

namespace app::account {
namespace {

AccountTransition refuse(AccountErrorCode code) { return AccountRefuse{code}; }

// A machine that starts an attempt: takes `generation` as the id. Refuses when the counter is
// at either end of its range, so ids stay unique within the process.
std::optional<AccountMachine> startAttempt(const AccountMachine& m) {
  // With generation 1 the attempt gets id 1 and the counter moves to 2. The last id handed out is
  // 2^64-2: it leaves the counter at 2^64-1, and the next start is refused here instead of
  // wrapping to 0.
  if (m.generation == 0 || m.generation == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  AccountMachine next = m;
  next.attemptId = m.generation;
  next.generation = m.generation + 1;
  return next;
}

// Builds a commit with no effect and all follow-up flags false; callers add what they need
// afterwards. `attempt` is passed separately because a transition that ends an attempt has already
// zeroed the id in `next`.
AccountCommit commitOf(AccountMachine next, std::optional<std::uint64_t> attempt,
                       AccountEvent event = AccountEvent::progress) {
  AccountCommit c;
  c.machine = std::move(next);
  c.attemptId = attempt;
  c.event = event;
  return c;
}

// Returns the attempt fields to rest but leaves `status` alone, so each caller must also set a
// status that allows the idle phase. `generation` stays too, or a later attempt could get an id
// already used.
void clearAttempt(AccountMachine& m) {
  m.phase = AccountPhase::idle;
  m.attemptId = 0;
  m.isRefresh = false;
}

void clearIdentity(AccountMachine& m) {
  m.accountId.clear();
  m.displayName.clear();
  m.emailHint.clear();
  m.phoneHint.clear();
  m.concurrencyLimit.reset();
}

// Where a detail is cut to its bound: at a character's start, so that the kept text stays
// UTF-8 (a half character would make the published view invalid, and that ends the process).
std::size_t detailCut(std::string_view detail) {
  // `detail[cut]` is the first byte dropped, and the loop below steps back while that byte
  // continues a character. For 511 ASCII bytes and a two-byte character, byte 512 is a
  // continuation and byte 511 a lead byte, so 511 bytes are kept.
  if (detail.size() <= kMaxErrorDetailBytes) return detail.size();
  std::size_t cut = kMaxErrorDetailBytes;
  while (cut > 0 && (static_cast<unsigned char>(detail[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

// Unwraps a transition that has to be a commit; a refusal or an ignore ends the process here.
AccountCommit mustCommit(AccountTransition t) {
  if (auto* c = std::get_if<AccountCommit>(&t)) return std::move(*c);
  accountFatal(kLostTransitionText);
}

// beginTokenRefresh from `authenticated`, beginStartupRefresh from `checking`.
AccountTransition startRefresh(const AccountMachine& m) {
  // Status and phase are not checked here, so both callers test them first. The only refusal left
  // is an exhausted generation, which `beginTokenRefresh` returns and `beginStartupRefresh` turns
  // into a process end.
  auto next = startAttempt(m);
  if (!next) return refuse(AccountErrorCode::generation_mismatch);
  next->isRefresh = true;
  next->phase = AccountPhase::token_exchange;
  next->status = AccountStatus::refreshing;
  next->lastError = AccountErrorCode::none;
  next->errorDetail.clear();
  // Reading `next->attemptId` beside the move holds in either argument order, since moving the
  // record only copies its integers. The effect below reads the id from `c.machine`, where the
  // record now lives.
  AccountCommit c = commitOf(std::move(*next), next->attemptId);
  c.effect = AccountEffect{AccountEffectKind::token_refresh, c.machine.attemptId, {}};
  return c;
}

}  // namespace

// One word table for the account: the snapshot's, which writes these words to the page.
std::string_view accountErrorWord(AccountErrorCode code) {
  return snapshot::accountErrorCodeWord(static_cast<std::uint8_t>(code));
}

std::optional<AccountErrorCode> accountErrorFromWord(std::string_view word) {
  // Scans the codes in order and compares whole words, so a prefix of a word finds nothing. The
  // loop stops at the count because larger values share the fallback word.
  for (unsigned i = 0; i < kAccountErrorCodeCount; ++i) {
    if (snapshot::accountErrorCodeWord(static_cast<std::uint8_t>(i)) == word) return static_cast<AccountErrorCode>(i);
  }
  return std::nullopt;
}

void accountFatal(std::string_view text) {
  // The precision argument bounds the print by the view's length, as a `string_view` need not end
  // in a null byte.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
  std::abort();
}

bool isConsistentAccountMachine(const AccountMachine& m) {
  switch (m.status) {
    case AccountStatus::authorizing:
      // `isRefresh` separates the two statuses that share token_exchange and identity_fetch: false
      // belongs to authorizing, true to refreshing. A transition that enters one of these phases
      // must therefore keep flag and status in step.
      return m.phase == AccountPhase::browser_authorization ||
             (!m.isRefresh && (m.phase == AccountPhase::token_exchange || m.phase == AccountPhase::identity_fetch));
    case AccountStatus::authenticated:
      return m.phase == AccountPhase::idle || m.phase == AccountPhase::logout;
    case AccountStatus::refreshing:
      return m.isRefresh && (m.phase == AccountPhase::token_exchange || m.phase == AccountPhase::identity_fetch);
    default:
      return m.phase == AccountPhase::idle;
  }
}

AccountTransition beginLogin(const AccountMachine& m) {
  // Signing in is also allowed over an account already signed in. Its identity stays in the copied
  // machine, and `cancelLogin` and `applyAttemptFailure` later use it to tell whether there is an
  // account to fall back to.
  if ((m.status != AccountStatus::signed_out && m.status != AccountStatus::authenticated) ||
      m.phase != AccountPhase::idle) {
    return refuse(AccountErrorCode::invalid_state);
  }
  auto next = startAttempt(m);
  if (!next) return refuse(AccountErrorCode::generation_mismatch);
  next->isRefresh = false;
  next->phase = AccountPhase::browser_authorization;
  next->status = AccountStatus::authorizing;
  next->lastError = AccountErrorCode::none;
  next->errorDetail.clear();  // a detail belongs to its error; none has none
  AccountCommit c = commitOf(std::move(*next), next->attemptId);
  c.effect = AccountEffect{AccountEffectKind::oauth, c.machine.attemptId, {}};
  return c;
}

AccountTransition cancelLogin(const AccountMachine& m) {
  if (m.phase != AccountPhase::browser_authorization) return refuse(AccountErrorCode::invalid_state);
  const std::uint64_t cancelled = m.attemptId;
  AccountMachine next = m;
  clearAttempt(next);
  // A non-empty `accountId` means the sign-in began over a signed-in account, which stands again
  // after the cancel. This works only because sign-out clears the identity.
  next.status = next.accountId.empty() ? AccountStatus::signed_out : AccountStatus::authenticated;
  next.lastError = AccountErrorCode::user_cancelled;
  next.errorDetail.clear();
  AccountCommit c = commitOf(std::move(next), cancelled, AccountEvent::failure);
  c.effect = AccountEffect{AccountEffectKind::cancel, cancelled, {}};
  return c;
}

AccountTransition beginLogout(const AccountMachine& m) {
  if (m.status != AccountStatus::authenticated || m.phase != AccountPhase::idle) {
    return refuse(AccountErrorCode::invalid_state);
  }
  auto next = startAttempt(m);
  if (!next) return refuse(AccountErrorCode::generation_mismatch);
  // Status stays authenticated while the logout runs, so the phase is what blocks a login, refresh
  // or second logout meanwhile. The last error is copied as well, unlike at the start of a login
  // or refresh.
  next->isRefresh = false;
  next->phase = AccountPhase::logout;
  AccountCommit c = commitOf(std::move(*next), next->attemptId);
  c.effect = AccountEffect{AccountEffectKind::logout, c.machine.attemptId, {}};
  return c;
}

AccountTransition beginTokenRefresh(const AccountMachine& m) {
  if (m.status != AccountStatus::authenticated || m.phase != AccountPhase::idle) {
    return refuse(AccountErrorCode::invalid_state);
  }
  return startRefresh(m);
}

AccountCommit beginStartupRefresh(const AccountMachine& m) {
  // A wrong starting state ends the process here, where `beginTokenRefresh` would answer with a
  // refusal.
  if (m.status != AccountStatus::checking || m.phase != AccountPhase::idle) accountFatal(kLostTransitionText);
  return mustCommit(startRefresh(m));
}

AccountTransition rescheduleRefresh(const AccountMachine& m) {
  if (m.status != AccountStatus::authenticated || m.phase != AccountPhase::idle) {
    return refuse(AccountErrorCode::invalid_state);
  }
  AccountMachine next = m;
  next.lastError = AccountErrorCode::none;
  next.errorDetail.clear();
  // No attempt is started and no id is taken: the commit only carries the flag that asks for the
  // timer.
  AccountCommit c = commitOf(std::move(next), std::nullopt);
  c.scheduleRefresh = true;
  return c;
}

AccountCommit failRefreshSchedule(const AccountMachine& m) {
  if (m.status != AccountStatus::authenticated || m.phase != AccountPhase::idle) accountFatal(kLostTransitionText);
  AccountMachine next = m;
  next.lastError = AccountErrorCode::refresh_schedule_failed;
  return commitOf(std::move(next), std::nullopt, AccountEvent::failure);
}

AccountTransition applyAuthorizationCode(const AccountMachine& m, std::uint64_t attemptId,
                                         AuthorizationCodeMaterial material) {
  // The phase is tested before the id, so a code that arrives outside the browser phase is refused
  // even if its id is stale. Only a wrong id during that phase is ignored.
  if (m.phase != AccountPhase::browser_authorization) return refuse(AccountErrorCode::invalid_state);
  if (attemptId != m.attemptId) return AccountIgnore{};
  AccountMachine next = m;
  next.phase = AccountPhase::token_exchange;
  next.isRefresh = false;
  AccountCommit c = commitOf(std::move(next), attemptId);
  c.effect = AccountEffect{AccountEffectKind::login_exchange, attemptId, std::move(material)};
  return c;
}

AccountTransition applyAttemptFailure(const AccountMachine& m, AccountErrorCode code, std::string_view detail) {
  if (m.phase == AccountPhase::idle) return refuse(AccountErrorCode::invalid_state);
  // A failure must leave an error behind, so `none` is replaced by the general code.
  if (code == AccountErrorCode::none) code = AccountErrorCode::account_operation_failed;
  const std::uint64_t failed = m.attemptId;
  AccountMachine next = m;
  const bool known = !m.accountId.empty();
  // Logout is tested first, so a failed logout leaves the account signed in whatever the code,
  // even for credential_store_delete_failed, which signs out when a refresh reports it.
  if (m.phase == AccountPhase::logout) {
    next.status = AccountStatus::authenticated;
  } else if (m.isRefresh) {
    // These two codes end the session even for a known account. Any other code, such as
    // deadline_exceeded, keeps a known account authenticated, while a start-up refresh has no
    // identity yet and ends signed out.
    const bool lost = code == AccountErrorCode::sorvik_unauthorized ||
                      code == AccountErrorCode::credential_store_delete_failed;
    next.status = !lost && known ? AccountStatus::authenticated : AccountStatus::signed_out;
  } else {
    // A second sign-in that fails before its tokens were stored leaves the first one standing.
    next.status = known && m.phase != AccountPhase::identity_fetch ? AccountStatus::authenticated
                                                                    : AccountStatus::signed_out;
  }
  if (next.status == AccountStatus::signed_out) clearIdentity(next);
  clearAttempt(next);
  next.lastError = code;
  next.errorDetail.assign(detail.substr(0, detailCut(detail)));
  return commitOf(std::move(next), failed, AccountEvent::failure);
}

AccountTransition applyAttemptResult(const AccountMachine& m, std::uint64_t attemptId, const AttemptOutcome& outcome) {
  // The phase test is needed besides the id test: an idle machine holds id 0, so a result naming 0
  // would otherwise match it.
  if (m.phase == AccountPhase::idle || attemptId != m.attemptId) return AccountIgnore{};
  if (const auto* failure = std::get_if<AttemptFailure>(&outcome)) {
    return applyAttemptFailure(m, failure->code, failure->detail);
  }
  AccountMachine next = m;
  if (const auto* got = std::get_if<AttemptIdentity>(&outcome)) {
    // An outcome with the right id in the wrong phase ends the attempt as a failure instead of
    // being ignored, so the machine does not stay waiting in that phase.
    if (m.phase != AccountPhase::identity_fetch) return applyAttemptFailure(m, AccountErrorCode::invalid_state, {});
    // A refresh may not swap the account: a different id fails as unauthorized, which also clears
    // the old identity. With no known id, as at start-up, whatever account the result names is
    // accepted.
    if (m.isRefresh && !m.accountId.empty() && got->identity.accountId != m.accountId) {
      return applyAttemptFailure(m, AccountErrorCode::sorvik_unauthorized, {});
    }
    next.status = AccountStatus::authenticated;
    clearAttempt(next);
    next.accountId = got->identity.accountId;
    next.displayName = got->identity.displayName;
    next.emailHint = got->identity.emailHint;
    next.phoneHint = got->identity.phoneHint;
    next.concurrencyLimit = got->identity.concurrencyLimit;
    next.lastError = AccountErrorCode::none;
    return commitOf(std::move(next), attemptId);
  }
  if (std::holds_alternative<AttemptTokensObtained>(outcome)) {
    if (m.phase != AccountPhase::token_exchange) return applyAttemptFailure(m, AccountErrorCode::invalid_state, {});
    if (m.isRefresh && !m.accountId.empty()) {
      // A refresh of a known account needs no identity fetch.
      next.status = AccountStatus::authenticated;
      clearAttempt(next);
      next.lastError = AccountErrorCode::none;
      return commitOf(std::move(next), attemptId);
    }
    // Reached by a sign-in and by a refresh without a known account. Status and `isRefresh` stay
    // as copied, which keeps the pair valid in the new phase.
    next.phase = AccountPhase::identity_fetch;
    AccountCommit c = commitOf(std::move(next), attemptId);
    c.effect = AccountEffect{AccountEffectKind::identity, attemptId, {}};
    return c;
  }
  // Logout finished.
  if (m.phase != AccountPhase::logout) return applyAttemptFailure(m, AccountErrorCode::invalid_state, {});
  // Signed out, the identity goes with the tokens: a later sign-in that fails must not find it
  // and show the old account as still signed in.
  next.status = AccountStatus::signed_out;
  clearIdentity(next);
  clearAttempt(next);
  next.lastError = AccountErrorCode::none;
  next.errorDetail.clear();
  return commitOf(std::move(next), attemptId, AccountEvent::logout_finished);
}

AccountCommit failEffectAdmission(const AccountMachine& m) {
  // With an attempt running, `applyAttemptFailure` has no refusal left, so the commit below is
  // certain. The resulting status follows the same rules as any other failure.
  if (m.phase == AccountPhase::idle) accountFatal("Account effect admission failed without an active attempt");
  return mustCommit(applyAttemptFailure(m, AccountErrorCode::local_resource_exhausted, {}));
}

AccountTransition stopMachine(const AccountMachine& m) {
  // The running id is reported in both the commit and the effect, and is absent when the machine
  // was idle. Stopping is accepted from every status, and the identity and last error are copied
  // along.
  const std::optional<std::uint64_t> running =
      m.phase == AccountPhase::idle ? std::nullopt : std::optional<std::uint64_t>(m.attemptId);
  AccountMachine next = m;
  clearAttempt(next);
  next.status = AccountStatus::stopped;
  AccountCommit c = commitOf(std::move(next), running);
  c.effect = AccountEffect{AccountEffectKind::release_platform, running, {}};
  return c;
}

AccountCommit startupFailure(const AccountMachine& m, AccountErrorCode code) {
  if (m.status != AccountStatus::checking) accountFatal(kLostTransitionText);
  AccountMachine next = m;
  next.status = AccountStatus::signed_out;
  // The code `none` is replaced, so the machine never leaves start-up through here without an
  // error.
  next.lastError = code == AccountErrorCode::none ? AccountErrorCode::credential_store_read_failed : code;
  next.errorDetail.clear();
  return commitOf(std::move(next), std::nullopt, AccountEvent::failure);
}

}  // namespace app::account
