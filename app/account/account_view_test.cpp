/*
 * Pins down which texts, dates, views and facts count as canonical, and what a view reveals in
 * each account state. Two builders supply a signed-in machine and a full usage summary; most tests
 * derive their input from these, change a little and look at the result. Views are usually built
 * with buildAccountView and then checked with validateAccountView, so the two are held to agree.
 * The refusal tests edit a copy of a good view and expect one particular error.
 */
#include "app/account/account_view.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/matchers.h"

namespace app::account {
namespace {

using testing_support::ErrorIs;

// Accepted and refused texts side by side, with the exact error. "\xff" and "01" both fail the
// grammar, but only the first is also broken UTF-8, so it is reported as InvalidEncoding and the
// second as InconsistentState.
TEST(AccountView, CanonicalDecimals) {
  struct Case {
    std::string text;
    bool signedAllowed;
    std::optional<Error> want;  // absent: accepted
  };
  // The runs of nines sit on either side of the limit: 64 bytes pass, 65 do not. "-3" appears
  // twice, since its outcome depends on `signedAllowed` alone. In "--1" one sign is taken off and
  // the rest starts with no digit.
  const std::vector<Case> cases = {
      {"0", false, std::nullopt},
      {"10", false, std::nullopt},
      {"0.5", false, std::nullopt},
      {"1.5", false, std::nullopt},
      {"-3", true, std::nullopt},
      {"-0.5", true, std::nullopt},
      {std::string(64, '9'), false, std::nullopt},
      {"", false, Error::FieldEmpty},
      {std::string(65, '9'), false, Error::FieldTooLarge},
      {"\xff", false, Error::InvalidEncoding},
      {"01", false, Error::InconsistentState},
      {"0.50", false, Error::InconsistentState},
      {"-0", true, Error::InconsistentState},
      {"-3", false, Error::InconsistentState},
      {"-", true, Error::InconsistentState},
      {"1.", false, Error::InconsistentState},
      {".5", false, Error::InconsistentState},
      {"1e3", false, Error::InconsistentState},
      {"1.2.3", false, Error::InconsistentState},
      {"+1", true, Error::InconsistentState},
      {"--1", true, Error::InconsistentState},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = isCanonicalDecimal(c.text, c.signedAllowed);
    if (c.want) {
      EXPECT_THAT(got, ErrorIs(*c.want));
    } else {
      EXPECT_TRUE(got.has_value());
    }
  }
}

TEST(AccountView, CalendarDates) {
  // 2024 is a leap year by the rule of four, 2000 by the rule of four hundred. The first and last
  // dates are the ends of the year range.
  for (const char* good : {"2024-02-29", "2000-02-29", "0001-01-01", "9999-12-31", "2024-04-30"}) {
    EXPECT_TRUE(isCalendarDate(good)) << good;
  }
  // 1900 divides by 100 and not by 400, so it has no 29 February. "2024-1-01" has nine bytes and
  // "2024-01-01T" eleven, so both fall at the length; the slashes fall at the separators and
  // "20a4" at the digits.
  for (const char* bad : {"2023-02-29", "1900-02-29", "2024-13-01", "2024-00-10", "2024-04-31", "0000-01-01",
                          "2024-1-01", "2024/01/01", "2024-01-01T", "2024-01-00", "20a4-01-01"}) {
    EXPECT_FALSE(isCalendarDate(bad)) << bad;
  }
}

// Leaves the concurrency limit unset and the phase at its default; tests that need either set it
// themselves.
AccountMachine signedIn() {
  AccountMachine m;
  m.status = AccountStatus::authenticated;
  m.accountId = "sub-ann";
  m.displayName = "Ann";
  m.emailHint = "a***@example.com";
  m.phoneHint = "+861****5678";
  return m;
}

// A summary in which all three parts carry values. The history also has an error and a detail, so
// tests can see that the error reaches the view beside the values and the detail does not.
UsageView readyUsage() {
  UsageView u;
  // Filled by position: balance, sync time, detail, status, error. Reordering the fields of
  // UsageWallet means changing this line too.
  u.wallet = {"-3", "1718164800000", "", kUsageCarriesValues, AccountErrorCode::none};
  u.today.status = kUsageCarriesValues;
  for (auto& v : u.today.first) v = "1";
  for (auto& v : u.today.second) v = "1.5";
  u.today.firstPresent = u.today.secondPresent = true;
  u.today.syncedAt = "1718164800000";
  u.history.status = kUsageCarriesValues;
  u.history.since = "2024-06-10";
  u.history.before = "2024-06-12";
  // The first and last days equal `since` and `before`, so both bounds are shown to be inclusive.
  for (const char* d : {"2024-06-10", "2024-06-11", "2024-06-12"}) {
    UsageHistoryDay day;
    day.date = d;
    for (auto& v : day.values) v = "2";
    u.history.days.push_back(day);
  }
  u.history.syncedAt = "1718164800000";
  u.history.errorDetail = "kept out of the view";
  u.history.error = AccountErrorCode::sorvik_protocol_invalid;
  return u;
}

// Takes the signed-in view first, then states that must hide everything, then a refresh with a
// known account, and last the cancel flag.
TEST(AccountView, BuildShowsIdentityAndUsageOnlyWhileSignedIn) {
  const UsageView usage = readyUsage();
  AccountView v = buildAccountView(signedIn(), usage);
  ASSERT_TRUE(validateAccountView(v).has_value());
  EXPECT_EQ(v.state, AccountViewState::authenticated);
  EXPECT_EQ(v.accountId, "sub-ann");
  EXPECT_EQ(v.usage.history.days.size(), 3u);
  EXPECT_EQ(v.usage.wallet.balance, "-3");
  EXPECT_EQ(v.usage.history.error, AccountErrorCode::sorvik_protocol_invalid);
  EXPECT_EQ(v.usage.history.errorDetail, "");  // part details stay out

  struct Case {
    const char* name;
    AccountStatus status;
    std::string accountId;
    AccountViewState want;
  };
  // Four of the five machines still hold an id, and the usage passed in is full each time, so an
  // empty view comes from the state and not from missing input. Refreshing is the exception: there
  // the empty id is what turns it into checking.
  const std::vector<Case> cases = {
      {"signed out with an old identity", AccountStatus::signed_out, "sub-ann", AccountViewState::signed_out},
      {"refreshing without an identity", AccountStatus::refreshing, "", AccountViewState::checking},
      {"checking", AccountStatus::checking, "sub-ann", AccountViewState::checking},
      {"authorizing", AccountStatus::authorizing, "sub-ann", AccountViewState::authorizing},
      {"stopped", AccountStatus::stopped, "sub-ann", AccountViewState::signed_out},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccountMachine m = signedIn();
    m.status = c.status;
    m.accountId = c.accountId;
    m.isRefresh = c.status == AccountStatus::refreshing;
    // The view reads the phase only for `canCancel`; `isRefresh` has no influence on it. Both are
    // set to keep the machine plausible for a refresh.
    m.phase = c.status == AccountStatus::refreshing ? AccountPhase::token_exchange : AccountPhase::idle;
    v = buildAccountView(m, usage);
    EXPECT_EQ(v.state, c.want);
    EXPECT_EQ(v.accountId, "");
    EXPECT_EQ(v.emailHint, "");
    // Equality with a default UsageView also covers statuses and errors, which a look at the
    // values alone would miss.
    EXPECT_EQ(v.usage, UsageView{});
    EXPECT_TRUE(validateAccountView(v).has_value());
  }
  // The id is kept this time, so a refresh goes on showing the identity instead of falling back to
  // checking.
  AccountMachine refreshing = signedIn();
  refreshing.status = AccountStatus::refreshing;
  v = buildAccountView(refreshing, usage);
  EXPECT_EQ(v.state, AccountViewState::authenticated);
  EXPECT_EQ(v.phoneHint, "+861****5678");

  // A first sign-in with no identity yet: cancelling depends on the phase, not on a known account.
  AccountMachine browser;
  browser.status = AccountStatus::authorizing;
  browser.phase = AccountPhase::browser_authorization;
  EXPECT_TRUE(buildAccountView(browser, usage).canCancel);
  // Once the code is being exchanged the sign-in still authorizes but can no longer be cancelled.
  browser.phase = AccountPhase::token_exchange;
  EXPECT_FALSE(buildAccountView(browser, usage).canCancel);
  EXPECT_FALSE(buildAccountView(signedIn(), usage).canCancel);
}

// Besides the identity, the view takes the machine's error, its detail and (while signed in) the
// concurrency limit, and of the usage summary the words of every part; a part's values only when
// its status says it carries them, whatever the summary still holds beside a loading status.
TEST(AccountView, BuildTakesTheErrorTheLimitAndOnlyTheValuesAPartCarries) {
  AccountMachine m = signedIn();
  m.concurrencyLimit = 4;
  m.lastError = AccountErrorCode::refresh_schedule_failed;
  m.errorDetail = "timer refused";
  UsageView usage = readyUsage();
  // 2 and not 1, because with 1 the validation below would refuse the today and history parts that
  // this summary carries.
  usage.eligibility = 2;
  usage.wallet.error = AccountErrorCode::sorvik_rate_limited;
  usage.today.error = AccountErrorCode::deadline_exceeded;
  AccountView v = buildAccountView(m, usage);
  ASSERT_TRUE(validateAccountView(v).has_value());
  EXPECT_EQ(v.concurrencyLimit, std::optional<std::uint32_t>(4));
  EXPECT_EQ(v.lastError, AccountErrorCode::refresh_schedule_failed);
  EXPECT_EQ(v.errorDetail, "timer refused");
  EXPECT_EQ(v.usage.eligibility, 2);
  EXPECT_EQ(v.usage.wallet.error, AccountErrorCode::sorvik_rate_limited);
  EXPECT_EQ(v.usage.today.error, AccountErrorCode::deadline_exceeded);
  EXPECT_EQ(v.usage.today.second[1], "1.5");
  EXPECT_EQ(v.usage.history.syncedAt, "1718164800000");

  // Has the value bit clear: 1 & 2 is 0.
  constexpr std::uint8_t kLoading = 1;
  // Only the statuses change. The old values and both flags of today stay in the summary, so the
  // checks below show that the build leaves them behind.
  usage.wallet.status = usage.today.status = usage.history.status = kLoading;
  v = buildAccountView(m, usage);
  // Would fail if a single leftover value or flag had been copied, as a part without the value bit
  // must be blank.
  ASSERT_TRUE(validateAccountView(v).has_value());
  EXPECT_EQ(v.usage.wallet.status, kLoading);
  EXPECT_EQ(v.usage.wallet.balance, "");
  EXPECT_EQ(v.usage.wallet.syncedAt, "");
  EXPECT_EQ(v.usage.today.status, kLoading);
  EXPECT_EQ(v.usage.today.first[0], "");
  EXPECT_FALSE(v.usage.today.firstPresent);
  EXPECT_FALSE(v.usage.today.secondPresent);
  EXPECT_EQ(v.usage.today.syncedAt, "");
  EXPECT_EQ(v.usage.history.status, kLoading);
  EXPECT_EQ(v.usage.history.error, AccountErrorCode::sorvik_protocol_invalid);
  EXPECT_EQ(v.usage.history.since, "");
  EXPECT_TRUE(v.usage.history.days.empty());
  EXPECT_EQ(v.usage.history.syncedAt, "");

  // Signed out, the error stays and the limit goes with the identity.
  m.status = AccountStatus::signed_out;
  // The machine still holds its id and limit; the status alone hides them.
  v = buildAccountView(m, usage);
  ASSERT_TRUE(validateAccountView(v).has_value());
  EXPECT_FALSE(v.concurrencyLimit.has_value());
  EXPECT_EQ(v.lastError, AccountErrorCode::refresh_schedule_failed);
  EXPECT_EQ(v.errorDetail, "timer refused");
}

// Each case makes one edit to a view known to be good and names the error of the first check it
// trips. A case that could trip several checks first clears the others, so that it tests the rule
// in its name.
TEST(AccountView, ValidationRefusesWhatIsNotCanonical) {
  const AccountView good = buildAccountView(signedIn(), readyUsage());
  ASSERT_TRUE(validateAccountView(good).has_value());
  struct Case {
    const char* name;
    // A plain function pointer is enough, since the lambdas capture nothing.
    void (*edit)(AccountView&);
    Error want;
  };
  // The lengths are one above each limit: 257 for the id and the display name, 17 for the phone
  // hint, 325 for the e-mail hint and 513 for the detail.
  const std::vector<Case> cases = {
      {"account id too long", [](AccountView& v) { v.accountId.assign(257, 'a'); }, Error::FieldTooLarge},
      {"phone hint too long", [](AccountView& v) { v.phoneHint.assign(17, '1'); }, Error::FieldTooLarge},
      {"display name too long", [](AccountView& v) { v.displayName.assign(257, 'b'); }, Error::FieldTooLarge},
      {"e-mail hint too long", [](AccountView& v) { v.emailHint.assign(325, 'c'); }, Error::FieldTooLarge},
      {"error detail too long", [](AccountView& v) {
         // With an error set, the length is the only thing wrong with the detail.
         v.lastError = AccountErrorCode::deadline_exceeded;
         v.errorDetail.assign(513, 'e');
       }, Error::FieldTooLarge},
      {"display name not UTF-8", [](AccountView& v) { v.displayName = "\xc3"; }, Error::InvalidEncoding},
      {"detail without an error", [](AccountView& v) { v.errorDetail = "x"; }, Error::InconsistentState},
      {"cancel while signed in", [](AccountView& v) { v.canCancel = true; }, Error::InconsistentState},
      {"signed in without an id", [](AccountView& v) { v.accountId.clear(); }, Error::InconsistentState},
      {"wallet values without status", [](AccountView& v) { v.usage.wallet.status = 0; }, Error::InconsistentState},
      {"wallet sync time signed", [](AccountView& v) { v.usage.wallet.syncedAt = "-1"; }, Error::InconsistentState},
      {"today flag clear", [](AccountView& v) { v.usage.today.secondPresent = false; }, Error::InconsistentState},
      {"today decimal 01", [](AccountView& v) { v.usage.today.first[3] = "01"; }, Error::InconsistentState},
      {"today decimal empty", [](AccountView& v) { v.usage.today.second[1].clear(); }, Error::FieldEmpty},
      {"two days of one date", [](AccountView& v) { v.usage.history.days[1].date = "2024-06-10"; },
       Error::InconsistentState},
      {"day before since", [](AccountView& v) { v.usage.history.days[0].date = "2024-06-09"; },
       Error::InconsistentState},
      {"day not a calendar date", [](AccountView& v) { v.usage.history.days[1].date = "2024-06-11x"; },
       Error::InconsistentState},
      {"today decimal signed", [](AccountView& v) { v.usage.today.first[0] = "-1"; }, Error::InconsistentState},
      {"day decimal signed", [](AccountView& v) { v.usage.history.days[2].values[5] = "-2"; },
       Error::InconsistentState},
      {"day after before", [](AccountView& v) { v.usage.history.days[2].date = "2024-06-13"; },
       Error::InconsistentState},
      {"since after before", [](AccountView& v) {
         // With the days gone, only the order of the two bounds is left to fail. Otherwise the
         // first day, 2024-06-10, would lie before the new `since` and be a second reason.
         v.usage.history.days.clear();
         v.usage.history.since = "2024-06-13";
       }, Error::InconsistentState},
      {"not a date", [](AccountView& v) { v.usage.history.before = "2024-02-30"; }, Error::InconsistentState},
      {"history without status keeps days", [](AccountView& v) { v.usage.history.status = 1; },
       Error::InconsistentState},
      {"part detail without error", [](AccountView& v) { v.usage.wallet.errorDetail = "x"; },
       Error::InconsistentState},
      {"ineligible with a today and a history", [](AccountView& v) { v.usage.eligibility = 1; },
       Error::InconsistentState},
      {"ineligible with a history alone", [](AccountView& v) {
         // Today is blank and the history error cleared, so the history's status alone must be
         // enough for the refusal.
         v.usage.today = {};
         v.usage.history.error = AccountErrorCode::none;
         v.usage.eligibility = 1;
       }, Error::InconsistentState},
      {"ineligible with a history error alone", [](AccountView& v) {
         v.usage.today = {};
         v.usage.history = {};
         // Blank but for its error: the part passes checkHistory by itself and is refused only
         // because of the eligibility.
         v.usage.history.error = AccountErrorCode::sorvik_protocol_invalid;
         v.usage.eligibility = 1;
       }, Error::InconsistentState},
      {"ineligible with a today error alone", [](AccountView& v) {
         v.usage.today = {};
         v.usage.history = {};
         // The same for today, so both halves of the rule are covered.
         v.usage.today.error = AccountErrorCode::sorvik_protocol_invalid;
         v.usage.eligibility = 1;
       }, Error::InconsistentState},
      {"signed out with usage", [](AccountView& v) {
         v.state = AccountViewState::signed_out;
         // The identity is cleared so that the usage alone is left to refuse.
         v.accountId.clear(); v.displayName.clear(); v.emailHint.clear(); v.phoneHint.clear();
       }, Error::InconsistentState},
      {"signed out with an identity", [](AccountView& v) {
         v.state = AccountViewState::signed_out;
         // The reverse: no usage, while the identity remains.
         v.usage = {};
       }, Error::InconsistentState},
      {"signed out with a concurrency limit", [](AccountView& v) {
         v.state = AccountViewState::signed_out;
         v.accountId.clear(); v.displayName.clear(); v.emailHint.clear(); v.phoneHint.clear();
         v.usage = {};
         // The limit counts as part of the identity, though it is not a text.
         v.concurrencyLimit = 4;
       }, Error::InconsistentState},
      {"today's first flag without values", [](AccountView& v) {
         v.usage.today = {};
         // Status 0 requires a blank part, and a raised flag counts as content even when the
         // arrays are empty.
         v.usage.today.firstPresent = true;
       }, Error::InconsistentState},
      {"today's second flag without values", [](AccountView& v) {
         v.usage.today = {};
         v.usage.today.secondPresent = true;
       }, Error::InconsistentState},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for every case, so edits do not add up.
    AccountView v = good;
    c.edit(v);
    EXPECT_THAT(validateAccountView(v), ErrorIs(c.want));
  }
  // Only the wallet may stand beside an ineligible account.
  AccountView ineligible = good;
  // The wallet keeps its balance of "-3", while today and history go back to status 0 without an
  // error.
  ineligible.usage.today = {};
  ineligible.usage.history = {};
  ineligible.usage.eligibility = 1;
  EXPECT_TRUE(validateAccountView(ineligible).has_value());
}

// Tries the largest accepted sizes: one day too many and then exactly enough, followed by texts
// that fill their limits.
TEST(AccountView, HistoryHoldsAtMost371DaysAndTextsFillTheirLimits) {
  AccountView v = buildAccountView(signedIn(), {});
  v.usage.history.status = kUsageCarriesValues;
  v.usage.history.since = "2023-06-07";
  v.usage.history.before = "2024-06-12";
  v.usage.history.syncedAt = "1";
  // 372 days from 2023-06-07 to 2024-06-12.
  int y = 2023, mo = 6, d = 7;
  // February stands at 29 here and is cut to 28 below when the year does not divide by four. The
  // only February on the way is that of 2024, so the simpler leap rule is enough.
  static constexpr int kLen[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  for (int i = 0; i < 372; ++i) {
    UsageHistoryDay day;
    // Ten characters of the date and the terminating zero.
    char buf[11];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, mo, d);
    day.date = buf;
    for (auto& value : day.values) value = "0";
    v.usage.history.days.push_back(day);
    const int len = mo == 2 && y % 4 != 0 ? 28 : kLen[mo - 1];
    // Carries over month and year: after 2023-12-31 the day becomes 32, so it returns to 1, the
    // month passes 12 and returns to 1, and the year becomes 2024.
    if (++d > len) { d = 1; if (++mo > 12) { mo = 1; ++y; } }
  }
  // Makes sure the last day still lies within the range, so the refusal that follows comes from
  // the count and not from a date.
  EXPECT_EQ(v.usage.history.days.back().date, "2024-06-12");
  EXPECT_THAT(validateAccountView(v), ErrorIs(Error::InconsistentState));
  // 371 days remain and `before` stays at 2024-06-12: the days need not reach the bound.
  v.usage.history.days.pop_back();
  EXPECT_TRUE(validateAccountView(v).has_value());

  AccountView full = buildAccountView(signedIn(), {});
  full.accountId.assign(256, 'a');
  full.displayName.assign(256, 'b');
  full.emailHint.assign(324, 'c');
  full.phoneHint.assign(16, 'd');
  full.errorDetail.assign(512, 'e');
  // Needed beside the full detail, which would be refused without an error.
  full.lastError = AccountErrorCode::deadline_exceeded;
  EXPECT_TRUE(validateAccountView(full).has_value());
}

// Starts from the default event, which lies within 1 to 4. The same ended attempt is refused
// without an id and accepted with one.
TEST(AccountView, FactsCarryAnEventAndEndOnlyANamedAttempt) {
  AccountFact f;
  f.view = buildAccountView(signedIn(), {});
  EXPECT_TRUE(validateAccountFact(f).has_value());
  f.attemptEnded = true;
  EXPECT_THAT(validateAccountFact(f), ErrorIs(Error::InconsistentState));
  f.attemptId = 3;
  EXPECT_TRUE(validateAccountFact(f).has_value());
  // 0 and 5 lie just outside the accepted range. The attempt is in order by now, so the event is
  // the only reason left to refuse.
  f.event = static_cast<AccountEvent>(0);
  EXPECT_THAT(validateAccountFact(f), ErrorIs(Error::InconsistentState));
  f.event = static_cast<AccountEvent>(5);
  EXPECT_THAT(validateAccountFact(f), ErrorIs(Error::InconsistentState));
}

}  // namespace
}  // namespace app::account
