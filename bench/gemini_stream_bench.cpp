// The Gemini stream parser's costs, measured the way the messages parser's are.
//
// - BM_GeminiParseRecordedStream: the parser over a 50 MB stream held in memory (the recorded
//   text chunk, the text-and-call chunks and the two-call chunk, repeated), in 8192-byte reads:
//   bytes/s and events/s.
// - BM_GeminiSplitLinesOnly: the floor: a loop that only finds the line feeds of the same
//   bytes.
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

void BM_GeminiParseRecordedStream(benchmark::State& state) {
  const std::string& bytes = recordedStream();
  bench_support::parseEvents<GeminiStreamState>(
      state, bytes,
      [&bytes](GeminiStreamState& s) {
        s.body = bench_support::memoryBody(bytes, 8192);
        s.requestTag = "0000beef0000";
      },
      nextGeminiEvent);
}
BENCHMARK(BM_GeminiParseRecordedStream)->Unit(benchmark::kMillisecond);

void BM_GeminiSplitLinesOnly(benchmark::State& state) {
  bench_support::splitLinesOnly(state, recordedStream());
}
BENCHMARK(BM_GeminiSplitLinesOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
