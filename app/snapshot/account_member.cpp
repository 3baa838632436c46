#include "app/snapshot/account_member.h"

#include <array>
#include <charconv>

#include "app/snapshot/snapshot_text.h"

namespace app::snapshot {

namespace {

constexpr std::array<std::string_view, 25> kAccountErrorWords = {
    "none", "invalid_command", "invalid_state", "operation_in_progress", "oauth_bind_failed",
    "oauth_browser_open_failed", "oauth_callback_rejected", "oauth_state_mismatch", "oauth_exchange_failed",
    "user_cancelled", "deadline_exceeded", "token_refresh_failed", "sorvik_unauthorized", "sorvik_rate_limited",
    "sorvik_service_unavailable", "sorvik_protocol_invalid", "sorvik_platform_unsupported",
    "credential_store_read_failed", "credential_store_write_failed", "credential_store_delete_failed",
    "generation_mismatch", "recovery_state_invalid", "refresh_schedule_failed", "local_resource_exhausted",
    "account_operation_failed"};

constexpr std::array<std::string_view, 4> kSignInWords = {"checking", "signed_out", "authorizing", "authenticated"};
constexpr std::array<std::string_view, 4> kAvailabilityWords = {"unavailable", "loading", "ready", "stale"};

std::string_view eligibilityWord(std::uint8_t v) noexcept {
  return v == 0 ? "unknown" : v == 1 ? "disabled" : "enabled";
}

}  // namespace

std::string_view accountErrorCodeWord(std::uint8_t code) noexcept {
  return code < kAccountErrorWords.size() ? kAccountErrorWords[code] : kAccountErrorWords.back();
}

std::expected<void, Error> writeAccountSnapshot(const Workbench* masking, OutputSink& sink,
                                                const AccountSnapshotRecord& r) noexcept {
  SnapshotText t{masking, sink};
  auto errorKeys = [&](std::uint8_t code, std::string_view diagnostic) {
    t.raw(",\"errorCode\":\"");
    t.raw(accountErrorCodeWord(code));
    t.raw("\",\"safeDiagnostic\":");
    t.text(diagnostic);
  };
  t.raw("{\"state\":\"");
  t.raw(kSignInWords[r.signInState & 3]);
  t.raw("\",\"canCancel\":");
  t.boolean(r.canCancel);
  t.raw(",\"accountId\":");
  t.text(r.accountId);
  t.raw(",\"displayName\":");
  t.text(r.displayName);
  t.raw(",\"emailHint\":");
  t.text(r.emailHint);
  t.raw(",\"phoneHint\":");
  t.text(r.phoneHint);
  t.raw(",\"concurrencyLimit\":");
  if (r.hasConcurrencyLimit)
    t.bareNumber(r.concurrencyLimit);
  else
    t.raw("null");
  errorKeys(r.accountError, r.accountDiagnostic);

  t.raw(",\"summary\":{\"operation\":\"");
  t.raw(r.summaryOperation != 0 ? "refreshing" : "idle");
  t.raw("\",\"usageEligibility\":\"");
  t.raw(eligibilityWord(r.usageEligibility & 3));
  t.raw("\",\"wallet\":{\"availability\":\"");
  t.raw(kAvailabilityWords[r.walletAvailability & 3]);
  t.raw("\",\"balanceU\":");
  t.optionalText(r.walletBalance);
  t.raw(",\"syncedAt\":");
  t.optionalText(r.walletSyncedAt);
  errorKeys(r.walletError, r.walletDiagnostic);

  t.raw("},\"usage\":{\"availability\":\"");
  t.raw(kAvailabilityWords[r.usageAvailability & 3]);
  t.raw("\",\"today\":");
  if (r.usageSummaryPresent) {
    t.raw("{\"inputTokens\":");
    t.text(r.todayInputTokens);
    t.raw(",\"outputTokens\":");
    t.text(r.todayOutputTokens);
    t.raw(",\"cacheCreationTokens\":");
    t.text(r.todayCacheCreationTokens);
    t.raw(",\"cacheReadTokens\":");
    t.text(r.todayCacheReadTokens);
    t.raw(",\"totalTokens\":");
    t.text(r.todayTotalTokens);
    t.raw(",\"actualCostU\":");
    t.text(r.todayActualCost);
    t.raw("},\"total\":{\"totalTokens\":");
    t.text(r.totalTokens);
    t.raw(",\"actualCostU\":");
    t.text(r.totalActualCost);
    t.raw("}");
  } else {
    t.raw("null,\"total\":null");
  }
  t.raw(",\"syncedAt\":");
  t.optionalText(r.usageSyncedAt);
  errorKeys(r.usageError, r.usageDiagnostic);

  t.raw("},\"history\":{\"availability\":\"");
  t.raw(kAvailabilityWords[r.historyAvailability & 3]);
  t.raw("\",\"startDate\":");
  t.optionalText(r.historyStartDate);
  t.raw(",\"endDate\":");
  t.optionalText(r.historyEndDate);
  t.raw(",\"days\":[");
  for (std::size_t i = 0; i < r.dayCount; ++i) {
    const AccountUsageDay& d = r.days[i];
    t.raw(i == 0 ? "{\"date\":" : ",{\"date\":");
    t.text(d.date);
    t.raw(",\"inputTokens\":");
    t.text(d.inputTokens);
    t.raw(",\"outputTokens\":");
    t.text(d.outputTokens);
    t.raw(",\"cacheCreationTokens\":");
    t.text(d.cacheCreationTokens);
    t.raw(",\"cacheReadTokens\":");
    t.text(d.cacheReadTokens);
    t.raw(",\"totalTokens\":");
    t.text(d.totalTokens);
    t.raw(",\"actualCostU\":");
    t.text(d.actualCost);
    t.raw("}");
  }
  t.raw("],\"syncedAt\":");
  t.optionalText(r.historySyncedAt);
  errorKeys(r.historyError, r.historyDiagnostic);
  t.raw("}}}");
  return t.result();
}

}  // namespace app::snapshot
