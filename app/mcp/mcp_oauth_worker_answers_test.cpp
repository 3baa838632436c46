// The worker's answers that need a real peer: a token endpoint whose answer the worker must judge
// by its media type, a cancel that comes while the token request is in flight, and a callback
// wait that reaches the attempt's deadline without a valid callback; and the runtime's exchange
// override, which the workers it starts send their requests through.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <string>
#include <thread>

#include "app/mcp/mcp_authorization.h"
#include "app/mcp/mcp_oauth_worker.h"
#include "app/mcp/mcp_oauth_worker_order_test.h"
#include "app/oauth/callback_server.h"
#include "app/oauth/exchange_guard.h"
#include "app/oauth/pkce.h"
#include "tests/support/fake_oauth_server.h"
#include "tests/support/tls_http_server.h"

namespace app::mcp {
namespace {

using M = oauth::TokenEndpointAuthMethod;

constexpr std::string_view kTokenBody = R"({"access_token":"at-1","token_type":"Bearer","expires_in":3600})";

// A sound exchange order for a public client against the server's /token.
void exchangeOrder(McpOAuthWorker& w, McpDiscoveryResult& discovery, testing_support::TlsHttpServer& peer) {
  discovery = testing::discoveredServer(peer.server.url(""), peer.server.url("/token"));
  w.clientConfig = &peer.config;
  testing::fillSoundOrder(w, McpOAuthOrderKind::exchange, discovery);
}

// Tokens come only from a 200 that says it is JSON: the same body under another media type is an
// answer the worker cannot read, whose effect on the server (a consumed code) is unknown.
TEST(McpOAuthWorkerAnswers, OnlyAJsonTokenAnswerGivesTokens) {
  struct Case {
    const char* contentType;
    McpOAuthResultKind kind;
  };
  const Case cases[] = {
      {"application/json", McpOAuthResultKind::tokensReceived},
      {"application/json; charset=utf-8", McpOAuthResultKind::tokensReceived},
      {"text/plain", McpOAuthResultKind::failed},
      {"text/html", McpOAuthResultKind::failed},
  };
  for (const Case& c : cases) {
    testing_support::TlsHttpServer peer;
    testing_support::ScriptedResponse answer;
    answer.headers = {{"Content-Type", c.contentType}};
    answer.body = std::string(kTokenBody);
    peer.server.enqueue(answer);
    McpDiscoveryResult discovery;
    McpOAuthWorker w(systemStateAllocator());
    exchangeOrder(w, discovery, peer);
    constexpr std::uint64_t kIssuedAtMs = 1'700'000'000'000;
    w.order.issuedAtMs = kIssuedAtMs;
    runMcpOAuthWorker(w);
    ASSERT_EQ(w.finished.load(), 1) << c.contentType;
    EXPECT_EQ(peer.server.requests().size(), 1u) << c.contentType;
    EXPECT_EQ(w.result.kind, c.kind) << c.contentType;
    if (c.kind == McpOAuthResultKind::tokensReceived) {
      ASSERT_TRUE(w.result.tokens.has_value()) << c.contentType;
      EXPECT_EQ(w.result.tokens->accessToken.view(), "at-1") << c.contentType;
      // The expiry counts from the order's issued-at, the clock reading taken when it was made.
      EXPECT_TRUE(w.result.tokens->expiryPresent) << c.contentType;
      EXPECT_EQ(w.result.tokens->expiresAtUnixMs, kIssuedAtMs + 3'600'000) << c.contentType;
    } else {
      EXPECT_EQ(w.result.failure, McpOAuthFailureClass::outcomeUnknown) << c.contentType;
      EXPECT_FALSE(w.result.tokens.has_value()) << c.contentType;
    }
  }
}

// A registered confidential client outlives the request that read it: its client id and secret,
// both longer than a string keeps inline, are the server's, held in the result's own memory after
// the worker's request buffers are gone; the method is the one the server lists.
TEST(McpOAuthWorkerAnswers, ARegisteredClientIsTheServersAndOutlivesItsRequest) {
  const std::string clientId = "registered-client-" + std::string(40, 'i');
  const std::string secret = "registered-secret-" + std::string(48, 's');
  testing_support::TlsHttpServer peer;
  testing_support::ScriptedResponse answer;
  answer.status = 201;
  answer.headers = {{"Content-Type", "application/json"}};
  answer.body = R"({"client_id":")" + clientId + R"(","client_secret":")" + secret +
                R"(","client_secret_expires_at":0,"token_endpoint_auth_method":"client_secret_basic"})";
  peer.server.enqueue(answer);
  McpDiscoveryResult discovery =
      testing::discoveredServer(peer.server.url(""), peer.server.url("/token"), peer.server.url("/register"));
  discovery.server.tokenAuthMethods = {M::client_secret_post, M::client_secret_basic};
  McpOAuthWorker w(systemStateAllocator());
  w.clientConfig = &peer.config;
  testing::fillSoundOrder(w, McpOAuthOrderKind::registration, discovery);
  runMcpOAuthWorker(w);
  ASSERT_EQ(w.finished.load(), 1);
  const auto requests = peer.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/register");
  EXPECT_NE(requests[0].body.find(R"("token_endpoint_auth_method":"client_secret_basic")"), std::string::npos);
  ASSERT_EQ(w.result.kind, McpOAuthResultKind::registered);
  ASSERT_TRUE(w.result.registration.has_value());
  EXPECT_EQ(std::string_view(w.result.registration->clientId), clientId);
  ASSERT_TRUE(w.result.registration->clientSecret.has_value());
  EXPECT_EQ(w.result.registration->clientSecret->view(), secret);
  EXPECT_EQ(w.result.registration->method, M::client_secret_basic);
}

