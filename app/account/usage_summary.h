// The account runtime's usage summary: what the account view shows of the signed-in user's
// usage, the request marker of the last fetch and the fetch in flight.
//
// startUsageSummaryFetch starts a usage fetch for the signed-in credential (the thread and the
// reading of the answer are usage_fetch.h's); completeUsageSummaryFetch, run after every pump
// drain, merges a finished fetch only while it still belongs to the signed-in credential and the
// recorded request; stopUsageSummaryFetch cancels, joins and frees it; clearUsageSummary forgets
// everything when the account changes or signs out. The data survives a refresh of the same
// credential: a failure then leaves the old days shown as stale with the error.
//
// Threads: everything here runs on the UI thread; the fetch thread writes only its attempt.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/account/account_view.h"
#include "app/account/usage_fetch.h"

namespace app::account {

// Availability of a part (the view's status): 0 none, 1 loading, 2 ready, 3 stale.
inline constexpr std::uint8_t kUsageNone = 0;
inline constexpr std::uint8_t kUsageLoading = 1;
inline constexpr std::uint8_t kUsageReady = 2;
inline constexpr std::uint8_t kUsageStale = 3;

struct UsageSummaryState {
  // The three parts with their values, sync times, availability and errors, as the view reads
  // them (the history's days are the view's day index).
  UsageView view;
  bool walletHasData = false, todayHasData = false, historyHasData = false;
  // The marker of the last requested fetch.
  std::string markerAccountId;
  std::uint64_t markerGeneration = 0;
  bool requested = false;
  bool running = false;
  std::uint64_t requestId = 0;
  // Not cleared with the rest: starts at 1, wraps from the largest value to 1.
  std::uint64_t requestCounter = 1;
  UsageFetchAttempt* attempt = nullptr;
};

// What the runtime lends a start.
struct UsageFetchServices {
  bool platformBound = false;
  IoInterface io;
  AccountRequestOperation send;
  UsageFetchWake wake;  // the runtime's cross-thread wake
  // Unix time in whole seconds; absent when the wall clock cannot be read or reads negative.
  std::optional<std::int64_t> wallSeconds;
};

struct UsageStartResult {
  std::uint64_t requestId = 0;
  bool accepted = false;
  AccountErrorCode code = AccountErrorCode::none;
  // The start recorded a request (running, or failed to start) on the summary: the account view
  // is to be published again. A refusal that left the summary as it was does not ask for it.
  bool republish = false;
};

// Starts a fetch for `credential` (moved into the attempt when one is made).
[[nodiscard]] UsageStartResult startUsageSummaryFetch(UsageSummaryState& state, const UsageFetchServices& services,
                                                      ServiceCredential credential) noexcept;

// Merges a finished fetch. `credentialGeneration` is the runtime's current credential
// generation and `signedInAccountId` the signed-in identity's account id (absent while there is
// none). True when the view changed and is to be published again.
[[nodiscard]] bool completeUsageSummaryFetch(UsageSummaryState& state, std::uint64_t credentialGeneration,
                                             const std::optional<std::string>& signedInAccountId) noexcept;

// Cancels the current fetch, waits for its thread and frees it.
void stopUsageSummaryFetch(UsageSummaryState& state) noexcept;

// True when anything was recorded (a request, a running fetch, the operation or eligibility, any
// part's availability); then everything but the request counter is cleared. A running fetch is
// stopped first.
[[nodiscard]] bool clearUsageSummary(UsageSummaryState& state) noexcept;

}  // namespace app::account
