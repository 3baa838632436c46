#include "app/account/usage_summary.h"

#include <limits>

namespace app::account {

namespace {

std::uint8_t failedAvailability(bool hasData) noexcept { return hasData ? kUsageStale : kUsageNone; }

void clearParts(UsageSummaryState& s) noexcept {
  const bool operation = s.view.operation;
  const std::uint8_t eligibility = s.view.eligibility;
  s.view = UsageView{};
  s.view.operation = operation;
  s.view.eligibility = eligibility;
  s.walletHasData = s.todayHasData = s.historyHasData = false;
}

// The request is no longer running; its marker stays recorded.
void endRequest(UsageSummaryState& s) noexcept {
  s.running = false;
  s.requestId = 0;
  s.view.operation = false;
}

void failHistoryPart(UsageSummaryState& s, AccountErrorCode code) noexcept {
  s.view.history.error = code;
  s.view.history.status = failedAvailability(s.historyHasData);
}

// The history's days as the view reads them: input, output, cache creation, cache read and total
// tokens, then the cost.
bool takeHistory(UsageSummaryState& s, const UsageSummary& summary, const std::string& syncTime) noexcept {
  try {
    UsageHistory h;
    h.since.assign(summary.sinceDate, 10);
    h.before.assign(summary.beforeDate, 10);
    h.days.reserve(static_cast<std::size_t>(summary.dayCount));
    for (std::uint64_t i = 0; i < summary.dayCount && i < kMaxUsageSummaryDays; ++i) {
      const UsageDay& d = summary.days[i];
      UsageHistoryDay day;
      day.date.assign(d.date, 10);
      const CountText* values[6] = {&d.inputTokens, &d.outputTokens, &d.cacheCreationTokens,
                                    &d.cacheReadTokens, &d.totalTokens, &d.cost};
      for (int v = 0; v < 6; ++v) day.values[v] = std::string(values[v]->view());
      h.days.push_back(std::move(day));
    }
    h.syncedAt = syncTime;
    h.status = kUsageReady;
    h.error = AccountErrorCode::none;
    s.view.history = std::move(h);
    s.historyHasData = true;
    return true;
  } catch (...) {
    return false;
  }
}

void detachAndRelease(UsageSummaryState& s) noexcept {
  releaseUsageFetchAttempt(s.attempt);
  s.attempt = nullptr;
}

}  // namespace

UsageStartResult startUsageSummaryFetch(UsageSummaryState& s, const UsageFetchServices& services,
                                        ServiceCredential credential) noexcept {
  const auto refuse = [&](AccountErrorCode code) {
    releaseServiceCredential(credential);
    return UsageStartResult{0, false, code};
  };
  if (!services.platformBound) return refuse(AccountErrorCode::invalid_state);
  if (!services.wallSeconds || *services.wallSeconds < 0) return refuse(AccountErrorCode::account_operation_failed);
  std::int64_t millis = 0;
  if (__builtin_mul_overflow(*services.wallSeconds, std::int64_t{1000}, &millis)) {
    return refuse(AccountErrorCode::account_operation_failed);
  }
  const std::string syncTime = std::to_string(millis);
  const UsageWindow window = usageWindowAt(*services.wallSeconds);
  if (s.running || s.attempt != nullptr) return refuse(AccountErrorCode::operation_in_progress);

  bool loading = false;
  if (s.requested && s.markerAccountId == credential.accountId && s.markerGeneration == credential.generation) {
    loading = !s.historyHasData;
  } else {
    try {
      s.markerAccountId = credential.accountId;
    } catch (...) {
      return refuse(AccountErrorCode::local_resource_exhausted);
    }
    s.markerGeneration = credential.generation;
    clearParts(s);
    loading = true;
  }

  const std::uint64_t id = s.requestCounter;
  s.requestCounter = s.requestCounter == std::numeric_limits<std::uint64_t>::max() ? 1 : s.requestCounter + 1;
  s.requestId = id;
  s.requested = s.running = true;
  s.view.operation = true;
  s.view.eligibility = 2;
  s.view.history.error = AccountErrorCode::none;
  if (loading) s.view.history.status = kUsageLoading;

  std::optional<ServiceCredential> owned = std::move(credential);
  auto created = createUsageFetchAttempt(services.io, services.send, services.wake, id, syncTime, window, owned);
  const bool started = created && startUsageFetchThread(**created).has_value();
  if (!started) {
    if (s.requestId == id) {
      endRequest(s);
      failHistoryPart(s, AccountErrorCode::local_resource_exhausted);
    }
    if (created) releaseUsageFetchAttempt(*created);
    if (owned) releaseServiceCredential(*owned);
    return {0, false, AccountErrorCode::local_resource_exhausted, true};
  }
  s.attempt = *created;
  return {id, true, AccountErrorCode::none, true};
}

bool completeUsageSummaryFetch(UsageSummaryState& s, std::uint64_t credentialGeneration,
                               const std::optional<std::string>& signedInAccountId) noexcept {
  UsageFetchAttempt* a = s.attempt;
  if (a == nullptr || a->done.load(std::memory_order_acquire) != 1) return false;
  joinUsageFetchThread(*a);
  const UsageOutcome& o = a->outcome;
  bool republish = false;
  const bool hasOutcome = o.wallet != kUsagePartNone || o.today != kUsagePartNone || o.history != kUsagePartNone;
  if (!hasOutcome) {
    if (s.running && s.requestId == a->attemptId) {
      endRequest(s);
      failHistoryPart(s, AccountErrorCode::account_operation_failed);
      republish = true;
    }
  } else if (o.credentialGeneration != 0 && o.credentialGeneration == credentialGeneration && signedInAccountId &&
             s.requested && s.running && s.requestId == a->attemptId && s.markerAccountId == o.accountId &&
             s.markerGeneration == o.credentialGeneration) {
    endRequest(s);
    // This fetch fills only the history: the wallet and today keep what they had.
    if (o.history == kUsagePartFailed) {
      failHistoryPart(s, o.historyError);
    } else if (o.history == kUsagePartOk) {
      if (!takeHistory(s, o.historySummary, o.syncTime)) failHistoryPart(s, AccountErrorCode::local_resource_exhausted);
    } else {
      failHistoryPart(s, AccountErrorCode::sorvik_protocol_invalid);
    }
    republish = true;
  }
  detachAndRelease(s);
  return republish;
}

void stopUsageSummaryFetch(UsageSummaryState& s) noexcept {
  if (s.attempt == nullptr) return;
  cancelUsageFetch(*s.attempt);
  joinUsageFetchThread(*s.attempt);
  detachAndRelease(s);
}

bool clearUsageSummary(UsageSummaryState& s) noexcept {
  const bool recorded = s.requested || s.running || s.attempt != nullptr || s.view.operation || s.view.eligibility != 0 ||
                        s.view.wallet.status != kUsageNone || s.view.today.status != kUsageNone ||
                        s.view.history.status != kUsageNone;
  stopUsageSummaryFetch(s);
  const std::uint64_t counter = s.requestCounter;
  s = UsageSummaryState{};
  s.requestCounter = counter;
  return recorded;
}

}  // namespace app::account
