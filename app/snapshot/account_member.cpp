/*
 * Builds the account JSON object front to back into the caller's sink. writeAccountSnapshot drives
 * one SnapshotText, and the helpers append key groups whose literals carry their own commas and
 * braces, so one piece may close an object that an earlier piece opened. The call order is
 * therefore the structure of the JSON: wallet, usage and history have to follow one another as
 * they do here. A piece that does not fit is remembered by the writer, and the next checked result
 * hands the error to the caller.
 */
#include "app/snapshot/account_member.h"

#include <array>
#include <charconv>

#include "app/snapshot/snapshot_text.h"

namespace app::snapshot {

namespace {

// The index is the numeric error code, so moving an entry gives a code another word. The last
// entry is also the fallback of accountErrorCodeWord; an entry added after it would become the new
// fallback. The words are written unescaped, so they must hold no quote or backslash.
constexpr std::array<std::string_view, 25> kAccountErrorWords = {
    "none", "invalid_command", "invalid_state", "operation_in_progress", "oauth_bind_failed",
    "oauth_browser_open_failed", "oauth_callback_rejected", "oauth_state_mismatch", "oauth_exchange_failed",
    "user_cancelled", "deadline_exceeded", "token_refresh_failed", "sorvik_unauthorized", "sorvik_rate_limited",
    "sorvik_service_unavailable", "sorvik_protocol_invalid", "sorvik_platform_unsupported",
    "credential_store_read_failed", "credential_store_write_failed", "credential_store_delete_failed",
    "generation_mismatch", "recovery_state_invalid", "refresh_schedule_failed", "local_resource_exhausted",
    "account_operation_failed"};

// Both tables are indexed with a value masked by & 3, which yields 0 to 3, so each needs all four
// entries.
constexpr std::array<std::string_view, 4> kSignInWords = {"checking", "signed_out", "authorizing", "authenticated"};
constexpr std::array<std::string_view, 4> kAvailabilityWords = {"unavailable", "loading", "ready", "stale"};

std::string_view eligibilityWord(std::uint8_t v) noexcept {
  return v == 0 ? "unknown" : v == 1 ? "disabled" : "enabled";
}

// The member's fixed key groups. Each appends its piece to the writer and answers the writer's
// state: SnapshotTooLarge once anything has not fitted.

// The separator and "errorCode" with its word, then the key "safeDiagnostic" up to its value.
std::expected<void, Error> writeAccountErrorKeys(SnapshotText& t, std::string_view codeWord) noexcept {
  t.raw(",\"errorCode\":\"");
  t.raw(codeWord);
  t.raw("\",\"safeDiagnostic\":");
  return t.result();
}

// "summary" opened, its operation and eligibility, "wallet" opened with its availability, up to
// the value of "balanceU".
std::expected<void, Error> writeAccountSummaryHead(SnapshotText& t, std::string_view operation,
                                                   std::string_view eligibility,
                                                   std::string_view walletAvailability) noexcept {
  // Leaves two objects open, "summary" and "wallet". The usage head closes the wallet, and the
  // summary stays open until the end of writeAccountSnapshot.
  t.raw(",\"summary\":{\"operation\":\"");
  t.raw(operation);
  t.raw("\",\"usageEligibility\":\"");
  t.raw(eligibility);
  t.raw("\",\"wallet\":{\"availability\":\"");
  t.raw(walletAvailability);
  t.raw("\",\"balanceU\":");
  return t.result();
}

// "wallet" closed, "usage" opened with its availability, up to the value of "today".
std::expected<void, Error> writeAccountUsageHead(SnapshotText& t, std::string_view usageAvailability) noexcept {
  // The leading brace ends "wallet", so the wallet's error keys must already be written.
  t.raw("},\"usage\":{\"availability\":\"");
  t.raw(usageAvailability);
  t.raw("\",\"today\":");
  return t.result();
}

// "usage" closed, "history" opened with its availability, up to the value of "startDate".
std::expected<void, Error> writeAccountHistoryHead(SnapshotText& t, std::string_view historyAvailability) noexcept {
  t.raw("},\"history\":{\"availability\":\"");
  t.raw(historyAvailability);
  t.raw("\",\"startDate\":");
  return t.result();
}

// The text through the masking escaper, or null when it is empty (unknown).
std::expected<void, Error> writeOptionalAccountText(SnapshotText& t, std::string_view text) noexcept {
  t.optionalText(text);
  return t.result();
}

std::expected<void, Error> writeAccountConcurrencyLimit(SnapshotText& t, std::uint32_t value) noexcept {
  t.bareNumber(value);
  return t.result();
}

}  // namespace

std::string_view accountErrorCodeWord(std::uint8_t code) noexcept {
  // Index 24 is the last in the table; 25 to 255 take the last word. The returned view refers to a
  // string literal and never dangles.
  return code < kAccountErrorWords.size() ? kAccountErrorWords[code] : kAccountErrorWords.back();
}

std::expected<void, Error> writeAccountSnapshot(const Workbench* masking, OutputSink& sink,
                                                const AccountSnapshotRecord& r) noexcept {
  SnapshotText t{masking, sink};
  // Every writer below answers the writer's first failure; the build stops at it.
  auto errorKeys = [&](std::uint8_t code, std::string_view diagnostic) -> std::expected<void, Error> {
    // The code word comes from the fixed table and goes out raw, while the diagnostic is free text
    // and needs the escaper. An empty diagnostic becomes an empty string, not null.
    if (auto w = writeAccountErrorKeys(t, accountErrorCodeWord(code)); !w) return w;
    t.text(diagnostic);
    return t.result();
  };
  // Returns nothing, because a failure stays in the writer and the next checked call reports it.
  // The key argument brings its own comma, quotes and colon.
  auto textMember = [&](std::string_view key, std::string_view text) {
    t.raw(key);
    t.text(text);
  };
  auto usageDay = [&](const AccountUsageDay& d) {
    textMember("\"date\":", d.date);
    textMember(",\"inputTokens\":", d.inputTokens);
    textMember(",\"outputTokens\":", d.outputTokens);
    textMember(",\"cacheCreationTokens\":", d.cacheCreationTokens);
    textMember(",\"cacheReadTokens\":", d.cacheReadTokens);
    textMember(",\"totalTokens\":", d.totalTokens);
    textMember(",\"actualCostU\":", d.actualCost);
  };

  t.raw("{\"state\":\"");
  // Masking keeps the index inside the table for any byte: 6 & 3 is 2, "authorizing".
  t.raw(kSignInWords[r.signInState & 3]);
  t.raw("\",\"canCancel\":");
  t.boolean(r.canCancel);
  textMember(",\"accountId\":", r.accountId);
  textMember(",\"displayName\":", r.displayName);
  textMember(",\"emailHint\":", r.emailHint);
  textMember(",\"phoneHint\":", r.phoneHint);
  t.raw(",\"concurrencyLimit\":");
  // The flag decides, not the value, so a present limit of 0 is written as 0 and stays distinct
  // from null.
  if (r.hasConcurrencyLimit) {
    if (auto w = writeAccountConcurrencyLimit(t, r.concurrencyLimit); !w) return w;
  } else {
    t.raw("null");
  }
  if (auto w = errorKeys(r.accountError, r.accountDiagnostic); !w) return w;

  if (auto w = writeAccountSummaryHead(t, r.summaryOperation != 0 ? "refreshing" : "idle",
                                       eligibilityWord(r.usageEligibility & 3),
                                       kAvailabilityWords[r.walletAvailability & 3]);
      !w)
    return w;
  if (auto w = writeOptionalAccountText(t, r.walletBalance); !w) return w;
  t.raw(",\"syncedAt\":");
  if (auto w = writeOptionalAccountText(t, r.walletSyncedAt); !w) return w;
  if (auto w = errorKeys(r.walletError, r.walletDiagnostic); !w) return w;

  if (auto w = writeAccountUsageHead(t, kAvailabilityWords[r.usageAvailability & 3]); !w) return w;
  if (r.usageSummaryPresent) {
    // The braces live in the key literals: this one opens "today", the one before "total" closes
    // it and opens the next object, and the final raw closes "total".
    textMember("{\"inputTokens\":", r.todayInputTokens);
    textMember(",\"outputTokens\":", r.todayOutputTokens);
    textMember(",\"cacheCreationTokens\":", r.todayCacheCreationTokens);
    textMember(",\"cacheReadTokens\":", r.todayCacheReadTokens);
    textMember(",\"totalTokens\":", r.todayTotalTokens);
    textMember(",\"actualCostU\":", r.todayActualCost);
    textMember("},\"total\":{\"totalTokens\":", r.totalTokens);
    textMember(",\"actualCostU\":", r.totalActualCost);
    t.raw("}");
  } else {
    // Both keys stay in the output when there is no summary, so the shape of "usage" does not
    // change.
    t.raw("null,\"total\":null");
  }
  t.raw(",\"syncedAt\":");
  if (auto w = writeOptionalAccountText(t, r.usageSyncedAt); !w) return w;
  if (auto w = errorKeys(r.usageError, r.usageDiagnostic); !w) return w;

  if (auto w = writeAccountHistoryHead(t, kAvailabilityWords[r.historyAvailability & 3]); !w) return w;
  if (auto w = writeOptionalAccountText(t, r.historyStartDate); !w) return w;
  t.raw(",\"endDate\":");
  if (auto w = writeOptionalAccountText(t, r.historyEndDate); !w) return w;
  t.raw(",\"days\":[");
  // With a count of 0 the pointer is never read and the array stays empty. Once a piece has failed
  // the loop stops early, and the checked write of the synced-at text below returns the error.
  for (std::size_t i = 0; i < r.dayCount && !t.failed; ++i) {
    t.raw(i == 0 ? "{" : ",{");
    usageDay(r.days[i]);
    t.raw("}");
  }
  t.raw("],\"syncedAt\":");
  if (auto w = writeOptionalAccountText(t, r.historySyncedAt); !w) return w;
  if (auto w = errorKeys(r.historyError, r.historyDiagnostic); !w) return w;
  // Closes "history", "summary" and the account object, in that order.
  t.raw("}}}");
  return t.result();
}

}  // namespace app::snapshot
