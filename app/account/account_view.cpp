/*
 * Turns the account machine and a usage summary into the view that is published, and judges
 * whether such a view is canonical. Building copies a field only when the view state, or the
 * status of its usage part, lets it show, and leaves the others at their defaults. Validation
 * walks the texts first, then the error, the cancel flag and the eligibility, then the rules of
 * the state, and returns the first failure it meets. Both sides read the same value bit of a
 * part's status. Building does not validate, so a caller has to run the check itself before
 * publishing.
 */
#include "app/account/account_view.h"

#include "app/oauth/oauth_urls.h"

namespace app::account {
namespace {

using Check = std::expected<void, Error>;

Check fail(Error e) { return std::unexpected(e); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The size is tested first, so the encoding scan never runs over more than `limit` bytes. An empty
// text passes; where one is not allowed, the caller has to say so.
Check checkText(std::string_view text, std::size_t limit) {
  if (text.size() > limit) return fail(Error::FieldTooLarge);
  if (!oauth::isValidUtf8(text)) return fail(Error::InvalidEncoding);
  return {};
}

// A part's error detail: bounded, valid, and only beside an error.
Check checkPartError(std::string_view detail, AccountErrorCode error) {
  if (auto ok = checkText(detail, kMaxErrorDetailBytes); !ok) return ok;
  // The rule runs one way: an error without a detail is fine.
  if (!detail.empty() && error == AccountErrorCode::none) return fail(Error::InconsistentState);
  return {};
}

// Tests the bit, not equality: with the mask 2, status 1 carries nothing, while 2 and 3 both do.
bool carries(std::uint8_t status) { return (status & kUsageCarriesValues) != 0; }

template <std::size_t N>
bool allEmpty(const std::string (&values)[N]) {
  for (const std::string& v : values) {
    if (!v.empty()) return false;
  }
  return true;
}

// Unsigned values only. An empty slot fails as FieldEmpty, so a part that carries values must fill
// its whole array.
template <std::size_t N>
Check checkDecimals(const std::string (&values)[N]) {
  for (const std::string& v : values) {
    if (auto ok = isCanonicalDecimal(v, false); !ok) return ok;
  }
  return {};
}

// Without the value bit the texts must be blank, though an error may still stand. With it, both
// are required; the balance may be negative, the sync time may not.
Check checkWallet(const UsageWallet& w) {
  if (auto ok = checkPartError(w.errorDetail, w.error); !ok) return ok;
  if (!carries(w.status)) {
    return w.balance.empty() && w.syncedAt.empty() ? Check{} : fail(Error::InconsistentState);
  }
  if (auto ok = isCanonicalDecimal(w.balance, true); !ok) return ok;
  return isCanonicalDecimal(w.syncedAt, false);
}

Check checkToday(const UsageToday& t) {
  if (auto ok = checkPartError(t.errorDetail, t.error); !ok) return ok;
  if (!carries(t.status)) {
    const bool empty = !t.firstPresent && !t.secondPresent && t.syncedAt.empty() && allEmpty(t.first) &&
                       allEmpty(t.second);
    return empty ? Check{} : fail(Error::InconsistentState);
  }
  // Both flags go with the value bit: neither group of values may be missing while the part says
  // it carries them.
  if (!t.firstPresent || !t.secondPresent) return fail(Error::InconsistentState);
  if (auto ok = checkDecimals(t.first); !ok) return ok;
  if (auto ok = checkDecimals(t.second); !ok) return ok;
  return isCanonicalDecimal(t.syncedAt, false);
}

Check checkHistory(const UsageHistory& h) {
  if (auto ok = checkPartError(h.errorDetail, h.error); !ok) return ok;
  // Bounds the list whatever the status says, before any day is looked at.
  if (h.days.size() > kMaxUsageDays) return fail(Error::InconsistentState);
  if (!carries(h.status)) {
    const bool empty = h.since.empty() && h.before.empty() && h.days.empty() && h.syncedAt.empty();
    return empty ? Check{} : fail(Error::InconsistentState);
  }
  // Calendar dates of one fixed width compare by their bytes as by time.
  if (!isCalendarDate(h.since) || !isCalendarDate(h.before) || h.since > h.before) {
    // Equal bounds pass: they are a range of one day.
    return fail(Error::InconsistentState);
  }
  // Points into `h.days`, which stays unchanged during the walk. Each date must be greater than
  // the one before, so duplicates and disorder are refused, while gaps between days are allowed.
  const std::string* previous = nullptr;
  for (const UsageHistoryDay& day : h.days) {
    if (!isCalendarDate(day.date) || day.date < h.since || day.date > h.before) return fail(Error::InconsistentState);
    if (previous != nullptr && day.date <= *previous) return fail(Error::InconsistentState);
    previous = &day.date;
    if (auto ok = checkDecimals(day.values); !ok) return ok;
  }
  return isCanonicalDecimal(h.syncedAt, false);
}

// Compares every field with the default, so a running operation, a set eligibility or a lone part
// error also counts as usage.
bool isEmptyUsage(const UsageView& u) { return u == UsageView{}; }

}  // namespace

namespace {

// The grammar of a canonical decimal; a text that passes is ASCII.
bool decimalGrammar(std::string_view text, bool signedAllowed) noexcept {
  std::string_view rest = text;
  // front() needs a non-empty text; isCanonicalDecimal has turned the empty one away before
  // calling.
  const bool negative = rest.front() == '-';
  if (negative) {
    if (!signedAllowed) return false;
    rest.remove_prefix(1);
  }
  std::size_t digits = 0;
  while (digits < rest.size() && isDigit(rest[digits])) ++digits;
  // For "-" nothing is left after the sign, so the zero count ends the test before front() is
  // reached. "0" passes as a single digit, "01" does not.
  if (digits == 0 || (digits > 1 && rest.front() == '0')) return false;
  // What follows the whole digits: nothing, or a point with its digits. "1.2.3" leaves ".2.3",
  // which fails at the second point; "1e3" leaves "e3", which fails at once.
  std::string_view fraction = rest.substr(digits);
  if (!fraction.empty()) {
    if (fraction.front() != '.' || fraction.size() == 1 || fraction.back() == '0') return false;
    for (const char c : fraction.substr(1)) {
      if (!isDigit(c)) return false;
    }
  }
  // "-0" is refused; "-0.5" has digits after the zero and stands.
  return !(negative && rest == "0");
}

}  // namespace

Check isCanonicalDecimal(std::string_view text, bool signedAllowed) {
  if (text.empty()) return fail(Error::FieldEmpty);
  if (text.size() > kMaxDecimalBytes) return fail(Error::FieldTooLarge);
  // A text that passes the grammar is ASCII, so the encoding is only looked at to say why one
  // that does not pass is refused.
  if (decimalGrammar(text, signedAllowed)) return {};
  if (!oauth::isValidUtf8(text)) return fail(Error::InvalidEncoding);
  return fail(Error::InconsistentState);
}

bool isCalendarDate(std::string_view text) {
  // The length comes first because the fixed positions below are read without further bounds
  // checks.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (const std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u}) {
    if (!isDigit(text[i])) return false;
  }
  // Runs only on positions already known to be digits, four at most, so the value stays within
  // 9999.
  auto number = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  const int year = number(0, 4);
  const int month = number(5, 2);
  const int day = number(8, 2);
  // The month must be in range before it indexes `kDays`.
  if (year < 1 || month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 1900 divides by 100 but not by 400, so its February has 28 days; 2000 divides by 400 and has
  // 29.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int length = month == 2 && leap ? 29 : kDays[month - 1];
  return day <= length;
}

AccountViewState accountViewState(const AccountMachine& m) noexcept {
  switch (m.status) {
    case AccountStatus::checking: return AccountViewState::checking;
    case AccountStatus::authorizing: return AccountViewState::authorizing;
    case AccountStatus::authenticated: return AccountViewState::authenticated;
    case AccountStatus::refreshing: return m.accountId.empty() ? AccountViewState::checking : AccountViewState::authenticated;
    // Any status without a case above, such as stopped, shows as signed out.
    default: return AccountViewState::signed_out;
  }
}

AccountView buildAccountView(const AccountMachine& m, const UsageView& usageSummary) {
  AccountView v;
  const bool known = !m.accountId.empty();
  v.state = accountViewState(m);
  // An authenticated machine is exposed even when its id is empty; validateAccountView then
  // refuses the view.
  const bool exposed = m.status == AccountStatus::authenticated || (m.status == AccountStatus::refreshing && known);
  if (exposed) {
    v.accountId = m.accountId;
    v.displayName = m.displayName;
    v.emailHint = m.emailHint;
    v.phoneHint = m.phoneHint;
    v.concurrencyLimit = m.concurrencyLimit;
  }
  // The error is copied in every state, so it outlives the identity at sign-out.
  v.errorDetail = m.errorDetail;
  v.lastError = m.lastError;
  v.canCancel = m.phase == AccountPhase::browser_authorization;
  if (v.state == AccountViewState::authenticated) {
    v.usage.operation = usageSummary.operation;
    v.usage.eligibility = usageSummary.eligibility;
    const UsageWallet& w = usageSummary.wallet;
    // Status and error are copied even when the values are not, so a part can show its state
    // without them. Copying field by field is what keeps `errorDetail` out; assigning the whole
    // part would let it through.
    v.usage.wallet.status = w.status;
    v.usage.wallet.error = w.error;
    if (carries(w.status)) {
      v.usage.wallet.balance = w.balance;
      v.usage.wallet.syncedAt = w.syncedAt;
    }
    const UsageToday& t = usageSummary.today;
    v.usage.today.status = t.status;
    v.usage.today.error = t.error;
    if (carries(t.status)) {
      for (std::size_t i = 0; i < 6; ++i) v.usage.today.first[i] = t.first[i];
      for (std::size_t i = 0; i < 2; ++i) v.usage.today.second[i] = t.second[i];
      // Set from the status, not copied from the summary, as checkToday wants both flags beside
      // the value bit.
      v.usage.today.firstPresent = true;
      v.usage.today.secondPresent = true;
      v.usage.today.syncedAt = t.syncedAt;
    }
    const UsageHistory& h = usageSummary.history;
    v.usage.history.status = h.status;
    v.usage.history.error = h.error;
    if (carries(h.status)) {
      v.usage.history.since = h.since;
      v.usage.history.before = h.before;
      v.usage.history.days = h.days;
      v.usage.history.syncedAt = h.syncedAt;
    }
  }
  return v;
}

Check validateAccountView(const AccountView& v) {
  if (auto ok = checkText(v.accountId, kMaxAccountIdBytes); !ok) return ok;
  if (auto ok = checkText(v.displayName, kMaxDisplayNameBytes); !ok) return ok;
  if (auto ok = checkText(v.emailHint, kMaxEmailHintBytes); !ok) return ok;
  if (auto ok = checkText(v.phoneHint, kMaxPhoneHintBytes); !ok) return ok;
  if (auto ok = checkText(v.errorDetail, kMaxErrorDetailBytes); !ok) return ok;
  // An enum can hold a number outside its named values after a cast, so the range is checked here.
  if (static_cast<unsigned>(v.lastError) >= kAccountErrorCodeCount) return fail(Error::InconsistentState);
  if (!v.errorDetail.empty() && v.lastError == AccountErrorCode::none) return fail(Error::InconsistentState);
  if (v.canCancel && v.state != AccountViewState::authorizing) return fail(Error::InconsistentState);
  if (v.usage.eligibility > 3) return fail(Error::InconsistentState);
  if (v.state == AccountViewState::authenticated) {
    if (v.accountId.empty()) return fail(Error::InconsistentState);
    if (auto ok = checkWallet(v.usage.wallet); !ok) return ok;
    if (auto ok = checkToday(v.usage.today); !ok) return ok;
    if (auto ok = checkHistory(v.usage.history); !ok) return ok;
    // Eligibility 1 leaves room for the wallet only. Status and error are enough to test: the part
    // checks above have already refused values beside status 0 and a detail without an error.
    if (v.usage.eligibility == 1) {
      const bool quiet = v.usage.today.status == 0 && v.usage.today.error == AccountErrorCode::none &&
                         v.usage.history.status == 0 && v.usage.history.error == AccountErrorCode::none;
      if (!quiet) return fail(Error::InconsistentState);
    }
    return {};
  }
  const bool anonymous = v.accountId.empty() && v.displayName.empty() && v.emailHint.empty() &&
                         v.phoneHint.empty() && !v.concurrencyLimit.has_value();
  if (!anonymous || !isEmptyUsage(v.usage)) return fail(Error::InconsistentState);
  return {};
}

Check validateAccountFact(const AccountFact& f) {
  if (auto ok = validateAccountView(f.view); !ok) return ok;
  // A fact may name an attempt that has not ended; only an ended one without an id is refused.
  const auto event = static_cast<unsigned>(f.event);
  if (event < 1 || event > 4) return fail(Error::InconsistentState);
  if (f.attemptEnded && !f.attemptId.has_value()) return fail(Error::InconsistentState);
  return {};
}

}  // namespace app::account
