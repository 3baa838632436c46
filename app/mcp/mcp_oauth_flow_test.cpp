// MCP OAuth authorizations through the bridge router on the null platform: a fake OAuth server
// over TLS on 127.0.0.1 that is the MCP server, its protected-resource metadata and its
// authorization server; the fake browser following the authorization URL to our loopback
// listener; real registry files and the file credential store.
#include <gtest/gtest.h>

#include "app/mcp/mcp_authorization_callbacks.h"
#include "app/mcp/mcp_command_fixture_test.h"
#include "app/mcp/mcp_oauth_worker.h"
#include "app/mcp/mcp_refresh_scheduler.h"
#include "tests/support/fake_browser.h"
#include "tests/support/fake_oauth_server.h"

namespace app::mcp {
namespace {

using testing_support::FakeBrowser;
using testing_support::FakeOAuthServer;
using testing_support::RecordedRequest;

std::string serverRef(std::string_view id, std::uint64_t generation) {
  return R"({"serverId":")" + std::string(id) + R"(","expectedDesiredGeneration":")" + std::to_string(generation) + "\"}";
}

std::string encoded(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

class McpOAuthFlowTest : public testing::McpCommandTest {
 protected:
  void SetUp() override {
    McpCommandTest::SetUp();
    config_.caFile = fake_.caFile();
    openManagement();
    compose(false);
  }
  void compose(bool withEngine) {
    McpAuthorizationRuntime& r = composeRuntime(withEngine);
    r.oauthClientConfig = &config_;
    r.config.inherited.caFile = fake_.caFile();
    r.host.hostContext = this;
    r.host.openUrl = &McpOAuthFlowTest::openUrl;
    r.host.showConfirmationPrompt = &McpOAuthFlowTest::prompt;
    r.host.wakeMainLoop = &McpOAuthFlowTest::wake;
  }

  static bool openUrl(void* self, std::string_view url) noexcept {
    auto* t = static_cast<McpOAuthFlowTest*>(self);
    if (!t->browserWorks_) return false;
    std::lock_guard guard(t->lock_);
    t->opened_.emplace_back(url);
    return true;
  }
  static std::uint8_t prompt(void* self, std::string_view title, std::string_view message,
                             std::string_view label) noexcept {
    auto* t = static_cast<McpOAuthFlowTest*>(self);
    t->prompts_.push_back({std::string(title), std::string(message), std::string(label)});
    return t->promptAnswer_;
  }
  static void wake(void* self) noexcept { testing::Wakes::wake(&static_cast<McpOAuthFlowTest*>(self)->wakes_); }
  // The prompt that does not hold the step: it stays up until the test answers it.
  void promptWithoutWaiting() {
    runtime().host.beginConfirmationPrompt = &McpOAuthFlowTest::beginPrompt;
    runtime().host.endConfirmationPrompt = &McpOAuthFlowTest::endPrompt;
  }
  static bool beginPrompt(void* self, std::string_view title, std::string_view message, std::string_view label,
                          McpPromptAnswer answer) noexcept {
    auto* t = static_cast<McpOAuthFlowTest*>(self);
    if (t->promptUp_) return false;
    t->prompts_.push_back({std::string(title), std::string(message), std::string(label)});
    t->promptUp_ = true;
    t->promptSink_ = answer;
    return true;
  }
  static void endPrompt(void* self) noexcept {
    auto* t = static_cast<McpOAuthFlowTest*>(self);
    if (!t->promptUp_) return;
    t->promptUp_ = false;
    ++t->promptsEnded_;
  }
  // The user's answer to the prompt that is up, from the platform's loop.
  void answerPrompt(std::uint8_t answer) {
    ASSERT_TRUE(promptUp_);
    promptUp_ = false;
    promptSink_.answered(promptSink_.context, answer);
  }

  McpAuthorizationRuntime& runtime() { return *runtimeRecord_; }

  // Steps the runtime until the condition holds (each wait bounded).
  template <class F>
  bool stepUntil(F done) {
    return testing::stepFlowUntil(runtime(), wakes_, done);
  }
  bool phaseIs(McpAuthorizationPhase p) {
    return management_->activeAuthorization.present && management_->activeAuthorization.phase == p;
  }
  std::string openedUrl() {
    std::lock_guard guard(lock_);
    return opened_.empty() ? std::string() : opened_.back();
  }

  std::string createDynamic() {
    const std::string payload = R"({"displayName":"Tracker","endpoint":")" + fake_.url("/mcp") +
                                R"(","headerNames":[],"negotiation":"compat_only","timeoutMs":30000,"authMode":"oauth",)"
                                R"("registration":{"kind":"automatic","clientId":null,"tokenEndpointAuthMethod":null},)"
                                R"("expectedDesiredGeneration":"0"})";
    EXPECT_EQ(call("orvane.mcp.createHttpServer", payload), R"({"outcome":"saved","desiredGeneration":"1"})");
    return std::string(server(0)->id);
  }
  std::string authorize(std::string_view id, std::uint64_t generation) {
    const std::string started = call("orvane.mcp.authorizeOAuth", serverRef(id, generation));
    const std::string prefix = R"({"outcome":"started","operationId":")";
    EXPECT_EQ(started.rfind(prefix, 0), 0u) << started;
    return started.size() > prefix.size() + 2 ? started.substr(prefix.size(), started.size() - prefix.size() - 2) : "";
  }
  std::vector<RecordedRequest> requestsTo(std::string_view path) {
    std::vector<RecordedRequest> out;
    for (RecordedRequest& q : fake_.http().requests()) {
      if (q.target.substr(0, q.target.find('?')) == path) out.push_back(std::move(q));
    }
    return out;
  }
  // Whether some request to the MCP endpoint carried the last access token the server issued.
  bool mcpRequestCarriedTheToken() {
    const std::string bearer = "Bearer " + fake_.lastAccessToken();
    for (const RecordedRequest& q : requestsTo("/mcp")) {
      if (q.header("Authorization") == std::optional<std::string_view>(bearer)) return true;
    }
    return false;
  }
  // The refresh scheduler reviews the demand the refused token left: the server asks for sign-in,
  // its grant is gone and no lease is left waiting for a review.
  void expectTheReviewAsksForSignIn() {
    McpRefreshScheduler refresh;
    refresh.callbacks = mcpRefreshCallbacksFor(runtime(), {});
    refresh.enabled = true;
    EXPECT_TRUE(reviewReauthorizationDemands(refresh));
    EXPECT_EQ(server(0)->auth.oauth->status, kOAuthReauthRequired);
    EXPECT_FALSE(server(0)->auth.oauth->grant);
    EXPECT_TRUE(runtime().demandLeases.empty());
    // Reviewed once: nothing is left to apply.
    EXPECT_FALSE(reviewReauthorizationDemands(refresh));
  }
  std::string keyringValue(std::string_view locator) {
    std::ifstream in(keyring_.path(locator));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string redirectOf(std::string_view url) {
    const std::size_t at = url.find("redirect_uri=") + 13;
    std::string value(url.substr(at, url.find('&', at) - at));
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '%') {
        out += static_cast<char>(std::stoi(value.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += value[i];
      }
    }
    return out;
  }

  struct Prompt {
    std::string title, message, label;
  };
  FakeOAuthServer fake_;
  platform::http::ClientConfig config_;
  std::mutex lock_;
  std::vector<std::string> opened_;
  std::vector<Prompt> prompts_;
  std::uint8_t promptAnswer_ = 0;
  bool browserWorks_ = true;
  bool promptUp_ = false;
  McpPromptAnswer promptSink_;  // where the answer of the last prompt shown without waiting goes
  int promptsEnded_ = 0;
};

