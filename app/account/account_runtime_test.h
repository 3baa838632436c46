// The account runtime's test fixture: a TLS account service that authorizes, issues rotating
// tokens, tells the current user and answers usage, and a runtime over the null platform whose
// facts are kept.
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
#include "tests/support/fake_browser.h"
#include "ui/null_platform/null_platform.h"

namespace app::account {

using testing_support::RecordedRequest;

inline std::string queryField(const std::string& target, const std::string& name) {
  const std::size_t q = target.find('?');
  if (q == std::string::npos) return {};
  std::string query = target.substr(q + 1);
  std::size_t at = 0;
  while (at <= query.size()) {
    const std::size_t amp = query.find('&', at);
    const std::string piece = query.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
    if (piece.rfind(name + "=", 0) == 0) return piece.substr(name.size() + 1);
    if (amp == std::string::npos) break;
    at = amp + 1;
  }
  return {};
}

inline std::string decoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

// The account service: authorize, token (rotating refresh tokens), userinfo, usage.
struct AccountService : TlsAccountService {
  std::mutex lock;
  int issued = 0;
  std::string refreshToken;
  std::string tokenStatusWord;  // non-empty: answer the next refresh 400 with this error
  AccountService() {
    server.setHandler([this](const RecordedRequest& r) { return answer(r); });
  }
  testing_support::ScriptedResponse json(int status, std::string body) {
    return {.status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
  }
  testing_support::ScriptedResponse answer(const RecordedRequest& r) {
    std::lock_guard guard(lock);
    if (r.target.rfind("/oauth/authorize", 0) == 0) {
      const std::string redirect = decoded(queryField(r.target, "redirect_uri"));
      return {.status = 302,
              .headers = {{"Location", redirect + "?code=the-code&state=" + queryField(r.target, "state")}}};
    }
    if (r.target == "/api/oauth/token") {
      if (!tokenStatusWord.empty() && r.body.find("grant_type=refresh_token") == 0) {
        const std::string word = tokenStatusWord;
        tokenStatusWord.clear();
        return json(400, "{\"error\":\"" + word + "\"}");
      }
      ++issued;
      refreshToken = "refresh-" + std::to_string(issued);
      return json(200, "{\"access_token\":\"access-" + std::to_string(issued) + "\",\"refresh_token\":\"" + refreshToken +
                           "\",\"token_type\":\"bearer\",\"expires_in\":3600}");
    }
    if (r.target == "/api/oauth/userinfo") {
      return json(200, "{\"sub\":\"acct-9\",\"client_id\":\"orvane\",\"authorization_id\":\"az\",\"email\":"
                       "\"ann@example.com\",\"phone_number\":\"+8613812345678\"}");
    }
    if (r.target.rfind("/v1/usage/stats", 0) == 0) {
      return json(200, "{\"object\":\"usage_stats\",\"scope\":\"user\",\"granularity\":\"day\",\"timezone\":"
                       "\"Asia/Shanghai\",\"since\":\"" + decoded(queryField(r.target, "since")) + "\",\"before\":\"" +
                       decoded(queryField(r.target, "before")) + "\",\"totals\":{" + countsJson(0, 0, 0, 0, 0, 0, 0) +
                       "},\"data\":[]}");
    }
    return json(404, "{}");
  }
};

struct Runtime {
  AccountService service;
  ui::null_platform::NullPlatformState* state = ui::null_platform::createNullPlatform();
  ui::PlatformInterface platform = ui::null_platform::nullPlatformInterface(*state);
  AccountRuntime runtime;
  std::vector<AccountFact> facts;
  std::atomic<int> wakes{0};

  static void commit(void* self, const AccountFact& fact) noexcept { static_cast<Runtime*>(self)->facts.push_back(fact); }
  static void wake(void* self) noexcept { ++static_cast<Runtime*>(self)->wakes; }

  Runtime() {
    runtime.binding = bindPlatformOnThisThread(&platform);
    runtime.channel = service.channel;
    runtime.random = oauth::systemRandomSource();
    runtime.sink = {this, &commit};
    runtime.wake = {this, &wake};
  }
  ~Runtime() {
    if (!runtime.stopped) stopAccountRuntime(runtime);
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
    EXPECT_EQ(url.rfind(service.channel.baseUrl + "/oauth/authorize?", 0), 0u) << url;
    testing_support::FakeBrowser browser({.caFile = service.channel.clientConfig.caFile});
    const auto& hop = browser.open(url);
    EXPECT_EQ(hop.body, kAccountCallbackSuccessPage);
    return hop.status == 200;
  }
  // Signs in through the browser.
  void signIn() {
    startAccountRuntime(runtime);
    ASSERT_TRUE(browseSignIn());
    ASSERT_TRUE(pumpUntil([&] { return view().state == AccountViewState::authenticated; }));
  }
};

}  // namespace app::account
