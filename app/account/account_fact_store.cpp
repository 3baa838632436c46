#include "app/account/account_fact_store.h"

#include "app/account/account_runtime.h"

namespace app::account {

namespace {

// The record's views over the stored fact; each enumeration kept to its two bits.
void rebuildRecord(AccountFactStore& s) {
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
  r.accountError = static_cast<std::uint8_t>(v.lastError);
  r.accountDiagnostic = v.errorDetail;
  const UsageView& u = v.usage;
  r.summaryOperation = u.operation ? 1 : 0;
  r.usageEligibility = u.eligibility & 3;
  r.walletAvailability = u.wallet.status & 3;
  r.walletError = static_cast<std::uint8_t>(u.wallet.error);
  r.walletDiagnostic = u.wallet.errorDetail;
  r.walletBalance = u.wallet.balance;
  r.walletSyncedAt = u.wallet.syncedAt;
  r.usageAvailability = u.today.status & 3;
  r.usageError = static_cast<std::uint8_t>(u.today.error);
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
  r.historyError = static_cast<std::uint8_t>(u.history.error);
  r.historyDiagnostic = u.history.errorDetail;
  r.historyStartDate = u.history.since;
  r.historyEndDate = u.history.before;
  r.historySyncedAt = u.history.syncedAt;
  s.days.clear();
  s.days.reserve(u.history.days.size());
  for (const UsageDay& d : u.history.days) {
    s.days.push_back({d.date, d.values[0], d.values[1], d.values[2], d.values[3], d.values[4], d.values[5]});
  }
  r.days = s.days.data();
  r.dayCount = s.days.size();
  s.record = r;
}

void sinkCommit(void* context, const AccountFact& fact) noexcept {
  try {
    commitAccountFact(*static_cast<AccountFactStore*>(context), fact);
  } catch (...) {
    accountFatal("Account published an invalid AccountFact");
  }
}

}  // namespace

void commitAccountFact(AccountFactStore& store, const AccountFact& fact) {
  if (!validateAccountFact(fact)) accountFatal("Account commit sink received an invalid Account fact");
  AccountFact copy = fact;
  if (!validateAccountFact(copy)) accountFatal("Account published an invalid AccountFact");
  store.fact = std::move(copy);
  rebuildRecord(store);
  ++store.commits;
  if (store.postCommit.run != nullptr) store.postCommit.run(store.postCommit.context);
}

AccountFactSink accountFactSink(AccountFactStore& store) noexcept { return {&store, &sinkCommit}; }

}  // namespace app::account