TEST_F(McpOAuthFlowTest, DynamicRegistrationEndToEnd) {
  fake_.setScopes({"mcp:tools"});
  const std::string id = createDynamic();
  EXPECT_EQ(server(0)->auth.oauth->status, kOAuthClientRegistrationRequired);
  const std::string operationId = authorize(id, 1);
  EXPECT_EQ(operationId.substr(0, 9), "mcp-auth-");
  ASSERT_TRUE(stepUntil([&] { return !openedUrl().empty() || runtime().currentAttempt == nullptr; }));
  const std::string url = openedUrl();
  ASSERT_FALSE(url.empty()) << "the attempt ended before the browser";
  EXPECT_TRUE(phaseIs(McpAuthorizationPhase::awaitingCallback));

  // The unauthenticated probe, then the metadata.
  const auto all = fake_.http().requests();
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all[0].target, "/mcp");
  EXPECT_FALSE(all[0].header("Authorization"));

  const std::string redirect = redirectOf(url);
  ASSERT_EQ(redirect.rfind("http://127.0.0.1:", 0), 0u) << url;
  ASSERT_EQ(prompts_.size(), 1u);
  EXPECT_EQ(prompts_[0].title, "Authorize MCP server");
  EXPECT_EQ(prompts_[0].label, "Continue to browser");
  EXPECT_EQ(prompts_[0].message, "Resource: \"" + fake_.url("/mcp") + "\"\nAuthorization server: \"" + fake_.origin() +
                                     "\"\nRedirect: \"" + redirect +
                                     "\"\nRegistration: \"automatic dynamic registration\"\n"
                                     "Client ID: \"(issued after registration)\"\n"
                                     "Token authentication: \"(selected after registration)\"\n"
                                     "Requested scopes:\n  \"mcp:tools\"");

  const auto registrations = requestsTo("/register");
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_EQ(registrations[0].body,
            R"({"client_name":"Orvane","redirect_uris":[")" + redirect +
                R"("],"grant_types":["authorization_code","refresh_token"],"response_types":["code"],)"
                R"("token_endpoint_auth_method":"none","application_type":"native"})");
  const std::string clientId(*server(0)->auth.oauth->registration.client_id);
  EXPECT_EQ(server(0)->auth.oauth->status, kOAuthAwaitingTokens);
  const std::string tail = "&code_challenge_method=S256&resource=" + encoded(fake_.url("/mcp"));
  EXPECT_EQ(url.substr(url.size() - tail.size()), tail);
  EXPECT_EQ(url.rfind(fake_.url("/authorize") + "?response_type=code&client_id=" + encoded(clientId) +
                          "&redirect_uri=" + encoded(redirect) + "&scope=mcp%3Atools&state=",
                      0),
            0u)
      << url;

  FakeBrowser browser({.caFile = fake_.caFile()});
  const testing_support::BrowserHop& last = browser.open(url);
  EXPECT_EQ(last.status, 200) << last.failure;
  EXPECT_EQ(last.body, oauth::kCallbackSuccessPage);
  ASSERT_TRUE(stepUntil([&] { return runtime().currentAttempt == nullptr; }));

  const auto tokens = requestsTo("/token");
  ASSERT_EQ(tokens.size(), 1u);
  const std::string& form = tokens[0].body;
  const std::string head = "grant_type=authorization_code&client_id=" + encoded(clientId) + "&code=";
  ASSERT_EQ(form.rfind(head, 0), 0u) << form;
  const std::size_t verifier = form.find("&code_verifier=") + 15;
  EXPECT_EQ(form.find('&', verifier) - verifier, 43u);
  const std::string ending = "&redirect_uri=" + encoded(redirect) + "&resource=" + encoded(fake_.url("/mcp"));
  EXPECT_EQ(form.substr(form.size() - ending.size()), ending);

  EXPECT_FALSE(management_->activeAuthorization.present);
  const McpOAuthState& o = *server(0)->auth.oauth;
  EXPECT_EQ(o.status, kOAuthReady);
  ASSERT_TRUE(o.grant);
  EXPECT_EQ(o.grant->token_revision, 1u);
  EXPECT_EQ(o.grant->access_token_ref.size(), 35u);
  ASSERT_TRUE(o.grant->refresh_token_ref);
  EXPECT_EQ(keyringValue(o.grant->access_token_ref), fake_.lastAccessToken());
  EXPECT_EQ(keyringValue(*o.grant->refresh_token_ref), fake_.lastRefreshToken());
  const std::string text = registryText();
  EXPECT_EQ(text.find(fake_.lastAccessToken()), std::string::npos);
  EXPECT_EQ(text.find(fake_.lastRefreshToken()), std::string::npos);
  EXPECT_EQ(text.find("oauth_operation\":{"), std::string::npos);
}

