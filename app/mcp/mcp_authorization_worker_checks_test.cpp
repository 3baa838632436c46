// A registration or exchange order that fails one of the worker's own checks ends as a failure
// before sending (class 0), and one cancelled before its request as cancelled before sending
// (class 1), without any request: each case differs from a sound order in one field, and the
// sound order, sent to a loopback port that nobody listens on, ends as a request whose effect is
// unknown (class 4), so a check that is missing shows.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>

#include "app/mcp/mcp_oauth_worker.h"
#include "app/mcp/mcp_oauth_worker_order_test.h"
#include "app/oauth/exchange_guard.h"
#include "tests/support/fake_oauth_server.h"

namespace app::mcp {
namespace {

// A port of 127.0.0.1 that was free a moment ago and is closed again: a connection is refused.
std::uint16_t closedLoopbackPort() {
  // The two checks below are EXPECT and not ASSERT because gtest's fatal checks need a function
  // that returns void, and this one returns the port. listen() is never called, so the socket
  // takes no connection even before it is closed.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_GE(s, 0);
  // The braces leave sin_port at 0, which makes bind() pick a free port itself; getsockname()
  // below is what tells which one it picked.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // In and out: the room in the address going in, the length written coming out.
  socklen_t n = sizeof a;
  EXPECT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n), 0);
  ::close(s);
  // The kernel stores the port in network byte order; without ntohs a little-endian machine would
  // put a byte-swapped number into the URL.
  return ntohs(a.sin_port);
}

// One deviation from a sound order. The name goes into the failure messages, since the cases run
// in one loop and the line number alone would not tell them apart.
struct OrderCase {
  const char* name;
  // Called after the order is filled and before the worker runs, so it overrides what the filling
  // wrote. It gets the discovery too because some refusals depend on what the server offers and
  // not on the order.
  std::function<void(McpOAuthWorker&, McpDiscoveryResult&)> change;
  McpOAuthFailureClass expected;
};

// Raised before the worker runs on the same thread, so the outcome does not depend on timing.
void cancelled(McpOAuthWorker& w, McpDiscoveryResult&) { w.cancelWord.store(1); }

