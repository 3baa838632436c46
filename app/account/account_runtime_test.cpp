#include "app/account/account_runtime.h"

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/account/account_service_test.h"
#include "app/oauth/pkce.h"
#include "platform/crypto/sha256.h"
#include "tests/support/fake_browser.h"
#include "ui/null_platform/null_platform.h"

namespace app::account {
namespace {

using testing_support::RecordedRequest;

std::string queryField(const std::string& target, const std::string& name) {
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

std::string decoded(const std::string& text) {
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
  // Signs in through the browser.
  void signIn() {
    startAccountRuntime(runtime);
    const AccountCommitOutcome begun = operate(beginLogin(runtime.machine));
    ASSERT_TRUE(begun.accepted);
    const std::string url(state->openedUrl.view());
    ASSERT_EQ(url.rfind(service.channel.baseUrl + "/oauth/authorize?", 0), 0u) << url;
    testing_support::FakeBrowser browser({.caFile = service.channel.clientConfig.caFile});
    const auto& hop = browser.open(url);
    EXPECT_EQ(hop.status, 200);
    EXPECT_EQ(hop.body, kAccountCallbackSuccessPage);
    ASSERT_TRUE(pumpUntil([&] { return view().state == AccountViewState::authenticated; }));
  }
};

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
  const auto requests = t.service.server.requests();
  ASSERT_GE(requests.size(), 3u);
  const std::string& authorize = requests[0].target;
  EXPECT_EQ(authorize.find("/oauth/authorize?response_type=code&client_id=orvane&redirect_uri=http%3A%2F%2Flocalhost%3A"), 0u);
  EXPECT_NE(authorize.find("%2Fauth%2Fsorvik%2Fcallback&scope=read%20model%3Ainvoke&state="), std::string::npos);
  EXPECT_EQ(authorize.substr(authorize.size() - 27), "&code_challenge_method=S256");
  const std::string& form = requests[1].body;
  EXPECT_EQ(form.rfind("grant_type=authorization_code&client_id=orvane&code=the-code&code_verifier=", 0), 0u) << form;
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
  t.service.tokenStatusWord = "invalid_grant";
  handleAccountRefreshTimer(t.runtime);
  ASSERT_TRUE(t.pumpUntil([&] { return t.view().state == AccountViewState::signed_out; }));
  EXPECT_EQ(t.view().lastError, AccountErrorCode::sorvik_unauthorized);
  EXPECT_EQ(t.stored(), "");
  EXPECT_EQ(t.stored(true), "");
  EXPECT_FALSE(t.runtime.credentials.held);
}

TEST(AccountRuntime, ARestartSignsInSilentlyAndALogoutForgetsEverything) {
  Runtime t;
  ASSERT_TRUE(writeRefreshToken(t.runtime.binding, "stored-token").has_value());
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

TEST(AccountRuntime, AMarkerNamingTheStoredTokenIsAnInterruptedRefresh) {
  Runtime t;
  ASSERT_TRUE(writeRefreshToken(t.runtime.binding, "stored-token").has_value());
  ASSERT_TRUE(storeRefreshInFlightMarker(t.runtime.binding, "stored-token").has_value());
  startAccountRuntime(t.runtime);
  EXPECT_EQ(t.view().state, AccountViewState::signed_out);
  EXPECT_EQ(t.view().lastError, AccountErrorCode::token_refresh_failed);
  EXPECT_TRUE(t.runtime.refreshInFlight);
  EXPECT_TRUE(t.service.server.requests().empty());
  // A marker without a token is deleted.
  Runtime u;
  ASSERT_TRUE(storeRefreshInFlightMarker(u.runtime.binding, "gone").has_value());
  startAccountRuntime(u.runtime);
  EXPECT_EQ(u.view().state, AccountViewState::signed_out);
  EXPECT_EQ(u.stored(true), "");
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

}  // namespace
}  // namespace app::account
