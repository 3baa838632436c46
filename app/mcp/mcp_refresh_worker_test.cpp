// The refresh worker against the fake OAuth server over TLS on 127.0.0.1: a grant made with the
// real client, then refreshed, and the answers that send the server back to authorization or
// retry later.
#include "app/mcp/mcp_refresh_worker.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <functional>
#include <condition_variable>
#include <memory_resource>
#include <mutex>
#include <new>
#include <thread>

#include "app/oauth/exchange_guard.h"
#include "platform/codec/base64.h"
#include "platform/crypto/sha256.h"
#include "tests/support/fake_browser.h"
#include "tests/support/fake_oauth_server.h"

namespace app::mcp {
namespace {

using testing_support::FakeOAuthServer;
using K = McpRefreshResultKind;

// A fixed issue time, not the clock, so that the expiry a refresh derives from the order can be
// compared exactly.
constexpr std::uint64_t kNowMs = 1'700'000'000'000;
// PKCE allows verifiers of 43 to 128 characters; this is the shortest one.
const std::string kVerifier(43, 'v');
const std::string kRedirect = "http://127.0.0.1:41234/auth/callback";

// What one guarded exchange run needs, kept together. The context holds the addresses of this
// object's own cancel word and config, so the object has to stay in place and outlive every use of
// its exchanger. The deadline starts to run at construction, so an Exchange is made just before it
// is used.
struct Exchange {
  platform::http::ClientConfig config;
  std::atomic<std::uint32_t> cancel{0};
  oauth::OAuthExchangeContext context;
  oauth::OAuthExchanger exchanger;
  explicit Exchange(std::string caFile) {
    config.caFile = std::move(caFile);
    context = {oauth::monotonicNowNs() + kMcpRefreshTimeoutNs, &cancel, &config};
    exchanger = oauth::guardedOAuthExchanger(context);
  }
};

// Percent-encodes every byte outside the unreserved set, with uppercase hex digits. The bytes are
// taken as unsigned char, which keeps the isalnum call defined and both hex indexes within 0 to
// 15: ':' is 0x3A and becomes "%3A", '/' is 0x2F and becomes "%2F".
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

// A grant as an authorization leaves it: the client registered, the code exchanged.
class McpRefreshWorkerTest : public ::testing::Test {
 protected:
  // Walks the whole authorization with the real client code and fills order_ from what it yields.
  // The ASSERTs here end only this method, not the test that called it; a caller that must not go
  // on after a failed grant has to look at HasFatalFailure itself.
  void grant(const std::string& method) {
    fake_.setAuthMethod(method);
    Exchange x(fake_.caFile());
    auto resource = oauth::discoverProtectedResource(x.exchanger, fake_.url("/mcp"));
    ASSERT_TRUE(resource.has_value());
    auto metadata = oauth::discoverAuthorizationServer(x.exchanger, resource->authorizationServers, fake_.origin());
    ASSERT_TRUE(metadata.has_value());
    oauth::RegistrationResult registered = oauth::registerOAuthClient(x.exchanger, *metadata, kRedirect);
    ASSERT_EQ(registered.outcome, oauth::RegistrationOutcome::registered);
    const oauth::ClientRegistration& client = *registered.registration;
    // The S256 challenge is the base64url form of the 32 raw digest bytes, not of their hex text.
    // The server can match it later against the plain kVerifier that the code exchange sends.
    const auto digest = platform::crypto::sha256(kVerifier);
    const std::string challenge =
        platform::codec::encodeBase64Url(std::string_view(reinterpret_cast<const char*>(digest.data()), 32));
    // One hop is enough: the code is read from the Location header of the first answer, so the
    // callback address need not be fetched.
    testing_support::FakeBrowser browser({.caFile = fake_.caFile(), .maxHops = 1});
    browser.open(fake_.url("/authorize") + "?response_type=code&client_id=" + encoded(client.clientId) +
                 "&redirect_uri=" + encoded(kRedirect) + "&code_challenge=" + challenge +
                 "&code_challenge_method=S256&state=s&resource=" + encoded(fake_.url("/mcp")));
    std::string code;
    for (const auto& [name, value] : browser.hops().front().headers) {
      if (name == "Location") {
        // The +5 steps over "code=". For a query of "code=abc&state=s" the value starts at offset
        // 5, the next '&' is at 8, and 3 characters are taken. With no '&' after the code, the
        // count is so large that substr takes the rest of the text.
        const std::size_t at = value.find("code=") + 5;
        code = value.substr(at, value.find('&', at) - at);
      }
    }
    ASSERT_FALSE(code.empty());
    const std::string resourceUrl = fake_.url("/mcp");
    oauth::TokenClient tc{client.clientId, std::nullopt, client.method, resourceUrl};
    if (client.clientSecret) tc.clientSecret = client.clientSecret->view();
    oauth::TokenRequestResult tokens =
        oauth::exchangeAuthorizationCode(x.exchanger, *metadata, tc, code, kVerifier, kRedirect, kNowMs);
    ASSERT_EQ(tokens.outcome, oauth::TokenRequestOutcome::tokens);
    order_.serverUrl = fake_.url("/mcp");
    order_.resource = fake_.url("/mcp");
    order_.issuer = fake_.origin();
    // The full consent, against which the scope cases measure a challenge: "mcp:read" alone lies
    // within it, "admin" does not.
    order_.scopes = {"mcp:read", "mcp:write"};
    order_.clientId = client.clientId;
    order_.authMethod = method;
    // Set only when the registration issued a secret, so a grant without one leaves an earlier
    // secret in order_. Tests therefore run "none" before the methods with a secret, or reset the
    // field first, since a refresh refuses a secret for "none".
    if (client.clientSecret) order_.clientSecret = oauth::SecretBytes(client.clientSecret->view());
    order_.refreshToken = oauth::SecretBytes(tokens.tokens->refreshToken->view());
    // The epoch and the revision start at 1 because a refresh refuses an order in which either is
    // 0.
    order_.consentEpoch = 1;
    order_.tokenRevision = 1;
    order_.issuedAtMs = kNowMs;
  }
  // Each call gets a new Exchange, and so a full timeout and a cancel word that is not raised. The
  // new tokens are not written back to order_, so a second call presents the same refresh token
  // again.
  McpRefreshWorkerResult refresh() {
    Exchange x(fake_.caFile());
    return refreshMcpGrant(x.exchanger, order_);
  }
  // Counts over the server's whole request log, which includes the code exchange of each grant.
  // Only the difference between two readings tells whether a refresh reached the token endpoint.
  std::size_t tokenRequests() {
    std::size_t n = 0;
    for (const auto& q : fake_.http().requests()) n += q.target == "/token" ? 1 : 0;
    return n;
  }