TEST(McpAuthorizationWorkerChecks, AnExchangeOrderThatFailsACheckSendsNothing) {
  using M = oauth::TokenEndpointAuthMethod;
  const std::string token = "http://127.0.0.1:" + std::to_string(closedLoopbackPort()) + "/token";
  // One discovery serves the whole table: no exchange case changes it. A new case that does must
  // build its own, as the registration test does, or it would spoil the cases after it.
  McpDiscoveryResult discovery;
  discovery.server.issuer = "http://127.0.0.1/";
  discovery.server.tokenEndpoint = token;
  // client_secret_post is listed so that its case below fails for the missing secret and not for
  // an unlisted method; client_secret_basic is left out so that its case has an unlisted method to
  // name.
  discovery.server.tokenAuthMethods = {M::none, M::client_secret_post};
  const platform::http::ClientConfig config;
  const OrderCase cases[] = {
      {"a sound order", [](McpOAuthWorker&, McpDiscoveryResult&) {}, McpOAuthFailureClass::outcomeUnknown},
      {"client_secret_post without a secret", [](McpOAuthWorker& w, McpDiscoveryResult&) {
         McpOAuthWorkerOrder& o = w.order; o.method = M::client_secret_post; },
       McpOAuthFailureClass::refusedBeforeSending},
      {"none with a secret", [](McpOAuthWorker& w, McpDiscoveryResult&) {
         McpOAuthWorkerOrder& o = w.order; o.clientSecret.emplace(std::string_view("s3cret")); },
       McpOAuthFailureClass::refusedBeforeSending},
      {"a method the server does not list",
       [](McpOAuthWorker& w, McpDiscoveryResult&) {
         // The secret is set along with the method: without it the order could be refused for
         // lacking one, and the check of the server's list would go untested.
         McpOAuthWorkerOrder& o = w.order;
         o.method = M::client_secret_basic;
         o.clientSecret.emplace(std::string_view("s3cret"));
       },
       McpOAuthFailureClass::refusedBeforeSending},
      {"a verifier of 42 bytes",
       [](McpOAuthWorker& w, McpDiscoveryResult&) {
         McpOAuthWorkerOrder& o = w.order; o.codeVerifier = oauth::SecretBytes(std::string_view(std::string(42, 'v'))); },
       McpOAuthFailureClass::refusedBeforeSending},
      {"a verifier of 44 bytes",
       [](McpOAuthWorker& w, McpDiscoveryResult&) {
         // PKCE allows verifiers of 43 to 128 characters, so 44 would pass a plain range check.
         // With 42 refused as well, the two cases pin the length from both sides.
         McpOAuthWorkerOrder& o = w.order; o.codeVerifier = oauth::SecretBytes(std::string_view(std::string(44, 'v'))); },
       McpOAuthFailureClass::refusedBeforeSending},
      {"a redirect that is not loopback",
       [](McpOAuthWorker& w, McpDiscoveryResult&) {
         // A well-formed https URL, so what is left to refuse is where it points.
         McpOAuthWorkerOrder& o = w.order; o.redirectUri = "https://example.test/auth/callback"; },
       McpOAuthFailureClass::refusedBeforeSending},
      {"a resource that is no URL", [](McpOAuthWorker& w, McpDiscoveryResult&) {
         McpOAuthWorkerOrder& o = w.order; o.resource = "mcp server"; },
       McpOAuthFailureClass::refusedBeforeSending},
      {"a cancel before the request", cancelled, McpOAuthFailureClass::cancelledBeforeSending},
      {"a client id with a line feed", [](McpOAuthWorker& w, McpDiscoveryResult&) {
         McpOAuthWorkerOrder& o = w.order; o.clientId = "client\n"; },
       McpOAuthFailureClass::refusedBeforeSending},
  };
  for (const OrderCase& c : cases) {
    // A new worker for each case: the cancel word, the finished flag and the result of one case
    // must not reach the next.
    McpOAuthWorker w(systemStateAllocator());
    w.clientConfig = &config;
    // Filling comes before the change; the other way round it could overwrite the one field the
    // case is about.
    testing::fillSoundOrder(w, McpOAuthOrderKind::exchange, discovery);
    c.change(w, discovery);
    // Runs the worker's body on this thread, with no start or join, so the result can be read as
    // soon as it returns.
    runMcpOAuthWorker(w);
    // Fatal, unlike the two checks after it: the result means nothing unless the worker has
    // finished. A failure here ends the test and leaves out the remaining cases.
    ASSERT_EQ(w.finished.load(), 1) << c.name;
    EXPECT_EQ(w.result.kind, McpOAuthResultKind::failed) << c.name;
    EXPECT_EQ(w.result.failure, c.expected) << c.name;
  }
}

TEST(McpAuthorizationWorkerChecks, ARegistrationOrderThatFailsACheckSendsNothing) {
  const std::string registration = "http://127.0.0.1:" + std::to_string(closedLoopbackPort()) + "/register";
  const platform::http::ClientConfig config;
  const OrderCase cases[] = {
      {"a sound order", [](McpOAuthWorker&, McpDiscoveryResult&) {}, McpOAuthFailureClass::outcomeUnknown},
      {"a cancel before the request", cancelled, McpOAuthFailureClass::cancelledBeforeSending},
      {"a server without a registration endpoint",
       [](McpOAuthWorker&, McpDiscoveryResult& d) { d.server.registrationEndpoint.reset(); },
       McpOAuthFailureClass::refusedBeforeSending},
      {"a redirect that is not loopback",
       [](McpOAuthWorker& w, McpDiscoveryResult&) { w.order.redirectUri = "https://example.test/auth/callback"; },
       McpOAuthFailureClass::refusedBeforeSending},
      {"a cancel on an order that fails a check",
       [](McpOAuthWorker& w, McpDiscoveryResult& d) {
         // Two reasons at once, to fix which one wins: the order's own check does, so the expected
         // class is the refusal although the cancel word is 1. A worker that looked at the cancel
         // word first would fail here.
         w.cancelWord.store(1);
         d.server.registrationEndpoint.reset();
       },
       McpOAuthFailureClass::refusedBeforeSending},
  };
  for (const OrderCase& c : cases) {
    // Built anew for each case because two of the changes reset the registration endpoint. They do
    // so after the order is filled, so they count on the worker reading this very object; it is
    // declared before the worker and so outlives it.
    McpDiscoveryResult discovery = testing::discoveredServer("http://127.0.0.1/", "http://127.0.0.1:9/token", registration);
    McpOAuthWorker w(systemStateAllocator());
    w.clientConfig = &config;
    testing::fillSoundOrder(w, McpOAuthOrderKind::registration, discovery);
    c.change(w, discovery);
    runMcpOAuthWorker(w);
    ASSERT_EQ(w.finished.load(), 1) << c.name;
    EXPECT_EQ(w.result.kind, McpOAuthResultKind::failed) << c.name;
    EXPECT_EQ(w.result.failure, c.expected) << c.name;
  }
}

