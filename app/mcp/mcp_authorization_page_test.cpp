// The step after the consent: the waiting state recorded, the authorization URL written into the
// listener and opened in the browser, and the callback worker started; an issuer the protected
// resource does not name, a browser that does not open, or a listener whose URL was already
// built end the attempt instead.
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/mcp/mcp_oauth_worker.h"
#include "app/mcp/mcp_refresh_fixture_test.h"
#include "tests/support/matchers.h"

namespace app::mcp {
namespace {

using testing_support::ErrorIs;

class McpAuthorizationPageTest : public testing::McpRefreshSchedulerTest {
 protected:
  void SetUp() override {
    McpRefreshSchedulerTest::SetUp();
    runtime().host.openUrl = &McpAuthorizationPageTest::openPage;
    runtime().host.showConfirmationPrompt = &McpAuthorizationPageTest::consent;
  }
  static bool openPage(void* self, std::string_view url) noexcept {
    auto* t = static_cast<McpAuthorizationPageTest*>(self);
    ++t->opens_;
    if (!t->browserWorks_) return false;
    t->opened_ = std::string(url);
    return true;
  }
  // The consent is shown once discovery has found the servers: the test may change what it
  // found before confirming.
  static std::uint8_t consent(void* self, std::string_view, std::string_view, std::string_view) noexcept {
    auto* t = static_cast<McpAuthorizationPageTest*>(self);
    if (t->beforeConfirming_ && t->runtime().currentAttempt && t->runtime().currentAttempt->discovery) {
      t->beforeConfirming_(*t->runtime().currentAttempt->discovery);
    }
    if (t->atConsent_ && t->runtime().currentAttempt) t->atConsent_(*t->runtime().currentAttempt);
    return 0;
  }
  void start() {
    createOAuthServer();
    ASSERT_FALSE(HasFatalFailure());
    opened_.clear();
    ASSERT_EQ(authorizeMcpServer(runtime(), management_->registry.document.generation, server(0)->id).code, 0);
  }

