// The account runtime's test fixture: a runtime over the null platform and the fake account
// service, whose published facts are kept.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/account/account_runtime.h"
#include "app/account/account_service_test.h"
#include "app/account/network_attempt.h"
#include "tests/support/fake_account_service.h"
#include "tests/support/fake_browser.h"
#include "ui/null_platform/null_platform.h"

namespace app::account {

struct Runtime {
  testing_support::FakeAccountService service;
  AccountChannel channel{service.origin(), {.caFile = service.caFile()}};
  ui::null_platform::NullPlatformState* state = ui::null_platform::createNullPlatform();
  ui::PlatformInterface platform = ui::null_platform::nullPlatformInterface(*state);
  AccountRuntime runtime;
  std::vector<AccountFact> facts;
  std::atomic<int> wakes{0};

  static void commit(void* self, const AccountFact& fact) noexcept { static_cast<Runtime*>(self)->facts.push_back(fact); }
  static void wake(void* self) noexcept { ++static_cast<Runtime*>(self)->wakes; }

  Runtime() {
    runtime.binding = bindPlatformOnThisThread(&platform);
    runtime.channel = channel;
    runtime.random = oauth::systemRandomSource();
    runtime.sink = {this, &commit};
    runtime.wake = {this, &wake};
  }
  ~Runtime() {
    if (!runtime.stopped) commitAccountStop(runtime, stopAccountRuntime(runtime));
    ui::null_platform::teardownNullPlatform(state);
  }
  const AccountView& view() const { return facts.back().view; }
  // Pumps until `done` holds (the workers post from their threads).
  template <typename F>
  bool pumpUntil(F done) {
    for (int i = 0; i < 2000; ++i) {
      pumpAccountRuntime(runtime);
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  std::string stored(bool marker = false) {
    char buffer[20'000];
    auto read = marker ? readRefreshInFlightMarker(runtime.binding, buffer) : readRefreshToken(runtime.binding, buffer);
    return read ? std::string(*read) : std::string("<error>");
  }
  AccountCommitOutcome operate(AccountTransition t) {
    auto* c = std::get_if<AccountCommit>(&t);
    if (c == nullptr) return {};
    return commitAccountResult(runtime, std::move(*c));
  }
  // Begins a sign-in and lets the browser follow the URL the runtime opened: true when the
  // callback answered 200.
  bool browseSignIn() {
    if (!operate(beginLogin(runtime.machine)).accepted) return false;
    const std::string url(state->openedUrl.view());
    EXPECT_EQ(url.rfind(channel.baseUrl + "/oauth/authorize?", 0), 0u) << url;
    testing_support::FakeBrowser browser({.caFile = service.caFile()});
    const auto& hop = browser.open(url);
    EXPECT_EQ(hop.body, kAccountCallbackSuccessPage);
    return hop.status == 200;
  }
  // Waits for the sign-in listener to post the browser's code, which it does right after its
  // answer to the browser: true once the mailbox holds it.
  bool listenerPosted() {
    const auto posted = [&] { return __atomic_load_n(&runtime.mailbox.occupied, __ATOMIC_ACQUIRE); };
    for (int i = 0; i < 2000 && !posted(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return posted();
  }
  // Signs in through the browser.
  void signIn() {
    startAccountRuntime(runtime);
    ASSERT_TRUE(browseSignIn());
    ASSERT_TRUE(pumpUntil([&] { return view().state == AccountViewState::authenticated; }));
  }
};

// A sign-in waiting for its token exchange (attempt 40), with no worker behind it: the test
// posts the worker's result itself.
inline void awaitTokenExchange(Runtime& t) {
  t.runtime.machine.status = AccountStatus::authorizing;
  t.runtime.machine.phase = AccountPhase::token_exchange;
  t.runtime.machine.attemptId = 40;
  t.runtime.machine.generation = 41;
}

// Posts the token exchange's result for the attempt, as its worker would.
inline bool postTokens(Runtime& t, std::uint64_t attemptId, std::string refresh) {
  NetworkResult result;
  result.kind = kLoginTokensResult;
  result.grant.emplace("access-x", std::move(refresh), 4'000'000'000);
  return postNetworkResult(t.runtime, attemptId, result);
}

}  // namespace app::account
