#include "app/account/account_fact_store.h"

#include <string>
#include <utility>

#include "app/account/account_runtime.h"

namespace app::account {

namespace {

// An account error code is five bits wide.
std::uint8_t errorCodeBits(AccountErrorCode code) noexcept {
  return static_cast<std::uint8_t>(static_cast<std::uint8_t>(code) & 31);
}

// The record's views over the stored fact; each enumeration kept to its width (two bits for a
// state, an eligibility or a status, five for an error code).
void rebuildRecord(AccountFactStore& s) noexcept {
  const AccountView& v = s.fact.view;
  snapshot::AccountSnapshotRecord r;
  r.signInState = static_cast<std::uint8_t>(static_cast<std::uint8_t>(v.state) & 3);
  r.canCancel = v.canCancel;
  r.accountId = v.accountId;
  r.displayName = v.displayName;
  r.emailHint = v.emailHint;
  r.phoneHint = v.phoneHint;
  r.hasConcurrencyLimit = v.concurrencyLimit.has_value();
  r.concurrencyLimit = v.concurrencyLimit.value_or(0);
  r.accountError = errorCodeBits(v.lastError);
  r.accountDiagnostic = v.errorDetail;
  const UsageView& u = v.usage;
  r.summaryOperation = u.operation ? 1 : 0;
  r.usageEligibility = u.eligibility & 3;
  r.walletAvailability = u.wallet.status & 3;
  r.walletError = errorCodeBits(u.wallet.error);
  r.walletDiagnostic = u.wallet.errorDetail;
  r.walletBalance = u.wallet.balance;
  r.walletSyncedAt = u.wallet.syncedAt;
  r.usageAvailability = u.today.status & 3;
  r.usageError = errorCodeBits(u.today.error);
  r.usageDiagnostic = u.today.errorDetail;
  r.usageSyncedAt = u.today.syncedAt;
  r.usageSummaryPresent = u.today.firstPresent && u.today.secondPresent;
  r.todayInputTokens = u.today.first[0];
  r.todayOutputTokens = u.today.first[1];
  r.todayCacheCreationTokens = u.today.first[2];
  r.todayCacheReadTokens = u.today.first[3];
  r.todayTotalTokens = u.today.first[4];
  r.todayActualCost = u.today.first[5];
  r.totalTokens = u.today.second[0];
  r.totalActualCost = u.today.second[1];
  r.historyAvailability = u.history.status & 3;
  r.historyError = errorCodeBits(u.history.error);
  r.historyDiagnostic = u.history.errorDetail;
  r.historyStartDate = u.history.since;
  r.historyEndDate = u.history.before;
  r.historySyncedAt = u.history.syncedAt;
  s.days.clear();  // within the capacity reserved when the store was made
  for (const UsageHistoryDay& d : u.history.days) {
    s.days.push_back({d.date, d.values[0], d.values[1], d.values[2], d.values[3], d.values[4], d.values[5]});
  }
  r.days = s.days.data();
  r.dayCount = s.days.size();
  s.record = r;
}

// Makes `days` hold `count` entries by moving reserved entries between it and `spare`, so no
// entry is made or freed and no text loses its capacity.
void resizeDays(std::vector<UsageHistoryDay>& days, std::vector<UsageHistoryDay>& spare, std::size_t count) noexcept {
  while (days.size() > count) {
    spare.push_back(std::move(days.back()));
    days.pop_back();
  }
  while (days.size() < count) {
    days.push_back(std::move(spare.back()));
    spare.pop_back();
  }
}

// Copies `from` into the stored fact member by member (`from` may be the stored fact itself).
// Every text fits the capacity reserved for it (the fact was validated), so each assignment
// copies bytes and allocates nothing.
void storeFact(AccountFactStore& s, const AccountFact& from) noexcept {
  AccountView& v = s.fact.view;
  const AccountView& f = from.view;
  v.accountId = f.accountId;
  v.displayName = f.displayName;
  v.emailHint = f.emailHint;
  v.phoneHint = f.phoneHint;
  v.errorDetail = f.errorDetail;
  v.usage.wallet = f.usage.wallet;
  v.usage.today = f.usage.today;
  UsageHistory& h = v.usage.history;
  const UsageHistory& fh = f.usage.history;
  h.since = fh.since;
  h.before = fh.before;
  resizeDays(h.days, s.spareDays, fh.days.size());
  for (std::size_t i = 0; i < fh.days.size(); ++i) h.days[i] = fh.days[i];
  h.syncedAt = fh.syncedAt;
  h.errorDetail = fh.errorDetail;
  h.status = fh.status;
  h.error = fh.error;
  v.usage.operation = f.usage.operation;
  v.usage.eligibility = f.usage.eligibility;
  v.concurrencyLimit = f.concurrencyLimit;
  v.state = f.state;
  v.canCancel = f.canCancel;
  v.lastError = f.lastError;
  s.fact.event = from.event;
  s.fact.attemptId = from.attemptId;
  s.fact.attemptEnded = from.attemptEnded;
}

void sinkCommit(void* context, const AccountFact& fact) noexcept {
  commitAccountFact(*static_cast<AccountFactStore*>(context), fact);
}

}  // namespace

AccountFactStore::AccountFactStore() {
  constexpr std::size_t kDateBytes = 10;  // YYYY-MM-DD
  AccountView& v = fact.view;
  v.accountId.reserve(kMaxAccountIdBytes);
  v.displayName.reserve(kMaxDisplayNameBytes);
  v.emailHint.reserve(kMaxEmailHintBytes);
  v.phoneHint.reserve(kMaxPhoneHintBytes);
  v.errorDetail.reserve(kMaxErrorDetailBytes);
  UsageView& u = v.usage;
  u.wallet.balance.reserve(kMaxDecimalBytes);
  u.wallet.syncedAt.reserve(kMaxDecimalBytes);
  u.wallet.errorDetail.reserve(kMaxErrorDetailBytes);
  for (std::string& value : u.today.first) value.reserve(kMaxDecimalBytes);
  for (std::string& value : u.today.second) value.reserve(kMaxDecimalBytes);
  u.today.syncedAt.reserve(kMaxDecimalBytes);
  u.today.errorDetail.reserve(kMaxErrorDetailBytes);
  u.history.since.reserve(kDateBytes);
  u.history.before.reserve(kDateBytes);
  u.history.days.reserve(kMaxUsageDays);
  u.history.syncedAt.reserve(kMaxDecimalBytes);
  u.history.errorDetail.reserve(kMaxErrorDetailBytes);
  spareDays.resize(kMaxUsageDays);
  for (UsageHistoryDay& day : spareDays) {
    day.date.reserve(kDateBytes);
    for (std::string& value : day.values) value.reserve(kMaxDecimalBytes);
  }
  days.reserve(kMaxUsageDays);
}

void commitAccountFact(AccountFactStore& store, const AccountFact& fact) noexcept {
  if (!validateAccountFact(fact)) accountFatal("Account commit sink received an invalid Account fact");
  // The stored copy is checked again before the record points into it.
  storeFact(store, fact);
  if (!validateAccountFact(store.fact)) accountFatal("Account published an invalid AccountFact");
  rebuildRecord(store);
  ++store.commits;
  if (store.postCommit.run != nullptr) store.postCommit.run(store.postCommit.context);
}

AccountFactSink accountFactSink(AccountFactStore& store) noexcept { return {&store, &sinkCommit}; }

}  // namespace app::account
