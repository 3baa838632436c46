// The messages stream parser's costs.
//
// - BM_ParseRecordedStream: the parser over a 50 MB stream held in memory (the recorded text,
//   thinking and tool stream, its blocks repeated), in 8192-byte reads: bytes/s and events/s.
// - BM_ParseRecordedStreamRegistered: the same with an in-flight registry entry whose liveness
//   monitor runs, the production path.
// - BM_SplitLinesOnly: the floor: a loop that only finds the line feeds of the same bytes;
//   BM_SplitLinesThroughReader the same through the parser's line reader.
// - BM_MemcpyFloor: the bytes copied once; BM_OnDemandPayloads: simdjson On-Demand over each
//   data payload alone, every value visited (the stream floor).
// - BM_LoopbackEventLatency: over a loopback HTTP connection through the real transport, the
//   time from the server's write of one event to its arrival at nextEvent (p50 and p99).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/stream_bench_support.h"
#include "engine/providers/messages_request.h"
#include "engine/providers/messages_stream.h"
#include "engine/providers/provider_client.h"

namespace {

using namespace engine::providers;

// The recorded stream with its content blocks repeated to about 50 MB, one message_stop last.
const std::string& recordedStream() {
  static const std::string stream = [] {
    const std::string one = bench_support::readStreamFixture("messages", "text_thinking_tool.sse");
    const std::size_t blocks = one.find("event: content_block_start");
    const std::size_t tail = one.find("event: message_stop");
    return bench_support::repeatedStream(one.substr(0, blocks), one.substr(blocks, tail - blocks),
                                         one.substr(tail));
  }();
  return stream;
}

void BM_ParseRecordedStream(benchmark::State& state) {
  const std::string& bytes = recordedStream();
  bench_support::parseEvents<MessagesStreamState>(
      state, bytes,
      [&bytes](MessagesStreamState& s) {
        s.body = bench_support::memoryBody(bytes);
        s.localRequestId = "0000beef0000";
      },
      parseMessagesStream);
}
BENCHMARK(BM_ParseRecordedStream)->Unit(benchmark::kMillisecond);

// The production path: the same stream registered in an in-flight registry whose liveness
// monitor runs, so reads stamp the transport time and output lines stamp model output.
void BM_ParseRecordedStreamRegistered(benchmark::State& state) {
  const std::string& bytes = recordedStream();
  InFlightRegistry registry;
  int key = 0;
  if (!registry.registerInFlight(nullptr, &key, [](void*) noexcept {}, 600000)) {
    state.SkipWithError("registration failed");
    return;
  }
  bench_support::parseEvents<MessagesStreamState>(
      state, bytes,
      [&bytes, &registry, &key](MessagesStreamState& s) {
        s.body = bench_support::memoryBody(bytes);
        s.localRequestId = "0000beef0000";
        s.registry = &registry;
        s.request = &key;
      },
      parseMessagesStream);
  registry.unregisterInFlight(&key);
}
BENCHMARK(BM_ParseRecordedStreamRegistered)->Unit(benchmark::kMillisecond);

void BM_SplitLinesOnly(benchmark::State& state) {
  bench_support::splitLinesOnly(state, recordedStream());
}
BENCHMARK(BM_SplitLinesOnly)->Unit(benchmark::kMillisecond);

// The same split through the parser's own reader: 8192-byte reads and line views.
void BM_SplitLinesThroughReader(benchmark::State& state) {
  bench_support::splitLinesThroughReader(state, recordedStream(), "stream");
}
BENCHMARK(BM_SplitLinesThroughReader)->Unit(benchmark::kMillisecond);

void BM_MemcpyFloor(benchmark::State& state) { bench_support::memcpyFloor(state, recordedStream()); }
BENCHMARK(BM_MemcpyFloor)->Unit(benchmark::kMillisecond);

void BM_OnDemandPayloads(benchmark::State& state) {
  bench_support::onDemandPayloadFloor(state, recordedStream());
}
BENCHMARK(BM_OnDemandPayloads)->Unit(benchmark::kMillisecond);

// The fair baseline: the same payloads parsed with every string value unescaped.
void BM_OnDemandEventsBaseline(benchmark::State& state) {
  bench_support::onDemandEventsBaseline(state, recordedStream());
}
BENCHMARK(BM_OnDemandEventsBaseline)->Unit(benchmark::kMillisecond);

// ---- loopback latency ----

// A one-connection server: answers the first request with a chunked event stream and then
// writes one event each time it is asked to, noting when the write returned.
class EventServer {
 public:
  EventServer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 1);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~EventServer() {
    {
      std::lock_guard g(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    ::shutdown(listen_, SHUT_RDWR);
    if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
    thread_.join();
    if (conn_ >= 0) ::close(conn_);
    ::close(listen_);
  }
  std::uint16_t port() const { return port_; }

  // Asks for one event; returns at once. sentAt() tells when its write finished.
  void send() {
    std::lock_guard g(mu_);
    ++wanted_;
    cv_.notify_all();
  }
  std::chrono::steady_clock::time_point waitSent(std::uint64_t n) {
    std::unique_lock g(mu_);
    cv_.wait(g, [&] { return sent_ >= n || stop_; });
    return sentAt_;
  }

 private:
  void writeAll(std::string_view s) {
    while (!s.empty()) {
      const ssize_t n = ::send(conn_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void serve() {
    conn_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn_ < 0) return;
    int one = 1;
    ::setsockopt(conn_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(conn_, buf, sizeof buf, 0);
      if (n <= 0) return;
      request.append(buf, static_cast<std::size_t>(n));
    }
    // The body follows its content-length; read it so the client's send completes.
    std::size_t length = 0;
    if (const auto at = request.find("ontent-length: "); at != std::string::npos) {
      length = std::stoul(request.substr(at + 15));
    }
    std::size_t have = request.size() - request.find("\r\n\r\n") - 4;
    while (have < length) {
      const ssize_t n = ::recv(conn_, buf, sizeof buf, 0);
      if (n <= 0) return;
      have += static_cast<std::size_t>(n);
    }
    writeAll(
        "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n");
    const std::string event =
        "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
        "\"delta\":{\"type\":\"text_delta\",\"text\":\"Hello, world\"}}\n\n";
    const std::string chunk = fmt::format("{:x}\r\n{}\r\n", event.size(), event);
    std::unique_lock g(mu_);
    for (;;) {
      cv_.wait(g, [&] { return wanted_ > sent_ || stop_; });
      if (stop_) return;
      g.unlock();
      writeAll(chunk);
      const auto at = std::chrono::steady_clock::now();
      g.lock();
      sentAt_ = at;
      ++sent_;
      cv_.notify_all();
    }
  }

  int listen_ = -1;
  int conn_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::uint64_t wanted_ = 0;
  std::uint64_t sent_ = 0;
  std::chrono::steady_clock::time_point sentAt_{};
};

void BM_LoopbackEventLatency(benchmark::State& state) {
  EventServer server;
  const std::string url = fmt::format("http://127.0.0.1:{}/v1/messages", server.port());
  auto handle = makeProvider(0, "sk-bench", "zoziri-sonnet-4-5", std::string_view(url), false,
                             builtinDialectLookup(), {});
  if (!handle) {
    state.SkipWithError("no client");
    return;
  }
  TranscriptMessage m;
  m.blocks.push_back(ContentBlock::text("hi"));
  std::vector<TranscriptMessage> messages{std::move(m)};
  StreamRequestArgs args;
  args.messages = messages;
  ModelStreamResult stream = streamRequest(handle->client.get(), args);
  if (!stream) {
    state.SkipWithError("no stream");
    return;
  }
  std::vector<double> micros;
  std::uint64_t n = 0;
  for (auto _ : state) {
    server.send();
    auto next = stream->nextEvent();
    const auto arrived = std::chrono::steady_clock::now();
    const auto sent = server.waitSent(++n);
    if (!next || !*next) {
      state.SkipWithError("stream ended");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(arrived - sent).count());
  }
  stream->close();
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}
BENCHMARK(BM_LoopbackEventLatency)->Iterations(5000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
