// How soon the ways of ending a model request take effect, over loopback against a server that
// never answers by itself. The tests assert that each one happens (the cut ended the read, the
// abort ended the retry sleep, the watchdog cut the item past its limit); these report how late:
// - a cut by owner tag (cancelRequests) ending a read of a body that hangs;
// - the abort flag ending a retry sleep of the server's longest Retry-After (looked at every
//   50 ms slice);
// - the batch watchdog cutting an item after its limit (one poll is 200 ms).
// Each reports manual time per iteration: the latency itself, beside its baseline, the least
// work that ends the same wait at once:
// - BM_ShutdownEndsABlockedRecv: a recv blocked on a loopback connection whose peer never
//   writes, ended by shutdown from another thread (from shutdown to recv's return);
// - BM_NotifyEndsATimedWait: a condition-variable wait of 60 s ended by a notify (from the
//   notify to the wait's return);
// - BM_TimedSleepLateness: a thread asleep until the same limit (from the limit to its wake).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/providers/batch.h"
#include "engine/providers/connect_retry.h"
#include "engine/providers/provider_client.h"
#include "engine/providers/transport.h"
#include "engine/support/clock.h"
#include "tests/support/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

namespace {

using namespace engine::providers;
using engine::Error;
using testing_support::HttpServer;
using testing_support::ScriptedResponse;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kCredential = "sk-bench-credential-0123456789";
constexpr std::string_view kModel = "zoziri-sonnet-4-5";

// A messages-API client of the server; bodyIdleMs 0 leaves the body unwatched, so only a cut
// ends a read of a hanging body. The url must outlive the client.
ProviderHandle clientOf(const std::string& url, std::uint64_t bodyIdleMs) {
  ProviderOptions options;
  options.headIdleTimeoutMs = kDefaultHeadIdleTimeoutMs;
  options.bodyIdleTimeoutMs = bodyIdleMs;
  auto made = makeProvider(0, kCredential, kModel, std::string_view(url), false,
                           builtinDialectLookup(), options);
  return std::move(*made);
}

void waitForRequests(const HttpServer& server, std::size_t count) {
  while (server.requests().size() < count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// From cancelRequests to the return of a whole-body read that the server left hanging.
void BM_CancelRequestsEndsAHangingRead(benchmark::State& state) {
  HttpServer server;
  const std::string url = server.url("/v1/messages");
  ProviderHandle handle = clientOf(url, 0);
  ProviderRecord record = handle.record();
  ScriptedResponse hang;
  hang.body = std::string(100, 'x');
  hang.fault = ScriptedResponse::Fault::HangInBody;
  hang.faultAfter = 10;
  std::size_t sent = 0;
  for (auto _ : state) {
    server.enqueue(hang);
    AbortFlag abort{0};
    std::atomic<Clock::rep> cutAt{0};
    std::thread canceller([&] {
      waitForRequests(server, sent + 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the read is blocked by now
      abort.store(kAbortBit, std::memory_order_release);
      cutAt.store(Clock::now().time_since_epoch().count());
      record.cancelRequests(record.client, &abort);
    });
    auto result = sendModelRequest(*handle.client, "{}", false, &abort, nullptr, 1);
    const Clock::time_point returned = Clock::now();
    canceller.join();
    ++sent;
    if (result || result.error() != Error::Aborted) {
      state.SkipWithError("the read did not end as Aborted");
      break;
    }
    const Clock::time_point cut{Clock::duration(cutAt.load())};
    state.SetIterationTime(std::chrono::duration<double>(returned - cut).count());
  }
}
BENCHMARK(BM_CancelRequestsEndsAHangingRead)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

ModelStreamResult noStream(ProviderClient&, StreamingResponse, const ImageAccounting&,
                           const AbortFlag*) {
  return std::unexpected(Error::Unexpected);
}

// From setting the abort flag to the return of connectWithRetry sleeping a Retry-After of 60 s.
void BM_AbortEndsARetrySleep(benchmark::State& state) {
  HttpServer server;
  const std::string url = server.url("/v1/messages");
  ProviderHandle handle = clientOf(url, 0);
  std::vector<TranscriptMessage> messages(1);
  messages[0].blocks.push_back(ContentBlock::text("hello"));
  ScriptedResponse later;
  later.status = 429;
  later.body = "later";
  later.headers = {{"Retry-After", "60"}};
  std::size_t sent = 0;
  for (auto _ : state) {
    server.enqueue(later);
    AbortFlag abort{0};
    StreamAttemptInputs in;
    in.messages = messages;
    in.abortFlag = &abort;
    in.makeStream = &noStream;
    std::atomic<Clock::rep> abortAt{0};
    std::thread aborter([&] {
      waitForRequests(server, sent + 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(120));  // asleep by now
      abortAt.store(Clock::now().time_since_epoch().count());
      abort.store(kAbortBit, std::memory_order_release);
    });
    auto result = connectWithRetry(*handle.client, in, 5, 0, {});
    const Clock::time_point returned = Clock::now();
    aborter.join();
    ++sent;
    if (result || result.error() != Error::Aborted) {
      state.SkipWithError("the sleep did not end as Aborted");
      break;
    }
    const Clock::time_point aborted{Clock::duration(abortAt.load())};
    state.SetIterationTime(std::chrono::duration<double>(returned - aborted).count());
  }
}
BENCHMARK(BM_AbortEndsARetrySleep)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

struct TimedCut {
  std::atomic<std::uint64_t> at{0};
};

void recordCut(void* request) noexcept {
  static_cast<TimedCut*>(request)->at.store(engine::support::nowMonotonicMs());
}

// From the end of a batch item's limit to the watchdog's cut of its request.
void BM_BatchWatchdogCutLateness(benchmark::State& state) {
  constexpr std::uint64_t kLimitMs = 400;
  auto made = makeProvider(1, "k", "m", std::nullopt, false, builtinDialectLookup(), {});
  ProviderHandle handle = std::move(*made);
  for (auto _ : state) {
    std::vector<BatchItemRun> items(1);
    items[0].client = handle.client.get();
    items[0].family = 1;
    items[0].hasProvider = true;
    TimedCut cut;
    (void)handle.client->inFlight().registerInFlight(&items[0].cancel, &cut, &recordCut, 0);
    BatchWatchdog watchdog;
    watchdog.items = items;
    watchdog.itemLimitMs = kLimitMs;
    const std::uint64_t startedAt = engine::support::nowMonotonicMs();
    items[0].startedMs.store(startedAt);
    std::thread thread(batchItemWatchdog, &watchdog);
    while (cut.at.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    watchdog.stop.store(1);
    thread.join();
    handle.client->inFlight().unregisterInFlight(&cut);
    const double lateMs = static_cast<double>(static_cast<std::int64_t>(cut.at.load()) -
                                              static_cast<std::int64_t>(startedAt + kLimitMs));
    state.SetIterationTime(lateMs / 1000.0);
  }
}
BENCHMARK(BM_BatchWatchdogCutLateness)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

// ---- Baselines ----

void BM_ShutdownEndsABlockedRecv(benchmark::State& state) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listener, 64);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  for (auto _ : state) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      state.SkipWithError("connect failed");
      ::close(fd);
      break;
    }
    const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    std::atomic<Clock::rep> cutAt{0};
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the recv is blocked by now
      cutAt.store(Clock::now().time_since_epoch().count());
      ::shutdown(fd, SHUT_RDWR);
    });
    char buffer[256];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    const Clock::time_point returned = Clock::now();
    canceller.join();
    ::close(peer);
    ::close(fd);
    if (got != 0) {
      state.SkipWithError("the recv did not end at the shutdown");
      break;
    }
    const Clock::time_point cut{Clock::duration(cutAt.load())};
    state.SetIterationTime(std::chrono::duration<double>(returned - cut).count());
  }
  ::close(listener);
}
BENCHMARK(BM_ShutdownEndsABlockedRecv)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_NotifyEndsATimedWait(benchmark::State& state) {
  for (auto _ : state) {
    std::mutex mutex;
    std::condition_variable wake;
    bool aborted = false;
    std::atomic<Clock::rep> abortAt{0};
    std::thread aborter([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(120));  // asleep by now
      abortAt.store(Clock::now().time_since_epoch().count());
      {
        std::lock_guard lock(mutex);
        aborted = true;
      }
      wake.notify_one();
    });
    {
      std::unique_lock lock(mutex);
      wake.wait_for(lock, std::chrono::seconds(60), [&] { return aborted; });
    }
    const Clock::time_point returned = Clock::now();
    aborter.join();
    const Clock::time_point at{Clock::duration(abortAt.load())};
    state.SetIterationTime(std::chrono::duration<double>(returned - at).count());
  }
}
BENCHMARK(BM_NotifyEndsATimedWait)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_TimedSleepLateness(benchmark::State& state) {
  constexpr std::uint64_t kLimitMs = 400;
  for (auto _ : state) {
    const std::uint64_t startedAt = engine::support::nowMonotonicMs();
    std::atomic<std::uint64_t> wokeAt{0};
    std::thread sleeper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(startedAt + kLimitMs - engine::support::nowMonotonicMs()));
      wokeAt.store(engine::support::nowMonotonicMs());
    });
    sleeper.join();
    const double lateMs = static_cast<double>(static_cast<std::int64_t>(wokeAt.load()) -
                                              static_cast<std::int64_t>(startedAt + kLimitMs));
    state.SetIterationTime(lateMs / 1000.0);
  }
}
BENCHMARK(BM_TimedSleepLateness)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
