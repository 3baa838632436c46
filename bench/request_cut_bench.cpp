// How soon the ways of ending a model request take effect, over loopback against a server that
// never answers by itself. The tests assert that each one happens (the cut ended the read, the
// abort ended the retry sleep, the watchdog cut the item past its limit); these report how late:
// - a cut by owner tag (cancelRequests) ending a read of a body that hangs;
// - the abort flag ending a retry sleep of the server's longest Retry-After (looked at every
//   50 ms slice);
// - the batch watchdog cutting an item after its limit (one poll is 200 ms).
// Each reports manual time per iteration: the latency itself.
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

}  // namespace

BENCHMARK_MAIN();