  FakeOAuthServer fake_;
  McpRefreshWorkerOrder order_;
};

TEST_F(McpRefreshWorkerTest, RefreshesForEachClientAuthenticationAndTheSpentTokenNoLonger) {
  for (const char* method : {"none", "client_secret_basic", "client_secret_post"}) {
    SCOPED_TRACE(method);
    grant(method);
    // Copied before the refresh, for the comparison with the body that was sent.
    const std::string first(order_.refreshToken.view());
    McpRefreshWorkerResult r = refresh();
    ASSERT_EQ(r.kind, K::refreshed);
    ASSERT_TRUE(r.tokens);
    EXPECT_EQ(r.tokens->accessToken.view(), fake_.lastAccessToken());
    // The expiry counts from the order's issuedAtMs, not from the time the test runs:
    // 1,700,000,000,000 plus one hour of 3,600,000 ms gives 1,700,003,600,000.
    EXPECT_EQ(r.tokens->expiresAtUnixMs, kNowMs + 3'600'000);
    const auto forms = fake_.tokenFormFields();
    // Only client_secret_post puts the secret into the form, as its last field. For
    // client_secret_basic the form has the same four fields as for "none".
    if (std::string_view(method) == "client_secret_post") {
      EXPECT_EQ(forms.back(), (std::vector<std::string>{"grant_type", "client_id", "refresh_token", "resource", "client_secret"}));
    } else {
      EXPECT_EQ(forms.back(), (std::vector<std::string>{"grant_type", "client_id", "refresh_token", "resource"}));
    }
    // The token request has to be the last one the server logged; a refresh that sent anything
    // after it would break this reading.
    const std::string body = fake_.http().requests().back().body;
    EXPECT_EQ(body.rfind("grant_type=refresh_token&client_id=", 0), 0u);
    EXPECT_NE(body.find("&refresh_token=" + encoded(first) + "&resource=" + encoded(fake_.url("/mcp"))),
              std::string::npos)
        << body;
    // The fake rotates refresh tokens: the spent one is invalid_grant.
    EXPECT_EQ(refresh().kind, K::reauthorizationRequired);
  }
}

TEST_F(McpRefreshWorkerTest, WhatEachAnswerLeads) {
  grant("none");
  struct Case {
    const char* name;
    // Run inside the loop, not when the table is built, so each case changes the server or the
    // order just before its own refresh.
    std::function<void()> arrange;
    K want;
    bool tokenSent;
  };
  // The wanted kind and tokenSent are checked apart, since reauthorizationRequired occurs both
  // with and without a token request. Every retryLater row has tokenSent false: once the request
  // is out, the refresh token may be spent even if the answer is a 503, and sending it again could
  // not be relied on.
  const Case cases[] = {
      {"503 from the token endpoint", [&] { fake_.setKnob("token", {.status = 503}); }, K::reauthorizationRequired, true},
      {"invalid_grant", [&] { fake_.setKnob("token", {.status = 400, .error = "invalid_grant"}); },
       K::reauthorizationRequired, true},
      {"a non-JSON 200", [&] { fake_.setKnob("token", {.status = 200, .body = "ok"}); }, K::reauthorizationRequired,
       true},
      {"the protected resource unreachable", [&] { fake_.setKnob("prm", {.status = 500}); }, K::retryLater, false},
      {"another resource", [&] { order_.resource = fake_.url("/other"); }, K::reauthorizationRequired, false},
      {"a challenge beyond the consent", [&] { fake_.setScopes({"admin", "mcp:read"}); }, K::reauthorizationRequired,
       false},
      {"a challenge within the consent", [&] { fake_.setScopes({"mcp:read"}); }, K::refreshed, true},
      {"an unknown method", [&] { order_.authMethod = "private_key_jwt"; }, K::retryLater, false},
      {"a secret for none", [&] { order_.clientSecret = oauth::SecretBytes("s"); }, K::reauthorizationRequired, false},
      {"token revision 0", [&] { order_.tokenRevision = 0; }, K::reauthorizationRequired, false},
      {"consent epoch 0", [&] { order_.consentEpoch = 0; }, K::reauthorizationRequired, false},
      {"a method the server no longer lists", [&] { fake_.setAuthMethod("client_secret_post"); },
       K::reauthorizationRequired, false},
      // Form-encoded, a refresh token of 16,384 "+" bytes is three times as long as the form's
      // 32,768 bytes: nothing is sent, and it would never fit on a later try either.
      {"a refresh token whose form does not fit", [&] { order_.refreshToken = oauth::SecretBytes(std::string(16'384, '+')); },
       K::reauthorizationRequired, false},
      // The longest refresh token is sent (the fake knows it not: invalid_grant); one byte more is not.
      {"a refresh token of 16,384 bytes", [&] { order_.refreshToken = oauth::SecretBytes(std::string(16'384, 'r')); },
       K::reauthorizationRequired, true},
      {"a refresh token of 16,385 bytes", [&] { order_.refreshToken = oauth::SecretBytes(std::string(16'385, 'r')); },
       K::reauthorizationRequired, false},
      {"an issuer the resource no longer names", [&] { order_.issuer = fake_.origin() + "/x"; },
       K::reauthorizationRequired, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Copies of the fields a case may overwrite; they are put back after the refresh so that the
    // next row starts from the same order.
    const std::pmr::string resource = order_.resource, issuer = order_.issuer, method = order_.authMethod;
    const std::uint64_t revision = order_.tokenRevision, epoch = order_.consentEpoch;
    const std::string held(order_.refreshToken.view());
    c.arrange();
    // Read after arrange and just before the refresh, so that requests of earlier cases and grants
    // do not count.
    const std::size_t before = tokenRequests();
    EXPECT_EQ(refresh().kind, c.want);
    EXPECT_EQ(tokenRequests() > before, c.tokenSent);
    // An empty knob takes back the answer a case set. This has to come before the grant below,
    // which needs discovery and the token endpoint to work normally.
    for (const char* route : {"token", "prm"}) fake_.setKnob(route, {});
    fake_.setScopes({"mcp:read", "mcp:write"});
    order_.resource = resource;
    order_.issuer = issuer;
    order_.authMethod = method;
    order_.clientSecret.reset();
    order_.tokenRevision = revision;
    order_.consentEpoch = epoch;
    fake_.setAuthMethod("none");
    // Both halves are needed. The 16,385-byte token is never sent, but it replaced the real one,
    // so only the comparison with held brings a new grant; the 503 case leaves the token in place,
    // and only tokenSent does. A row such as "token revision 0" does neither and keeps its grant.
    if (c.tokenSent || order_.refreshToken.view() != held) grant("none");  // the refresh token was spent or rotated

  }
}

TEST_F(McpRefreshWorkerTest, TheWorkerThreadPublishesOnceAndACancelBeforeSendingRetriesLater) {
  grant("none");
  std::mutex lock;
  std::condition_variable changed;
  int wakes = 0;
  struct Host {
    std::mutex* lock;
    std::condition_variable* changed;
    int* wakes;
    // The worker's host takes a plain function and a pointer, so the shared state comes in through
    // self. The function is noexcept and must not let an exception out.
    static void wake(void* self) noexcept {
      auto* h = static_cast<Host*>(self);
      {
        // The count changes under the mutex the waiter holds while it tests its predicate.
        // Otherwise the wake could fall between that test and the sleep and be lost.
        std::lock_guard guard(*h->lock);
        ++*h->wakes;
      }
      h->changed->notify_all();
    }
  } host{&lock, &changed, &wakes};
  // Both workers below point at this one config, so it has to outlive them.
  platform::http::ClientConfig config;
  config.caFile = fake_.caFile();

  McpRefreshWorker w;
  w.deadlineNs = oauth::monotonicNowNs() + kMcpRefreshTimeoutNs;
  w.host = {&host, nullptr, nullptr, nullptr, Host::wake};
  w.clientConfig = &config;
  // order_ is moved from here on; the second worker fills an order of its own and does not use it.
  w.order = std::move(order_);
  ASSERT_TRUE(startMcpRefreshWorker(w).has_value());
  {
    std::unique_lock guard(lock);
    // The predicate also covers a worker that finished before the wait began: wakes is then
    // already 1 and the wait returns at once. The 60 seconds only bound a hang.
    ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(60), [&] { return wakes == 1; }));
  }
  // The worker is stopped before its result is read here.
  stopMcpRefreshWorker(w);
  EXPECT_EQ(w.finished.load(), 1);
  EXPECT_EQ(w.result.kind, K::refreshed);

  // Cancelled before anything was sent: retry later.
  McpRefreshWorker cancelled;
  cancelled.deadlineNs = oauth::monotonicNowNs() + kMcpRefreshTimeoutNs;
  cancelled.clientConfig = &config;
  cancelled.order.serverUrl = fake_.url("/mcp");
  // Raised before the run, which happens on this thread without start or stop. The order needs no
  // grant, only a server URL, as the cancel decides the result.
  cancelled.cancelWord.store(1);
  runMcpRefreshWorker(cancelled);
  EXPECT_EQ(cancelled.result.kind, K::retryLater);
}

// The refresh cancelled once both discoveries are done, before its token request is sent: nothing
// was spent, so it is retried later; the token endpoint saw nothing.
TEST_F(McpRefreshWorkerTest, ACancelAfterDiscoveryBeforeTheTokenRequestRetriesLater) {
  grant("none");
  struct CancellingAtToken {
    static oauth::OAuthExchangeResult exchange(const oauth::OAuthExchangeContext& context,
                                               const oauth::OAuthExchangeRequest& request, std::span<char> body,
                                               std::span<char> header) {
      // Discovery requests do not match and pass through unchanged. For the token request the word
      // is raised first and the real exchange called after it, so it is the guard itself that has
      // to notice the cancel before sending.
      if (request.post && request.url.ends_with("/token")) {
        oauth::raiseOAuthCancelWord(*const_cast<std::atomic<std::uint32_t>*>(context.cancelWord));
      }
      return oauth::runGuardedOAuthExchange(context, request, body, header);
    }
  };
  Exchange x(fake_.caFile());
  // Keeps the context of x and swaps only the function, so deadline, cancel word and TLS settings
  // are those of a normal exchange.
  const oauth::OAuthExchanger cancelling{x.exchanger.context, &CancellingAtToken::exchange};
  const std::size_t before = tokenRequests();
  EXPECT_EQ(refreshMcpGrant(cancelling, order_).kind, K::retryLater);
  EXPECT_EQ(tokenRequests(), before);
}

// The bounds of the calling thread's stack.
struct StackBounds {
  const char* low = nullptr;
  const char* high = nullptr;
  // True only if the whole range lies within the bounds, not just its first byte. With the null
  // bounds of a failed lookup, a buffer that has bytes is never held.
  bool holds(const void* from, std::size_t size) const {
    const auto* p = static_cast<const char*>(from);
    return p >= low && p + size <= high;
  }
};
// Has to run on the thread whose stack is wanted. On failure it returns null bounds, which the
// test tells apart by checking low.
StackBounds callingThreadsStack() {
  StackBounds b;
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return b;
  void* low = nullptr;
  std::size_t size = 0;
  if (::pthread_attr_getstack(&attr, &low, &size) == 0) {
    b.low = static_cast<const char*>(low);
    b.high = b.low + size;
  }
  ::pthread_attr_destroy(&attr);
  return b;
}

// The token request's body, the answer's body and header buffers and the Basic value lie on the
// stack of the thread that refreshes, a thread started with no attributes as the worker's is:
// none of them is a block of the order's allocator.
TEST_F(McpRefreshWorkerTest, TheTokenRequestsBuffersLieOnTheRefreshingThreadsStack) {
  struct Seen {
    StackBounds stack;
    bool token = false, form = false, body = false, header = false, basic = false, basicSent = false;
  };
  // Static because a member function of a local class cannot reach the test's automatic variables.
  // The refreshing thread writes it and the test reads it only after join, so it needs no lock.
  static Seen seen;
  struct Watching {
    static oauth::OAuthExchangeResult exchange(const oauth::OAuthExchangeContext& context,
                                               const oauth::OAuthExchangeRequest& request, std::span<char> body,
                                               std::span<char> header) {
      if (request.post && request.url.ends_with("/token")) {
        seen.token = true;
        seen.form = seen.stack.holds(request.body.data(), request.body.size());
        seen.body = seen.stack.holds(body.data(), body.size());
        seen.header = seen.stack.holds(header.data(), header.size());
        for (const auto& [name, value] : request.headers) {
          if (name != "Authorization") continue;
          seen.basicSent = true;
          seen.basic = seen.stack.holds(value.data(), value.size());
        }
      }
      return oauth::runGuardedOAuthExchange(context, request, body, header);
    }
  };
  for (const std::string method : {"none", "client_secret_post", "client_secret_basic"}) {
    SCOPED_TRACE(method);
    grant(method);
    // A failed ASSERT in grant does not end this test by itself; without this check the refresh
    // would run on a half-filled order.
    ASSERT_FALSE(HasFatalFailure());
    // Cleared for each method, so that a flag set by the previous one cannot satisfy the checks.
    seen = Seen{};
    // Starts as a value the test does not accept, so a refresh that never assigned it fails.
    K kind = K::retryLater;
    std::thread refresher([&] {
      // Taken on the new thread itself, before the refresh, because the exchange compares its
      // buffers with these bounds.
      seen.stack = callingThreadsStack();
      Exchange x(fake_.caFile());
      const oauth::OAuthExchanger watching{x.exchanger.context, &Watching::exchange};
      kind = refreshMcpGrant(watching, order_).kind;
    });
    refresher.join();
    ASSERT_NE(seen.stack.low, nullptr);
    EXPECT_EQ(kind, K::refreshed);
    EXPECT_TRUE(seen.token);
    EXPECT_TRUE(seen.form);
    EXPECT_TRUE(seen.body);
    EXPECT_TRUE(seen.header);
    EXPECT_EQ(seen.basicSent, method == "client_secret_basic");
    // With no Authorization header the flag is never set, so false is also the right value for the
    // other two methods.
    EXPECT_EQ(seen.basic, method == "client_secret_basic");
  }
}

// The token request's exchange short of memory for its request: it answers OutOfMemory before
// anything is sent, so the refresh token is not spent and the refresh is retried later.
TEST_F(McpRefreshWorkerTest, ATokenRequestShortOfMemoryBeforeSendingRetriesLater) {
  grant("none");
  struct RefusingAll final : std::pmr::memory_resource {
    void* do_allocate(std::size_t, std::size_t) override { throw std::bad_alloc(); }
    // Nothing to release, since no allocation ever succeeds.
    void do_deallocate(void*, std::size_t, std::size_t) override {}
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
  };
  struct RefusingAtToken {
    static oauth::OAuthExchangeResult exchange(const oauth::OAuthExchangeContext& context,
                                               const oauth::OAuthExchangeRequest& request, std::span<char> body,
                                               std::span<char> header) {
      if (!(request.post && request.url.ends_with("/token"))) {
        return oauth::runGuardedOAuthExchange(context, request, body, header);
      }
      static RefusingAll refusing;
      // The request is const, so a copy carries the refusing resource; its other fields stay as
      // they were and the shortage is the only difference from a normal request.
      oauth::OAuthExchangeRequest starved = request;
      starved.memory = &refusing;
      return oauth::runGuardedOAuthExchange(context, starved, body, header);
    }
  };
  Exchange x(fake_.caFile());
  const oauth::OAuthExchanger refusing{x.exchanger.context, &RefusingAtToken::exchange};
  const std::size_t before = tokenRequests();
  EXPECT_EQ(refreshMcpGrant(refusing, order_).kind, K::retryLater);
  EXPECT_EQ(tokenRequests(), before);
  EXPECT_EQ(refresh().kind, K::refreshed);  // the refresh token is still good
}

TEST(McpRefreshScopes, EveryChallengeScopeMustBeConsented) {
  const std::pmr::vector<std::pmr::string> consent = {"mcp:read", "mcp:write"};
  EXPECT_TRUE(challengeScopesConsented(std::vector<std::string>{"mcp:read"}, consent));
  EXPECT_TRUE(challengeScopesConsented(std::vector<std::string>{}, consent));
  // An empty consent limits nothing: even "admin" passes.
  EXPECT_TRUE(challengeScopesConsented(std::vector<std::string>{"admin"}, {}));
  EXPECT_FALSE(challengeScopesConsented(std::vector<std::string>{"admin", "mcp:read"}, consent));
  // Scopes are compared by exact case, so "MCP:READ" is not covered by "mcp:read".
  EXPECT_FALSE(challengeScopesConsented(std::vector<std::string>{"MCP:READ"}, consent));
  // One scope outside the consent is enough to fail, wherever it stands in the challenge. This
  // call also uses another string and vector type than the ones above.
  EXPECT_FALSE(challengeScopesConsented(std::pmr::vector<std::pmr::string>{"mcp:write", "mcp:admin"}, consent));
}

}  // namespace
}  // namespace app::mcp
