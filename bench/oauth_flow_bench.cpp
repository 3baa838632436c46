// A whole MCP OAuth authorization against the loopback fake, against the same HTTP requests
// sent by platform/http alone:
// - BM_WholeAuthorization: discovery (the unauthenticated probe, the protected-resource and the
//   authorization-server metadata), dynamic registration, the loopback callback listener with
//   its PKCE material, the authorization URL followed by FakeBrowser to our listener, and the
//   code exchange; every request through the guarded exchange (a new client, connection and
//   TLS handshake each, as the authorization makes them).
// - BM_SameRequestsOverPlatformHttp: the requests the first whole authorization sent to the
//   fake, replayed in order (method, target, headers, body) with a new platform/http client
//   each, and the browser's hop to a plain loopback server standing for the listener. The
//   replayed authorize and token requests carry a spent code and state, so the fake answers
//   them with its redirect and a 400; the work on the wire is the same.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/oauth/authorization_url.h"
#include "app/oauth/callback_server.h"
#include "app/oauth/exchange_guard.h"
#include "app/oauth/oauth_client.h"
#include "app/oauth/oauth_discovery.h"
#include "app/oauth/oauth_exchange.h"
#include "platform/http/client.h"
#include "tests/support/fake_browser.h"
#include "tests/support/fake_oauth_server.h"
#include "tests/support/http_server.h"

