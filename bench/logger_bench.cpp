// The cost of a log statement below its threshold (the common case in the engine: debug lines
// off), and of the JSON string writer over a large text against an append of the finished
// string (the least work that gives the same bytes).
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "engine/support/json_escape.h"
#include "engine/support/logger.h"

namespace {

using engine::support::LogLevel;

// The default configuration (error only); a few overrides make the scan do real work.
void configure() {
  static const bool done = [] {
    ::setenv("QUARNIKS_LOG", "error,client:warn,stream:warn,agent:warn,tool:warn", 1);
    ::unsetenv("QUARNIKS_LOG_FILE");
    engine::support::loggerInit();
    return true;
  }();
  (void)done;
}

void BM_LogBelowThreshold(benchmark::State& state) {
  configure();
  const std::string path = "/some/path/that/is/never/formatted";
  int n = 0;
  for (auto _ : state) {
    engine::support::logCallSite("fs", LogLevel::Debug, "mkdir {} failed errno={}", path, n++);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LogBelowThreshold);

void BM_LogBelowThresholdOverriddenModule(benchmark::State& state) {
  configure();
  int n = 0;
  for (auto _ : state) {
    engine::support::logCallSite("tool", LogLevel::Info, "call {} admitted", n++);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LogBelowThresholdOverriddenModule);

std::string makeText(bool withEscapes, bool asciiOnly = false) {
  std::string text;
  text.reserve(1 << 20);
  const std::string_view plain =
      asciiOnly ? "The quick brown fox jumps over the lazy dog; plain ASCII only. "
                : "The quick brown fox jumps over the lazy dog; caf\xC3\xA9 \xE2\x82\xAC. ";
  while (text.size() < (1 << 20)) {
    text += plain;
    if (withEscapes) text += "\"quoted\"\n";
  }
  text.resize(1 << 20);
  return text;
}

// One copy of text into a reused buffer per iteration, through copy(out, text): bytes/s.
template <typename Copy>
void copyText(benchmark::State& state, const std::string& text, Copy copy) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    copy(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_AppendJsonStringPlain(benchmark::State& state) {
  copyText(state, makeText(false), engine::support::appendJsonString);
}
BENCHMARK(BM_AppendJsonStringPlain);

void BM_AppendJsonStringAscii(benchmark::State& state) {
  copyText(state, makeText(false, true), engine::support::appendJsonString);
}
BENCHMARK(BM_AppendJsonStringAscii);

void BM_AppendJsonStringWithEscapes(benchmark::State& state) {
  copyText(state, makeText(true), engine::support::appendJsonString);
}
BENCHMARK(BM_AppendJsonStringWithEscapes);

// The baseline of each writer bench: the least work that gives the same bytes, an append of
// the finished JSON string (quotes and escapes in place, made once before the loop) into the
// same reused buffer: one copy of the output's size. A memcpy of this size is bent by glibc's
// rep-movsb threshold on some machines: run it both ways (see bench/README.md).
void finishedCopy(benchmark::State& state, const std::string& text) {
  std::string finished;
  engine::support::appendJsonString(finished, text);
  std::string out;
  for (auto _ : state) {
    out.clear();
    out.append(finished);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_AppendFinishedStringPlain(benchmark::State& state) { finishedCopy(state, makeText(false)); }
BENCHMARK(BM_AppendFinishedStringPlain);

void BM_AppendFinishedStringAscii(benchmark::State& state) { finishedCopy(state, makeText(false, true)); }
BENCHMARK(BM_AppendFinishedStringAscii);

void BM_AppendFinishedStringWithEscapes(benchmark::State& state) { finishedCopy(state, makeText(true)); }
BENCHMARK(BM_AppendFinishedStringWithEscapes);

// The former baseline, kept for comparison: a loop that copies byte by byte into the same kind
// of buffer.
void BM_ByteCopyLoop(benchmark::State& state) {
  copyText(state, makeText(false), [](std::string& out, const std::string& text) {
    for (char c : text) out.push_back(c);
  });
}
BENCHMARK(BM_ByteCopyLoop);

}  // namespace

BENCHMARK_MAIN();