// An exchange that answers CancelledBeforeSend of its own accord (the runtime's override, here)
// is class 1 for both kinds of request, whatever the worker's cancel word says.
oauth::OAuthExchangeResult cancelBeforeSending(const oauth::OAuthExchangeContext&, const oauth::OAuthExchangeRequest&,
                                               std::span<char>, std::span<char>) {
  // Leaves both buffers untouched; the error alone has to decide the class.
  return std::unexpected(Error::CancelledBeforeSend);
}

TEST(McpAuthorizationWorkerChecks, AnExchangeCancelledBeforeSendingIsClassOneForBothRequests) {
  // The exchanger keeps a pointer to it, so it is declared outside the loop and outlives the
  // workers.
  const oauth::OAuthExchangeContext context{};
  for (const McpOAuthOrderKind kind : {McpOAuthOrderKind::registration, McpOAuthOrderKind::exchange}) {
    const McpDiscoveryResult discovery =
        testing::discoveredServer("http://127.0.0.1/", "http://127.0.0.1:9/token", "http://127.0.0.1:9/register");
    McpOAuthWorker w(systemStateAllocator());
    // Takes the place of the HTTP exchange, which is why no client config is set here. The cancel
    // word stays as constructed, so class 1 can come from the exchange's answer alone.
    w.exchangeOverride = oauth::OAuthExchanger{&context, cancelBeforeSending};
    testing::fillSoundOrder(w, kind, discovery);
    runMcpOAuthWorker(w);
    // A scoped enum has no stream output of its own; the number tells in a failure message which
    // kind was running.
    const int which = static_cast<int>(kind);
    ASSERT_EQ(w.finished.load(), 1) << which;
    EXPECT_EQ(w.result.kind, McpOAuthResultKind::failed) << which;
    EXPECT_EQ(w.result.failure, McpOAuthFailureClass::cancelledBeforeSending) << which;
  }
}

// An exchange that sends nothing for a reason of its own (its request could not be made) is a
// refusal before sending for both kinds of request, even when the worker's cancel word was raised
// meanwhile: only the exchange's CancelledBeforeSend is class 1.
oauth::OAuthExchangeResult shortBeforeSending(const oauth::OAuthExchangeContext&, const oauth::OAuthExchangeRequest&,
                                              std::span<char>, std::span<char>) {
  return std::unexpected(Error::OutOfMemory);
}

