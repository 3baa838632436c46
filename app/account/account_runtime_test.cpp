#include "app/account/account_runtime.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/account/account_operations.h"
#include "app/account/account_runtime_test.h"
#include "app/account/account_service_test.h"
#include "app/oauth/pkce.h"
#include "platform/crypto/sha256.h"
#include "tests/support/fake_browser.h"
#include "tests/support/freed_heap_blocks.h"
#include "tests/support/loopback_port.h"
#include "ui/null_platform/null_platform.h"

namespace app::account {
namespace {


TEST(AccountRuntime, ABrowserSignInStoresTheTokenAndShowsTheMaskedIdentity) {
  Runtime t;
  startAccountRuntime(t.runtime);
  EXPECT_EQ(t.view().state, AccountViewState::signed_out);
  t.facts.clear();
  t.signIn();
  const AccountView& v = t.view();
  EXPECT_EQ(v.accountId, "acct-9");
  EXPECT_EQ(v.emailHint, "a***@example.com");
  EXPECT_EQ(v.phoneHint, "+861****5678");
  EXPECT_EQ(t.stored(), "refresh-1");
  EXPECT_EQ(t.stored(true), "") << "no marker after a sign-in";
  // The authorize URL: the fields in order, the challenge the S256 of the verifier sent.
  const auto requests = t.service.http().requests();
  ASSERT_GE(requests.size(), 3u);
  const std::string& authorize = requests[0].target;
  EXPECT_EQ(authorize.find("/oauth/authorize?response_type=code&client_id=orvane&redirect_uri=http%3A%2F%2Flocalhost%3A"), 0u);
  EXPECT_NE(authorize.find("%2Fauth%2Fsorvik%2Fcallback&scope=read%20model%3Ainvoke&state="), std::string::npos);
  EXPECT_EQ(authorize.substr(authorize.size() - 27), "&code_challenge_method=S256");
  const std::string& form = requests[1].body;
  EXPECT_EQ(form.rfind("grant_type=authorization_code&client_id=orvane&code=code-1&code_verifier=", 0), 0u) << form;
  EXPECT_EQ(requests[2].target, "/api/oauth/userinfo");
  EXPECT_EQ(requests[2].header("Authorization"), "Bearer access-1");
  // The refresh timer is armed for 3,540 s, and the usage fetch ran for the signed-in credential.
  EXPECT_TRUE(t.pumpUntil([&] { return t.runtime.usage.view.history.status == kUsageReady; }));
  EXPECT_TRUE(t.runtime.credentials.held);
}

TEST(AccountRuntime, ARefreshRotatesTheTokenAndAnUnauthorizedOneSignsOut) {
  Runtime t;
  t.signIn();
  handleAccountRefreshTimer(t.runtime);
  EXPECT_TRUE(t.runtime.refreshInFlight);
  EXPECT_EQ(t.stored(true).size(), 67u) << "the marker names the token being spent";
  ASSERT_TRUE(t.pumpUntil([&] { return !t.runtime.refreshInFlight && t.runtime.machine.phase == AccountPhase::idle; }));
  EXPECT_EQ(t.stored(), "refresh-2");
  EXPECT_EQ(t.stored(true), "");
  EXPECT_EQ(t.view().state, AccountViewState::authenticated);
  // A refresh answered invalid_grant deletes token and marker and signs out.
  t.service.setTokenError(400, "invalid_grant");
  handleAccountRefreshTimer(t.runtime);
  ASSERT_TRUE(t.pumpUntil([&] { return t.view().state == AccountViewState::signed_out; }));
  EXPECT_EQ(t.view().lastError, AccountErrorCode::sorvik_unauthorized);
  EXPECT_EQ(t.stored(), "");
  EXPECT_EQ(t.stored(true), "");
  EXPECT_FALSE(t.runtime.credentials.held);
}

std::size_t tokenRequests(Runtime& t) {
  std::size_t n = 0;
  for (const auto& r : t.service.http().requests()) n += r.target == "/api/oauth/token" ? 1 : 0;
  return n;
}

// A refresh refused with its token intact keeps the account signed in and begins no other
// refresh by itself, even with the access token's refresh point long passed.
TEST(AccountRuntime, ARefreshRefusedWithItsTokenIntactIsNotBegunAgainByItself) {
  const struct {
    int status;
    const char* word;
  } cases[] = {{400, "invalid_request"}, {400, "invalid_scope"}, {401, "invalid_client"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    Runtime t;
    t.signIn();
    ASSERT_EQ(tokenRequests(t), 1u);
    t.runtime.credentials.expiresAt = 1;  // the refresh point is long past
    t.service.setTokenError(c.status, c.word);
    handleAccountRefreshTimer(t.runtime);
    ASSERT_TRUE(t.pumpUntil([&] {
      return std::ranges::any_of(t.facts, [](const AccountFact& f) { return f.view.lastError == AccountErrorCode::token_refresh_failed; });
    }));
    EXPECT_EQ(t.view().lastError, AccountErrorCode::token_refresh_failed);
    EXPECT_EQ(t.runtime.machine.phase, AccountPhase::idle) << "no refresh begun after the refused one";
    EXPECT_EQ(t.view().state, AccountViewState::authenticated);
    EXPECT_FALSE(t.runtime.refreshInFlight);
    EXPECT_EQ(t.stored(true), "") << "the marker of the intact token is deleted";
    EXPECT_EQ(t.stored(), "refresh-1");
    pumpAccountRuntime(t.runtime);
    EXPECT_EQ(tokenRequests(t), 2u) << "the sign-in's exchange and the one refused refresh";
  }
}

TEST(AccountRuntime, ARestartSignsInSilentlyAndALogoutForgetsEverything) {
  Runtime t;
  ASSERT_TRUE(writeRefreshToken(t.runtime.binding, "stored-token").has_value());
  t.service.setRefreshToken("stored-token");
  startAccountRuntime(t.runtime);
  ASSERT_TRUE(t.pumpUntil([&] { return t.view().state == AccountViewState::authenticated; }));
  EXPECT_EQ(t.view().accountId, "acct-9");
  EXPECT_EQ(t.stored(), "refresh-1");
  const AccountCommitOutcome out = t.operate(beginLogout(t.runtime.machine));
  EXPECT_TRUE(out.accepted);
  EXPECT_TRUE(out.hasAttempt);
  ASSERT_TRUE(t.pumpUntil([&] { return t.view().state == AccountViewState::signed_out; }));
  EXPECT_EQ(t.stored(), "");
  EXPECT_EQ(t.stored(true), "");
  EXPECT_FALSE(t.runtime.credentials.held);
}

#if defined(__SANITIZE_ADDRESS__)
// The logout marks the refresh token it deletes as in flight from a copy of it; that copy is
// zeroed before its memory goes back, as every other copy of the token is.
TEST(AccountRuntime, ALogoutLeavesNoCopyOfTheRefreshTokenInMemoryGivenBack) {
  Runtime t;
  ASSERT_TRUE(writeRefreshToken(t.runtime.binding, "stored-token").has_value());
  t.service.setRefreshToken("stored-token");
  t.service.setIssuedTokenPadding(40);
  startAccountRuntime(t.runtime);
  ASSERT_TRUE(t.pumpUntil([&] { return t.view().state == AccountViewState::authenticated; }));
  const std::string token = t.stored();
  ASSERT_EQ(token, "refresh-1" + std::string(40, 'x'));
  const int left = testing_support::heapBlocksLeftHolding(token, [&] {
    EXPECT_TRUE(t.operate(beginLogout(t.runtime.machine)).accepted);
    ASSERT_TRUE(t.pumpUntil([&] { return t.view().state == AccountViewState::signed_out; }));
  });
  EXPECT_EQ(left, 0);
  EXPECT_EQ(t.stored(), "");
}
#endif

TEST(AccountRuntime, AMarkerNamingTheStoredTokenIsAnInterruptedRefresh) {
  // Credentials held when the start runs, so that dropping them is seen.
  const auto holdCredentials = [](AccountRuntime& r) {
    r.credentials = HeldCredentials{"access-0", "refresh-0", std::numeric_limits<std::int64_t>::max(), "acct-0", true};
  };
  const auto expectDropped = [](const HeldCredentials& c) {
    EXPECT_FALSE(c.held);
    EXPECT_EQ(c.accessToken, "");
    EXPECT_EQ(c.refreshToken, "");
    EXPECT_EQ(c.accountId, "");
  };
  Runtime t;
  ASSERT_TRUE(writeRefreshToken(t.runtime.binding, "stored-token").has_value());
  ASSERT_TRUE(storeRefreshInFlightMarker(t.runtime.binding, "stored-token").has_value());
  holdCredentials(t.runtime);
  const std::uint64_t generation = t.runtime.credentialGeneration;
  startAccountRuntime(t.runtime);
  EXPECT_EQ(t.view().state, AccountViewState::signed_out);
  EXPECT_EQ(t.view().lastError, AccountErrorCode::token_refresh_failed);
  EXPECT_TRUE(t.runtime.refreshInFlight);
  EXPECT_TRUE(t.service.http().requests().empty());
  // The held credentials are dropped, and the generation moves on past them.
  expectDropped(t.runtime.credentials);
  EXPECT_EQ(t.runtime.credentialGeneration, generation + 1);
  // So does a marker that cannot be read, beside a token it cannot be said to name.
  Runtime m;
  ASSERT_TRUE(writeRefreshToken(m.runtime.binding, "stored-token").has_value());
  ASSERT_TRUE(writeRefreshInFlightMarker(m.runtime.binding, "v1:" + std::string(64, 'g')).has_value());
  holdCredentials(m.runtime);
  const std::uint64_t before = m.runtime.credentialGeneration;
  startAccountRuntime(m.runtime);
  EXPECT_EQ(m.view().state, AccountViewState::signed_out);
  EXPECT_EQ(m.view().lastError, AccountErrorCode::credential_store_read_failed);
  EXPECT_FALSE(m.runtime.refreshInFlight);
  expectDropped(m.runtime.credentials);
  EXPECT_EQ(m.runtime.credentialGeneration, before + 1);
  EXPECT_TRUE(m.service.http().requests().empty());
  // A marker without a token is deleted.
  Runtime u;
  ASSERT_TRUE(storeRefreshInFlightMarker(u.runtime.binding, "gone").has_value());
  startAccountRuntime(u.runtime);
  EXPECT_EQ(u.view().state, AccountViewState::signed_out);
  EXPECT_EQ(u.stored(true), "");
}

// A marker without a token that the credential store will not delete fails the start with the
// store's delete failure rather than starting signed out over it; the marker stays.
TEST(AccountRuntime, AMarkerWithoutATokenThatCannotBeDeletedFailsTheStart) {
  Runtime t;
  ASSERT_TRUE(storeRefreshInFlightMarker(t.runtime.binding, "gone").has_value());
  const auto kept = t.platform.slots.deleteCredential;
  t.platform.slots.deleteCredential = [](void*, const ui::CredentialKey*) { return ui::PlatformError::IoFailed; };
  startAccountRuntime(t.runtime);
  t.platform.slots.deleteCredential = kept;
  EXPECT_EQ(t.view().state, AccountViewState::signed_out);
  EXPECT_EQ(t.view().lastError, AccountErrorCode::credential_store_delete_failed);
  EXPECT_EQ(t.stored(true).size(), 67u);
  EXPECT_FALSE(t.runtime.refreshInFlight);
}

// A stored entry the credential store cannot read fails the start with the store's read
// failure: no refresh begins over a token beside an unread marker, and nothing is deleted.
TEST(AccountRuntime, AnEntryTheStoreCannotReadFailsTheStart) {
  static std::string_view failing;
  static decltype(ui::PlatformSlots::getCredential) realGet;
  for (const std::string_view entry : {kRefreshTokenAccount, kRefreshMarkerAccount}) {
    SCOPED_TRACE(entry);
    Runtime t;
    ASSERT_TRUE(writeRefreshToken(t.runtime.binding, "stored-token").has_value());
    failing = entry;
    realGet = t.platform.slots.getCredential;
    t.platform.slots.getCredential = [](void* c, const ui::CredentialKey* key, char* buffer, std::size_t capacity,
                                        ui::Text* out) {
      if (key->account.view() == failing) return ui::PlatformError::CredentialStoreLocked;
      return realGet(c, key, buffer, capacity, out);
    };
    const std::uint64_t deletes = t.state->credentialDeletes;
    startAccountRuntime(t.runtime);
    t.platform.slots.getCredential = realGet;
    ASSERT_FALSE(t.facts.empty());
    EXPECT_EQ(t.view().state, AccountViewState::signed_out);
    EXPECT_EQ(t.view().lastError, AccountErrorCode::credential_store_read_failed);
    EXPECT_FALSE(t.runtime.refreshInFlight);
    EXPECT_EQ(t.state->credentialDeletes, deletes);
    EXPECT_EQ(t.stored(), "stored-token");
    for (int i = 0; i < 5; ++i) pumpAccountRuntime(t.runtime);
    EXPECT_TRUE(t.service.http().requests().empty());
  }
}

TEST(AccountRuntime, ABrowserThatCannotOpenEndsTheSignInAtOnce) {
  Runtime t;
  startAccountRuntime(t.runtime);
  t.state->failNextOpenUrl = true;
  EXPECT_TRUE(t.operate(beginLogin(t.runtime.machine)).accepted);
  ASSERT_TRUE(t.pumpUntil([&] { return t.view().state == AccountViewState::signed_out; }));
  EXPECT_EQ(t.view().lastError, AccountErrorCode::oauth_browser_open_failed);
  EXPECT_FALSE(t.runtime.signIn.inUse);
  EXPECT_FALSE(t.runtime.signIn.listener.bound());
  // A cancel during the wait ends it and closes the port.
  EXPECT_TRUE(t.operate(beginLogin(t.runtime.machine)).accepted);
  EXPECT_TRUE(t.runtime.signIn.listener.bound());
  EXPECT_TRUE(t.operate(cancelLogin(t.runtime.machine)).accepted);
  ASSERT_TRUE(t.pumpUntil([&] { return t.view().state == AccountViewState::signed_out; }));
  EXPECT_FALSE(t.runtime.signIn.listener.bound());
}

// The release at shutdown leaves no platform operation reachable: the binding is unbound and
// holds neither the platform (credential store, open-URL, timer) nor the clock.
TEST(AccountRuntime, TheReleaseAtShutdownDropsEveryPlatformOperation) {
  Runtime t;
  startAccountRuntime(t.runtime);
  ASSERT_TRUE(t.runtime.binding.bound);
  ASSERT_NE(t.runtime.binding.platform, nullptr);
  commitAccountStop(t.runtime, stopAccountRuntime(t.runtime));
  EXPECT_FALSE(t.runtime.binding.bound);
  EXPECT_EQ(t.runtime.binding.platform, nullptr);
  EXPECT_EQ(t.runtime.binding.clock.now, nullptr);
}

// The null platform's refresh timer while armed, or nullptr.
const ui::null_platform::TimerEntry* refreshTimer(const Runtime& t) {
  for (std::size_t i = 0; i < t.state->timerCount; ++i) {
    const ui::null_platform::TimerEntry& e = t.state->timers[i];
    if (e.id == kAccountRefreshTimerTag && e.active) return &e;
  }
  return nullptr;
}

WallNanoseconds readFixedClock(void* seconds) noexcept {
  return {0, *static_cast<const std::uint64_t*>(seconds) * 1'000'000'000u};
}

ui::PlatformError refuseTimer(void*, std::uint64_t, std::uint64_t, bool) { return ui::PlatformError::UnsupportedService; }

// The installed machine committed once more, with one of the timer follow-ups.
AccountCommitOutcome recommit(Runtime& t, bool scheduleRefresh, bool retrySoon) {
  AccountCommit c;
  c.machine = t.runtime.machine;
  c.event = AccountEvent::republication;
  c.scheduleRefresh = scheduleRefresh;
  c.retrySoon = retrySoon;
  return commitAccountResult(t.runtime, std::move(c));
}

// The refresh point is 60 seconds before the access token expires: before it the timer is
// armed for the seconds left, at or after it the refresh begins at once.
TEST(AccountRuntime, TheRefreshTimerIsArmedUpToTheRefreshPointAndPastItTheRefreshBegins) {
  Runtime t;
  t.signIn();
  std::uint64_t now = 1'800'000'000;
  t.runtime.binding.clock = {&now, &readFixedClock};
  for (const auto& [left, armedNs] : {std::pair<std::int64_t, std::uint64_t>{61, 1'000'000'000},
                                      {62, 2'000'000'000}, {3'600, 3'540'000'000'000}}) {
    t.runtime.credentials.expiresAt = static_cast<std::int64_t>(now) + left;
    ASSERT_TRUE(recommit(t, true, false).accepted);
    const ui::null_platform::TimerEntry* timer = refreshTimer(t);
    ASSERT_NE(timer, nullptr) << left;
    EXPECT_EQ(timer->intervalNs, armedNs) << left;
    EXPECT_FALSE(timer->repeat);
    EXPECT_EQ(t.runtime.machine.phase, AccountPhase::idle) << left;
  }
  for (std::int64_t left : {60, 30}) {
    SCOPED_TRACE(left);
    const std::size_t tokens = tokenRequests(t);
    t.runtime.credentials.expiresAt = static_cast<std::int64_t>(now) + left;
    ASSERT_TRUE(recommit(t, true, false).accepted);
    EXPECT_TRUE(t.runtime.refreshInFlight) << "the refresh begins at once";
    EXPECT_NE(t.runtime.machine.phase, AccountPhase::idle);
    ASSERT_TRUE(t.pumpUntil([&] { return !t.runtime.refreshInFlight && t.runtime.machine.phase == AccountPhase::idle; }));
    EXPECT_EQ(tokenRequests(t), tokens + 1);
    // The new token expires in 3,600 s on the same clock: armed for 3,540 s.
    ASSERT_NE(refreshTimer(t), nullptr);
    EXPECT_EQ(refreshTimer(t)->intervalNs, 3'540'000'000'000u);
  }
  // A retry arms the 30-second timer.
  ASSERT_TRUE(recommit(t, false, true).accepted);
  ASSERT_NE(refreshTimer(t), nullptr);
  EXPECT_EQ(refreshTimer(t)->intervalNs, kRetrySoonDelayNs);
  EXPECT_EQ(kRetrySoonDelayNs, 30'000'000'000u);
  // Without a refresh token the timer is cancelled.
  t.runtime.credentials.held = false;
  ASSERT_TRUE(recommit(t, true, false).accepted);
  EXPECT_EQ(refreshTimer(t), nullptr);
}

// A host whose timer cannot be armed turns each scheduling into refresh_schedule_failed, and the
// account stays signed in; so does a wall clock that cannot be read.
TEST(AccountRuntime, ATimerThatCannotBeArmedIsAScheduleFailureNotASignOut) {
  // Each scheduling on an account of its own, so that no failure is one an earlier case left.
  for (const auto& [schedule, retry] : {std::pair{true, false}, std::pair{false, true}}) {
    Runtime s;
    s.signIn();
    ASSERT_EQ(s.view().lastError, AccountErrorCode::none);
    s.platform.slots.setTimer = &refuseTimer;
    s.facts.clear();
    ASSERT_TRUE(recommit(s, schedule, retry).accepted);
    EXPECT_EQ(s.view().state, AccountViewState::authenticated);
    EXPECT_EQ(s.view().lastError, AccountErrorCode::refresh_schedule_failed) << schedule;
    EXPECT_EQ(s.runtime.machine.phase, AccountPhase::idle);
    EXPECT_TRUE(s.runtime.credentials.held);
  }
  Runtime t;
  t.signIn();
  t.runtime.binding.clock = WallClock{};
  t.facts.clear();
  ASSERT_TRUE(recommit(t, true, false).accepted);
  EXPECT_EQ(t.view().lastError, AccountErrorCode::refresh_schedule_failed);
  EXPECT_EQ(t.view().state, AccountViewState::authenticated);
}

// Without the platform bound neither the refresh timer nor the 30-second retry is armed, even
// where the host would take the timer: each is a schedule failure.
TEST(AccountRuntime, AnUnboundPlatformArmsNoTimerAndIsAScheduleFailure) {
  for (const auto& [schedule, retry] : {std::pair{true, false}, std::pair{false, true}}) {
    SCOPED_TRACE(schedule ? "schedule" : "retry");
    Runtime t;
    t.signIn();
    ASSERT_EQ(t.view().lastError, AccountErrorCode::none);
    ASSERT_TRUE(t.runtime.credentials.held);
    const std::uint64_t armedBefore = refreshTimer(t) != nullptr ? refreshTimer(t)->intervalNs : 0;
    std::uint64_t now = 1'800'000'000;
    t.runtime.binding.clock = {&now, &readFixedClock};
    t.runtime.credentials.expiresAt = static_cast<std::int64_t>(now) + 61;
    t.runtime.binding.bound = false;
    ASSERT_TRUE(recommit(t, schedule, retry).accepted);
    EXPECT_EQ(t.view().lastError, AccountErrorCode::refresh_schedule_failed);
    EXPECT_EQ(t.view().state, AccountViewState::authenticated);
    const std::uint64_t armedAfter = refreshTimer(t) != nullptr ? refreshTimer(t)->intervalNs : 0;
    EXPECT_EQ(armedAfter, armedBefore) << "no timer was armed";
    t.runtime.binding.bound = true;
  }
}

ui::PlatformError refuseCancel(void*, std::uint64_t) { return ui::PlatformError::UnsupportedService; }

// Scheduling without a refresh token cancels the timer; a cancel the host refuses is a schedule
// failure too.
TEST(AccountRuntime, ACancelOfTheTimerThatFailsIsAScheduleFailure) {
  Runtime t;
  t.signIn();
  ASSERT_EQ(t.view().lastError, AccountErrorCode::none);
  t.runtime.credentials.held = false;
  t.platform.slots.cancelTimer = &refuseCancel;
  ASSERT_TRUE(recommit(t, true, false).accepted);
  EXPECT_EQ(t.view().lastError, AccountErrorCode::refresh_schedule_failed);
  EXPECT_EQ(t.view().state, AccountViewState::authenticated);
}

// The 30-second retry is armed only while a refresh token is held to spend.
TEST(AccountRuntime, ARetryWithoutARefreshTokenArmsNothing) {
  Runtime t;
  t.signIn();
  ASSERT_NE(refreshTimer(t), nullptr);
  ASSERT_NE(refreshTimer(t)->intervalNs, kRetrySoonDelayNs);
  t.runtime.credentials.held = false;
  ASSERT_TRUE(recommit(t, false, true).accepted);
  if (const ui::null_platform::TimerEntry* timer = refreshTimer(t)) {
    EXPECT_NE(timer->intervalNs, kRetrySoonDelayNs);
  }
  EXPECT_EQ(t.view().lastError, AccountErrorCode::none);
}

// The refresh timer firing while a refresh token is still marked in flight (a marker that could
// not be removed) begins nothing: the token it would spend may already be spent.
TEST(AccountRuntime, TheRefreshTimerFiringWhileARefreshIsInFlightChangesNothing) {
  Runtime t;
  t.signIn();
  ASSERT_EQ(t.runtime.machine.phase, AccountPhase::idle);
  const std::size_t tokens = tokenRequests(t);
  const std::size_t facts = t.facts.size();
  t.runtime.refreshInFlight = true;
  handleAccountRefreshTimer(t.runtime);
  EXPECT_EQ(t.facts.size(), facts);
  EXPECT_EQ(t.runtime.machine.phase, AccountPhase::idle);
  EXPECT_EQ(tokenRequests(t), tokens);
  // Nor does a scheduling whose refresh point has passed.
  std::uint64_t now = 1'800'000'000;
  t.runtime.binding.clock = {&now, &readFixedClock};
  t.runtime.credentials.expiresAt = static_cast<std::int64_t>(now) + 30;
  ASSERT_TRUE(recommit(t, true, false).accepted);
  EXPECT_EQ(t.runtime.machine.phase, AccountPhase::idle);
  EXPECT_EQ(t.view().lastError, AccountErrorCode::none);
  EXPECT_EQ(tokenRequests(t), tokens);
  t.runtime.refreshInFlight = false;
  handleAccountRefreshTimer(t.runtime);
  EXPECT_NE(t.runtime.machine.phase, AccountPhase::idle) << "without the flag the same timer begins the refresh";
  ASSERT_TRUE(t.pumpUntil([&] { return !t.runtime.refreshInFlight && t.runtime.machine.phase == AccountPhase::idle; }));
}

// The 30-second retry and the refresh timer begin nothing while the runtime is stopping or a
// refresh token is still marked in flight; without either the same retry arms the timer.
TEST(AccountRuntime, TheRetryAndTheTimerWaitWhileStoppingOrWithARefreshInFlight) {
  Runtime t;
  t.signIn();
  ASSERT_TRUE(t.pumpUntil([&] { return t.runtime.usage.attempt == nullptr; }));
  ASSERT_NE(refreshTimer(t), nullptr);
  ASSERT_NE(refreshTimer(t)->intervalNs, kRetrySoonDelayNs);
  const std::size_t tokens = tokenRequests(t);
  for (const bool stopping : {false, true}) {
    SCOPED_TRACE(stopping ? "stopping" : "refresh in flight");
    (stopping ? t.runtime.stopping : t.runtime.refreshInFlight) = true;
    ASSERT_TRUE(recommit(t, false, true).accepted);
    ASSERT_NE(refreshTimer(t), nullptr);
    EXPECT_NE(refreshTimer(t)->intervalNs, kRetrySoonDelayNs) << "no retry armed";
    const std::size_t facts = t.facts.size();
    handleAccountRefreshTimer(t.runtime);
    EXPECT_EQ(t.facts.size(), facts);
    EXPECT_EQ(t.runtime.machine.phase, AccountPhase::idle);
    EXPECT_EQ(tokenRequests(t), tokens);
    EXPECT_EQ(t.view().lastError, AccountErrorCode::none);
    t.runtime.stopping = t.runtime.refreshInFlight = false;
  }
  ASSERT_TRUE(recommit(t, false, true).accepted);
  ASSERT_NE(refreshTimer(t), nullptr);
  EXPECT_EQ(refreshTimer(t)->intervalNs, kRetrySoonDelayNs);
}

// Every fact the sink receives, a commit's or a republication, is followed by one call of the
// runtime's wake, after the sink has seen the fact.
TEST(AccountRuntime, EveryDeliveryToTheSinkIsFollowedByTheWake) {
  struct Seen {
    Runtime* t = nullptr;
    std::vector<int> wakesAtSink;
    static void sink(void* self, const AccountFact& fact) noexcept {
      auto& s = *static_cast<Seen*>(self);
      s.wakesAtSink.push_back(s.t->wakes.load());
      Runtime::commit(s.t, fact);
    }
  };
  Runtime t;
  startAccountRuntime(t.runtime);
  ASSERT_EQ(t.view().state, AccountViewState::signed_out);
  Seen seen{&t, {}};
  t.runtime.sink = {&seen, &Seen::sink};
  const int before = t.wakes.load();
  ASSERT_TRUE(recommit(t, false, false).accepted);
  publishAccountView(t.runtime);
  ASSERT_EQ(seen.wakesAtSink.size(), 2u);
  EXPECT_EQ(seen.wakesAtSink[0], before) << "the wake comes after the sink";
  EXPECT_EQ(seen.wakesAtSink[1], before + 1);
  EXPECT_EQ(t.wakes.load(), before + 2);
  t.runtime.sink = {&t, &Runtime::commit};
}

// The record tying an attempt to its credential lives only while an attempt runs: a commit that
// leaves the machine idle zeroes and clears it, one that leaves an attempt running keeps it.
TEST(AccountRuntime, TheAttemptCredentialRecordIsClearedOnceNoAttemptRuns) {
  Runtime t;
  t.signIn();
  EXPECT_FALSE(t.runtime.attemptCredential.present) << "the sign-in's identity step ended";
  AccountMachine running = t.runtime.machine;
  running.phase = AccountPhase::logout;
  running.attemptId = running.generation;
  running.generation = running.attemptId + 1;
  rememberRefreshInFlight(t.runtime.attemptCredential, running.attemptId, t.runtime.credentialGeneration, "refresh-1");
  AccountCommit keep;
  keep.machine = running;
  keep.attemptId = running.attemptId;
  ASSERT_TRUE(commitAccountResult(t.runtime, std::move(keep)).accepted);
  EXPECT_TRUE(t.runtime.attemptCredential.present);
  AccountMachine idle = running;
  idle.phase = AccountPhase::idle;
  idle.attemptId = 0;
  AccountCommit end;
  end.machine = idle;
  end.attemptId = running.attemptId;
  ASSERT_TRUE(commitAccountResult(t.runtime, std::move(end)).accepted);
  EXPECT_FALSE(t.runtime.attemptCredential.present);
  EXPECT_EQ(t.runtime.attemptCredential.attemptId, 0u);
  const std::uint8_t zeros[32] = {};
  EXPECT_EQ(std::memcmp(t.runtime.attemptCredential.digest, zeros, sizeof zeros), 0);
}

std::size_t usageRequests(Runtime& t) {
  std::size_t n = 0;
  for (const auto& r : t.service.http().requests()) n += r.target.rfind("/v1/usage/stats", 0) == 0 ? 1 : 0;
  return n;
}

// The usage summary follows the sign-in: a commit that leaves the same credential signed in
// keeps the fetched days without asking again; signing out clears them and republishes once.
TEST(AccountRuntime, TheUsageSummaryIsKeptForTheSameCredentialAndClearedAtSignOut) {
  Runtime t;
  t.signIn();
  ASSERT_TRUE(t.pumpUntil([&] { return t.runtime.usage.view.history.status == kUsageReady; }));
  ASSERT_EQ(usageRequests(t), 1u);
  ASSERT_TRUE(recommit(t, false, false).accepted);
  pumpAccountRuntime(t.runtime);
  EXPECT_EQ(usageRequests(t), 1u) << "the same credential is not asked again";
  EXPECT_EQ(t.runtime.usage.view.history.status, kUsageReady);
  EXPECT_EQ(t.view().usage.history.status, kUsageReady);

  t.facts.clear();
  ASSERT_TRUE(t.operate(beginLogout(t.runtime.machine)).accepted);
  ASSERT_TRUE(t.pumpUntil([&] { return t.runtime.machine.status == AccountStatus::signed_out; }));
  const auto republications = std::count_if(t.facts.begin(), t.facts.end(),
                                            [](const AccountFact& f) { return f.event == AccountEvent::republication; });
  EXPECT_EQ(republications, 1);
  EXPECT_EQ(t.view().state, AccountViewState::signed_out);
  EXPECT_FALSE(t.runtime.usage.requested);
  EXPECT_EQ(t.runtime.usage.view.history.status, kUsageNone);
  EXPECT_EQ(usageRequests(t), 1u);
}

// While the runtime stops, and once it has stopped, a commit still reaches the sink but leaves the
// usage summary as it is: a signed-out machine clears and republishes nothing.
TEST(AccountRuntime, ACommitWhileStoppingLeavesTheUsageSummaryAlone) {
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped" : "stopping");
    Runtime t;
    t.signIn();
    ASSERT_TRUE(t.pumpUntil([&] { return t.runtime.usage.view.history.status == kUsageReady; }));
    ASSERT_TRUE(t.pumpUntil([&] { return t.runtime.usage.attempt == nullptr; }));
    (stopped ? t.runtime.stopped : t.runtime.stopping) = true;
    AccountCommit c;
    c.machine = t.runtime.machine;
    c.machine.status = AccountStatus::signed_out;
    t.facts.clear();
    ASSERT_TRUE(commitAccountResult(t.runtime, std::move(c)).accepted);
    ASSERT_EQ(t.facts.size(), 1u) << "the commit's fact alone";
    EXPECT_EQ(t.view().state, AccountViewState::signed_out);
    EXPECT_TRUE(t.runtime.usage.requested);
    EXPECT_EQ(t.runtime.usage.view.history.status, kUsageReady);
    t.runtime.stopped = t.runtime.stopping = false;
  }
}

// An idle signed-in commit publishes the usage summary it changed: a credential the last request
// did not name starts a fetch and shows it loading; a credential that can no longer be lent (the
// access token expired by the clock) clears the summary. Either way one republication follows
// the commit's own fact.
TEST(AccountRuntime, AnIdleCommitRepublishesTheUsageItStartsOrClears) {
  Runtime t;
  t.signIn();
  ASSERT_TRUE(t.pumpUntil([&] { return t.runtime.usage.view.history.status == kUsageReady; }));
  ASSERT_TRUE(t.pumpUntil([&] { return t.runtime.usage.attempt == nullptr; }));
  ++t.runtime.credentialGeneration;
  t.facts.clear();
  ASSERT_TRUE(recommit(t, false, false).accepted);
  ASSERT_EQ(t.facts.size(), 2u);
  EXPECT_EQ(t.facts[1].event, AccountEvent::republication);
  EXPECT_TRUE(t.facts[1].view.usage.operation);
  EXPECT_EQ(t.facts[1].view.usage.history.status, kUsageLoading);
  ASSERT_TRUE(t.pumpUntil([&] { return t.runtime.usage.attempt == nullptr && !t.runtime.usage.running; }));

  std::uint64_t now = 1'800'000'000;
  t.runtime.binding.clock = {&now, &readFixedClock};
  t.runtime.credentials.expiresAt = static_cast<std::int64_t>(now);
  t.facts.clear();
  ASSERT_TRUE(recommit(t, false, false).accepted);
  ASSERT_EQ(t.facts.size(), 2u);
  EXPECT_EQ(t.facts[1].event, AccountEvent::republication);
  EXPECT_EQ(t.facts[1].view.state, AccountViewState::authenticated);
  EXPECT_EQ(t.facts[1].view.usage, UsageView{});
  EXPECT_FALSE(t.runtime.usage.requested);
}

// A refresh that rotates the tokens gives the account a new credential: the usage is fetched
// again for it, and the days it brings replace the earlier ones.
TEST(AccountRuntime, TheUsageIsFetchedAgainForTheCredentialARefreshBrings) {
  Runtime t;
  t.signIn();
  ASSERT_TRUE(t.pumpUntil([&] { return t.runtime.usage.view.history.status == kUsageReady; }));
  ASSERT_EQ(usageRequests(t), 1u);
  const std::uint64_t before = t.runtime.credentialGeneration;
  handleAccountRefreshTimer(t.runtime);
  ASSERT_TRUE(t.pumpUntil([&] { return !t.runtime.refreshInFlight && t.runtime.machine.phase == AccountPhase::idle; }));
  ASSERT_NE(t.runtime.credentialGeneration, before);
  ASSERT_TRUE(t.pumpUntil([&] { return t.runtime.usage.attempt == nullptr && !t.runtime.usage.running; }));
  EXPECT_EQ(usageRequests(t), 2u);
  EXPECT_EQ(t.runtime.usage.markerGeneration, t.runtime.credentialGeneration);
  EXPECT_EQ(t.runtime.usage.view.history.status, kUsageReady);
  EXPECT_EQ(t.view().usage.history.status, kUsageReady);
}

// A commit that leaves the account signed in with an attempt running, while a usage fetch runs
// for a credential generation that is no longer the runtime's, stops that fetch and records
// generation_mismatch on the history, which keeps its days as stale, and republishes the view.
TEST(AccountRuntime, AUsageFetchForAnOlderCredentialIsStoppedWhileAnAttemptRuns) {
  Runtime t;
  t.signIn();
  ASSERT_TRUE(t.pumpUntil([&] { return t.runtime.usage.view.history.status == kUsageReady; }));
  // The next usage answer never comes: the fetch stays running until it is stopped.
  t.service.http().enqueue({.fault = testing_support::ScriptedResponse::Fault::HangBeforeHead});
  ASSERT_TRUE(executeAccountOperation(t.runtime, AccountOperation::refreshSummary, false).accepted);
  ASSERT_NE(t.runtime.usage.attempt, nullptr);
  ASSERT_TRUE(t.runtime.usage.running);
  ++t.runtime.credentialGeneration;
  AccountMachine running = t.runtime.machine;
  running.phase = AccountPhase::logout;
  running.attemptId = running.generation;
  running.generation = running.attemptId + 1;
  AccountCommit c;
  c.machine = running;
  c.attemptId = running.attemptId;
  t.facts.clear();
  ASSERT_TRUE(commitAccountResult(t.runtime, std::move(c)).accepted);
  EXPECT_EQ(t.runtime.usage.attempt, nullptr) << "the fetch was stopped";
  EXPECT_FALSE(t.runtime.usage.running);
  ASSERT_EQ(t.facts.size(), 2u) << "the commit's fact and one republication";
  EXPECT_EQ(t.facts[1].event, AccountEvent::republication);
  const UsageView& usage = t.view().usage;
  EXPECT_EQ(usage.history.error, AccountErrorCode::generation_mismatch);
  EXPECT_EQ(usage.history.status, kUsageStale) << "the history it had stays, shown stale";
  EXPECT_FALSE(usage.operation);
}

// The refresh timer firing during a browser sign-in changes nothing.
TEST(AccountRuntime, TheRefreshTimerFiringDuringABrowserSignInChangesNothing) {
  Runtime t;
  startAccountRuntime(t.runtime);
  ASSERT_TRUE(t.operate(beginLogin(t.runtime.machine)).accepted);
  // The sign-in's fact names its attempt, which has not ended.
  ASSERT_TRUE(t.facts.back().attemptId.has_value());
  EXPECT_FALSE(t.facts.back().attemptEnded);
  const AccountMachine before = t.runtime.machine;
  const std::size_t facts = t.facts.size();
  handleAccountRefreshTimer(t.runtime);
  EXPECT_EQ(t.facts.size(), facts);
  EXPECT_EQ(t.runtime.machine.phase, before.phase);
  EXPECT_EQ(t.runtime.machine.attemptId, before.attemptId);
  EXPECT_FALSE(t.runtime.refreshInFlight);
  EXPECT_TRUE(t.runtime.signIn.listener.bound()) << "the sign-in still waits";
}

// A commit made from the sink while the first commit's effect is still in the slot: one that
// would start a second effect is refused and leaves the machine as it was; one that continues
// the same attempt fails that attempt with local_resource_exhausted.
struct NestedCommit {
  Runtime* t = nullptr;
  bool sameAttempt = false;
  bool done = false;
  AccountCommitOutcome outcome;
  AccountMachine machineBefore;
  static void sink(void* self, const AccountFact& fact) noexcept {
    auto& n = *static_cast<NestedCommit*>(self);
    Runtime::commit(n.t, fact);
    if (n.done) return;
    n.done = true;
    AccountRuntime& r = n.t->runtime;
    n.machineBefore = r.machine;
    AccountCommit c;
    c.machine = r.machine;
    c.attemptId = n.sameAttempt ? std::optional<std::uint64_t>(r.machine.attemptId) : std::nullopt;
    c.effect = AccountEffect{AccountEffectKind::cancel, c.attemptId, {}};
    n.outcome = commitAccountResult(r, std::move(c));
  }
};

TEST(AccountRuntime, ASecondEffectWhileTheFirstIsInTheSlotIsRefused) {
  for (bool same : {false, true}) {
    SCOPED_TRACE(same);
    Runtime t;
    startAccountRuntime(t.runtime);
    NestedCommit nested;
    nested.t = &t;
    nested.sameAttempt = same;
    t.runtime.sink = {&nested, &NestedCommit::sink};
    const AccountCommitOutcome outer = t.operate(beginLogin(t.runtime.machine));
    ASSERT_TRUE(nested.done);
    EXPECT_TRUE(outer.accepted);
    if (!same) {
      EXPECT_FALSE(nested.outcome.accepted);
      EXPECT_EQ(nested.outcome.errorCode, AccountErrorCode::local_resource_exhausted);
      EXPECT_EQ(t.runtime.machine.phase, nested.machineBefore.phase) << "the machine is not replaced";
      EXPECT_EQ(t.runtime.machine.attemptId, nested.machineBefore.attemptId);
      EXPECT_EQ(t.runtime.machine.lastError, nested.machineBefore.lastError);
    } else {
      EXPECT_TRUE(nested.outcome.accepted);
      EXPECT_EQ(t.runtime.machine.phase, AccountPhase::idle);
      EXPECT_EQ(t.runtime.machine.lastError, AccountErrorCode::local_resource_exhausted);
    }
    EXPECT_FALSE(t.runtime.pendingEffect.has_value()) << "the slot is empty between commits";
    t.runtime.sink = {&t, &Runtime::commit};
  }
}

// A nested commit with an effect counts as continuing the running attempt only when both the
// installed machine and the new one run the attempt it names. One that ends that attempt (a
// cancel of the browser sign-in) or names a new attempt is refused like any other, and the
// machine stays as it was.
struct NestedRefusal {
  Runtime* t = nullptr;
  bool endsAttempt = false;
  bool done = false;
  AccountCommitOutcome outcome;
  AccountMachine machineBefore;
  static void sink(void* self, const AccountFact& fact) noexcept {
    auto& n = *static_cast<NestedRefusal*>(self);
    Runtime::commit(n.t, fact);
    if (n.done) return;
    n.done = true;
    AccountRuntime& r = n.t->runtime;
    n.machineBefore = r.machine;
    AccountCommit c;
    if (n.endsAttempt) {
      c = std::get<AccountCommit>(cancelLogin(r.machine));
    } else {
      c.machine = r.machine;
      c.machine.attemptId = r.machine.generation;
      c.machine.generation = r.machine.generation + 1;
      c.attemptId = c.machine.attemptId;
      c.effect = AccountEffect{AccountEffectKind::cancel, c.attemptId, {}};
    }
    n.outcome = commitAccountResult(r, std::move(c));
  }
};

TEST(AccountRuntime, ANestedEffectThatDoesNotContinueTheRunningAttemptIsRefused) {
  for (bool ends : {true, false}) {
    SCOPED_TRACE(ends ? "ends the attempt" : "names a new attempt");
    Runtime t;
    startAccountRuntime(t.runtime);
    NestedRefusal nested;
    nested.t = &t;
    nested.endsAttempt = ends;
    t.runtime.sink = {&nested, &NestedRefusal::sink};
    EXPECT_TRUE(t.operate(beginLogin(t.runtime.machine)).accepted);
    ASSERT_TRUE(nested.done);
    EXPECT_FALSE(nested.outcome.accepted);
    EXPECT_EQ(nested.outcome.errorCode, AccountErrorCode::local_resource_exhausted);
    EXPECT_EQ(t.runtime.machine.phase, AccountPhase::browser_authorization) << "the sign-in goes on";
    EXPECT_EQ(t.runtime.machine.attemptId, nested.machineBefore.attemptId);
    EXPECT_EQ(t.runtime.machine.lastError, AccountErrorCode::none);
    EXPECT_TRUE(t.runtime.signIn.inUse) << "the outer commit's effect ran";
    t.runtime.sink = {&t, &Runtime::commit};
  }
}

// A committed sign-in whose effect is made to be `kind` and to carry no attempt.
AccountCommit withoutAttempt(AccountEffectKind kind) {
  AccountMachine signedOut;
  signedOut.status = AccountStatus::signed_out;
  AccountCommit c = std::get<AccountCommit>(beginLogin(signedOut));
  c.effect->kind = kind;
  c.effect->attemptId.reset();
  return c;
}

// Only a cancel and the release at shutdown work without an attempt; any other effect without
// one is a commit that lost its attempt, and the process stops with the effect's text.
TEST(AccountRuntimeDeathTest, AnEffectThatLostItsAttemptStopsTheProcess) {
  const struct {
    AccountEffectKind kind;
    const char* text;
  } cases[] = {
      {AccountEffectKind::oauth, "OAuth effect has no attempt"},
      {AccountEffectKind::login_exchange, "login exchange effect has no attempt"},
      {AccountEffectKind::token_refresh, "token refresh effect has no attempt"},
      {AccountEffectKind::identity, "identity effect has no attempt"},
      {AccountEffectKind::logout, "logout effect has no attempt"},
  };
  for (const auto& c : cases) {
    EXPECT_DEATH(
        {
          AccountRuntime r;
          (void)commitAccountResult(r, withoutAttempt(c.kind));
        },
        c.text);
  }
  for (AccountEffectKind kind : {AccountEffectKind::cancel, AccountEffectKind::release_platform}) {
    AccountRuntime r;
    EXPECT_TRUE(commitAccountResult(r, withoutAttempt(kind)).accepted) << static_cast<int>(kind);
  }
}

// A sign-in marked started whose listener thread was never recorded cannot be joined: the
// release at shutdown stops the process instead of waiting on no thread.
TEST(AccountRuntimeDeathTest, AStartedSignInWithoutAThreadStopsTheProcess) {
  EXPECT_DEATH(
      {
        AccountRuntime r;
        r.signIn.inUse = true;
        r.signIn.attemptId = 7;
        r.signIn.started = true;
        (void)commitAccountResult(r, std::get<AccountCommit>(stopMachine(r.machine)));
      },
      "started login has no thread");
}

// A refresh due at once that the machine cannot begin (its attempt ids are used up) leaves the
// timer path without the commit it needs: a broken invariant that stops the process.
TEST(AccountRuntimeDeathTest, ADueRefreshThatCannotBeginStopsTheProcess) {
  EXPECT_DEATH(
      {
        AccountRuntime r;
        std::uint64_t now = 1'800'000'000;
        r.binding = bindPlatformOnThisThread(nullptr);
        r.binding.clock.context = &now;
        r.binding.clock.now = &readFixedClock;
        r.binding.bound = true;
        r.credentials.held = true;
        r.credentials.expiresAt = static_cast<std::int64_t>(now);
        AccountCommit c;
        c.machine.status = AccountStatus::authenticated;
        c.machine.accountId = "acct-9";
        c.machine.generation = std::numeric_limits<std::uint64_t>::max();
        c.scheduleRefresh = true;
        (void)commitAccountResult(r, std::move(c));
      },
      "Account runtime lost its required transition");
}

// The identity and the service credential are lent only while the sign-in is usable: the view
// signed in, credentials held for the account the machine names, the platform bound and the
// access token not yet expired by the wall clock; the credential also wants an access token of
// 1 to 4,096 bytes and an account id of valid UTF-8.
TEST(AccountRuntime, TheIdentityAndTheServiceCredentialAreLentOnlyWhileTheSignInIsUsable) {
  Runtime t;
  t.signIn();
  std::uint64_t now = 1'800'000'000;
  t.runtime.binding.clock = {&now, &readFixedClock};
  t.runtime.credentials.expiresAt = static_cast<std::int64_t>(now) + 100;
  std::optional<AccountIdentity> identity = readSignedInIdentity(t.runtime);
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->accountId, "acct-9");
  EXPECT_EQ(identity->emailHint, "a***@example.com");
  std::optional<ServiceCredential> credential = copyAccountServiceCredential(t.runtime);
  ASSERT_TRUE(credential.has_value());
  EXPECT_EQ(credential->accountId, "acct-9");
  EXPECT_EQ(credential->accessToken, "access-1");
  EXPECT_EQ(credential->generation, t.runtime.credentialGeneration);
  releaseServiceCredential(*credential);

  const AccountMachine machine = t.runtime.machine;
  const HeldCredentials held = t.runtime.credentials;
  const std::uint64_t generation = t.runtime.credentialGeneration;
  const PlatformBinding binding = t.runtime.binding;
  const struct {
    const char* name;
    void (*edit)(AccountRuntime&, std::uint64_t& now);
    bool identity;
    bool credential;
  } cases[] = {
      {"a second before expiry", [](AccountRuntime&, std::uint64_t& n) { n += 99; }, true, true},
      {"at expiry", [](AccountRuntime&, std::uint64_t& n) { n += 100; }, false, false},
      {"clock unreadable", [](AccountRuntime& r, std::uint64_t&) { r.binding.clock = WallClock{}; }, false, false},
      {"generation 0", [](AccountRuntime& r, std::uint64_t&) { r.credentialGeneration = 0; }, false, false},
      {"no credentials held", [](AccountRuntime& r, std::uint64_t&) { r.credentials.held = false; }, false, false},
      {"platform unbound", [](AccountRuntime& r, std::uint64_t&) { r.binding.bound = false; }, false, false},
      {"signed out", [](AccountRuntime& r, std::uint64_t&) { r.machine.status = AccountStatus::signed_out; }, false,
       false},
      {"refreshing a known account", [](AccountRuntime& r, std::uint64_t&) {
         r.machine.status = AccountStatus::refreshing;
         r.machine.isRefresh = true;
         r.machine.phase = AccountPhase::token_exchange;
       }, true, true},
      {"machine without an account", [](AccountRuntime& r, std::uint64_t&) {
         r.machine.accountId.clear();
         r.credentials.accountId.clear();
       }, false, false},
      {"credentials of another account", [](AccountRuntime& r, std::uint64_t&) { r.credentials.accountId = "acct-8"; },
       false, false},
      {"account id one byte longer", [](AccountRuntime& r, std::uint64_t&) { r.credentials.accountId = "acct-9x"; },
       false, false},
      {"empty access token", [](AccountRuntime& r, std::uint64_t&) { r.credentials.accessToken.clear(); }, true, false},
      {"access token of 4096 bytes", [](AccountRuntime& r, std::uint64_t&) { r.credentials.accessToken.assign(4096, 'a'); },
       true, true},
      {"access token of 4097 bytes", [](AccountRuntime& r, std::uint64_t&) { r.credentials.accessToken.assign(4097, 'a'); },
       true, false},
      {"account id not UTF-8", [](AccountRuntime& r, std::uint64_t&) {
         r.machine.accountId = "acct-\xc3";
         r.credentials.accountId = "acct-\xc3";
       }, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t at = now;
    t.runtime.binding.clock = {&at, &readFixedClock};
    c.edit(t.runtime, at);
    EXPECT_EQ(readSignedInIdentity(t.runtime).has_value(), c.identity);
    std::optional<ServiceCredential> copy = copyAccountServiceCredential(t.runtime);
    EXPECT_EQ(copy.has_value(), c.credential);
    if (copy) releaseServiceCredential(*copy);
    t.runtime.machine = machine;
    t.runtime.credentials = held;
    t.runtime.credentialGeneration = generation;
    t.runtime.binding = binding;
  }
}

// Counts the credential store's writes, then writes.
std::atomic<int> gCredentialWrites{0};
ui::PlatformError (*gKeptSetCredential)(void*, const ui::CredentialRecord*) = nullptr;
ui::PlatformError countedSetCredential(void* ctx, const ui::CredentialRecord* record) {
  ++gCredentialWrites;
  return gKeptSetCredential(ctx, record);
}
struct CountedWrites {
  Runtime& t;
  explicit CountedWrites(Runtime& runtime) : t(runtime) {
    gCredentialWrites = 0;
    gKeptSetCredential = t.platform.slots.setCredential;
    t.platform.slots.setCredential = &countedSetCredential;
  }
  ~CountedWrites() { t.platform.slots.setCredential = gKeptSetCredential; }
};

// The refresh token a sign-in brings is written to the store only when it is 1 to 4,096 bytes;
// any other fails the sign-in with credential_store_write_failed without touching the store.
TEST(AccountRuntime, AGrantIsStoredOnlyWithARefreshTokenTheStoreCanTake) {
  const struct {
    std::size_t bytes;
    bool stored;
  } cases[] = {{2560, true}, {2561, false}, {4097, false}, {0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    Runtime t;
    awaitTokenExchange(t);
    CountedWrites writes(t);
    ASSERT_TRUE(postTokens(t, 40, std::string(c.bytes, 'r')));
    pumpAccountRuntime(t.runtime);
    if (c.stored) {
      EXPECT_EQ(gCredentialWrites, 1);
      EXPECT_EQ(t.stored(), std::string(2560, 'r'));
      EXPECT_TRUE(t.runtime.credentials.held);
      EXPECT_NE(t.runtime.machine.phase, AccountPhase::token_exchange) << "the sign-in goes on";
    } else {
      EXPECT_EQ(gCredentialWrites, 0);
      EXPECT_EQ(t.stored(), "");
      EXPECT_FALSE(t.runtime.credentials.held);
      EXPECT_EQ(t.runtime.machine.phase, AccountPhase::idle);
      EXPECT_EQ(t.view().lastError, AccountErrorCode::credential_store_write_failed);
    }
  }
}

// A result posted while an earlier one still fills the slot is dropped and marks the overflow;
// the earlier result, drained for the running attempt, then fails it with
// account_operation_failed and its tokens are not stored. A result for another attempt is
// ignored.
TEST(AccountRuntime, AResultPostedWhileTheSlotIsTakenFailsTheAttempt) {
  {
    Runtime t;
    awaitTokenExchange(t);
    CountedWrites writes(t);
    ASSERT_TRUE(postTokens(t, 40, "refresh-a"));
    EXPECT_FALSE(postTokens(t, 40, "refresh-b")) << "the slot is taken";
    EXPECT_TRUE(t.runtime.mailboxOverflow);
    pumpAccountRuntime(t.runtime);
    EXPECT_FALSE(t.runtime.mailboxOverflow);
    EXPECT_EQ(gCredentialWrites, 0);
    EXPECT_FALSE(t.runtime.credentials.held);
    EXPECT_EQ(t.runtime.machine.phase, AccountPhase::idle);
    EXPECT_EQ(t.view().lastError, AccountErrorCode::account_operation_failed);
  }
  {
    Runtime t;
    awaitTokenExchange(t);
    CountedWrites writes(t);
    ASSERT_TRUE(postTokens(t, 39, "refresh-a"));
    pumpAccountRuntime(t.runtime);
    EXPECT_FALSE(t.runtime.mailbox.occupied);
    EXPECT_EQ(gCredentialWrites, 0);
    EXPECT_EQ(t.runtime.machine.phase, AccountPhase::token_exchange) << "attempt 40 still waits";
    EXPECT_TRUE(t.facts.empty());
  }
}

// A browser code still in the slot when another result for its sign-in was dropped is not
// exchanged: the sign-in fails with account_operation_failed and no token request leaves.
TEST(AccountRuntime, ABrowserCodeDrainedAfterAnOverflowFailsTheSignIn) {
  Runtime t;
  startAccountRuntime(t.runtime);
  ASSERT_TRUE(t.browseSignIn());
  ASSERT_TRUE(t.listenerPosted()) << "the listener posted its code";
  NetworkResult dropped;
  EXPECT_FALSE(postNetworkResult(t.runtime, t.runtime.machine.attemptId, dropped)) << "the slot is taken";
  EXPECT_TRUE(t.runtime.mailboxOverflow);
  pumpAccountRuntime(t.runtime);
  EXPECT_FALSE(t.runtime.mailboxOverflow);
  EXPECT_EQ(t.runtime.machine.phase, AccountPhase::idle);
  EXPECT_EQ(t.view().state, AccountViewState::signed_out);
  EXPECT_EQ(t.view().lastError, AccountErrorCode::account_operation_failed);
  EXPECT_EQ(t.service.http().requests().size(), 1u) << "only the authorize page was asked for";
  EXPECT_EQ(t.stored(), "");
}

// A refresh that could not reach the service has not spent its token: its marker is deleted,
// the account stays signed in and the 30-second retry is armed. When the marker cannot be
// deleted the failure is the store's (which signs out) and the refresh stays marked in flight,
// without a retry.
TEST(AccountRuntime, ARefreshThatCouldNotReachTheServiceRetriesIn30Seconds) {
  for (const bool deletable : {true, false}) {
    SCOPED_TRACE(deletable);
    Runtime t;
    t.signIn();
    // The usage fetch the sign-in began reads the channel on its own thread: it ends before the
    // channel is pointed at the closed port.
    ASSERT_TRUE(t.pumpUntil([&] { return t.runtime.usage.attempt == nullptr; }));
    t.runtime.channel.baseUrl = "https://127.0.0.1:" + std::to_string(testing_support::closedLoopbackPort());
    const auto kept = t.platform.slots.deleteCredential;
    if (!deletable) {
      t.platform.slots.deleteCredential = [](void*, const ui::CredentialKey*) { return ui::PlatformError::IoFailed; };
    }
    handleAccountRefreshTimer(t.runtime);
    ASSERT_TRUE(t.runtime.refreshInFlight);
    ASSERT_TRUE(t.pumpUntil([&] { return t.runtime.machine.phase == AccountPhase::idle; }));
    t.platform.slots.deleteCredential = kept;
    EXPECT_EQ(t.stored(), "refresh-1");
    const ui::null_platform::TimerEntry* timer = refreshTimer(t);
    if (deletable) {
      EXPECT_EQ(t.view().state, AccountViewState::authenticated);
      EXPECT_EQ(t.view().lastError, AccountErrorCode::sorvik_service_unavailable);
      EXPECT_FALSE(t.runtime.refreshInFlight);
      EXPECT_EQ(t.stored(true), "");
      ASSERT_NE(timer, nullptr);
      EXPECT_EQ(timer->intervalNs, kRetrySoonDelayNs);
    } else {
      EXPECT_EQ(t.view().state, AccountViewState::signed_out);
      EXPECT_EQ(t.view().lastError, AccountErrorCode::credential_store_delete_failed);
      EXPECT_TRUE(t.runtime.refreshInFlight);
      EXPECT_EQ(t.stored(true).size(), 67u);
      EXPECT_TRUE(timer == nullptr || timer->intervalNs != kRetrySoonDelayNs) << "no retry";
    }
  }
}

// A refresh the service refuses as invalid_grant forgets the credentials; when the store will
// not delete the token, the failure is the store's and the refresh stays marked in flight.
TEST(AccountRuntime, AnUnauthorizedRefreshWhoseTokenCannotBeDeletedStaysMarkedInFlight) {
  Runtime t;
  t.signIn();
  const std::uint64_t generation = t.runtime.credentialGeneration;
  t.service.setTokenError(400, "invalid_grant");
  const auto kept = t.platform.slots.deleteCredential;
  t.platform.slots.deleteCredential = [](void*, const ui::CredentialKey*) { return ui::PlatformError::IoFailed; };
  handleAccountRefreshTimer(t.runtime);
  ASSERT_TRUE(t.pumpUntil([&] { return t.runtime.machine.phase == AccountPhase::idle; }));
  t.platform.slots.deleteCredential = kept;
  EXPECT_EQ(t.view().lastError, AccountErrorCode::credential_store_delete_failed);
  EXPECT_TRUE(t.runtime.refreshInFlight);
  EXPECT_FALSE(t.runtime.credentials.held);
  EXPECT_NE(t.runtime.credentialGeneration, generation);
  EXPECT_EQ(t.stored(), "refresh-1") << "the store kept it";
  EXPECT_EQ(t.stored(true).size(), 67u);
  EXPECT_FALSE(readSignedInIdentity(t.runtime).has_value());
}

// Shutting down while a refresh runs waits for it and stores the rotated token before the end.
TEST(AccountRuntime, AShutdownDuringARefreshStoresTheRotatedToken) {
  Runtime t;
  t.signIn();
  handleAccountRefreshTimer(t.runtime);
  ASSERT_TRUE(t.runtime.network.started);
  commitAccountStop(t.runtime, stopAccountRuntime(t.runtime));
  const PlatformBinding binding = bindPlatformOnThisThread(&t.platform);
  char buffer[5'000];
  EXPECT_EQ(readRefreshToken(binding, buffer).value_or("<error>"), "refresh-2");
  EXPECT_EQ(readRefreshInFlightMarker(binding, buffer).value_or("<error>"), "");
  EXPECT_EQ(t.runtime.machine.status, AccountStatus::stopped);
}

// A publication is the current machine's view as a republication (event 4) that names no
// attempt, even while one runs.
TEST(AccountRuntime, APublicationRepublishesTheCurrentViewWithoutAnAttempt) {
  Runtime t;
  startAccountRuntime(t.runtime);
  ASSERT_TRUE(t.operate(beginLogin(t.runtime.machine)).accepted);
  ASSERT_NE(t.runtime.machine.phase, AccountPhase::idle);
  t.facts.clear();
  publishAccountView(t.runtime);
  ASSERT_EQ(t.facts.size(), 1u);
  const AccountFact& f = t.facts.back();
  EXPECT_EQ(f.event, AccountEvent::republication);
  EXPECT_FALSE(f.attemptId.has_value());
  EXPECT_FALSE(f.attemptEnded);
  EXPECT_EQ(f.view, buildAccountView(t.runtime.machine, t.runtime.usage.view));
  EXPECT_TRUE(f.view.canCancel);
}

// A view that is not canonical is a broken invariant of the runtime, never published.
TEST(AccountRuntimeDeathTest, AnInvalidViewIsNeverPublished) {
  EXPECT_DEATH(
      {
        AccountRuntime r;
        r.machine.status = AccountStatus::authenticated;  // signed in without an account id
        publishAccountView(r);
      },
      "Account Runtime produced an invalid canonical AccountView");
}

// A commit whose machine would show an invalid view stops before anything is installed or
// published, with the commit's own text.
TEST(AccountRuntimeDeathTest, ACommitOfAMachineWithAnInvalidViewStopsBeforeThePublication) {
  EXPECT_DEATH(
      {
        AccountRuntime r;
        AccountCommit c;
        c.machine.status = AccountStatus::authenticated;  // signed in without an account id
        (void)commitAccountResult(r, std::move(c));
      },
      "Account Runtime prepared an invalid canonical AccountFact");
}

// A refresh whose credentials were replaced while it ran (a new credential generation) is no
// longer the refresh of the stored credential: its rotated tokens are not stored, and a failure
// it then reports is not taken either.
TEST(AccountRuntime, ARefreshAnswerForReplacedCredentialsIsIgnored) {
  Runtime t;
  t.signIn();
  ASSERT_TRUE(t.pumpUntil([&] { return t.runtime.usage.attempt == nullptr; }));
  handleAccountRefreshTimer(t.runtime);
  ASSERT_TRUE(t.runtime.network.started);
  const std::uint64_t attempt = t.runtime.network.attemptId;
  joinAccountNetworkAttempt(t.runtime.network);  // its tokens wait in the slot
  ASSERT_TRUE(t.runtime.mailbox.occupied);
  ++t.runtime.credentialGeneration;
  CountedWrites writes(t);
  pumpAccountRuntime(t.runtime);
  const std::size_t facts = t.facts.size();
  EXPECT_FALSE(t.runtime.mailbox.occupied);
  EXPECT_EQ(gCredentialWrites, 0);
  EXPECT_EQ(t.stored(), "refresh-1");
  EXPECT_EQ(t.runtime.credentials.refreshToken, "refresh-1");
  EXPECT_EQ(t.runtime.machine.phase, AccountPhase::token_exchange);
  EXPECT_EQ(t.runtime.machine.attemptId, attempt);

  NetworkResult failure;
  failure.failure = AccountErrorCode::sorvik_unauthorized;
  ASSERT_TRUE(postNetworkResult(t.runtime, attempt, failure));
  pumpAccountRuntime(t.runtime);
  EXPECT_EQ(t.runtime.machine.phase, AccountPhase::token_exchange);
  EXPECT_EQ(t.facts.size(), facts);
  EXPECT_EQ(t.stored(), "refresh-1") << "nothing forgotten";
  EXPECT_TRUE(t.runtime.credentials.held);
}

// The current user refused as unauthorized for the stored credential forgets it: the token is
// marked as spent before it is deleted, so a deletion the store refuses leaves the marker behind
// (the next start then finds an interrupted refresh instead of using the rejected token).
TEST(AccountRuntime, ForgettingARejectedTokenMarksItBeforeDeletingIt) {
  for (const bool deletable : {true, false}) {
    SCOPED_TRACE(deletable);
    Runtime t;
    t.signIn();
    ASSERT_FALSE(t.runtime.refreshInFlight);
    // The identity fetch of a refresh that stored its tokens (attempt 70), its worker done.
    t.runtime.machine.status = AccountStatus::refreshing;
    t.runtime.machine.isRefresh = true;
    t.runtime.machine.phase = AccountPhase::identity_fetch;
    t.runtime.machine.attemptId = 70;
    t.runtime.machine.generation = 71;
    rememberRefreshInFlight(t.runtime.attemptCredential, 70, t.runtime.credentialGeneration, "refresh-1");
    const auto kept = t.platform.slots.deleteCredential;
    if (!deletable) {
      t.platform.slots.deleteCredential = [](void*, const ui::CredentialKey*) { return ui::PlatformError::IoFailed; };
    }
    NetworkResult failure;
    failure.failure = AccountErrorCode::sorvik_unauthorized;
    ASSERT_TRUE(postNetworkResult(t.runtime, 70, failure));
    pumpAccountRuntime(t.runtime);
    t.platform.slots.deleteCredential = kept;
    EXPECT_FALSE(t.runtime.credentials.held);
    EXPECT_EQ(t.view().state, AccountViewState::signed_out);
    if (deletable) {
      EXPECT_EQ(t.view().lastError, AccountErrorCode::sorvik_unauthorized);
      EXPECT_FALSE(t.runtime.refreshInFlight);
      EXPECT_EQ(t.stored(), "");
      EXPECT_EQ(t.stored(true), "");
    } else {
      EXPECT_EQ(t.view().lastError, AccountErrorCode::credential_store_delete_failed);
      EXPECT_TRUE(t.runtime.refreshInFlight);
      EXPECT_EQ(t.stored(), "refresh-1");
      char marker[kRefreshMarkerBytes];
      buildRefreshInFlightMarker("refresh-1", marker);
      EXPECT_EQ(t.stored(true), std::string(marker, sizeof marker));
    }
  }
}

// A token rejected while its refresh is already marked in flight keeps the marker it has: the
// forgetting writes no second one, so a store that takes no writes still lets it delete both.
TEST(AccountRuntime, ForgettingATokenAlreadyMarkedInFlightWritesNoMarker) {
  Runtime t;
  t.signIn();
  // The token exchange of a refresh of the held token (attempt 70), its marker in the store.
  t.runtime.machine.status = AccountStatus::refreshing;
  t.runtime.machine.isRefresh = true;
  t.runtime.machine.phase = AccountPhase::token_exchange;
  t.runtime.machine.attemptId = 70;
  t.runtime.machine.generation = 71;
  rememberRefreshInFlight(t.runtime.attemptCredential, 70, t.runtime.credentialGeneration, "refresh-1");
  ASSERT_TRUE(storeRefreshInFlightMarker(t.runtime.binding, "refresh-1").has_value());
  t.runtime.refreshInFlight = true;
  const auto kept = t.platform.slots.setCredential;
  t.platform.slots.setCredential = [](void*, const ui::CredentialRecord*) { return ui::PlatformError::IoFailed; };
  NetworkResult failure;
  failure.failure = AccountErrorCode::sorvik_unauthorized;
  ASSERT_TRUE(postNetworkResult(t.runtime, 70, failure));
  pumpAccountRuntime(t.runtime);
  t.platform.slots.setCredential = kept;
  EXPECT_EQ(t.view().state, AccountViewState::signed_out);
  EXPECT_EQ(t.view().lastError, AccountErrorCode::sorvik_unauthorized);
  EXPECT_FALSE(t.runtime.refreshInFlight);
  EXPECT_FALSE(t.runtime.credentials.held);
  EXPECT_EQ(t.stored(), "");
  EXPECT_EQ(t.stored(true), "");
}

// A mailbox slot zeroes the PKCE verifier of its callback result as it goes, whichever way the
// result was taken or dropped.
TEST(AccountRuntime, AMailboxSlotZeroesItsVerifierAsItGoes) {
  alignas(LoginMailboxSlot) unsigned char storage[sizeof(LoginMailboxSlot)];
  auto* slot = new (storage) LoginMailboxSlot;
  std::memset(slot->callback.codeVerifier, 'v', sizeof slot->callback.codeVerifier);
  const auto at = static_cast<std::size_t>(reinterpret_cast<unsigned char*>(slot->callback.codeVerifier) - storage);
  const std::size_t bytes = sizeof slot->callback.codeVerifier;
  slot->~LoginMailboxSlot();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(storage + at), bytes), std::string(bytes, '\0'));
}

}  // namespace
}  // namespace app::account
