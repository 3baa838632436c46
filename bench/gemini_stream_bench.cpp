// The Gemini stream parser's costs, measured the way the messages parser's are.
//
// - BM_GeminiParseRecordedStream: the parser over a 50 MB stream held in memory (the recorded
//   text chunk, the text-and-call chunks and the two-call chunk, repeated), in 8192-byte reads:
//   bytes/s and events/s.
// - BM_GeminiParseRecordedStreamRegistered: the same with an in-flight registry entry whose
//   liveness monitor runs, the production path.
// - BM_GeminiSplitLinesOnly: a loop that only finds the line feeds of the same bytes;
//   BM_GeminiMemcpyFloor the bytes copied once; BM_GeminiOnDemandPayloads simdjson On-Demand
//   over each data payload alone, every value visited (the stream floor).
#include <string>

#include <benchmark/benchmark.h>

#include "bench/stream_bench_support.h"
#include "engine/providers/gemini_stream.h"

namespace {

using namespace engine::providers;

const std::string& recordedStream() {
  static const std::string stream = [] {
    const auto fixture = [](std::string_view name) {
      return bench_support::readStreamFixture("gemini", name);
    };
    const std::string block =
        fixture("text_stop.sse") + fixture("text_call.sse") + fixture("two_calls.sse");
    return bench_support::repeatedStream("", block, "");
  }();
  return stream;
}

void parseAll(benchmark::State& state, bench_support::RegisteredStream* registered) {
  const std::string& bytes = recordedStream();
  bench_support::parseEvents<GeminiStreamState>(
      state, bytes,
      [&bytes, registered](GeminiStreamState& s) {
        s.body = bench_support::memoryBody(bytes, 8192);
        s.requestTag = "0000beef0000";
        if (registered != nullptr) {
          s.registry = registered->registry();
          s.request = registered->key();
        }
      },
      nextGeminiEvent);
}

void BM_GeminiParseRecordedStream(benchmark::State& state) { parseAll(state, nullptr); }
BENCHMARK(BM_GeminiParseRecordedStream)->Unit(benchmark::kMillisecond);

void BM_GeminiParseRecordedStreamRegistered(benchmark::State& state) {
  bench_support::RegisteredStream registered;
  if (!registered.registered()) return state.SkipWithError("registration failed");
  parseAll(state, &registered);
}
BENCHMARK(BM_GeminiParseRecordedStreamRegistered)->Unit(benchmark::kMillisecond);

void BM_GeminiSplitLinesOnly(benchmark::State& state) {
  bench_support::splitLinesOnly(state, recordedStream());
}
BENCHMARK(BM_GeminiSplitLinesOnly)->Unit(benchmark::kMillisecond);

void BM_GeminiMemcpyFloor(benchmark::State& state) {
  bench_support::memcpyFloor(state, recordedStream());
}
BENCHMARK(BM_GeminiMemcpyFloor)->Unit(benchmark::kMillisecond);

void BM_GeminiOnDemandPayloads(benchmark::State& state) {
  bench_support::onDemandPayloadFloor(state, recordedStream());
}
BENCHMARK(BM_GeminiOnDemandPayloads)->Unit(benchmark::kMillisecond);

// The fair baseline: the same payloads parsed with every string value unescaped.
void BM_GeminiOnDemandEventsBaseline(benchmark::State& state) {
  bench_support::onDemandEventsBaseline(state, recordedStream());
}
BENCHMARK(BM_GeminiOnDemandEventsBaseline)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