TEST_F(McpOAuthFlowTest, TheStoredTokensReachTheMcpConnectionsAfterTheRebind) {
  runtimeRecord_.reset();
  compose(true);
  const std::string id = createDynamic();
  (void)authorize(id, 1);
  ASSERT_TRUE(stepUntil([&] { return !openedUrl().empty(); }));
  FakeBrowser browser({.caFile = fake_.caFile()});
  ASSERT_EQ(browser.open(openedUrl()).status, 200);
  ASSERT_TRUE(stepUntil([&] { return runtime().currentAttempt == nullptr; }));
  ASSERT_EQ(server(0)->auth.oauth->status, kOAuthReady);
  // The attempt ended with a rebind of the MCP Runtime for the new generation.
  ASSERT_NE(runtime().rebindJob, nullptr);
  settle();
  EXPECT_EQ(runtime().leases.size(), 1u);
  EXPECT_EQ(management_->runtimeRebindState, 0);
  EXPECT_TRUE(mcpRequestCarriedTheToken()) << "no /mcp request carried the access token";
}

// The MCP endpoint refuses the token it issued as the rebind connects with it: the server turns
// "reauth_required", and the next authorization asks for the scopes the refusal named.
TEST_F(McpOAuthFlowTest, ARejectedTokenTurnsTheServerReauthRequiredAndTheNextPromptListsItsScopes) {
  runtimeRecord_.reset();
  compose(true);
  fake_.setScopes({"mcp:tools"});
  const std::string id = createDynamic();
  (void)authorize(id, 1);
  ASSERT_TRUE(stepUntil([&] { return !openedUrl().empty(); }));
  fake_.setInvalidTokenScope("admin mcp:tools");
  FakeBrowser browser({.caFile = fake_.caFile()});
  ASSERT_EQ(browser.open(openedUrl()).status, 200);
  ASSERT_TRUE(stepUntil([&] { return runtime().currentAttempt == nullptr; }));
  ASSERT_EQ(server(0)->auth.oauth->status, kOAuthReady);
  ASSERT_NE(runtime().rebindJob, nullptr);
  settle();
  ASSERT_TRUE(mcpRequestCarriedTheToken()) << "the rebind never sent the token";
  expectTheReviewAsksForSignIn();

  fake_.setInvalidTokenScope(std::nullopt);
  prompts_.clear();
  promptAnswer_ = 1;  // declined: the attempt ends at the prompt
  (void)authorize(id, management_->registry.document.generation);
  ASSERT_TRUE(stepUntil([&] { return runtime().currentAttempt == nullptr; }));
  ASSERT_EQ(prompts_.size(), 1u);
  const std::string scopes = "Requested scopes:\n  \"admin\"\n  \"mcp:tools\"";
  const std::string& message = prompts_[0].message;
  ASSERT_GE(message.size(), scopes.size());
  EXPECT_EQ(message.substr(message.size() - scopes.size()), scopes) << message;
}

