// One loopback callback round trip through the MCP callback server (bind, serve on a worker,
// a browser's GET, the judged 200 answer, the listener closed) against the same road through a
// bare loopback echo (bind, accept on a worker, read a request head, write a fixed answer).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/oauth/callback_server.h"
#include "app/oauth/exchange_guard.h"

namespace {

using namespace app::oauth;

// Goes into both the request's state parameter and the handler's expectedState, so the two match.
// It must stay above kRequest, which is built from it during the same in-order initialisation.
const std::string kState(43, 's');
const std::string kRequest = "GET /auth/callback?code=bench-code&state=" + kState + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// Takes the port in host byte order. The caller owns the returned descriptor; -1 means there was
// no connection and nothing is left to close.
int connectTo(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Returns the number of answer bytes, with 0 for a failed connection as well as for an empty
// answer.
std::size_t roundTrip(std::uint16_t port) {
  const int fd = connectTo(port);
  if (fd < 0) return 0;
  (void)!::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL);
  char buffer[1024];
  std::size_t got = 0;
  // The answer ends where the peer closes, as Content-Length is not parsed; a server that held the
  // connection open would block this loop.
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return got;
}

void BM_CallbackServerRoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    McpLoopbackListener listener;
    if (!bindLoopbackListener(listener)) {
      state.SkipWithError("bind failed");
      break;
    }
    McpCallbackHandlerState handler;
    handler.expectedState = kState;
    // The worker borrows listener and handler by reference, so it must be joined before either
    // leaves scope. The deadline is ten seconds from now, in nanoseconds.
    std::thread worker([&] { (void)serveMcpOAuthCallback(listener, mcpCallbackHandler(handler), monotonicNowNs() + 10'000'000'000); });
    const std::size_t got = roundTrip(listener.port);
    worker.join();
    // handler.code is read only after the join, so the worker can no longer be writing it.
    if (got == 0 || handler.code.empty()) state.SkipWithError("no answer");
  }
}
BENCHMARK(BM_CallbackServerRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_LoopbackEchoRoundTrip(benchmark::State& state) {
  static constexpr char kAnswer[] =
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  for (auto _ : state) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks a free one; getsockname then writes it into the same
    // struct, in network order.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 4) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
      state.SkipWithError("bind failed");
      break;
    }
    // The socket already listens here, so a connect that comes before accept4 waits in the
    // backlog.
    std::thread worker([listener] {
      const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      char buffer[16'384];
      std::size_t used = 0;
      while (used < sizeof buffer) {
        const ssize_t n = ::recv(c, buffer + used, sizeof buffer - used, 0);
        if (n <= 0) break;
        used += static_cast<std::size_t>(n);
        // Searches everything received so far, so a blank line split over two reads, "\r\n\r" and
        // then "\n", is still found.
        if (std::string_view(buffer, used).find("\r\n\r\n") != std::string_view::npos) break;
      }
      (void)!::send(c, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
      ::close(c);
    });
    const std::size_t got = roundTrip(ntohs(a.sin_port));
    worker.join();
    ::close(listener);
    if (got == 0) state.SkipWithError("no answer");
  }
}
BENCHMARK(BM_LoopbackEchoRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
