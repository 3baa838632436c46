// The usage statistics fetch: a year of the signed-in user's daily token counts and cost, read
// from the account service on a thread of its own and turned into a fixed-size summary with
// every number already formatted as text.
//
// Days are local days at UTC+8, which the service calls "Asia/Shanghai": local day D begins at
// 16:00:00 UTC of the calendar day before D, and every day boundary on the wire is written
// that way ("2024-06-11T16:00:00Z" is the start of 2024-06-12).
//
// The answer is checked strictly against the request: its kind, scope, granularity, time zone
// and window must be the ones asked for; every bucket must lie in the window, in strictly
// increasing order, start at its own day's boundary, count at least one request, have token
// counts that add up, and the buckets must sum to the totals exactly. Any miss refuses the whole
// answer with "sorvik_protocol_invalid": a summary is produced only when every check passed.
//
// Threads: an attempt is created and started on the UI thread; the fetch thread writes only its
// attempt and sets `done` (release) as its last write before it calls the wake. The UI thread
// reads the outcome only after it has seen `done` (acquire), and may cancel at any time with
// cancelUsageFetch.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/account/account_channel.h"
#include "app/account/account_machine.h"
#include "app/base/errors.h"
#include "app/base/io.h"
#include "platform/json/document.h"

namespace app::account {

inline constexpr std::size_t kUsageResponseBytes = 196'608;
inline constexpr std::size_t kMaxUsageSummaryDays = 371;
inline constexpr std::size_t kMaxSyncTimeBytes = 64;
inline constexpr std::uint64_t kUsageFetchDeadlineNs = 30'000'000'000;

// A calendar date as YYYY-MM-DD (years 1 to 9999 when written).
using CivilDate = char[10];

// The number of the day since 1970-01-01 (proleptic Gregorian) of exactly ten characters
// YYYY-MM-DD with a real month and day (year 1 or later); absent otherwise.
[[nodiscard]] std::optional<std::int64_t> parseCivilDate(std::string_view text) noexcept;
// Writes the day as YYYY-MM-DD; false outside the years 1 to 9999.
[[nodiscard]] bool formatCivilDate(std::int64_t day, char (&out)[10]) noexcept;

struct UsageWindow {
  char sinceDate[10] = {};   // the first local day of the window
  char beforeDate[10] = {};  // the last local day, inclusive
  std::uint8_t valid = 0;    // 1 when both dates could be formed
};

// The window asked for at Unix time `nowSeconds`: from the Monday 52 weeks before the current
// local week's Monday to the current local day (at most 371 days).
[[nodiscard]] UsageWindow usageWindowAt(std::int64_t nowSeconds) noexcept;

// The since and before timestamps of the request: the day before `sinceDate`, and `beforeDate`
// itself (the start of the local day after it), each followed by "T16:00:00Z".
struct UsageTimestamps {
  char since[20] = {};
  char before[20] = {};
  [[nodiscard]] std::string_view sinceText() const noexcept { return {since, sizeof since}; }
  [[nodiscard]] std::string_view beforeText() const noexcept { return {before, sizeof before}; }
};
[[nodiscard]] std::optional<UsageTimestamps> formatUsageWindow(const UsageWindow& window) noexcept;

// A number as display text, at most 64 bytes.
struct CountText {
  std::uint64_t length = 0;
  char bytes[64] = {};
  [[nodiscard]] std::string_view view() const noexcept { return {bytes, static_cast<std::size_t>(length)}; }
};
// The decimal digits of a count (0 gives "0"); false for a negative count.
[[nodiscard]] bool formatCountText(std::int64_t count, CountText& out) noexcept;
// The cost in whole units of a cost in thousandths: 1500 gives "1.5", 7 gives "0.007", 2000
// gives "2"; false for a negative cost.
[[nodiscard]] bool formatCostText(std::int64_t costMu, CountText& out) noexcept;

struct UsageDay {
  CountText inputTokens, outputTokens, cacheCreationTokens, cacheReadTokens, totalTokens;
  CountText cost;
  char date[10] = {};
};

struct UsageSummary {
  UsageDay days[kMaxUsageSummaryDays];
  std::uint64_t dayCount = 0;
  char sinceDate[10] = {};
  char beforeDate[10] = {};
};

// Reads and checks a 200 answer's body against the window it was asked for, into `out`
// (`document` is the reused parse area). `none` when every check passed, else
// `sorvik_protocol_invalid`; `out` holds a summary only in the first case.
[[nodiscard]] AccountErrorCode readUsageStatistics(std::string_view body, const UsageWindow& window,
                                                   platform::json::Document& document, UsageSummary& out) noexcept;

// The credential a service request is made with: the account it was signed in as, the access
// token (the bearer) and the generation of the credential. The token is zeroed before it is
// freed.
struct ServiceCredential {
  std::string accountId;  // at most 256 bytes
  std::string accessToken;
  std::uint64_t generation = 0;
};
void releaseServiceCredential(ServiceCredential& credential) noexcept;

// One part of an outcome: 0 no result (the runtime keeps what it had), 1 ok, 2 failed.
inline constexpr std::uint8_t kUsagePartNone = 0;
inline constexpr std::uint8_t kUsagePartOk = 1;
inline constexpr std::uint8_t kUsagePartFailed = 2;

struct UsageOutcome {
  std::uint8_t wallet = kUsagePartNone;  // this fetch never fills the wallet or today
  std::uint8_t today = kUsagePartNone;
  std::uint8_t history = kUsagePartNone;
  AccountErrorCode historyError = AccountErrorCode::none;  // when failed
  UsageSummary historySummary;                             // when ok
  // What the runtime compares with its state before it applies the outcome.
  std::uint64_t attemptId = 0;
  std::string syncTime;
  std::uint64_t credentialGeneration = 0;
  std::string accountId;
};

// Called once when the attempt has finished, from the fetch thread.
struct UsageFetchWake {
  void* context = nullptr;
  void (*wake)(void* context) noexcept = nullptr;
};

struct UsageFetchAttempt {
  IoInterface io;
  AccountRequestOperation send;
  UsageFetchWake wake;
  std::uint64_t attemptId = 0;
  std::string syncTime;  // decimal milliseconds, carried for the runtime
  // Cancellation: non-zero stops the request; whoever sets it wakes its futex waiters.
  std::atomic<std::uint32_t> cancelWord{0};
  std::optional<ServiceCredential> credential;
  UsageWindow window;
  UsageOutcome outcome;
  std::atomic<std::uint8_t> running{0};
  std::atomic<std::uint8_t> done{0};
  // The thread, while started and not joined.
  bool threadStarted = false;
  std::uint64_t thread = 0;
  // The response buffer and the parse area, zeroed when the fetch ends (the document's blocks
  // come from a memory resource, so each goes back zeroed once the document is wiped).
  std::vector<char> response;
  platform::json::Document document;
};

// Makes an attempt that owns `credential` (the caller's is left empty), its outcome cleared,
// running and not done. OutOfMemory when it cannot be allocated.
[[nodiscard]] std::expected<UsageFetchAttempt*, Error> createUsageFetchAttempt(
    const IoInterface& io, AccountRequestOperation send, UsageFetchWake wake, std::uint64_t attemptId,
    std::string_view syncTime, const UsageWindow& window, std::optional<ServiceCredential>& credential) noexcept;
// Starts the fetch thread (Unexpected when it cannot be started: the attempt is then not
// running and has not called its wake).
[[nodiscard]] std::expected<void, Error> startUsageFetchThread(UsageFetchAttempt& attempt) noexcept;
// The fetch thread's body: request, check, outcome, clean-up, `done`, wake.
void runUsageFetch(UsageFetchAttempt& attempt) noexcept;
// Sets the cancel word and wakes its waiters.
void cancelUsageFetch(UsageFetchAttempt& attempt) noexcept;
// Waits for the fetch thread, when one was started and not yet joined.
void joinUsageFetchThread(UsageFetchAttempt& attempt) noexcept;
// Zeroes and frees the credential copy, then frees the attempt (its thread must be joined).
void releaseUsageFetchAttempt(UsageFetchAttempt* attempt) noexcept;

}  // namespace app::account