TEST(McpAuthorizationWorkerChecks, AnExchangeThatSendsNothingOfItsOwnIsRefusedWhateverTheCancelWord) {
  const oauth::OAuthExchangeContext context{};
  for (const McpOAuthOrderKind kind : {McpOAuthOrderKind::registration, McpOAuthOrderKind::exchange}) {
    const McpDiscoveryResult discovery =
        testing::discoveredServer("http://127.0.0.1/", "http://127.0.0.1:9/token", "http://127.0.0.1:9/register");
    McpOAuthWorker w(systemStateAllocator());
    w.exchangeOverride = oauth::OAuthExchanger{&context, shortBeforeSending};
    // Up before the run, yet the expected class is the refusal: the worker must map the error that
    // the exchange returns and not consult the cancel word afterwards to explain a failure.
    w.cancelWord.store(1);
    testing::fillSoundOrder(w, kind, discovery);
    runMcpOAuthWorker(w);
    const int which = static_cast<int>(kind);
    ASSERT_EQ(w.finished.load(), 1) << which;
    EXPECT_EQ(w.result.kind, McpOAuthResultKind::failed) << which;
    EXPECT_EQ(w.result.failure, McpOAuthFailureClass::refusedBeforeSending) << which;
  }
}

// What the authorization server answers, by the class of the worker's failure: a refused grant is
// class 3, a refused registration class 2, any other answer class 4.
TEST(McpAuthorizationWorkerChecks, TheServersAnswersGiveTheirFailureClasses) {
  using Knob = testing_support::FakeOAuthServer::Knob;
  // One answer of the server and what the worker makes of it. The failure is compared only when
  // the expected result is failed; in the row that ends as registered it merely fills the field.
  struct AnswerCase {
    McpOAuthOrderKind kind;
    Knob answer;
    McpOAuthResultKind result;
    McpOAuthFailureClass failure;
  };
  // The class follows the error code and not the status alone: of two exchanges answered with 400,
  // invalid_grant gives invalidGrant and invalid_client gives outcomeUnknown. The registration
  // rows with 400 split in the same way.
  const AnswerCase cases[] = {
      {McpOAuthOrderKind::exchange, {.status = 400, .error = "invalid_grant"}, McpOAuthResultKind::failed,
       McpOAuthFailureClass::invalidGrant},
      {McpOAuthOrderKind::exchange, {.status = 400, .error = "invalid_client"}, McpOAuthResultKind::failed,
       McpOAuthFailureClass::outcomeUnknown},
      {McpOAuthOrderKind::exchange, {.status = 500}, McpOAuthResultKind::failed, McpOAuthFailureClass::outcomeUnknown},
      {McpOAuthOrderKind::registration, {}, McpOAuthResultKind::registered, McpOAuthFailureClass::refusedBeforeSending},
      {McpOAuthOrderKind::registration, {.status = 400, .error = "invalid_redirect_uri"}, McpOAuthResultKind::failed,
       McpOAuthFailureClass::registrationRejected},
      {McpOAuthOrderKind::registration, {.status = 400, .error = "temporarily_unavailable"},
       McpOAuthResultKind::failed, McpOAuthFailureClass::outcomeUnknown},
  };
  testing_support::FakeOAuthServer fake;
  platform::http::ClientConfig config;
  // Lets the client accept the fake server's certificate; without it the requests would fail
  // before any of the answers below was read.
  config.caFile = fake.caFile();
  for (const AnswerCase& c : cases) {
    const bool exchange = c.kind == McpOAuthOrderKind::exchange;
    // Set before the run, on the endpoint this kind of order calls, replacing the answer left
    // there by an earlier case.
    fake.setKnob(exchange ? "token" : "register", c.answer);
    const McpDiscoveryResult discovery = testing::discoveredServer(fake.origin(), fake.url("/token"), fake.url("/register"));
    McpOAuthWorker w(systemStateAllocator());
    w.clientConfig = &config;
    testing::fillSoundOrder(w, c.kind, discovery, fake.url("/mcp"));
    runMcpOAuthWorker(w);
    // Labels a case by what was answered, such as "token 400 invalid_grant". A knob without a
    // status is shown as 201, so the successful registration reads "register 201 ".
    const std::string what = (exchange ? "token " : "register ") + std::to_string(c.answer.status.value_or(201)) +
                             " " + c.answer.error;
    ASSERT_EQ(w.finished.load(), 1) << what;
    EXPECT_EQ(w.result.kind, c.result) << what;
    if (c.result == McpOAuthResultKind::failed) {
      EXPECT_EQ(w.result.failure, c.failure) << what;
    }
  }
}

}  // namespace
}  // namespace app::mcp
