// The harness the stream parser benchmarks share: recorded fixtures read from
// tests/fixtures/<family>/, a recorded stream grown to about 50 MB, a body that hands those
// bytes out from memory, the parse loop that counts events, and the two floors (a plain
// line-feed scan, and the same split through the parser's own line reader).
//
// Header-only: every function is inline, so a program may use any subset of them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <fstream>
#include <limits>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "engine/providers/messages_stream.h"

namespace bench_support {

// The size a recorded stream is grown to before it is measured.
inline constexpr std::size_t kStreamBytes = 50u * 1000 * 1000;

// The bytes of tests/fixtures/<family>/<name>; empty when the file cannot be read.
inline std::string readStreamFixture(std::string_view family, std::string_view name) {
  std::string here = __FILE__;
  here.resize(here.rfind('/'));
  std::ifstream in(here + "/../tests/fixtures/" + std::string(family) + "/" + std::string(name),
                   std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// head, then middle repeated until the whole holds at least kStreamBytes, then tail.
inline std::string repeatedStream(std::string_view head, std::string_view middle,
                                  std::string_view tail) {
  std::string all(head);
  // An empty middle (a fixture that could not be read) gives a short stream, never a hang.
  if (middle.empty()) return all.append(tail);
  all.reserve(kStreamBytes + middle.size() + tail.size());
  while (all.size() < kStreamBytes) all += middle;
  all += tail;
  return all;
}

// A body that hands out bytes (which must outlive it) in reads of at most maxRead bytes, and
// then reports the end with a read of 0.
inline engine::providers::BodyReadFn memoryBody(
    const std::string& bytes, std::size_t maxRead = std::numeric_limits<std::size_t>::max()) {
  auto at = std::make_shared<std::size_t>(0);
  return [&bytes, at,
          maxRead](std::span<char> out) -> std::expected<std::size_t, platform::http::Error> {
    const std::size_t n = std::min({out.size(), bytes.size() - *at, maxRead});
    std::memcpy(out.data(), bytes.data() + *at, n);
    *at += n;
    return n;
  };
}

// Runs a parser over bytes once per iteration: setup(state) fills the inputs of a fresh
// parser state (its body included), next(state) yields the next event until the end or a
// failure. Reports bytes/s and events/s.
template <typename StreamState, typename Setup, typename Next>
void parseEvents(benchmark::State& state, const std::string& bytes, Setup setup, Next next) {
  std::int64_t events = 0;
  for (auto _ : state) {
    StreamState s;
    setup(s);
    for (;;) {
      auto event = next(s);
      if (!event || !*event) break;
      benchmark::DoNotOptimize(*event);
      ++events;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}

// The floor under every parser: a loop that only finds the line feeds of bytes.
inline void splitLinesOnly(benchmark::State& state, const std::string& bytes) {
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

// The same split through the parsers' own line reader (its 8192-byte reads and line views);
// module is the one its log lines would carry.
inline void splitLinesThroughReader(benchmark::State& state, const std::string& bytes,
                                    std::string_view module) {
  for (auto _ : state) {
    engine::providers::SseLineReader reader;
    reader.reset(memoryBody(bytes));
    std::size_t lines = 0;
    for (;;) {
      auto line = reader.take(module, "0000beef0000");
      if (!line || !*line) break;
      benchmark::DoNotOptimize((*line)->text.data());
      ++lines;
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

}  // namespace bench_support
