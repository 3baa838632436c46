// The Account Runtime reaches the credential store, the browser, the host timer and the wall
// clock only through the slots of its account table.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/account/account_credentials.h"
#include "app/account/account_operations.h"
#include "app/account/account_runtime.h"
#include "app/account/account_runtime_test.h"
#include "tests/support/fake_browser.h"
#include "ui/null_platform/null_platform.h"

namespace app::account {
namespace {

// A second platform, which only the runtime's table reaches.
struct OtherPlatform {
  ui::null_platform::NullPlatformState* state = ui::null_platform::createNullPlatform();
  ui::PlatformInterface platform = ui::null_platform::nullPlatformInterface(*state);
  PlatformBinding binding = bindPlatformOnThisThread(&platform);
  ~OtherPlatform() { ui::null_platform::teardownNullPlatform(state); }
  std::string stored() {
    char buffer[5'000];
    auto read = readRefreshToken(binding, buffer);
    return read ? std::string(*read) : std::string("<error>");
  }
};

bool armedRefreshTimer(const ui::null_platform::NullPlatformState& s) {
  for (std::size_t i = 0; i < s.timerCount; ++i) {
    if (s.timers[i].id == kAccountRefreshTimerTag && s.timers[i].active) return true;
  }
  return false;
}

// With the table filled over another platform, a silent sign-in, a recharge, a timed refresh,
// a logout, a browser sign-in and the shutdown all happen on that platform: the runtime's own
// binding (its clock taken away) is never touched.
TEST(AccountRuntimeTable, EveryPlatformCallGoesThroughTheTable) {
  OtherPlatform other;  // outlives the runtime, whose shutdown still cancels its timer
  {
    Runtime t;
    t.runtime.table = accountPlatformTable(other.binding);
    t.runtime.binding.clock = WallClock{};
    ASSERT_TRUE(writeRefreshToken(other.binding, "stored-token").has_value());
    t.service.setRefreshToken("stored-token");
    // Read from the runtime's own binding, this marker would make the start an interrupted refresh.
    ASSERT_TRUE(storeRefreshInFlightMarker(t.runtime.binding, "stored-token").has_value());
    const std::uint64_t ownStores = t.state->credentialStores;

    startAccountRuntime(t.runtime);
    ASSERT_TRUE(t.pumpUntil([&] { return t.view().state == AccountViewState::authenticated; }));
    EXPECT_EQ(other.stored(), "refresh-1");
    EXPECT_TRUE(armedRefreshTimer(*other.state));

    EXPECT_TRUE(executeAccountOperation(t.runtime, AccountOperation::openRecharge).accepted);
    EXPECT_EQ(other.state->openedUrl.view(), t.channel.baseUrl + "/app/billing");
    // Both read the clock: without it the retry is a schedule failure and the fetch is refused.
    ASSERT_TRUE(t.pumpUntil([&] { return t.runtime.usage.attempt == nullptr; }));
    EXPECT_TRUE(executeAccountOperation(t.runtime, AccountOperation::refreshSummary).accepted);
    ASSERT_TRUE(t.pumpUntil([&] { return t.runtime.usage.attempt == nullptr; }));
    EXPECT_TRUE(executeAccountOperation(t.runtime, AccountOperation::retryRefresh).accepted);
    EXPECT_EQ(t.view().lastError, AccountErrorCode::none);

    handleAccountRefreshTimer(t.runtime);
    ASSERT_TRUE(t.pumpUntil([&] { return other.stored() == "refresh-2" && t.runtime.machine.phase == AccountPhase::idle; }));

    const std::uint64_t cancels = other.state->timerCancels;
    ASSERT_TRUE(t.operate(beginLogout(t.runtime.machine)).accepted);
    ASSERT_TRUE(t.pumpUntil([&] { return t.view().state == AccountViewState::signed_out; }));
    EXPECT_EQ(other.stored(), "");
    EXPECT_GT(other.state->timerCancels, cancels);

    ASSERT_TRUE(t.operate(beginLogin(t.runtime.machine)).accepted);
    const std::string url(other.state->openedUrl.view());
    ASSERT_EQ(url.rfind(t.channel.baseUrl + "/oauth/authorize?", 0), 0u) << url;
    testing_support::FakeBrowser browser({.caFile = t.service.caFile()});
    EXPECT_EQ(browser.open(url).status, 200);
    ASSERT_TRUE(t.pumpUntil([&] { return t.view().state == AccountViewState::authenticated; }));
    EXPECT_EQ(other.stored(), "refresh-3");

    EXPECT_EQ(t.stored(), "");
    EXPECT_EQ(t.stored(true).size(), kRefreshMarkerBytes) << "the runtime's own marker is left alone";
    const std::uint64_t cancelsBeforeStop = other.state->timerCancels;
    commitAccountStop(t.runtime, stopAccountRuntime(t.runtime));
    EXPECT_GT(other.state->timerCancels, cancelsBeforeStop);

    EXPECT_EQ(t.state->credentialStores, ownStores);
    EXPECT_EQ(t.state->credentialDeletes, 0u);
    EXPECT_EQ(t.state->timerSets, 0u);
    EXPECT_EQ(t.state->timerCancels, 0u);
    EXPECT_EQ(t.state->openedUrl.view(), "");
  }
}

// The release at shutdown clears the table with the binding: a slot filled over another
// platform no longer reaches it, for the credential store, the browser, the timer and the clock.
TEST(AccountRuntimeTable, TheReleaseAtShutdownLeavesNoSlotReachingThePlatform) {
  OtherPlatform other;
  {
    Runtime t;
    t.runtime.table = accountPlatformTable(other.binding);
    startAccountRuntime(t.runtime);
    commitAccountStop(t.runtime, stopAccountRuntime(t.runtime));
    const AccountPlatformTable& table = t.runtime.table;
    EXPECT_FALSE(table.writeRefreshToken(*table.context, "after-the-end").has_value());
    EXPECT_FALSE(table.openSignInUrl(*table.signInUrlContext, "http://127.0.0.1/after-the-end").has_value());
    EXPECT_FALSE(table.armTimer(*table.timerContext, kAccountRefreshTimerTag, 1'000'000'000, 0).has_value());
    EXPECT_FALSE(table.readClock(*table.clockContext).has_value());
    EXPECT_EQ(other.stored(), "");
    EXPECT_EQ(other.state->openedUrl.view(), "");
    EXPECT_FALSE(armedRefreshTimer(*other.state));
  }
}

// What a slot of the test's own answers is what the runtime acts on.
struct Recorded {
  static inline std::vector<std::string> signIn, billing;
  static inline std::uint64_t seconds = 0;
};

std::expected<void, Error> recordSignIn(const PlatformBinding&, std::string_view url) {
  Recorded::signIn.emplace_back(url);
  return {};
}
std::expected<void, Error> recordBilling(const PlatformBinding&, std::string_view url) {
  Recorded::billing.emplace_back(url);
  return {};
}
std::expected<std::string_view, Error> unreadable(const PlatformBinding&, std::span<char>) {
  return std::unexpected(Error::ReadFailed);
}
std::optional<std::uint64_t> fixedSeconds(const PlatformBinding&) noexcept { return Recorded::seconds; }

// The sign-in and billing pages are opened through their own two slots.
TEST(AccountRuntimeTable, TheSignInAndBillingPagesOpenThroughTheirOwnSlots) {
  Recorded::signIn.clear();
  Recorded::billing.clear();
  Runtime t;
  t.runtime.table.openSignInUrl = &recordSignIn;
  t.runtime.table.openBillingUrl = &recordBilling;
  startAccountRuntime(t.runtime);
  ASSERT_TRUE(t.operate(beginLogin(t.runtime.machine)).accepted);
  ASSERT_EQ(Recorded::signIn.size(), 1u);
  EXPECT_EQ(Recorded::signIn[0].rfind(t.channel.baseUrl + "/oauth/authorize?", 0), 0u) << Recorded::signIn[0];
  EXPECT_TRUE(Recorded::billing.empty());
  EXPECT_EQ(t.state->openedUrl.view(), "") << "the platform's own open-URL is not reached";
  testing_support::FakeBrowser browser({.caFile = t.service.caFile()});
  EXPECT_EQ(browser.open(Recorded::signIn[0]).status, 200);
  ASSERT_TRUE(t.pumpUntil([&] { return t.view().state == AccountViewState::authenticated; }));

  EXPECT_TRUE(executeAccountOperation(t.runtime, AccountOperation::openRecharge).accepted);
  EXPECT_EQ(Recorded::billing, std::vector<std::string>{t.channel.baseUrl + "/app/billing"});
  EXPECT_EQ(Recorded::signIn.size(), 1u);
  EXPECT_EQ(t.state->openedUrl.view(), "");
}

// A stored token the read slot cannot read fails the start, though the store itself holds it.
TEST(AccountRuntimeTable, TheStartReadsTheTokenThroughTheReadSlot) {
  Runtime t;
  ASSERT_TRUE(writeRefreshToken(t.runtime.binding, "stored-token").has_value());
  t.runtime.table.readRefreshToken = &unreadable;
  startAccountRuntime(t.runtime);
  EXPECT_EQ(t.view().state, AccountViewState::signed_out);
  EXPECT_EQ(t.view().lastError, AccountErrorCode::credential_store_read_failed);
  EXPECT_TRUE(t.service.http().requests().empty());
}

// The start names a store failure by what the slot answered: a read of the token or of the
// marker, or the deletion of a marker without its token, failing with ReadFailed, WriteFailed,
// DeleteFailed or anything else. A runtime without its platform table starts as one whose store
// cannot be read, not as signed out.
Error startFailure = Error::ReadFailed;
std::expected<std::string_view, Error> failingRead(const PlatformBinding&, std::span<char>) {
  return std::unexpected(startFailure);
}
std::expected<void, Error> failingDelete(const PlatformBinding&) { return std::unexpected(startFailure); }

TEST(AccountRuntimeTable, TheStartNamesTheStoreFailureByTheErrorItsSlotAnswered) {
  struct Case {
    Error error;
    AccountErrorCode want;
  };
  const Case cases[] = {{Error::ReadFailed, AccountErrorCode::credential_store_read_failed},
                        {Error::WriteFailed, AccountErrorCode::account_operation_failed},
                        {Error::DeleteFailed, AccountErrorCode::credential_store_delete_failed},
                        {Error::OutOfMemory, AccountErrorCode::recovery_state_invalid},
                        {Error::FieldTooLarge, AccountErrorCode::recovery_state_invalid}};
  for (const Case& c : cases) {
    startFailure = c.error;
    for (const char* slot : {"token", "marker", "delete"}) {
      SCOPED_TRACE(std::string(errorName(c.error)) + " from the " + slot);
      Runtime t;
      if (std::string_view(slot) == "delete") {
        ASSERT_TRUE(storeRefreshInFlightMarker(t.runtime.binding, "gone").has_value());
        t.runtime.table.deleteRefreshInFlightMarker = &failingDelete;
      } else {
        ASSERT_TRUE(writeRefreshToken(t.runtime.binding, "stored-token").has_value());
        (std::string_view(slot) == "token" ? t.runtime.table.readRefreshToken
                                           : t.runtime.table.readRefreshInFlightMarker) = &failingRead;
      }
      startAccountRuntime(t.runtime);
      ASSERT_FALSE(t.facts.empty());
      EXPECT_EQ(t.view().state, AccountViewState::signed_out);
      EXPECT_EQ(t.view().lastError, c.want);
      EXPECT_FALSE(t.runtime.refreshInFlight);
      EXPECT_TRUE(t.service.http().requests().empty());
    }
  }
  Runtime unbound;
  ASSERT_TRUE(writeRefreshToken(unbound.runtime.binding, "stored-token").has_value());
  unbound.runtime.binding.bound = false;
  startAccountRuntime(unbound.runtime);
  ASSERT_FALSE(unbound.facts.empty());
  EXPECT_EQ(unbound.view().state, AccountViewState::signed_out);
  EXPECT_EQ(unbound.view().lastError, AccountErrorCode::credential_store_read_failed);
  unbound.runtime.binding.bound = true;
}

// The refresh timer is armed for the time the clock slot tells: 60 seconds before the access
// token expires.
TEST(AccountRuntimeTable, TheRefreshTimerFollowsTheClockSlot) {
  Runtime t;
  t.signIn();
  Recorded::seconds = 1'800'000'000;
  t.runtime.table.readClock = &fixedSeconds;
  t.runtime.credentials.expiresAt = 1'800'000'000 + 100;
  AccountCommit c;
  c.machine = t.runtime.machine;
  c.event = AccountEvent::republication;
  c.scheduleRefresh = true;
  ASSERT_TRUE(commitAccountResult(t.runtime, std::move(c)).accepted);
  const ui::null_platform::TimerEntry* armed = nullptr;
  for (std::size_t i = 0; i < t.state->timerCount; ++i) {
    if (t.state->timers[i].id == kAccountRefreshTimerTag) armed = &t.state->timers[i];
  }
  ASSERT_NE(armed, nullptr);
  EXPECT_EQ(armed->intervalNs, 40'000'000'000ull);
}

}  // namespace
}  // namespace app::account
