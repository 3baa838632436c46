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
// estimate. Its baseline, BM_PlainBodyEstimate, is the least work that gives the same figure:
// the same messages written once as a messages-API body by a plain writer (each text through the
// JSON string writer into one reused buffer, no repair, no copies) and that body's text estimate;
// both report their estimate ("estimate"), which must agree to within a few tokens of framing.
//
// The incremental estimate is not a pair of the rendered one (it does other work: one message);
// its own baseline is BM_OneMessageEstimate, the message estimate alone of the appended message.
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
#include "engine/support/json_escape.h"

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

void BM_OneMessageEstimate(benchmark::State& state) {
  const TranscriptMessage next[2] = {messageAt(1000), messageAt(1001)};
  std::uint64_t step = 0;
  for (auto _ : state) {
    const TranscriptMessage& m = next[step++ % 2];
    benchmark::DoNotOptimize(&m);
    benchmark::DoNotOptimize(100000 + step + engine::context::estimateMessageTokens(m));
  }
}
BENCHMARK(BM_OneMessageEstimate);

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
  state.counters["estimate"] = static_cast<double>(estimateRequestTokens(provider, t, parts, std::nullopt));
}
BENCHMARK(BM_RenderedEstimate);

void writePlainBody(std::string& out, const Transcript& t, std::string_view system) {
  using engine::providers::BlockKind;
  out += R"({"model":"zoziri-sonnet-4-5","max_tokens":32000,"system":)";
  engine::support::appendJsonString(out, system);
  out += R"(,"messages":[)";
  bool firstMessage = true;
  for (const TranscriptMessage& m : t.messages) {
    if (!firstMessage) out += ',';
    firstMessage = false;
    out += m.assistant ? R"({"role":"assistant","content":[)" : R"({"role":"user","content":[)";
    bool firstBlock = true;
    for (const ContentBlock& b : m.blocks) {
      if (!firstBlock) out += ',';
      firstBlock = false;
      if (b.kind == BlockKind::ToolUse) {
        out += R"({"type":"tool_use","id":)";
        engine::support::appendJsonString(out, b.first);
        out += R"(,"name":)";
        engine::support::appendJsonString(out, b.second);
        out += R"(,"input":)";
        out += b.third;
        out += '}';
      } else if (b.kind == BlockKind::ToolResult) {
        out += R"({"type":"tool_result","tool_use_id":)";
        engine::support::appendJsonString(out, b.first);
        out += R"(,"content":)";
        engine::support::appendJsonString(out, b.second);
        out += '}';
      } else {
        out += R"({"type":"text","text":)";
        engine::support::appendJsonString(out, b.first);
        out += '}';
      }
    }
    out += "]}";
  }
  out += "]}";
}

void BM_PlainBodyEstimate(benchmark::State& state) {
  Transcript t;
  for (std::size_t i = 0; i < 200; ++i) t.messages.push_back(messageAt(i));
  std::string body;
  std::uint64_t estimate = 0;
  for (auto _ : state) {
    body.clear();
    writePlainBody(body, t, "system prompt");
    estimate = engine::context::estimateTextTokens(body);
    benchmark::DoNotOptimize(estimate);
  }
  const auto client = makeClient();
  state.counters["estimate"] = static_cast<double>(estimate);
  state.counters["rendered_estimate"] = static_cast<double>(
      estimateRequestTokens(client.record(), t, RequestParts{.system = "system prompt"}, std::nullopt));
}
BENCHMARK(BM_PlainBodyEstimate);

}  // namespace

BENCHMARK_MAIN();