// A token the server stops taking, met by a connection test: the test's refused token leaves a
// demand that is reviewed as a live connection's is, the server then asks for sign-in, and signing
// in starts, nothing else running.
TEST_F(McpOAuthFlowTest, ATokenRefusedToAConnectionTestAsksForSignInWhichThenCompletes) {
  runtimeRecord_.reset();
  compose(true);
  fake_.setScopes({"mcp:tools"});
  const std::string id = createDynamic();
  (void)authorize(id, 1);
  ASSERT_TRUE(stepUntil([&] { return !openedUrl().empty(); }));
  FakeBrowser browser({.caFile = fake_.caFile()});
  ASSERT_EQ(browser.open(openedUrl()).status, 200);
  ASSERT_TRUE(stepUntil([&] { return runtime().currentAttempt == nullptr; }));
  ASSERT_EQ(server(0)->auth.oauth->status, kOAuthReady);
  settle();

  fake_.setInvalidTokenScope("mcp:tools");  // the token is revoked
  const std::uint64_t generation = management_->registry.document.generation;
  ASSERT_EQ(call("orvane.mcp.testConnection", serverRef(id, generation)), R"({"outcome":"started"})");
  settle();
  ASSERT_EQ(runtime().connectionTest, nullptr);
  ASSERT_TRUE(mcpRequestCarriedTheToken()) << "the connection test never sent the token";
  expectTheReviewAsksForSignIn();

  fake_.setInvalidTokenScope(std::nullopt);
  const auto urls = [&] {
    std::lock_guard guard(lock_);
    return opened_.size();
  };
  const std::size_t before = urls();
  (void)authorize(id, management_->registry.document.generation);
  EXPECT_NE(runtime().currentAttempt, nullptr);
  // The sign-in again, under a new consent, goes through the browser to the tokens.
  ASSERT_TRUE(stepUntil([&] { return urls() > before || runtime().currentAttempt == nullptr; }));
  ASSERT_GT(urls(), before) << "the second sign-in ended before the browser";
  ASSERT_EQ(browser.open(openedUrl()).status, 200);
  ASSERT_TRUE(stepUntil([&] { return runtime().currentAttempt == nullptr; }));
  EXPECT_EQ(server(0)->auth.oauth->status, kOAuthReady);
}

// A challenge without a scope: the consent sheet and the authorization request ask for the
// scopes the metadata supports.
TEST_F(McpOAuthFlowTest, WithoutAChallengeScopeTheMetadataScopesAreRequested) {
  fake_.setScopes({"mcp"});
  fake_.setChallengeScope(false);
  const std::string id = createDynamic();
  (void)authorize(id, 1);
  ASSERT_TRUE(stepUntil([&] { return !openedUrl().empty() || runtime().currentAttempt == nullptr; }));
  const std::string url = openedUrl();
  ASSERT_FALSE(url.empty()) << "the attempt ended before the browser";
  EXPECT_NE(url.find("&scope=mcp&state="), std::string::npos) << url;
  ASSERT_EQ(prompts_.size(), 1u);
  const std::string scopes = "Requested scopes:\n  \"mcp\"";
  ASSERT_GE(prompts_[0].message.size(), scopes.size());
  EXPECT_EQ(prompts_[0].message.substr(prompts_[0].message.size() - scopes.size()), scopes) << prompts_[0].message;
}

TEST_F(McpOAuthFlowTest, DecliningTheConsentOpensNoOperation) {
  const std::string id = createDynamic();
  promptAnswer_ = 1;
  (void)authorize(id, 1);
  ASSERT_TRUE(stepUntil([&] { return runtime().currentAttempt == nullptr; }));
  EXPECT_EQ(prompts_.size(), 1u);
  EXPECT_TRUE(requestsTo("/register").empty());
  EXPECT_TRUE(opened_.empty());
  EXPECT_FALSE(management_->registry.document.oauth_operation);
  EXPECT_EQ(server(0)->auth.oauth->status, kOAuthClientRegistrationRequired);
  EXPECT_EQ(management_->registry.document.generation, 1u);
}

