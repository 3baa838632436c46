// The account as the rest of the application sees it: `AccountView`, a canonical,
// self-contained picture of the account and its usage, and `AccountFact`, the view with the
// event that produced it. The runtime never hands out its machine; it builds a view with
// `buildAccountView`, checks it with `validateAccountView` and publishes it as a fact.
//
// Canonical means: texts within their limits and valid UTF-8; the identity shown only while
// signed in; an error detail only beside an error; usage values as canonical decimals and
// calendar dates, present exactly when their part says so; everything empty while not signed in.
// Views are plain values (they own their texts), so a receiver may keep them as they are.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/account/account_machine.h"
#include "app/base/errors.h"

namespace app::account {

inline constexpr std::size_t kMaxDecimalBytes = 64;
inline constexpr std::size_t kMaxUsageDays = 371;

// A canonical decimal: 1 to 64 bytes (FieldEmpty, FieldTooLarge), valid UTF-8 (InvalidEncoding),
// an optional "-" only when `signedAllowed` and digits follow ("-0" refused), digits without a
// leading "0" when there are several, then optionally "." and digits not ending in "0".
// Any other form is InconsistentState.
[[nodiscard]] std::expected<void, Error> isCanonicalDecimal(std::string_view text, bool signedAllowed);
// YYYY-MM-DD of a real day (year 1 to 9999, leap years by the Gregorian rule).
[[nodiscard]] bool isCalendarDate(std::string_view text);

// The status of a usage part: bit 1 set means the part carries values.
inline constexpr std::uint8_t kUsageCarriesValues = 2;

struct UsageHistoryDay {
  std::string date;                 // YYYY-MM-DD
  std::string values[6];            // canonical unsigned decimals
  friend bool operator==(const UsageHistoryDay&, const UsageHistoryDay&) = default;
};

struct UsageWallet {
  std::string balance;   // signed decimal
  std::string syncedAt;  // milliseconds since 1970-01-01 UTC
  std::string errorDetail;
  std::uint8_t status = 0;
  AccountErrorCode error = AccountErrorCode::none;
  friend bool operator==(const UsageWallet&, const UsageWallet&) = default;
};

struct UsageToday {
  std::string first[6];
  bool firstPresent = false;
  std::string second[2];
  bool secondPresent = false;
  std::string syncedAt;
  std::string errorDetail;
  std::uint8_t status = 0;
  AccountErrorCode error = AccountErrorCode::none;
  friend bool operator==(const UsageToday&, const UsageToday&) = default;
};

struct UsageHistory {
  std::string since;   // calendar date
  std::string before;  // calendar date
  std::vector<UsageHistoryDay> days;  // ascending, at most 371
  std::string syncedAt;
  std::string errorDetail;
  std::uint8_t status = 0;
  AccountErrorCode error = AccountErrorCode::none;
  friend bool operator==(const UsageHistory&, const UsageHistory&) = default;
};

struct UsageView {
  UsageWallet wallet;
  UsageToday today;
  UsageHistory history;
  bool operation = false;        // a usage refresh is running
  std::uint8_t eligibility = 0;  // 2 bits
  friend bool operator==(const UsageView&, const UsageView&) = default;
};

enum class AccountViewState : std::uint8_t { checking = 0, signed_out = 1, authorizing = 2, authenticated = 3 };

struct AccountView {
  std::string accountId;
  std::string displayName;
  std::string emailHint;
  std::string phoneHint;
  std::string errorDetail;
  UsageView usage;
  std::optional<std::uint32_t> concurrencyLimit;
  AccountViewState state = AccountViewState::checking;
  bool canCancel = false;  // a browser sign-in can be cancelled now
  AccountErrorCode lastError = AccountErrorCode::none;
  friend bool operator==(const AccountView&, const AccountView&) = default;
};

struct AccountFact {
  AccountView view;
  AccountEvent event = AccountEvent::republication;
  std::optional<std::uint64_t> attemptId;  // the attempt the event concerns
  bool attemptEnded = false;               // it names an attempt and none runs any more
  friend bool operator==(const AccountFact&, const AccountFact&) = default;
};

// The view state of `machine`: refreshing counts as authenticated once the account is known.
[[nodiscard]] AccountViewState accountViewState(const AccountMachine& machine) noexcept;
// The view of `machine`; the usage summary shows only while signed in, its error details dropped.
[[nodiscard]] AccountView buildAccountView(const AccountMachine& machine, const UsageView& usageSummary);

// Success when canonical, else the first failure: FieldTooLarge, FieldEmpty, InvalidEncoding or
// InconsistentState.
[[nodiscard]] std::expected<void, Error> validateAccountView(const AccountView& view);
// The view, then the event (1 to 4) and an ended attempt only beside an attempt id.
[[nodiscard]] std::expected<void, Error> validateAccountFact(const AccountFact& fact);

}  // namespace app::account
