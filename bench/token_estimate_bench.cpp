// The request estimate before every model request.
//
// BM_IncrementalEstimate: a transcript of N messages with a usage anchor; each step appends one
// message, sets the anchor to the count before it (as the turn loop does after a response) and
// estimates the next request. Only the appended message is estimated, so the time per step does
// not grow with N. "allocs" counts the heap allocations of the estimate itself (the append is
// outside the counted and timed part); it must be 0.
//
// BM_RenderedEstimate: the same estimate without an anchor on a mid-size transcript (200
// messages, about 240 KB): repair, placeholder copy, the whole messages-API body, its text
// estimate.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/allocation_counter.h"

#include "engine/context/token_estimate.h"
#include "engine/providers/provider_client.h"
#include "engine/providers/transcript.h"

namespace {

using engine::context::RequestParts;
using engine::context::estimateRequestTokens;
using engine::providers::ContentBlock;
using engine::providers::Transcript;
using engine::providers::TranscriptMessage;

std::string prose(std::size_t bytes, std::size_t seed) {
  std::string s(bytes, ' ');
  for (std::size_t i = 0; i < bytes; ++i) {
    s[i] = (i + seed) % 7 == 0 ? ' ' : static_cast<char>('a' + (i * 13 + seed) % 26);
  }
  return s;
}

// The i-th message of a tool-using conversation: assistant text with a call, then its result.
TranscriptMessage messageAt(std::size_t i) {
  const std::string id = "toolu_" + std::to_string(i / 2);
  if (i % 2 == 0) {
    return {{ContentBlock::text(prose(200, i)),
             ContentBlock::toolUse(id, "Read", R"({"file_path":"/work/src/module_)" + std::to_string(i) + R"(.cpp"})")},
            true, false};
  }
  return {{ContentBlock::toolResult(id, prose(2000, i))}, false, false};
}

engine::providers::ProviderHandle makeClient() {
  auto made = engine::providers::makeProvider(0, "key", "zoziri-sonnet-4-5", std::nullopt, false,
                                              engine::providers::builtinDialectLookup(), {});
  if (!made) std::abort();
  return std::move(*made);
}

void BM_IncrementalEstimate(benchmark::State& state) {
  const auto client = makeClient();
  const engine::providers::ProviderRecord provider = client.record();
  const auto n = static_cast<std::size_t>(state.range(0));
  Transcript t;
  t.messages.reserve(n);
  for (std::size_t i = 0; i < n; ++i) t.messages.push_back(messageAt(i));
  const TranscriptMessage next[2] = {messageAt(n), messageAt(n + 1)};
  const RequestParts parts{.system = "system prompt"};
  std::size_t allocations = 0;
  std::uint64_t step = 0;
  for (auto _ : state) {
    t.usageAnchor = {100000 + step, t.messages.size(), true};
    t.messages.push_back(next[step % 2]);
    ++step;
    const std::size_t before = bench_support::allocationCount();
    const auto start = std::chrono::steady_clock::now();
    const std::uint64_t estimate = estimateRequestTokens(provider, t, parts, std::nullopt);
    const auto end = std::chrono::steady_clock::now();
    allocations += bench_support::allocationCount() - before;
    benchmark::DoNotOptimize(estimate);
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations),
                                                benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_IncrementalEstimate)->Arg(1000)->Arg(10000)->Arg(100000)->UseManualTime()->Iterations(20000);

void BM_RenderedEstimate(benchmark::State& state) {
  const auto client = makeClient();
  const engine::providers::ProviderRecord provider = client.record();
  Transcript t;
  for (std::size_t i = 0; i < 200; ++i) t.messages.push_back(messageAt(i));
  const RequestParts parts{.system = "system prompt"};
  const std::size_t before = bench_support::allocationCount();
  for (auto _ : state) {
    benchmark::DoNotOptimize(estimateRequestTokens(provider, t, parts, std::nullopt));
  }
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(bench_support::allocationCount() - before),
                         benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_RenderedEstimate);

}  // namespace

BENCHMARK_MAIN();
