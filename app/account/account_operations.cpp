#include "app/account/account_operations.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "app/account/refresh_schedule.h"

namespace app::account {

namespace {

AccountOperationResult refused(AccountErrorCode code) { return {0, false, false, code}; }

AccountOperationResult commitTransition(AccountRuntime& r, AccountTransition t) {
  if (const auto* refuse = std::get_if<AccountRefuse>(&t)) return refused(refuse->code);
  auto* commit = std::get_if<AccountCommit>(&t);
  if (commit == nullptr) return refused(AccountErrorCode::invalid_state);
  return commitAccountResult(r, std::move(*commit));
}

AccountOperationResult openRecharge(AccountRuntime& r) {
  if (accountViewState(r.machine) != AccountViewState::authenticated) {
    return refused(AccountErrorCode::invalid_state);
  }
  if (!r.binding.bound || r.channel.baseUrl.empty()) return refused(AccountErrorCode::sorvik_platform_unsupported);
  if (!r.table.openBillingUrl(*r.table.billingUrlContext, r.channel.baseUrl + "/app/billing")) return refused(AccountErrorCode::account_operation_failed);
  return {0, false, true, AccountErrorCode::none};
}

AccountOperationResult refreshSummary(AccountRuntime& r) {
  if (r.stopping) return refused(AccountErrorCode::invalid_state);
  if (r.usage.attempt != nullptr) return refused(AccountErrorCode::operation_in_progress);
  // A copy that could not be made is not the account being signed out.
  auto copied = tryCopyAccountServiceCredential(r);
  if (!copied) return refused(AccountErrorCode::local_resource_exhausted);
  std::optional<ServiceCredential> credential = std::move(*copied);
  if (!credential) return refused(AccountErrorCode::invalid_state);
  const std::optional<std::uint64_t> seconds = r.table.readClock(*r.table.clockContext);
  UsageFetchServices services{r.binding.bound, r.binding.io, accountRequestOperation(r.channel),
                              {r.wake.context, r.wake.wake},
                              seconds && *seconds <= static_cast<std::uint64_t>(INT64_MAX)
                                  ? std::optional<std::int64_t>(static_cast<std::int64_t>(*seconds))
                                  : std::nullopt};
  const UsageStartResult started = startUsageSummaryFetch(r.usage, services, std::move(*credential));
  // The page sees the running operation, or the failure the start recorded on the summary.
  if (started.republish) publishAccountView(r);
  if (!started.accepted) return refused(started.code);
  return {started.requestId, true, true, AccountErrorCode::none};
}

AccountOperationResult retryRefresh(AccountRuntime& r) {
  const bool stored = r.credentials.held || !r.storedCandidate.empty();
  if (r.refreshInFlight || accountViewState(r.machine) != AccountViewState::authenticated ||
      r.machine.phase != AccountPhase::idle || !stored) {
    return refused(AccountErrorCode::invalid_state);
  }
  const std::optional<std::uint64_t> now = r.table.readClock(*r.table.clockContext);
  if (!r.binding.bound || !now || *now > static_cast<std::uint64_t>(INT64_MAX)) {
    return commitAccountResult(r, failRefreshSchedule(r.machine));
  }
  if (!refreshTimerDelayNs(r.credentials.expiresAt, static_cast<std::int64_t>(*now))) {
    return commitTransition(r, beginTokenRefresh(r.machine));
  }
  return commitTransition(r, rescheduleRefresh(r.machine));
}

}  // namespace

AccountOperationResult executeAccountOperation(AccountRuntime& r, AccountOperation operation, bool closing) {
  if (closing) return refused(AccountErrorCode::invalid_state);
  switch (operation) {
    case AccountOperation::openRecharge: return openRecharge(r);
    case AccountOperation::refreshSummary: return refreshSummary(r);
    default: break;
  }
  if (r.stopping) return refused(AccountErrorCode::invalid_state);
  switch (operation) {
    case AccountOperation::beginLogin: return commitTransition(r, beginLogin(r.machine));
    case AccountOperation::cancelOperation: {
      // A cancelled second sign-in leaves the account signed in: the refresh timer may have fired
      // while the browser phase ran, when no refresh could begin, so it is armed again.
      AccountTransition t = cancelLogin(r.machine);
      auto* commit = std::get_if<AccountCommit>(&t);
      if (commit != nullptr && commit->machine.status == AccountStatus::authenticated) commit->scheduleRefresh = true;
      return commitTransition(r, std::move(t));
    }
    case AccountOperation::logout: return commitTransition(r, beginLogout(r.machine));
    case AccountOperation::retryRefresh: return retryRefresh(r);
    default: return refused(AccountErrorCode::invalid_command);
  }
}

bool isConsistentOperationResult(const AccountOperationResult& r) noexcept {
  if (r.accepted != (r.errorCode == AccountErrorCode::none)) return false;
  if (r.hasAttempt && (!r.accepted || r.attemptId == 0)) return false;
  return true;
}

std::expected<std::size_t, Error> writeAccountOperationReply(const AccountOperationResult& r, char* buffer,
                                                             std::size_t capacity) noexcept {
  if (!isConsistentOperationResult(r)) return std::unexpected(Error::InvalidAccountCommandResult);
  const std::string_view word = accountErrorWord(r.errorCode);
  char id[32] = "null";
  if (r.hasAttempt) std::snprintf(id, sizeof id, "\"%llu\"", static_cast<unsigned long long>(r.attemptId));
  // Formatted aside first: the reply is length-delimited, so one that fills the buffer exactly fits.
  char text[160];
  const int n = std::snprintf(text, sizeof text, "{\"accepted\":%s,\"errorCode\":\"%.*s\",\"attemptId\":%s}",
                              r.accepted ? "true" : "false", static_cast<int>(word.size()), word.data(), id);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof text || static_cast<std::size_t>(n) > capacity) {
    return std::unexpected(Error::NoSpaceLeft);
  }
  std::memcpy(buffer, text, static_cast<std::size_t>(n));
  return static_cast<std::size_t>(n);
}

}  // namespace app::account
