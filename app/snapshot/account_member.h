// The "account" member of the Workbench snapshot: the sign-in state, the identity texts, the
// concurrency limit, the last account error and the wallet, usage and history summary, read
// from the account record the account runtime publishes in the application state.
//
// Every text goes through the masking escaper (a known secret never reaches the page); counts
// and amounts stay the texts the account service sent. Writes only; allocates nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "app/base/errors.h"
#include "app/stores/workbench.h"
#include "app/tasks/json/json_writers.h"

namespace app::snapshot {

// The words of the account error codes 0 to 24 ("none" ... "account_operation_failed"); a code
// past the table reads "account_operation_failed".
[[nodiscard]] std::string_view accountErrorCodeWord(std::uint8_t code) noexcept;

struct AccountUsageDay {
  std::string_view date, inputTokens, outputTokens, cacheCreationTokens, cacheReadTokens, totalTokens, actualCost;
};

// The published account view as the snapshot reads it. The default is the signed-out record.
struct AccountSnapshotRecord {
  std::uint8_t signInState = 1;  // 0 checking, 1 signed_out, 2 authorizing, 3 authenticated
  bool canCancel = false;
  std::string_view accountId, displayName, emailHint, phoneHint;
  bool hasConcurrencyLimit = false;
  std::uint32_t concurrencyLimit = 0;
  std::uint8_t accountError = 0, walletError = 0, usageError = 0, historyError = 0;
  std::string_view accountDiagnostic, walletDiagnostic, usageDiagnostic, historyDiagnostic;
  std::uint8_t summaryOperation = 0;  // 0 idle, 1 refreshing
  std::uint8_t usageEligibility = 0;  // 0 unknown, 1 disabled, 2 and 3 enabled
  std::uint8_t walletAvailability = 0, usageAvailability = 0, historyAvailability = 0;  // 0 unavailable ... 3 stale
  std::string_view walletBalance, walletSyncedAt, usageSyncedAt, historySyncedAt;  // empty: unknown
  bool usageSummaryPresent = false;
  std::string_view todayInputTokens, todayOutputTokens, todayCacheCreationTokens, todayCacheReadTokens,
      todayTotalTokens, todayActualCost;
  std::string_view totalTokens, totalActualCost;
  std::string_view historyStartDate, historyEndDate;  // empty: unknown
  const AccountUsageDay* days = nullptr;
  std::size_t dayCount = 0;
};

// Writes the account object (the value only) from record; SnapshotTooLarge when sink is full.
[[nodiscard]] std::expected<void, Error> writeAccountSnapshot(const Workbench* masking, OutputSink& sink,
                                                              const AccountSnapshotRecord& record) noexcept;

}  // namespace app::snapshot
