/*
 * Commits account facts to a store and checks the record built over them, the snapshot text made
 * from that record and the post-commit step. One test lets the account runtime publish the facts
 * through its sink; the death test breaks copies of a fact the runtime published; the rest build
 * facts by hand and commit them directly. Because an invalid fact ends the process, the hand-built
 * ones are validated with a fatal assertion first, so a mistake in a test fails that test instead
 * of stopping the program.
 */
#include "app/account/account_fact_store.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/account/account_runtime_test.h"
#include "app/snapshot/snapshot_document.h"

namespace app::account {
namespace {

// Counts post-commit runs. `run` has the plain function signature the step asks for and gets its
// object back through the context pointer.
struct Counted {
  int runs = 0;
  static void run(void* self) noexcept { ++static_cast<Counted*>(self)->runs; }
};

// Builds the snapshot with only the account record set by hand, in a 1 MiB buffer (1 << 20 bytes).
// The text is copied into a string before the buffer goes away. A failed build is recorded as a
// test failure and returns an empty string, so the caller goes on.
std::string snapshotOf(const AccountFactStore& store) {
  snapshot::SnapshotState state;
  state.account = &store.record;
  std::vector<char> buffer(1 << 20);
  auto text = snapshot::buildWorkbenchSnapshot(state, buffer.data(), buffer.size());
  EXPECT_TRUE(text.has_value());
  return text ? std::string(*text) : std::string();
}

TEST(AccountFactStore, TheSignedInViewReachesTheSnapshotAndEveryCommitRunsThePostCommitStep) {
  // The store outlives the runtime, whose shutdown publishes once more.
  AccountFactStore store;
  // Declared before the runtime, and so destroyed after it: the commit made at shutdown still runs
  // the step on this object.
  Counted counted;
  Runtime t;
  // Set before the runtime starts, so its first commits are counted too.
  store.postCommit = {&counted, &Counted::run};
  t.runtime.sink = accountFactSink(store);
  startAccountRuntime(t.runtime);
  EXPECT_EQ(store.record.signInState, 1);
  // The next commit passes the store's own fact, so source and destination are the same object.
  // Copying member by member allows that, and the day list already has the right length, so no
  // entry moves.
  const int before = counted.runs;
  // The same fact again still runs the step once.
  commitAccountFact(store, store.fact);
  EXPECT_EQ(counted.runs, before + 1);
  // Sign in through the browser, with the fixture's own pump loop over the store.
  ASSERT_TRUE(t.browseSignIn());
  // 3 is the authenticated state. The record changes only through commits, so waiting on it also
  // shows that the sink is connected.
  ASSERT_TRUE(t.pumpUntil([&] { return store.record.signInState == 3; }));
  EXPECT_EQ(store.record.accountId, "acct-9");
  EXPECT_EQ(store.record.emailHint, "a***@example.com");
  // A separate wait, since being signed in does not yet mean that the history has been loaded.
  ASSERT_TRUE(t.pumpUntil([&] { return store.record.historyAvailability == kUsageReady; }));
  const std::string text = snapshotOf(store);
  // Prints at most the first 400 bytes on failure, as the whole snapshot may be long.
  EXPECT_NE(text.find("\"acct-9\""), std::string::npos) << text.substr(0, 400);
  EXPECT_NE(text.find("a***@example.com"), std::string::npos);
  EXPECT_EQ(text.find("ann@example.com"), std::string::npos) << "the address itself never reaches the page";
  // One run past `before` belongs to the repeated commit, so this asks for at least two more from
  // the sign-in and the loading that follows.
  EXPECT_GT(counted.runs, before + 2);
}

// The sink checks the whole fact, not only its view: an event outside 1..4, or an attempt said
// to have ended without naming it, stops the process before anything is stored.
TEST(AccountFactStoreDeathTest, AFactWhoseEventOrAttemptIsBrokenEndsTheProcess) {
  AccountFactStore store;
  Runtime t;
  t.runtime.sink = accountFactSink(store);
  startAccountRuntime(t.runtime);
  // The fact stored by the runtime's start. Committing it unchanged shows that it is valid, so
  // each copy below is refused only for the part broken in it.
  const AccountFact good = store.fact;
  commitAccountFact(store, good);
  AccountFact noEvent = good;
  noEvent.event = static_cast<AccountEvent>(0);
  AccountFact unnamedEnd = good;
  // The end of an attempt is claimed while no attempt is named; either change alone would not make
  // this case.
  unnamedEnd.attemptId.reset();
  unnamedEnd.attemptEnded = true;
  for (const AccountFact* bad : {&noEvent, &unnamedEnd}) {
    // The statement runs in a child process, so the store here is unchanged for the second case.
    // The message is that of the check on the incoming fact; a fact caught only after being copied
    // would end with another text.
    EXPECT_DEATH(commitAccountFact(store, *bad), "Account commit sink received an invalid Account fact");
  }
}

}  // namespace
}  // namespace app::account

