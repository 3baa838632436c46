#include "app/account/account_fact_store.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/account/account_runtime_test.h"
#include "app/snapshot/snapshot_document.h"

namespace app::account {
namespace {

struct Counted {
  int runs = 0;
  static void run(void* self) noexcept { ++static_cast<Counted*>(self)->runs; }
};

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
  Counted counted;
  Runtime t;
  store.postCommit = {&counted, &Counted::run};
  t.runtime.sink = accountFactSink(store);
  startAccountRuntime(t.runtime);
  EXPECT_EQ(store.record.signInState, 1);
  const int before = counted.runs;
  // The same fact again still runs the step once.
  commitAccountFact(store, store.fact);
  EXPECT_EQ(counted.runs, before + 1);
  // Sign in through the browser, with the fixture's own pump loop over the store.
  ASSERT_TRUE(t.browseSignIn());
  ASSERT_TRUE(t.pumpUntil([&] { return store.record.signInState == 3; }));
  EXPECT_EQ(store.record.accountId, "acct-9");
  EXPECT_EQ(store.record.emailHint, "a***@example.com");
  ASSERT_TRUE(t.pumpUntil([&] { return store.record.historyAvailability == kUsageReady; }));
  const std::string text = snapshotOf(store);
  EXPECT_NE(text.find("\"acct-9\""), std::string::npos) << text.substr(0, 400);
  EXPECT_NE(text.find("a***@example.com"), std::string::npos);
  EXPECT_EQ(text.find("ann@example.com"), std::string::npos) << "the address itself never reaches the page";
  EXPECT_GT(counted.runs, before + 2);
}

// The sink checks the whole fact, not only its view: an event outside 1..4, or an attempt said
// to have ended without naming it, stops the process before anything is stored.
TEST(AccountFactStoreDeathTest, AFactWhoseEventOrAttemptIsBrokenEndsTheProcess) {
  AccountFactStore store;
  Runtime t;
  t.runtime.sink = accountFactSink(store);
  startAccountRuntime(t.runtime);
  const AccountFact good = store.fact;
  commitAccountFact(store, good);
  AccountFact noEvent = good;
  noEvent.event = static_cast<AccountEvent>(0);
  AccountFact unnamedEnd = good;
  unnamedEnd.attemptId.reset();
  unnamedEnd.attemptEnded = true;
  for (const AccountFact* bad : {&noEvent, &unnamedEnd}) {
    EXPECT_DEATH(commitAccountFact(store, *bad), "Account commit sink received an invalid Account fact");
  }
}

}  // namespace
}  // namespace app::account