// The consent that does not hold the UI thread: the attempt waits in its consent while the step
// and the bridge go on, and the answer, brought by the wake, lets the next step go on to the
// registration and the browser.
TEST_F(McpOAuthFlowTest, TheAttemptWaitsInItsConsentAndTheAnswerGoesOnInTheNextStep) {
  promptWithoutWaiting();
  fake_.setScopes({"mcp:tools"});
  const std::string id = createDynamic();
  (void)authorize(id, 1);
  ASSERT_TRUE(stepUntil([&] { return promptUp_; }));
  EXPECT_TRUE(phaseIs(McpAuthorizationPhase::prepared));
  ASSERT_EQ(prompts_.size(), 1u);
  EXPECT_EQ(prompts_[0].title, "Authorize MCP server");
  EXPECT_EQ(prompts_[0].label, "Continue to browser");
  // While it is up: steps collect nothing, nothing is sent, and the page's calls are answered.
  EXPECT_FALSE(runMcpAuthorizationFlow(runtime()));
  EXPECT_FALSE(runMcpAuthorizationFlow(runtime()));
  EXPECT_TRUE(requestsTo("/register").empty());
  EXPECT_EQ(call("orvane.mcp.authorizeOAuth", serverRef(id, 1)), R"({"outcome":"busy","operationId":null})");
  EXPECT_NE(runtime().currentAttempt, nullptr);

  const std::uint64_t seen = wakes_.seen();
  answerPrompt(0);
  EXPECT_GT(wakes_.seen(), seen) << "the answer did not wake the loop";
  EXPECT_TRUE(requestsTo("/register").empty()) << "the answer went on before the next step";
  EXPECT_TRUE(runMcpAuthorizationFlow(runtime()));
  ASSERT_TRUE(stepUntil([&] { return !openedUrl().empty() || runtime().currentAttempt == nullptr; }));
  ASSERT_FALSE(openedUrl().empty()) << "the attempt ended before the browser";
  EXPECT_EQ(requestsTo("/register").size(), 1u);
  FakeBrowser browser({.caFile = fake_.caFile()});
  ASSERT_EQ(browser.open(openedUrl()).status, 200);
  ASSERT_TRUE(stepUntil([&] { return runtime().currentAttempt == nullptr; }));
  EXPECT_EQ(server(0)->auth.oauth->status, kOAuthReady);
  EXPECT_EQ(promptsEnded_, 0);
}

// Declined (Cancel, or the dialog closed) or not available: the attempt ends with nothing sent
// and nothing opened.
TEST_F(McpOAuthFlowTest, AnyConsentAnswerButTheConfirmationEndsTheAttempt) {
  promptWithoutWaiting();
  const std::string id = createDynamic();
  for (const std::uint8_t answer : {std::uint8_t{1}, std::uint8_t{2}}) {
    SCOPED_TRACE(static_cast<int>(answer));
    (void)authorize(id, management_->registry.document.generation);
    ASSERT_TRUE(stepUntil([&] { return promptUp_; }));
    answerPrompt(answer);
    ASSERT_TRUE(stepUntil([&] { return runtime().currentAttempt == nullptr; }));
    EXPECT_TRUE(requestsTo("/register").empty());
    EXPECT_TRUE(opened_.empty());
    EXPECT_FALSE(management_->activeAuthorization.present);
    EXPECT_FALSE(management_->registry.document.oauth_operation);
    EXPECT_EQ(server(0)->auth.oauth->status, kOAuthClientRegistrationRequired);
  }
  EXPECT_EQ(promptsEnded_, 0);
}

