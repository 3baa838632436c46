// The guarded OAuth exchange against the plain platform/http request it wraps, over TLS on
// loopback, and how soon a cancel ends a request through the guard against a direct cut():
// - BM_GuardedOAuthExchange / BM_BareHttpRequest: one GET with a small JSON answer, a new
//   client (own connection, TLS handshake) each time as the exchange does; the difference is
//   the guard thread, the request checks and the copies into the caller's buffers.
// - BM_CancelThroughGuard / BM_DirectCut: a server that never answers; manual time from the
//   cancel (word set and woken, or cut() called) until the waiting call has returned and its
//   request and client are released.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "app/oauth/exchange_guard.h"
#include "app/oauth/oauth_exchange.h"
#include "platform/http/client.h"
#include "tests/support/http_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace {

using namespace app::oauth;
using testing_support::HttpServer;
using testing_support::ScriptedResponse;
using Clock = std::chrono::steady_clock;

struct TlsServer {
  testing_support::TempDir dir;
  testing_support::TestCa ca;
  testing_support::ServerCertificate cert = ca.issueServerCertificate();
  HttpServer server{HttpServer::Options{.tls = &cert}};
  platform::http::ClientConfig config{.caFile = dir.write("ca.pem", ca.certPem())};
  explicit TlsServer(bool hang) {
    server.setHandler([hang](const testing_support::RecordedRequest&) {
      ScriptedResponse r;
      if (hang) {
        r.fault = ScriptedResponse::Fault::HangBeforeHead;
      } else {
        r.headers = {{"Content-Type", "application/json"}};
        r.body = R"({"resource":"https://127.0.0.1/mcp","authorization_servers":["https://127.0.0.1"]})";
      }
      return r;
    });
  }
};

void BM_GuardedOAuthExchange(benchmark::State& state) {
  TlsServer s(false);
  const std::string url = s.server.url("/.well-known/oauth-protected-resource");
  std::atomic<std::uint32_t> cancel{0};
  std::vector<char> body(65'536), header(16'384);
  const std::pair<std::string_view, std::string_view> headers[] = {{"Accept", "application/json"}};
  for (auto _ : state) {
    const OAuthExchangeContext context{monotonicNowNs() + 10'000'000'000, &cancel, &s.config};
    auto r = runGuardedOAuthExchange(context, {url, headers, {}, false}, body, header);
    if (!r || r->status != 200) state.SkipWithError("exchange failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_GuardedOAuthExchange)->Unit(benchmark::kMicrosecond);

void BM_BareHttpRequest(benchmark::State& state) {
  TlsServer s(false);
  auto url = platform::http::parseUrl(s.server.url("/.well-known/oauth-protected-resource"));
  std::vector<char> body(65'536);
  for (auto _ : state) {
    auto client = platform::http::Client::create(s.config);
    platform::http::RequestOptions o;
    o.url = *url;
    o.decodeBody = false;
    o.headers = {{"Accept", "application/json"}};
    auto request = client->open(o);
    if (!request) {
      state.SkipWithError("open failed");
      break;
    }
    auto head = (*request)->receiveHead();
    std::size_t used = 0;
    for (;;) {
      auto n = (*request)->read(std::span<char>(body).subspan(used));
      if (!n || *n == 0) break;
      used += *n;
    }
    benchmark::DoNotOptimize(head);
    benchmark::DoNotOptimize(used);
  }
}
BENCHMARK(BM_BareHttpRequest)->Unit(benchmark::kMicrosecond);

void waitForRequests(const HttpServer& server, std::size_t count) {
  while (server.requests().size() < count) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

void BM_CancelThroughGuard(benchmark::State& state) {
  TlsServer s(true);
  const std::string url = s.server.url("/mcp");
  std::vector<char> body(65'536), header(16'384);
  std::size_t sent = 0;
  for (auto _ : state) {
    std::atomic<std::uint32_t> cancel{0};
    std::atomic<Clock::rep> cutAt{0};
    ++sent;
    std::thread canceller([&] {
      waitForRequests(s.server, sent);
      cutAt = Clock::now().time_since_epoch().count();
      cancel.store(1);
      syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&cancel), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
    });
    const OAuthExchangeContext context{monotonicNowNs() + 60'000'000'000, &cancel, &s.config};
    auto r = runGuardedOAuthExchange(context, {url, {}, {}, false}, body, header);
    const auto end = Clock::now().time_since_epoch().count();
    canceller.join();
    if (r || r.error() != app::Error::Cancelled) state.SkipWithError("not cancelled");
    state.SetIterationTime(static_cast<double>(end - cutAt.load()) / 1e9);
  }
}
BENCHMARK(BM_CancelThroughGuard)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

void BM_DirectCut(benchmark::State& state) {
  TlsServer s(true);
  auto url = platform::http::parseUrl(s.server.url("/mcp"));
  std::size_t sent = 0;
  for (auto _ : state) {
    auto client = platform::http::Client::create(s.config);
    platform::http::RequestOptions o;
    o.url = *url;
    auto request = client->open(o);
    if (!request) {
      state.SkipWithError("open failed");
      break;
    }
    std::atomic<Clock::rep> cutAt{0};
    ++sent;
    platform::http::Request* raw = request->get();
    std::thread cutter([&] {
      waitForRequests(s.server, sent);
      cutAt = Clock::now().time_since_epoch().count();
      raw->cut();
    });
    const bool headCame = raw->receiveHead().has_value();
    // Released as the exchange releases its own, so both sides end with nothing left open.
    request->reset();
    client = std::unexpected(platform::http::Error::Unexpected);
    const auto end = Clock::now().time_since_epoch().count();
    cutter.join();
    if (headCame) state.SkipWithError("not cut");
    state.SetIterationTime(static_cast<double>(end - cutAt.load()) / 1e9);
  }
}
BENCHMARK(BM_DirectCut)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