namespace {

using namespace app::oauth;
using testing_support::FakeBrowser;
using testing_support::FakeOAuthServer;
using testing_support::RecordedRequest;

std::uint64_t wallMs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// One authorization; false (with the step named) when a step failed.
bool authorizeOnce(FakeOAuthServer& fake, const platform::http::ClientConfig& config, std::string& failed) {
  auto fail = [&](const char* step) {
    failed = step;
    return false;
  };
  std::atomic<std::uint32_t> cancel{0};
  const OAuthExchangeContext context{monotonicNowNs() + 30'000'000'000, &cancel, &config};
  const OAuthExchanger exchanger = guardedOAuthExchanger(context);
  const std::string resourceUrl = fake.url("/mcp");
  auto resource = discoverProtectedResource(exchanger, resourceUrl);
  if (!resource || resource->authorizationServers.empty()) return fail("discovery");
  auto server = discoverAuthorizationServer(exchanger, resource->authorizationServers,
                                            resource->authorizationServers.front());
  if (!server) return fail("metadata");
  auto listener = prepareMcpCallbackListener(systemRandomSource());
  if (!listener) return fail("listener");
  McpCallbackListener& l = **listener;
  std::copy(server->issuer.begin(), server->issuer.end(), l.expectedIssuer);
  l.issuerLength = server->issuer.size();
  l.issuerRequired = server->issParameterSupported ? 1 : 0;
  RegistrationResult registration = registerOAuthClient(exchanger, *server, l.redirect());
  if (registration.outcome != RegistrationOutcome::registered || !registration.registration) {
    stopMcpCallbackListener(l);
    return fail("registration");
  }
  const std::string clientId(registration.registration->clientId);
  std::vector<std::string_view> scopes;
  for (const std::string_view s : resource->scopesSupported) scopes.push_back(s);
  auto url = buildMcpAuthorizationUrl(std::span<char>(l.authorizationUrl),
                                      {server->authorizationEndpoint, clientId, l.redirect(), resourceUrl, scopes, &l.pkce});
  if (!url) {
    stopMcpCallbackListener(l);
    return fail("url");
  }
  McpCallbackHandlerState state = callbackStateFor(l);
  std::expected<void, app::Error> served = std::unexpected(app::Error::Unexpected);
  std::thread serving([&] { served = serveMcpOAuthCallback(l.socket, mcpCallbackHandler(state), context.deadlineNs); });
  FakeBrowser browser({.caFile = fake.caFile()});
  const int status = browser.open(std::string(*url)).status;
  serving.join();
  const std::string verifier(l.pkce.code_verifier, kPkceFieldBytes);
  const std::string redirect(l.redirect());
  stopMcpCallbackListener(l);
  if (status != 200 || !served || !state.done || state.failed) return fail("callback");
  TokenRequestResult tokens = exchangeAuthorizationCode(
      exchanger, *server, {clientId, std::nullopt, TokenEndpointAuthMethod::none, resourceUrl}, state.code.view(),
      verifier, redirect, wallMs());
  if (tokens.outcome != TokenRequestOutcome::tokens) return fail("exchange");
  benchmark::DoNotOptimize(tokens);
  return true;
}

struct Fixture {
  FakeOAuthServer fake;
  platform::http::ClientConfig config{.caFile = fake.caFile()};
  Fixture() { fake.setScopes({"mcp:tools"}); }
};

void BM_WholeAuthorization(benchmark::State& state) {
  Fixture f;
  std::string failed;
  for (auto _ : state) {
    if (!authorizeOnce(f.fake, f.config, failed)) {
      state.SkipWithError(("authorization failed at " + failed).c_str());
      break;
    }
  }
  state.counters["requests"] = static_cast<double>(f.fake.http().requests().size()) /
                               static_cast<double>(state.iterations() == 0 ? 1 : state.iterations());
}
BENCHMARK(BM_WholeAuthorization)->Unit(benchmark::kMillisecond)->UseRealTime();

bool send(const platform::http::ClientConfig& config, const std::string& origin, const RecordedRequest& q,
          std::vector<char>& body) {
  auto url = platform::http::parseUrl(origin + q.target);
  if (!url) return false;
  auto client = platform::http::Client::create(config);
  if (!client) return false;
  platform::http::RequestOptions o;
  o.method = q.method == "POST" ? platform::http::Method::Post : platform::http::Method::Get;
  o.url = *url;
  o.decodeBody = false;
  // The client writes its own framing and identity fields again.
  for (const auto& h : q.headers) {
    std::string name = h.first;
    for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (name == "host" || name == "user-agent" || name == "accept-encoding" || name == "content-length" ||
        name == "expect" || name == "connection") {
      continue;
    }
    o.headers.push_back({h.first, h.second});
  }
  if (!q.body.empty()) o.bodyLength = q.body.size();
  auto request = client->open(o);
  if (!request) return false;
  if (!q.body.empty() && !(*request)->sendBody(q.body)) return false;
  if (!(*request)->receiveHead()) return false;
  std::size_t used = 0;
  for (;;) {
    auto n = (*request)->read(std::span<char>(body).subspan(used));
    if (!n || *n == 0) break;
    used += *n;
  }
  benchmark::DoNotOptimize(used);
  return true;
}

void BM_SameRequestsOverPlatformHttp(benchmark::State& state) {
  Fixture f;
  std::string failed;
  if (!authorizeOnce(f.fake, f.config, failed)) {
    state.SkipWithError(("authorization failed at " + failed).c_str());
    return;
  }
  const std::vector<RecordedRequest> recorded = f.fake.http().requests();
  // The listener's place: a plain loopback server answering the callback page.
  testing_support::HttpServer listener;
  listener.setHandler([](const RecordedRequest&) {
    testing_support::ScriptedResponse r;
    r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    r.body = std::string(kCallbackSuccessPage);
    return r;
  });
  RecordedRequest callback;
  callback.method = "GET";
  callback.target = "/auth/callback?code=spent&state=spent&iss=" + f.fake.origin();
  const platform::http::ClientConfig plain{};
  std::vector<char> body(65'536);
  const std::string origin = f.fake.origin();
  for (auto _ : state) {
    for (const RecordedRequest& q : recorded) {
      if (!send(f.config, origin, q, body)) state.SkipWithError(("request failed: " + q.target).c_str());
      if (q.target.rfind("/authorize", 0) == 0 && !send(plain, listener.url(""), callback, body)) {
        state.SkipWithError("callback hop failed");
      }
    }
  }
  state.counters["requests"] = static_cast<double>(recorded.size() + 1);
}
BENCHMARK(BM_SameRequestsOverPlatformHttp)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