// A cancel that comes once the token request has reached the server cannot say whether the code
// was consumed: class 4, not the class of a request never sent.
TEST(McpOAuthWorkerAnswers, ACancelWhileTheTokenRequestIsInFlightLeavesTheOutcomeUnknown) {
  testing_support::TlsHttpServer peer;
  testing_support::ScriptedResponse hang;
  hang.fault = testing_support::ScriptedResponse::Fault::HangBeforeHead;
  peer.server.enqueue(hang);
  McpDiscoveryResult discovery;
  McpOAuthWorker w(systemStateAllocator());
  exchangeOrder(w, discovery, peer);
  std::thread worker([&] { runMcpOAuthWorker(w); });
  ASSERT_TRUE(peer.server.waitForRequests(1, std::chrono::seconds(30)));
  EXPECT_EQ(w.finished.load(), 0);
  cancelMcpOAuthWorker(w);
  worker.join();
  ASSERT_EQ(w.finished.load(), 1);
  EXPECT_EQ(w.result.kind, McpOAuthResultKind::failed);
  EXPECT_EQ(w.result.failure, McpOAuthFailureClass::outcomeUnknown);
  peer.server.stop();
}

// Discovery sends only reads: whichever of its two documents fails, the failure leaves the
// authorization server untouched (class 0); both found give the records.
TEST(McpOAuthWorkerAnswers, ADiscoveryThatFailsAtEitherDocumentLeavesTheServerUntouched) {
  using Knob = testing_support::FakeOAuthServer::Knob;
  struct Case {
    const char* route;  // the document refused, none for both answered
    McpOAuthResultKind kind;
    bool secondServer = false;  // the resource names a second authorization server after the fake
  };
  const Case cases[] = {{nullptr, McpOAuthResultKind::discovered},
                        {"prm", McpOAuthResultKind::failed},
                        {"asm", McpOAuthResultKind::failed},
                        // The first server named is the one asked; the second (a closed port) never is.
                        {nullptr, McpOAuthResultKind::discovered, true}};
  for (const Case& c : cases) {
    testing_support::FakeOAuthServer fake;
    if (c.route != nullptr) fake.setKnob(c.route, Knob{.status = 500});
    if (c.secondServer) {
      fake.setKnob("prm", Knob{.status = 200,
                               .body = R"({"resource":")" + fake.url("/mcp") + R"(","authorization_servers":[")" +
                                       fake.origin() + R"(","https://127.0.0.1:1"]})"});
    }
    platform::http::ClientConfig config;
    config.caFile = fake.caFile();
    McpOAuthWorker w(systemStateAllocator());
    w.deadlineNs = oauth::monotonicNowNs() + 60'000'000'000;
    w.clientConfig = &config;
    w.order.kind = McpOAuthOrderKind::discovery;
    w.order.serverUrl = fake.url("/mcp");
    runMcpOAuthWorker(w);
    const char* what = c.route != nullptr ? c.route : c.secondServer ? "two servers" : "both";
    ASSERT_EQ(w.finished.load(), 1) << what;
    EXPECT_EQ(w.result.kind, c.kind) << what;
    if (c.kind == McpOAuthResultKind::failed) {
      EXPECT_EQ(w.result.failure, McpOAuthFailureClass::refusedBeforeSending) << what;
      EXPECT_FALSE(w.result.discovered.has_value()) << what;
    } else {
      ASSERT_TRUE(w.result.discovered.has_value()) << what;
      EXPECT_EQ(std::string_view(w.result.discovered->server.issuer), fake.origin()) << what;
    }
  }
}