// A cancel from the page, then the shutdown, each with the consent up: the prompt is taken down
// unanswered, the attempt ends, and an answer that comes after it changes nothing.
TEST_F(McpOAuthFlowTest, ACancelOrAShutdownWithTheConsentUpTakesItDownAndEndsTheAttempt) {
  promptWithoutWaiting();
  const std::string id = createDynamic();
  const std::string operationId = authorize(id, 1);
  ASSERT_TRUE(stepUntil([&] { return promptUp_; }));
  EXPECT_EQ(call("orvane.mcp.cancelAuthorization", R"({"operationId":")" + operationId + "\"}"),
            R"({"outcome":"cancelled"})");
  EXPECT_EQ(promptsEnded_, 1);
  EXPECT_EQ(runtime().currentAttempt, nullptr);
  EXPECT_FALSE(management_->activeAuthorization.present);
  promptSink_.answered(promptSink_.context, 0);  // too late: the prompt was taken down
  EXPECT_FALSE(runMcpAuthorizationFlow(runtime()));
  EXPECT_TRUE(requestsTo("/register").empty());

  (void)authorize(id, management_->registry.document.generation);
  ASSERT_TRUE(stepUntil([&] { return promptUp_; }));
  stopMcpAuthorizationRuntime(runtime());
  EXPECT_EQ(promptsEnded_, 2);
  EXPECT_EQ(runtime().currentAttempt, nullptr);
  promptSink_.answered(promptSink_.context, 0);
  EXPECT_FALSE(runMcpAuthorizationFlow(runtime()));
  EXPECT_TRUE(requestsTo("/register").empty());
  EXPECT_TRUE(opened_.empty());
  openManagement();  // the next start reads what was left
  EXPECT_FALSE(management_->registry.document.oauth_operation);
  EXPECT_EQ(server(0)->auth.oauth->status, kOAuthClientRegistrationRequired);
}

TEST_F(McpOAuthFlowTest, RegistrationAnswersDecideWhatIsLeft) {
  struct Case {
    int status;
    std::string error;
    std::string_view statusAfter;
  };
  const Case cases[] = {{400, "invalid_client_metadata", kOAuthClientRegistrationRequired},
                        {400, "something_else", kOAuthReauthRequired},
                        {500, "", kOAuthReauthRequired}};
  const std::string id = createDynamic();
  std::uint64_t generation = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    FakeOAuthServer::Knob knob;
    knob.status = c.status;
    knob.error = c.error;
    fake_.setKnob("register", knob);
    (void)authorize(id, generation);
    ASSERT_TRUE(stepUntil([&] { return runtime().currentAttempt == nullptr; }));
    EXPECT_FALSE(management_->registry.document.oauth_operation);
    EXPECT_EQ(server(0)->auth.oauth->status, c.statusAfter);
    EXPECT_TRUE(opened_.empty());
    generation = management_->registry.document.generation;
  }
}

TEST_F(McpOAuthFlowTest, AnAuthorizationErrorFromTheBrowserEndsWithoutATokenRequest) {
  const std::string id = createDynamic();
  FakeOAuthServer::Knob knob;
  knob.error = "access_denied";
  fake_.setKnob("authorize", knob);
  (void)authorize(id, 1);
  ASSERT_TRUE(stepUntil([&] { return !openedUrl().empty(); }));
  FakeBrowser browser({.caFile = fake_.caFile()});
  const testing_support::BrowserHop& last = browser.open(openedUrl());
  EXPECT_EQ(last.status, 400);
  EXPECT_EQ(last.body, oauth::kCallbackErrorPage);
  ASSERT_TRUE(stepUntil([&] { return runtime().currentAttempt == nullptr; }));
  EXPECT_TRUE(requestsTo("/token").empty());
  EXPECT_FALSE(management_->registry.document.oauth_operation);
  EXPECT_EQ(server(0)->auth.oauth->status, kOAuthAwaitingTokens);  // registered, still waiting
}

TEST_F(McpOAuthFlowTest, AMissingIssuerIsRefusedAndTheWaitGoesOn) {
  const std::string id = createDynamic();
  fake_.setNoIss(true);
  const std::string operationId = authorize(id, 1);
  ASSERT_TRUE(stepUntil([&] { return !openedUrl().empty(); }));
  FakeBrowser browser({.caFile = fake_.caFile()});
  const testing_support::BrowserHop& last = browser.open(openedUrl());
  EXPECT_EQ(last.status, 400);
  EXPECT_EQ(last.body, oauth::kCallbackInvalidPage);
  EXPECT_FALSE(runMcpAuthorizationFlow(runtime()));
  EXPECT_TRUE(phaseIs(McpAuthorizationPhase::awaitingCallback));

  // Cancel during the wait: the port stops listening and no operation is left.
  const std::string redirect = redirectOf(openedUrl());
  EXPECT_EQ(call("orvane.mcp.cancelAuthorization", R"({"operationId":")" + operationId + "\"}"),
            R"({"outcome":"cancelled"})");
  FakeBrowser late({.caFile = fake_.caFile()});
  EXPECT_EQ(late.open(redirect + "?code=x&state=y").status, 0);
  EXPECT_FALSE(management_->registry.document.oauth_operation);
  EXPECT_FALSE(management_->activeAuthorization.present);
}

