// The Gemini stream parser's costs, measured the way the messages parser's are.
//
// - BM_GeminiParseRecordedStream: the parser over a 50 MB stream held in memory (the recorded
//   text chunk, the text-and-call chunks and the two-call chunk, repeated), in 8192-byte reads:
//   bytes/s and events/s.
// - BM_GeminiSplitLinesOnly: the floor: a loop that only finds the line feeds of the same
//   bytes.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "engine/providers/gemini_stream.h"

namespace {

using namespace engine::providers;

std::string readFixture(std::string_view name) {
  std::string here = __FILE__;
  here.resize(here.rfind('/'));
  std::ifstream in(here + "/../tests/fixtures/gemini/" + std::string(name), std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

const std::string& recordedStream() {
  static const std::string stream = [] {
    const std::string block = readFixture("text_stop.sse") + readFixture("text_call.sse") +
                              readFixture("two_calls.sse");
    std::string all;
    while (all.size() < 50u * 1000 * 1000) all += block;
    return all;
  }();
  return stream;
}

BodyReadFn memoryBody(const std::string& bytes) {
  auto at = std::make_shared<std::size_t>(0);
  return [&bytes, at](std::span<char> out) -> std::expected<std::size_t, platform::http::Error> {
    const std::size_t n = std::min({out.size(), bytes.size() - *at, std::size_t{8192}});
    std::memcpy(out.data(), bytes.data() + *at, n);
    *at += n;
    return n;
  };
}

void BM_GeminiParseRecordedStream(benchmark::State& state) {
  const std::string& bytes = recordedStream();
  std::int64_t events = 0;
  for (auto _ : state) {
    GeminiStreamState s;
    s.body = memoryBody(bytes);
    s.requestTag = "0000beef0000";
    for (;;) {
      auto next = nextGeminiEvent(s);
      if (!next || !*next) break;
      benchmark::DoNotOptimize(*next);
      ++events;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GeminiParseRecordedStream)->Unit(benchmark::kMillisecond);

void BM_GeminiSplitLinesOnly(benchmark::State& state) {
  const std::string& bytes = recordedStream();
  for (auto _ : state) {
    std::size_t lines = 0;
    const char* p = bytes.data();
    const char* end = p + bytes.size();
    while (p < end) {
      const void* lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
      if (lf == nullptr) break;
      benchmark::DoNotOptimize(p);
      p = static_cast<const char*>(lf) + 1;
      ++lines;
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_GeminiSplitLinesOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
