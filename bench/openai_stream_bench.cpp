// The OpenAI-style stream parser's costs, beside the floor of merely splitting the same bytes
// into lines.
//
// - BM_ParseChatStream: the parser over a 50 MB chat-completions stream held in memory (the
//   recorded reasoning and text chunks repeated, the recorded tool-call chunks last), in
//   8192-byte reads: bytes/s and events/s.
// - BM_ParseResponsesStream: the same over a 50 MB Responses stream (the recorded reasoning
//   item, text delta and function-call events repeated, response.completed last).
// - BM_SplitLinesOnly/0 and /1: a loop that only finds the line feeds of the chat and the
//   Responses bytes; BM_SplitLinesThroughReader the same through the parser's line reader.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "engine/providers/dialect.h"
#include "engine/providers/openai_stream.h"

namespace {

using namespace engine::providers;

constexpr std::size_t kStreamBytes = 50u * 1000 * 1000;

std::string readFixture(std::string_view name) {
  std::string here = __FILE__;
  here.resize(here.rfind('/'));
  std::ifstream in(here + "/../tests/fixtures/openai/" + std::string(name), std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// head + middle repeated to about kStreamBytes + tail.
std::string repeated(std::string_view head, std::string_view middle, std::string_view tail) {
  std::string all(head);
  all.reserve(kStreamBytes + middle.size() + tail.size());
  while (all.size() < kStreamBytes) all += middle;
  all += tail;
  return all;
}

const std::string& chatStream() {
  static const std::string stream = [] {
    const std::string thinking = readFixture("chat_reasoning_text.sse");
    const std::string tools = readFixture("chat_tool_calls.sse");
    // Everything of the reasoning stream but its last chunk and [DONE] is repeated.
    const std::size_t middleEnd = thinking.rfind("data: {", thinking.find("data: [DONE]"));
    const std::size_t middleStart = thinking.find("data: ");
    return repeated("", thinking.substr(middleStart, middleEnd - middleStart),
                    tools.substr(tools.find("data: ")));
  }();
  return stream;
}

const std::string& responsesStream() {
  static const std::string stream = [] {
    const std::string one = readFixture("responses_reasoning_tool.sse");
    const std::size_t start = one.find("event: response.output_item.added");
    const std::size_t tail = one.find("event: response.completed");
    return repeated(one.substr(0, start), one.substr(start, tail - start), one.substr(tail));
  }();
  return stream;
}

BodyReadFn memoryBody(const std::string& bytes) {
  auto at = std::make_shared<std::size_t>(0);
  return [&bytes, at](std::span<char> out) -> std::expected<std::size_t, platform::http::Error> {
    const std::size_t n = std::min(out.size(), bytes.size() - *at);
    std::memcpy(out.data(), bytes.data() + *at, n);
    *at += n;
    return n;
  };
}

void parseAll(benchmark::State& state, const std::string& bytes, bool responses,
              BuiltinDialect dialect) {
  std::int64_t events = 0;
  for (auto _ : state) {
    OpenAiStreamState s;
    s.body = memoryBody(bytes);
    s.localRequestId = "0000beef0000";
    s.responses = responses;
    s.table = builtinDialect(dialect);
    for (;;) {
      auto next = nextOpenAiEvent(s);
      if (!next || !*next) break;
      benchmark::DoNotOptimize(*next);
      ++events;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}

void BM_ParseChatStream(benchmark::State& state) {
  parseAll(state, chatStream(), false, BuiltinDialect::DeepSeek);
}
BENCHMARK(BM_ParseChatStream)->Unit(benchmark::kMillisecond);

void BM_ParseResponsesStream(benchmark::State& state) {
  parseAll(state, responsesStream(), true, BuiltinDialect::OpenAi);
}
BENCHMARK(BM_ParseResponsesStream)->Unit(benchmark::kMillisecond);

void BM_SplitLinesOnly(benchmark::State& state) {
  const std::string& bytes = state.range(0) == 0 ? chatStream() : responsesStream();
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
BENCHMARK(BM_SplitLinesOnly)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The same split through the parser's own line reader: 8192-byte reads and line views.
void BM_SplitLinesThroughReader(benchmark::State& state) {
  const std::string& bytes = state.range(0) == 0 ? chatStream() : responsesStream();
  for (auto _ : state) {
    SseLineReader reader;
    reader.reset(memoryBody(bytes));
    std::size_t lines = 0;
    for (;;) {
      auto line = reader.take("openai", "0000beef0000");
      if (!line || !*line) break;
      benchmark::DoNotOptimize((*line)->text.data());
      ++lines;
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_SplitLinesThroughReader)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