TEST_F(McpOAuthFlowTest, CancelDuringAHangingTokenRequestLeavesReauthRequired) {
  const std::string id = createDynamic();
  FakeOAuthServer::Knob knob;
  knob.hang = true;
  fake_.setKnob("token", knob);
  const std::string operationId = authorize(id, 1);
  ASSERT_TRUE(stepUntil([&] { return !openedUrl().empty(); }));
  FakeBrowser browser({.caFile = fake_.caFile()});
  EXPECT_EQ(browser.open(openedUrl()).status, 200);
  ASSERT_TRUE(stepUntil([&] { return phaseIs(McpAuthorizationPhase::exchanging); }));
  // The token request is on its way (the fake holds it).
  for (int i = 0; i < 500 && requestsTo("/token").empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(requestsTo("/token").size(), 1u);
  EXPECT_EQ(call("orvane.mcp.cancelAuthorization", R"({"operationId":")" + operationId + "\"}"),
            R"({"outcome":"saved_recovery_required"})");
  EXPECT_EQ(server(0)->auth.oauth->status, kOAuthReauthRequired);
  EXPECT_FALSE(management_->registry.document.oauth_operation);
  EXPECT_EQ(runtime().currentAttempt, nullptr);
}

TEST_F(McpOAuthFlowTest, ShutdownDuringTheExchangeLeavesReauthRequiredAfterARestart) {
  const std::string id = createDynamic();
  FakeOAuthServer::Knob knob;
  knob.hang = true;
  fake_.setKnob("token", knob);
  (void)authorize(id, 1);
  ASSERT_TRUE(stepUntil([&] { return !openedUrl().empty(); }));
  FakeBrowser browser({.caFile = fake_.caFile()});
  EXPECT_EQ(browser.open(openedUrl()).status, 200);
  ASSERT_TRUE(stepUntil([&] { return phaseIs(McpAuthorizationPhase::exchanging); }));
  for (int i = 0; i < 500 && requestsTo("/token").empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(requestsTo("/token").size(), 1u);
  stopMcpAuthorizationRuntime(runtime());
  EXPECT_EQ(runtime().currentAttempt, nullptr);
  openManagement();  // the next start reads what was left
  EXPECT_EQ(server(0)->auth.oauth->status, kOAuthReauthRequired);
  EXPECT_FALSE(management_->registry.document.oauth_operation);
}

TEST_F(McpOAuthFlowTest, TheLongestTokenIsStoredAndOneByteMoreIsNot) {
  for (const std::size_t size : {std::size_t{16'384}, std::size_t{16'385}}) {
    SCOPED_TRACE(size);
    management_.reset();
    tmp_.write("mcp/registry.json", "");
    ::unlink((tmp_.path() + "/mcp/registry.json").c_str());
    openManagement();
    runtimeRecord_->context = management_.get();
    opened_.clear();
    const std::string id = createDynamic();
    FakeOAuthServer::Knob knob;
    knob.status = 200;
    knob.body = R"({"access_token":")" + std::string(size, 'T') +
                R"(","token_type":"Bearer","expires_in":3600,"refresh_token":"r-1"})";
    fake_.setKnob("token", knob);
    (void)authorize(id, 1);
    ASSERT_TRUE(stepUntil([&] { return !openedUrl().empty(); }));
    FakeBrowser browser({.caFile = fake_.caFile()});
    EXPECT_EQ(browser.open(openedUrl()).status, 200);
    ASSERT_TRUE(stepUntil([&] { return runtime().currentAttempt == nullptr; }));
    const McpOAuthState& o = *server(0)->auth.oauth;
    if (size == 16'384) {
      EXPECT_EQ(o.status, kOAuthReady);
      ASSERT_TRUE(o.grant);
      EXPECT_EQ(keyringValue(o.grant->access_token_ref), std::string(size, 'T'));
    } else {
      EXPECT_EQ(o.status, kOAuthReauthRequired);
      EXPECT_FALSE(o.grant);
    }
  }
}