namespace app::account {
namespace {

// Every member of the fact reaches the record, texts that fill their capacities whole; a second
// fact replaces the first member by member.
TEST(AccountFactStore, EveryMemberOfTheFactReachesTheRecordTextsAtTheirCapacitiesWhole) {
  AccountFactStore store;
  AccountFact full;
  full.view.state = AccountViewState::authenticated;
  full.view.accountId = std::string(kMaxAccountIdBytes, 'a');
  // The last character takes two bytes in UTF-8, so the name is exactly kMaxDisplayNameBytes long,
  // and losing even one byte at the end would break it.
  full.view.displayName = std::string(kMaxDisplayNameBytes - 2, 'd') + "\xC3\xA9";
  full.view.emailHint = std::string(kMaxEmailHintBytes, 'e');
  full.view.phoneHint = std::string(kMaxPhoneHintBytes, '7');
  full.view.errorDetail = std::string(kMaxErrorDetailBytes, 'x');
  full.view.lastError = AccountErrorCode::generation_mismatch;
  full.view.concurrencyLimit = 9;
  // Texts exactly at their limits are still valid; the limits are inclusive.
  ASSERT_TRUE(validateAccountFact(full).has_value());
  commitAccountFact(store, full);
  // The record's texts are views into the store's own copy, so they are compared by content with
  // `full`, which the commit leaves alone.
  const snapshot::AccountSnapshotRecord& r = store.record;
  EXPECT_EQ(r.signInState, 3);
  EXPECT_EQ(r.accountId, full.view.accountId);
  EXPECT_EQ(r.displayName, full.view.displayName);
  EXPECT_EQ(r.emailHint, full.view.emailHint);
  EXPECT_EQ(r.phoneHint, full.view.phoneHint);
  EXPECT_EQ(r.accountDiagnostic, full.view.errorDetail);
  EXPECT_EQ(r.accountError, static_cast<std::uint8_t>(AccountErrorCode::generation_mismatch));
  EXPECT_TRUE(r.hasConcurrencyLimit);
  EXPECT_EQ(r.concurrencyLimit, 9u);
  EXPECT_FALSE(r.canCancel);
  EXPECT_EQ(store.commits, 1u);

  // Sets little besides the state, so the empty texts, the missing limit and the zero error below
  // show that a commit also clears what the earlier fact had filled.
  AccountFact authorizing;
  authorizing.view.state = AccountViewState::authorizing;
  authorizing.view.canCancel = true;
  ASSERT_TRUE(validateAccountFact(authorizing).has_value());
  commitAccountFact(store, authorizing);
  EXPECT_EQ(store.record.signInState, 2);
  EXPECT_TRUE(store.record.canCancel);
  EXPECT_TRUE(store.record.accountId.empty());
  EXPECT_TRUE(store.record.phoneHint.empty());
  EXPECT_FALSE(store.record.hasConcurrencyLimit);
  EXPECT_EQ(store.record.accountError, 0);
  EXPECT_EQ(store.commits, 2u);
}

// A concurrency limit of 0 is a limit the account has, not an absent one.
TEST(AccountFactStore, AConcurrencyLimitOfZeroReachesTheRecordAsPresent) {
  AccountFactStore store;
  AccountFact fact;
  fact.view.state = AccountViewState::authenticated;
  fact.view.accountId = "acct-1";
  fact.view.concurrencyLimit = 0;
  ASSERT_TRUE(validateAccountFact(fact).has_value());
  commitAccountFact(store, fact);
  // The record's number is 0 for a missing limit as well, so only this flag tells the two apart.
  EXPECT_TRUE(store.record.hasConcurrencyLimit);
  EXPECT_EQ(store.record.concurrencyLimit, 0u);
}

// The usage summary reaches the record value by value, each in its own member.
TEST(AccountFactStore, EveryUsageValueReachesItsOwnMemberOfTheRecord) {
  AccountFactStore store;
  AccountFact fact;
  fact.view.state = AccountViewState::authenticated;
  fact.view.accountId = "acct-1";
  UsageView& u = fact.view.usage;
  u.operation = true;
  u.eligibility = 3;
  // Balance, sync time, error detail, status and error code, in that order.
  u.wallet = {"-12.5", "1700000000001", "", 3, AccountErrorCode::none};
  // Differs from the 3 given to the wallet and the history, so a status taken from the wrong part
  // would be noticed.
  u.today.status = 2;
  // The record reports a summary only when both halves are present.
  u.today.firstPresent = u.today.secondPresent = true;
  // Gives the values 10 to 15, and the days below use 30 to 35 and 40 to 45, so a value that lands
  // in the wrong member is recognized by its number.
  for (std::size_t i = 0; i < 6; ++i) u.today.first[i] = std::to_string(10 + i);
  u.today.second[0] = "20";
  u.today.second[1] = "21.5";
  u.today.syncedAt = "1700000000002";
  u.history.status = 3;
  u.history.since = "2026-12-01";
  u.history.before = "2026-12-31";
  u.history.syncedAt = "1700000000003";
  u.history.days.push_back({"2026-12-02", {"30", "31", "32", "33", "34", "35"}});
  u.history.days.push_back({"2026-12-03", {"40", "41", "42", "43", "44", "45"}});
  ASSERT_TRUE(validateAccountFact(fact).has_value());
  commitAccountFact(store, fact);
  const snapshot::AccountSnapshotRecord& r = store.record;
  EXPECT_EQ(r.summaryOperation, 1);
  EXPECT_EQ(r.usageEligibility, 3);
  EXPECT_EQ(r.walletAvailability, 3);
  EXPECT_EQ(r.walletBalance, "-12.5");
  EXPECT_EQ(r.walletSyncedAt, "1700000000001");
  EXPECT_EQ(r.usageAvailability, 2);
  EXPECT_TRUE(r.usageSummaryPresent);
  // Listed in the order of the fact's array, so entry i must hold 10 + i; two members swapped in
  // the record would fail at their own index.
  const std::string_view today[] = {r.todayInputTokens,     r.todayOutputTokens, r.todayCacheCreationTokens,
                                    r.todayCacheReadTokens, r.todayTotalTokens,  r.todayActualCost};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(today[i], std::to_string(10 + i)) << i;
  EXPECT_EQ(r.totalTokens, "20");
  EXPECT_EQ(r.totalActualCost, "21.5");
  EXPECT_EQ(r.usageSyncedAt, "1700000000002");
  EXPECT_EQ(r.historyAvailability, 3);
  EXPECT_EQ(r.historyStartDate, "2026-12-01");
  EXPECT_EQ(r.historyEndDate, "2026-12-31");
  EXPECT_EQ(r.historySyncedAt, "1700000000003");
  // Fatal, because the day entries are indexed next.
  ASSERT_EQ(r.dayCount, 2u);
  EXPECT_EQ(r.days[1].date, "2026-12-03");
  const snapshot::AccountUsageDay& d = r.days[0];
  EXPECT_EQ(d.date, "2026-12-02");
  const std::string_view values[] = {d.inputTokens, d.outputTokens, d.cacheCreationTokens,
                                     d.cacheReadTokens, d.totalTokens, d.actualCost};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(values[i], std::to_string(30 + i)) << i;
}

// A status is two bits wide: the record keeps those two, whatever else the byte holds.
TEST(AccountFactStore, UsageStatusesAreKeptToTheirTwoBits) {
  AccountFactStore store;
  AccountFact fact;
  fact.view.state = AccountViewState::authenticated;
  fact.view.accountId = "acct-1";
  // 7 is binary 111 and keeps 11, which is 3. Below, 4 is 100 and keeps 00, which is 0, and 5 is
  // 101 and keeps 01, which is 1.
  fact.view.usage.wallet = {"1", "1700000000001", "", 7, AccountErrorCode::none};
  fact.view.usage.today.status = 4;
  fact.view.usage.history.status = 5;
  // Validation accepts such bytes, so it is the building of the record that cuts them down; the
  // stored fact keeps them as given.
  ASSERT_TRUE(validateAccountFact(fact).has_value());
  commitAccountFact(store, fact);
  EXPECT_EQ(store.record.walletAvailability, 3);
  EXPECT_EQ(store.record.usageAvailability, 0);
  EXPECT_EQ(store.record.historyAvailability, 1);
}

// Each usage part's error code and detail reach that part's own members, the code kept to the
// five bits an account error code has, whatever else its byte holds.
TEST(AccountFactStore, EachPartErrorReachesItsOwnMembersKeptToFiveBits) {
  struct Case {
    std::uint8_t wallet, today, history;  // the codes the fact carries
    std::uint8_t walletWant, todayWant, historyWant;
  };
  // The second row is the first with bit 5 added: 45 = 32 + 13, 42 = 32 + 10 and 49 = 32 + 17, so
  // the codes come out the same. In the third, 255, 254 and 253 keep their low five bits: 31, 30
  // and 29.
  const Case cases[] = {
      {13, 10, 17, 13, 10, 17},
      {45, 42, 49, 13, 10, 17},
      {255, 254, 253, 31, 30, 29},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.wallet));
    // A new store for each case, so no code or detail can be left over from the case before.
    AccountFactStore store;
    AccountFact fact;
    fact.view.state = AccountViewState::authenticated;
    fact.view.accountId = "acct-1";
    // The account's own error is set as well, with a code and detail unlike those of the three
    // parts, to show that the four pairs are not mixed up.
    fact.view.lastError = AccountErrorCode::credential_store_read_failed;
    fact.view.errorDetail = "store locked";
    UsageView& u = fact.view.usage;
    u.wallet.error = static_cast<AccountErrorCode>(c.wallet);
    u.wallet.errorDetail = "wallet down";
    u.today.error = static_cast<AccountErrorCode>(c.today);
    u.today.errorDetail = "today down";
    u.history.error = static_cast<AccountErrorCode>(c.history);
    u.history.errorDetail = "history late";
    ASSERT_TRUE(validateAccountFact(fact).has_value());
    commitAccountFact(store, fact);
    const snapshot::AccountSnapshotRecord& r = store.record;
    EXPECT_EQ(r.accountError, static_cast<std::uint8_t>(AccountErrorCode::credential_store_read_failed));
    EXPECT_EQ(r.accountDiagnostic, "store locked");
    EXPECT_EQ(r.walletError, c.walletWant);
    EXPECT_EQ(r.walletDiagnostic, "wallet down");
    EXPECT_EQ(r.usageError, c.todayWant);
    EXPECT_EQ(r.usageDiagnostic, "today down");
    EXPECT_EQ(r.historyError, c.historyWant);
    EXPECT_EQ(r.historyDiagnostic, "history late");
  }
}

}  // namespace
}  // namespace app::account
