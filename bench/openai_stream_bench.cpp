// The OpenAI-style stream parser's costs, beside the floor of merely splitting the same bytes
// into lines.
//
// - BM_ParseChatStream: the parser over a 50 MB chat-completions stream held in memory (the
//   recorded reasoning and text chunks repeated, the recorded tool-call chunks last), in
//   8192-byte reads: bytes/s and events/s.
// - BM_ParseResponsesStream: the same over a 50 MB Responses stream (the recorded reasoning
//   item, text delta and function-call events repeated, response.completed last).
// - BM_ParseChatStreamRegistered, BM_ParseResponsesStreamRegistered: the same with an
//   in-flight registry entry whose liveness monitor runs, the production path.
// - BM_SplitLinesOnly/0 and /1: a loop that only finds the line feeds of the chat and the
//   Responses bytes; BM_SplitLinesThroughReader the same through the parser's line reader.
// - BM_MemcpyFloor/0 and /1: the bytes copied once; BM_OnDemandPayloads/0 and /1: simdjson
//   On-Demand over each data payload alone, every value visited (the stream floor).
#include <string>

#include <benchmark/benchmark.h>

#include "bench/stream_bench_support.h"
#include "engine/providers/dialect.h"
#include "engine/providers/openai_stream.h"

namespace {

using namespace engine::providers;

std::string readFixture(std::string_view name) {
  return bench_support::readStreamFixture("openai", name);
}

const std::string& chatStream() {
  static const std::string stream = [] {
    const std::string thinking = readFixture("chat_reasoning_text.sse");
    const std::string tools = readFixture("chat_tool_calls.sse");
    // Everything of the reasoning stream but its last chunk and [DONE] is repeated.
    const std::size_t middleEnd = thinking.rfind("data: {", thinking.find("data: [DONE]"));
    const std::size_t middleStart = thinking.find("data: ");
    return bench_support::repeatedStream("", thinking.substr(middleStart, middleEnd - middleStart),
                                         tools.substr(tools.find("data: ")));
  }();
  return stream;
}

const std::string& responsesStream() {
  static const std::string stream = [] {
    const std::string one = readFixture("responses_reasoning_tool.sse");
    const std::size_t start = one.find("event: response.output_item.added");
    const std::size_t tail = one.find("event: response.completed");
    return bench_support::repeatedStream(one.substr(0, start), one.substr(start, tail - start),
                                         one.substr(tail));
  }();
  return stream;
}

void parseAll(benchmark::State& state, const std::string& bytes, bool responses,
              BuiltinDialect dialect, bench_support::RegisteredStream* registered = nullptr) {
  bench_support::parseEvents<OpenAiStreamState>(
      state, bytes,
      [&](OpenAiStreamState& s) {
        s.body = bench_support::memoryBody(bytes);
        s.localRequestId = "0000beef0000";
        s.responses = responses;
        s.table = builtinDialect(dialect);
        if (registered != nullptr) {
          s.registry = registered->registry();
          s.request = registered->key();
        }
      },
      nextOpenAiEvent);
}

void BM_ParseChatStream(benchmark::State& state) {
  parseAll(state, chatStream(), false, BuiltinDialect::DeepSeek);
}
BENCHMARK(BM_ParseChatStream)->Unit(benchmark::kMillisecond);

void BM_ParseResponsesStream(benchmark::State& state) {
  parseAll(state, responsesStream(), true, BuiltinDialect::OpenAi);
}
BENCHMARK(BM_ParseResponsesStream)->Unit(benchmark::kMillisecond);

void BM_ParseChatStreamRegistered(benchmark::State& state) {
  bench_support::RegisteredStream registered;
  if (!registered.registered()) return state.SkipWithError("registration failed");
  parseAll(state, chatStream(), false, BuiltinDialect::DeepSeek, &registered);
}
BENCHMARK(BM_ParseChatStreamRegistered)->Unit(benchmark::kMillisecond);

void BM_ParseResponsesStreamRegistered(benchmark::State& state) {
  bench_support::RegisteredStream registered;
  if (!registered.registered()) return state.SkipWithError("registration failed");
  parseAll(state, responsesStream(), true, BuiltinDialect::OpenAi, &registered);
}
BENCHMARK(BM_ParseResponsesStreamRegistered)->Unit(benchmark::kMillisecond);

const std::string& streamOf(const benchmark::State& state) {
  return state.range(0) == 0 ? chatStream() : responsesStream();
}

void BM_SplitLinesOnly(benchmark::State& state) {
  bench_support::splitLinesOnly(state, streamOf(state));
}
BENCHMARK(BM_SplitLinesOnly)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The same split through the parser's own line reader: 8192-byte reads and line views.
void BM_SplitLinesThroughReader(benchmark::State& state) {
  bench_support::splitLinesThroughReader(state, streamOf(state), "openai");
}
BENCHMARK(BM_SplitLinesThroughReader)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_MemcpyFloor(benchmark::State& state) { bench_support::memcpyFloor(state, streamOf(state)); }
BENCHMARK(BM_MemcpyFloor)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_OnDemandPayloads(benchmark::State& state) {
  bench_support::onDemandPayloadFloor(state, streamOf(state));
}
BENCHMARK(BM_OnDemandPayloads)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The fair baseline: the same payloads parsed with every string value unescaped.
void BM_OnDemandEventsBaseline(benchmark::State& state) {
  bench_support::onDemandEventsBaseline(state, streamOf(state));
}
BENCHMARK(BM_OnDemandEventsBaseline)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
