// The account commit sink while memory runs out. The program's operator new is replaced here
// (this file builds into a program of its own): while the test thread has armed it, every
// allocation that thread asks for is refused and counted.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/account/account_fact_store.h"
#include "tests/support/replaced_operator_new.h"

namespace {

thread_local bool tRefusing = false;
thread_local std::size_t tRefused = 0;

// Refuses, and counts, this thread's allocations for its lifetime.
struct Refusing {
  Refusing() noexcept { tRefusing = true; }
  ~Refusing() { tRefusing = false; }
  Refusing(const Refusing&) = delete;
  Refusing& operator=(const Refusing&) = delete;
};

}  // namespace

void* refusingAllocate(std::size_t size) noexcept {
  if (tRefusing) {
    ++tRefused;
    return nullptr;
  }
  return std::malloc(size == 0 ? 1 : size);
}

void* refusingAllocateAligned(std::size_t size, std::align_val_t alignment) noexcept {
  if (tRefusing) {
    ++tRefused;
    return nullptr;
  }
  return alignedTestBlock(size, alignment);
}

namespace app::account {
namespace {

struct Counted {
  int runs = 0;
  static void run(void* self) noexcept { ++static_cast<Counted*>(self)->runs; }
};

// A canonical unsigned decimal of the largest length that ends in `n`.
std::string widestDecimal(std::size_t n) {
  std::string text(kMaxDecimalBytes, '1');
  const std::string tail = std::to_string(n);
  text.replace(text.size() - tail.size(), tail.size(), tail);
  return text;
}

// The `count` calendar dates from 2024-01-01 on, one a day.
std::vector<std::string> datesFrom2024(std::size_t count) {
  std::vector<std::string> dates;
  int year = 2024, month = 1, day = 1;
  while (dates.size() < count) {
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, day);
    dates.emplace_back(text, 10);
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    const int length = month == 2 ? (leap ? 29 : 28) : (month == 4 || month == 6 || month == 9 || month == 11) ? 30 : 31;
    if (++day > length) {
      day = 1;
      if (++month > 12) {
        month = 1;
        ++year;
      }
    }
  }
  return dates;
}

// A signed-in fact whose every text fills its capacity and whose history holds `dayCount` days.
AccountFact fullFact(std::size_t dayCount) {
  AccountFact f;
  f.event = AccountEvent::progress;
  f.attemptId = 41;
  f.attemptEnded = true;
  AccountView& v = f.view;
  v.state = AccountViewState::authenticated;
  v.accountId = std::string(kMaxAccountIdBytes, 'a');
  v.displayName = std::string(kMaxDisplayNameBytes - 2, 'd') + "\xC3\xA9";
  v.emailHint = std::string(kMaxEmailHintBytes, 'e');
  v.phoneHint = std::string(kMaxPhoneHintBytes, '7');
  v.errorDetail = std::string(kMaxErrorDetailBytes, 'x');
  v.lastError = AccountErrorCode::generation_mismatch;
  v.concurrencyLimit = 9;
  UsageView& u = v.usage;
  u.operation = true;
  u.eligibility = 2;
  u.wallet.status = 3;
  u.wallet.balance = "-" + widestDecimal(1).substr(1);
  u.wallet.syncedAt = widestDecimal(2);
  u.wallet.error = AccountErrorCode::local_resource_exhausted;
  u.wallet.errorDetail = std::string(kMaxErrorDetailBytes, 'w');
  u.today.status = 2;
  u.today.firstPresent = u.today.secondPresent = true;
  for (std::size_t i = 0; i < 6; ++i) u.today.first[i] = widestDecimal(10 + i);
  u.today.second[0] = widestDecimal(20);
  u.today.second[1] = widestDecimal(21);
  u.today.syncedAt = widestDecimal(22);
  u.today.error = AccountErrorCode::local_resource_exhausted;
  u.today.errorDetail = std::string(kMaxErrorDetailBytes, 't');
  u.history.status = 3;
  const std::vector<std::string> dates = datesFrom2024(kMaxUsageDays);
  u.history.since = dates.front();
  u.history.before = dates.back();
  for (std::size_t d = 0; d < dayCount; ++d) {
    UsageHistoryDay day;
    day.date = dates[d];
    for (std::size_t i = 0; i < 6; ++i) day.values[i] = widestDecimal(1000 + d * 6 + i);
    u.history.days.push_back(std::move(day));
  }
  u.history.syncedAt = widestDecimal(23);
  u.history.error = AccountErrorCode::local_resource_exhausted;
  u.history.errorDetail = std::string(kMaxErrorDetailBytes, 'h');
  return f;
}

// Once the store is made, a commit allocates nothing: with every allocation refused, a fact
// whose texts fill their capacities and whose history is as long as it may be is stored whole,
// a shorter one then replaces it and the longest one comes back, and a fact equal to the stored
// one still runs the post-commit step once.
TEST(AccountFactStoreOutOfMemory, ACommitStoresTheWholeFactWithoutAllocating) {
  AccountFactStore store;
  Counted counted;
  store.postCommit = {&counted, &Counted::run};
  const AccountFactSink sink = accountFactSink(store);
  const AccountFact full = fullFact(kMaxUsageDays);
  const AccountFact shorter = fullFact(2);
  const AccountFact signedOut = [] {
    AccountFact f;
    f.view.state = AccountViewState::signed_out;
    return f;
  }();
  for (const AccountFact* f : {&full, &shorter, &signedOut}) ASSERT_TRUE(validateAccountFact(*f).has_value());

  struct Step {
    const AccountFact* fact;
    const char* name;
  };
  const Step steps[] = {{&full, "full"},       {&full, "full again"}, {&shorter, "two days"},
                        {&signedOut, "signed out"}, {&full, "full after"}};
  std::uint64_t commits = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    tRefused = 0;
    {
      Refusing refusing;
      sink.commit(sink.context, *step.fact);
    }
    EXPECT_EQ(tRefused, 0u) << "a commit asked for memory";
    ++commits;
    EXPECT_EQ(store.commits, commits);
    EXPECT_EQ(counted.runs, static_cast<int>(commits));
    EXPECT_TRUE(store.fact == *step.fact);
    const snapshot::AccountSnapshotRecord& r = store.record;
    const AccountView& v = step.fact->view;
    EXPECT_EQ(r.signInState, static_cast<std::uint8_t>(v.state));
    EXPECT_EQ(r.accountId, v.accountId);
    EXPECT_EQ(r.displayName, v.displayName);
    EXPECT_EQ(r.emailHint, v.emailHint);
    EXPECT_EQ(r.phoneHint, v.phoneHint);
    EXPECT_EQ(r.accountDiagnostic, v.errorDetail);
    EXPECT_EQ(r.walletBalance, v.usage.wallet.balance);
    EXPECT_EQ(r.walletDiagnostic, v.usage.wallet.errorDetail);
    EXPECT_EQ(r.todayActualCost, v.usage.today.first[5]);
    EXPECT_EQ(r.totalActualCost, v.usage.today.second[1]);
    EXPECT_EQ(r.usageDiagnostic, v.usage.today.errorDetail);
    EXPECT_EQ(r.historyEndDate, v.usage.history.before);
    EXPECT_EQ(r.historySyncedAt, v.usage.history.syncedAt);
    EXPECT_EQ(r.historyDiagnostic, v.usage.history.errorDetail);
    ASSERT_EQ(r.dayCount, v.usage.history.days.size());
    for (std::size_t d = 0; d < r.dayCount; ++d) {
      const UsageHistoryDay& day = v.usage.history.days[d];
      ASSERT_EQ(r.days[d].date, day.date) << d;
      ASSERT_EQ(r.days[d].inputTokens, day.values[0]) << d;
      ASSERT_EQ(r.days[d].actualCost, day.values[5]) << d;
    }
  }
}

}  // namespace
}  // namespace app::account