  int opens_ = 0;
  bool browserWorks_ = true;
  std::function<void(McpDiscoveryResult&)> beforeConfirming_;
  std::function<void(McpAuthorizationAttempt&)> atConsent_;
};

TEST_F(McpAuthorizationPageTest, TheOpenedUrlIsTheListenersAndASecondOpeningIsRefused) {
  start();
  ASSERT_TRUE(stepUntil([&] { return !opened_.empty(); }));
  ASSERT_NE(runtime().currentAttempt, nullptr);
  McpAuthorizationAttempt& a = *runtime().currentAttempt;
  ASSERT_NE(a.listener, nullptr);
  ASSERT_NE(a.discovery, nullptr);
  const oauth::McpCallbackListener& l = *a.listener;
  EXPECT_EQ(std::string_view(l.authorizationUrl, l.authorizationUrlLength), opened_);
  EXPECT_EQ(std::string_view(l.expectedIssuer, l.issuerLength), a.discovery->server.issuer);
  EXPECT_EQ(l.issuerRequired != 0, a.discovery->server.issParameterSupported);
  EXPECT_EQ(opened_.rfind(a.discovery->server.authorizationEndpoint, 0), 0u) << opened_;
  EXPECT_EQ(opened_.find(std::string_view(l.pkce.code_verifier, oauth::kPkceFieldBytes)), std::string::npos);

  // The listener's URL is built: the same attempt is not opened twice.
  const std::string first = opened_;
  EXPECT_THAT(openMcpAuthorizationPage(runtime(), a), ErrorIs(Error::InvalidAuthorizationRequest));
  EXPECT_EQ(opens_, 1);
  EXPECT_EQ(std::string_view(l.authorizationUrl, l.authorizationUrlLength), first);

  EXPECT_EQ(cancelMcpAuthorization(runtime(), std::string(a.operationId)), 5);
}

// A waiting state committed as asked, for a client of its own (the server may not have one yet).
McpAwaitingTokensAnswer echoAwaitingTokens(McpManagementState&, const McpAwaitingTokensRequest& q) noexcept {
  McpAwaitingTokensAnswer answer;
  answer.code = 0;
  answer.listenerTag = q.listenerTag;
  (void)answer.serverId.assign(q.consent.serverId);
  answer.issuer = q.consent.issuer;
  answer.resource = q.consent.resource;
  answer.scopes.assign(q.consent.scopes.begin(), q.consent.scopes.end());
  answer.redirectUri = q.consent.redirectUri;
  answer.clientId = "client-1";
  return answer;
}

// While the consent is up the attempt has its listener, armed and without a URL: an attempt
// without a listener is in the wrong state, a listener that is not armed cannot take a request,
// and a request that cannot be built (an endpoint that makes the URL longer than 4096 bytes)
// leaves the listener as it was, without an expected issuer or a URL. None opens anything, and
// the attempt goes on to the browser once confirmed.
TEST_F(McpAuthorizationPageTest, APageNeedsTheAttemptsArmedListenerAndABuildableRequest) {
  std::optional<Error> withoutListener, unarmed, unbuildable;
  std::uint64_t issuerAfterFailure = 1, urlAfterFailure = 1;
  atConsent_ = [&](McpAuthorizationAttempt& a) {
    StateRecord<oauth::McpCallbackListener> kept = std::move(a.listener);
    auto opened = openMcpAuthorizationPage(runtime(), a);
    if (!opened) withoutListener = opened.error();
    a.listener = std::move(kept);
    a.listener->armed = 0;
    opened = openMcpAuthorizationPage(runtime(), a);
    if (!opened) unarmed = opened.error();
    a.listener->armed = 1;
    const std::pmr::string endpoint = a.discovery->server.authorizationEndpoint;
    a.discovery->server.authorizationEndpoint.append(4'096, 'p');
    const auto real = runtime().enterAwaitingTokens;
    runtime().enterAwaitingTokens = echoAwaitingTokens;
    opened = openMcpAuthorizationPage(runtime(), a);
    runtime().enterAwaitingTokens = real;
    if (!opened) unbuildable = opened.error();
    issuerAfterFailure = a.listener->issuerLength;
    urlAfterFailure = a.listener->authorizationUrlLength;
    a.discovery->server.authorizationEndpoint = endpoint;
  };
  start();
  ASSERT_TRUE(stepUntil([&] { return !opened_.empty(); }));
  EXPECT_EQ(withoutListener, Error::InvalidState);
  EXPECT_EQ(unarmed, Error::InvalidAuthorizationRequest);
  EXPECT_EQ(unbuildable, Error::InvalidAuthorizationRequest);
  EXPECT_EQ(issuerAfterFailure, 0u);
  EXPECT_EQ(urlAfterFailure, 0u);
  EXPECT_EQ(opens_, 1);
  ASSERT_NE(runtime().currentAttempt, nullptr);
  EXPECT_EQ(management_->activeAuthorization.phase, McpAuthorizationPhase::awaitingCallback);
  EXPECT_EQ(cancelMcpAuthorization(runtime(), std::string(runtime().currentAttempt->operationId)), 5);
}

TEST_F(McpAuthorizationPageTest, AnIssuerTheResourceDoesNotNameOpensNoPage) {
  beforeConfirming_ = [](McpDiscoveryResult& d) {
    for (std::pmr::string& named : d.resource.authorizationServers) named.append("/other");
  };
  start();
  ASSERT_TRUE(stepUntil([&] { return runtime().currentAttempt == nullptr; }));
  EXPECT_EQ(opens_, 0);
  EXPECT_TRUE(opened_.empty());
}

// The page itself answers BrowserUnavailable and keeps the URL it built but could not open; the
// attempt's own opening then ends the attempt.
TEST_F(McpAuthorizationPageTest, ABrowserThatDoesNotOpenEndsTheAttempt) {
  browserWorks_ = false;
  std::optional<Error> refused;
  std::uint64_t urlAfterFailure = 0;
  atConsent_ = [&](McpAuthorizationAttempt& a) {
    const auto real = runtime().enterAwaitingTokens;
    runtime().enterAwaitingTokens = echoAwaitingTokens;
    auto opened = openMcpAuthorizationPage(runtime(), a);
    runtime().enterAwaitingTokens = real;
    if (!opened) refused = opened.error();
    urlAfterFailure = a.listener->authorizationUrlLength;
    a.listener->authorizationUrlLength = 0;
  };
  start();
  ASSERT_TRUE(stepUntil([&] { return runtime().currentAttempt == nullptr; }));
  EXPECT_EQ(refused, Error::BrowserUnavailable);
  EXPECT_GT(urlAfterFailure, 0u);
  EXPECT_EQ(opens_, 2);
  EXPECT_FALSE(management_->activeAuthorization.present);
}

// How the waiting state's commit answers decides the page: a failure to persist, a refusal and
// an undetermined outcome each have their own error, and an echo that differs from what was asked
// for in any one field (or a client id that is not printable text) opens nothing. The answer the
// registry gave the first opening is kept and given again, changed, to later openings.
struct KeptAwaitingAnswer {
  std::uint64_t listenerTag = 0;
  std::string serverId, issuer, resource, redirectUri, clientId;
  std::vector<std::string> scopes;
};
McpAwaitingTokensAnswer (*realAwaitingTokens)(McpManagementState&, const McpAwaitingTokensRequest&) noexcept = nullptr;
std::optional<KeptAwaitingAnswer> keptAwaitingAnswer;
std::function<void(McpAwaitingTokensAnswer&)> changeAwaitingAnswer;
McpAwaitingTokensAnswer keptAwaitingTokens(McpManagementState& m, const McpAwaitingTokensRequest& q) noexcept {
  if (!keptAwaitingAnswer) {
    McpAwaitingTokensAnswer answer = realAwaitingTokens(m, q);
    KeptAwaitingAnswer& k = keptAwaitingAnswer.emplace();
    k.listenerTag = answer.listenerTag;
    k.serverId = answer.serverId.view();
    k.issuer = answer.issuer;
    k.resource = answer.resource;
    k.redirectUri = answer.redirectUri;
    k.clientId = answer.clientId;
    k.scopes.assign(answer.scopes.begin(), answer.scopes.end());
    return answer;
  }
  const KeptAwaitingAnswer& k = *keptAwaitingAnswer;
  McpAwaitingTokensAnswer answer;
  answer.code = 0;
  answer.listenerTag = k.listenerTag;
  (void)answer.serverId.assign(k.serverId);
  answer.issuer = k.issuer;
  answer.resource = k.resource;
  answer.redirectUri = k.redirectUri;
  answer.clientId = k.clientId;
  answer.scopes.assign(k.scopes.begin(), k.scopes.end());
  if (changeAwaitingAnswer) changeAwaitingAnswer(answer);
  return answer;
}

TEST_F(McpAuthorizationPageTest, TheCommittedWaitingStateMustEchoTheRequest) {
  realAwaitingTokens = runtime().enterAwaitingTokens;
  keptAwaitingAnswer.reset();
  changeAwaitingAnswer = nullptr;
  runtime().enterAwaitingTokens = keptAwaitingTokens;
  start();
  ASSERT_TRUE(stepUntil([&] { return !opened_.empty(); }));
  ASSERT_TRUE(keptAwaitingAnswer.has_value());
  ASSERT_NE(runtime().currentAttempt, nullptr);
  McpAuthorizationAttempt& a = *runtime().currentAttempt;
  oauth::McpCallbackListener& l = *a.listener;
  struct Case {
    const char* name;
    std::function<void(McpAwaitingTokensAnswer&)> change;
    Error error;
  };
  const Case cases[] = {
      {"not persisted", [](auto& e) { e.error = Error::StatePersistenceFailed; }, Error::StatePersistenceFailed},
      {"rejected", [](auto& e) { e.code = 1; }, Error::StateRejected},
      {"undetermined", [](auto& e) { e.code = 2; }, Error::StateOutcomeUnknown},
      {"another attempt", [](auto& e) { ++e.listenerTag; }, Error::InvalidAuthorizationRequest},
      {"another server", [](auto& e) { (void)e.serverId.assign("other"); }, Error::InvalidAuthorizationRequest},
      {"another issuer", [](auto& e) { e.issuer.append("/x"); }, Error::InvalidAuthorizationRequest},
      {"another resource", [](auto& e) { e.resource.append("x"); }, Error::InvalidAuthorizationRequest},
      {"a scope more", [](auto& e) { e.scopes.emplace_back("zzz"); }, Error::InvalidAuthorizationRequest},
      {"another redirect", [](auto& e) { e.redirectUri.append("x"); }, Error::InvalidAuthorizationRequest},
      {"a client id with a line feed", [](auto& e) { e.clientId.append("\n"); }, Error::InvalidAuthorizationRequest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    changeAwaitingAnswer = c.change;
    l.authorizationUrlLength = 0;  // as before the first opening
    EXPECT_THAT(openMcpAuthorizationPage(runtime(), a), ErrorIs(c.error));
    EXPECT_EQ(opens_, 1);
    EXPECT_EQ(l.authorizationUrlLength, 0u);
  }
  // The kept answer unchanged gets as far as the browser; the attempt is already waiting for the
  // redirect, so it cannot be moved there again and the opening ends in the wrong state.
  changeAwaitingAnswer = nullptr;
  l.authorizationUrlLength = 0;
  EXPECT_THAT(openMcpAuthorizationPage(runtime(), a), ErrorIs(Error::InvalidState));
  EXPECT_EQ(opens_, 2);
  EXPECT_EQ(management_->activeAuthorization.phase, McpAuthorizationPhase::awaitingCallback);
  runtime().enterAwaitingTokens = realAwaitingTokens;
  EXPECT_EQ(cancelMcpAuthorization(runtime(), std::string(a.operationId)), 5);
}

}  // namespace
}  // namespace app::mcp