// Sends one request to the listener and reads its answer's status line.
std::string getFrom(std::uint16_t port, const std::string& target) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_GE(s, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(::send(s, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string answer;
  char chunk[1024];
  for (ssize_t n; (n = ::recv(s, chunk, sizeof chunk, 0)) > 0;) answer.append(chunk, static_cast<std::size_t>(n));
  ::close(s);
  return answer.substr(0, answer.find("\r\n"));
}

// A callback wait whose only request names another state reaches the attempt's deadline: a
// failure before sending, holding no code.
TEST(McpOAuthWorkerAnswers, ACallbackWaitThatReachesItsDeadlineFailsWithoutACode) {
  auto listener = oauth::prepareMcpCallbackListener(oauth::systemRandomSource());
  ASSERT_TRUE(listener.has_value());
  oauth::McpCallbackListener& l = **listener;
  McpOAuthWorker w(systemStateAllocator());
  w.order.kind = McpOAuthOrderKind::callback;
  w.order.listener = &l;
  w.deadlineNs = oauth::monotonicNowNs() + 3'000'000'000;
  std::thread worker([&] { runMcpOAuthWorker(w); });
  const std::string wrongState(43, 'x');
  EXPECT_EQ(getFrom(l.socket.port, "/auth/callback?code=stolen-code&state=" + wrongState).substr(0, 12), "HTTP/1.1 400");
  worker.join();
  ASSERT_EQ(w.finished.load(), 1);
  EXPECT_EQ(w.result.kind, McpOAuthResultKind::failed);
  EXPECT_EQ(w.result.failure, McpOAuthFailureClass::refusedBeforeSending);
  EXPECT_TRUE(w.result.code.view().empty());
  EXPECT_EQ(w.result.listenerId, 0u);
  oauth::stopMcpCallbackListener(l);
}

// A valid callback whose serving still ends in an error (here an Expect the server cannot meet,
// after the handler took the code) is a failure before sending: the code taken is dropped, not
// handed on as received.
TEST(McpOAuthWorkerAnswers, AServingErrorAfterAValidCallbackFailsWithoutACode) {
  auto listener = oauth::prepareMcpCallbackListener(oauth::systemRandomSource());
  ASSERT_TRUE(listener.has_value());
  oauth::McpCallbackListener& l = **listener;
  McpOAuthWorker w(systemStateAllocator());
  w.order.kind = McpOAuthOrderKind::callback;
  w.order.listener = &l;
  w.deadlineNs = oauth::monotonicNowNs() + 60'000'000'000;
  std::thread worker([&] { runMcpOAuthWorker(w); });
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(l.socket.port);
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string request = "GET /auth/callback?code=the-code&state=" + std::string(l.pkce.state, oauth::kPkceFieldBytes) +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: x-unknown\r\n\r\n";
  ASSERT_EQ(::send(s, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  worker.join();
  ::close(s);
  ASSERT_EQ(w.finished.load(), 1);
  EXPECT_EQ(w.result.kind, McpOAuthResultKind::failed);
  EXPECT_EQ(w.result.failure, McpOAuthFailureClass::refusedBeforeSending);
  EXPECT_TRUE(w.result.code.view().empty());
  oauth::stopMcpCallbackListener(l);
}

// The exchange a runtime's override runs instead: the requests it saw, and a refused grant.
std::atomic<int> tOverrideCalls{0};
std::string tOverrideUrl;
oauth::OAuthExchangeResult refuseTheGrant(const oauth::OAuthExchangeContext&, const oauth::OAuthExchangeRequest& request,
                                          std::span<char> body, std::span<char>) {
  ++tOverrideCalls;
  tOverrideUrl.assign(request.url);
  constexpr std::string_view kRefused = R"({"error":"invalid_grant"})";
  std::memcpy(body.data(), kRefused.data(), kRefused.size());
  oauth::OAuthExchangeResponse response;
  response.status = 400;
  response.contentType = "application/json";
  response.body = std::string_view(body.data(), kRefused.size());
  return response;
}

// A worker the runtime starts sends its request through the runtime's override, not over the
// network: the token endpoint here is a port nobody listens on, which the guarded exchange would
// answer as a failure of unknown outcome.
TEST(McpOAuthWorkerAnswers, TheRuntimesExchangeOverrideCarriesTheWorkersRequests) {
  const oauth::OAuthExchangeContext overrideContext{};
  McpAuthorizationRuntime runtime;
  runtime.allocator = &systemStateAllocator();
  runtime.exchangeOverride = oauth::OAuthExchanger{&overrideContext, refuseTheGrant};
  McpAuthorizationAttempt attempt(systemStateAllocator());
  attempt.deadlineNs = oauth::monotonicNowNs() + 60'000'000'000;
  McpDiscoveryResult discovery;
  discovery.server.issuer = "https://auth.example.test";
  discovery.server.tokenEndpoint = "https://127.0.0.1:1/token";
  discovery.server.tokenAuthMethods = {M::none};
  McpOAuthWorkerOrder order(&attempt.memory);
  order.kind = McpOAuthOrderKind::exchange;
  order.discovery = &discovery;
  order.redirectUri = "http://127.0.0.1:41000/auth/callback";
  order.clientId = "client";
  order.code = oauth::SecretBytes(std::string_view("code-1"));
  order.codeVerifier = oauth::SecretBytes(std::string_view(std::string(43, 'v')));
  order.resource = "https://mcp.example.test/mcp";
  order.method = M::none;
  tOverrideCalls = 0;
  ASSERT_TRUE(startMcpOAuthWorker(runtime, attempt, std::move(order)).has_value());
  ASSERT_NE(attempt.worker, nullptr);
  McpOAuthWorker& w = *attempt.worker;
  w.thread.join();
  w.attached = false;
  ASSERT_EQ(w.finished.load(), 1);
  EXPECT_EQ(tOverrideCalls.load(), 1);
  EXPECT_EQ(tOverrideUrl, "https://127.0.0.1:1/token");
  EXPECT_EQ(w.result.kind, McpOAuthResultKind::failed);
  EXPECT_EQ(w.result.failure, McpOAuthFailureClass::invalidGrant);
  attempt.worker.reset();
}

}  // namespace
}  // namespace app::mcp