TEST_F(McpOAuthFlowTest, APreRegisteredConfidentialClientSendsNoRegistration) {
  fake_.setAuthMethod("client_secret_basic");
  const std::string payload = R"({"displayName":"Tracker","endpoint":")" + fake_.url("/mcp") +
                              R"(","headerNames":[],"negotiation":"compat_only","timeoutMs":30000,"authMode":"oauth",)"
                              R"("registration":{"kind":"pre_registered","clientId":"cli ent","tokenEndpointAuthMethod":"client_secret_basic"},)"
                              R"("expectedDesiredGeneration":"0"})";
  ASSERT_EQ(call("orvane.mcp.createHttpServer", payload), R"({"outcome":"saved","desiredGeneration":"1"})");
  const std::string id(server(0)->id);
  EXPECT_EQ(call("orvane.mcp.captureSecret", R"({"serverId":")" + id +
                                                 R"(","expectedDesiredGeneration":"1","slot":{"kind":"oauth_client_secret","name":null},"secret":"s p"})"),
            R"({"outcome":"saved","desiredGeneration":"2"})");
  EXPECT_EQ(server(0)->auth.oauth->status, kOAuthConsentRequired);
  (void)authorize(id, 2);
  ASSERT_TRUE(stepUntil([&] { return !openedUrl().empty() || runtime().currentAttempt == nullptr; }));
  ASSERT_FALSE(openedUrl().empty()) << prompts_.size() << " " << registryText();
  EXPECT_NE(openedUrl().find("&client_id=cli%20ent&"), std::string::npos) << openedUrl();
  EXPECT_TRUE(requestsTo("/register").empty());
  ASSERT_NE(prompts_.size(), 0u);
  EXPECT_NE(prompts_[0].message.find("Registration: \"pre_registered\"\nClient ID: \"cli ent\"\n"
                                     "Token authentication: \"client_secret_basic\"\n"),
            std::string::npos)
      << prompts_[0].message;
  FakeBrowser browser({.caFile = fake_.caFile()});
  (void)browser.open(openedUrl());
  ASSERT_TRUE(stepUntil([&] { return runtime().currentAttempt == nullptr; }));
  const auto tokens = requestsTo("/token");
  ASSERT_EQ(tokens.size(), 1u);
  // base64 of "cli%20ent:s%20p"
  EXPECT_EQ(tokens[0].header("Authorization"), "Basic Y2xpJTIwZW50OnMlMjBw");
  EXPECT_EQ(tokens[0].body.find("client_secret"), std::string::npos);
}

// The scopes an attempt asks for are the challenge's and the consent's, at most 128 distinct: a
// sign-in again whose challenge brings one scope more than fits ends before the consent prompt,
// with nothing opened; one that fits lists every scope, sorted.
TEST_F(McpOAuthFlowTest, TheRequestedScopesStopAtOneHundredAndTwentyEight) {
  fake_.setAuthMethod("client_secret_post");
  std::vector<std::string> consented;
  for (int i = 0; i < 127; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "s%03d", i);
    consented.emplace_back(name);
  }
  fake_.setScopes(consented);
  const std::string payload = R"({"displayName":"Tracker","endpoint":")" + fake_.url("/mcp") +
                              R"(","headerNames":[],"negotiation":"compat_only","timeoutMs":30000,"authMode":"oauth",)"
                              R"("registration":{"kind":"pre_registered","clientId":"client-1","tokenEndpointAuthMethod":"client_secret_post"},)"
                              R"("expectedDesiredGeneration":"0"})";
  ASSERT_EQ(call("orvane.mcp.createHttpServer", payload), R"({"outcome":"saved","desiredGeneration":"1"})");
  const std::string id(server(0)->id);
  ASSERT_EQ(call("orvane.mcp.captureSecret", R"({"serverId":")" + id +
                                                 R"(","expectedDesiredGeneration":"1","slot":{"kind":"oauth_client_secret","name":null},"secret":"cs"})"),
            R"({"outcome":"saved","desiredGeneration":"2"})");
  // The first sign-in records the consent to the 127 scopes; it is left waiting for its tokens.
  const std::string first = authorize(id, 2);
  ASSERT_TRUE(stepUntil([&] { return !openedUrl().empty() || runtime().currentAttempt == nullptr; }));
  ASSERT_FALSE(openedUrl().empty());
  EXPECT_EQ(call("orvane.mcp.cancelAuthorization", R"({"operationId":")" + first + "\"}"), R"({"outcome":"cancelled"})");
  ASSERT_EQ(server(0)->auth.oauth->status, kOAuthAwaitingTokens);
  ASSERT_EQ(server(0)->auth.oauth->consent->scopes.size(), 127u);
  opened_.clear();

  struct Case {
    std::vector<std::string> challenge;
    bool prompted;
  };
  const Case cases[] = {{{"t1"}, true}, {{"t1", "t2"}, false}, {{"s000", "t1"}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.challenge.size());
    prompts_.clear();
    promptAnswer_ = 1;  // declined: the attempt ends at the prompt when it gets there
    fake_.setScopes(c.challenge);
    (void)authorize(id, management_->registry.document.generation);
    ASSERT_TRUE(stepUntil([&] { return runtime().currentAttempt == nullptr; }));
    EXPECT_TRUE(openedUrl().empty());
    EXPECT_FALSE(management_->activeAuthorization.present);
    ASSERT_EQ(prompts_.size(), c.prompted ? 1u : 0u);
    if (!c.prompted) continue;
    std::string listed = "Requested scopes:";
    for (const std::string& scope : consented) listed += "\n  \"" + scope + "\"";
    for (const std::string& scope : c.challenge)
      if (scope[0] == 't') listed += "\n  \"" + scope + "\"";
    const std::string& message = prompts_[0].message;
    ASSERT_GE(message.size(), listed.size());
    EXPECT_EQ(message.substr(message.size() - listed.size()), listed);
  }
}

}  // namespace
}  // namespace app::mcp
