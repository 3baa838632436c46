// The harness the stream parser benchmarks share: recorded fixtures read from
// tests/fixtures/<family>/, a recorded stream grown to about 50 MB, a body that hands those
// bytes out from memory, the parse loop that counts events, and the two floors (a plain
// line-feed scan, and the same split through the parser's own line reader), the copy floor
// (memcpy of the same bytes), the stream floor (simdjson On-Demand over each data payload
// alone), the fair baseline (the same On-Demand pass with every string value unescaped into a
// reused buffer, which is what the parser's events hold: the least work that yields them), and
// the in-flight registry entry of the production path.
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
#include <vector>

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include "engine/providers/in_flight.h"
#include "engine/providers/messages_stream.h"
#include "tests/support/source_tree.h"

namespace bench_support {

// The size a recorded stream is grown to before it is measured.
inline constexpr std::size_t kStreamBytes = 50u * 1000 * 1000;

// The bytes of tests/fixtures/<family>/<name>; empty when the file cannot be read.
inline std::string readStreamFixture(std::string_view family, std::string_view name) {
  std::ifstream in(testing_support::sourcePath("tests/fixtures") / family / name, std::ios::binary);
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

// The copy floor: the same bytes copied once per iteration.
inline void memcpyFloor(benchmark::State& state, const std::string& bytes) {
  std::vector<char> out(bytes.size());
  for (auto _ : state) {
    std::memcpy(out.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

namespace detail {

// Visits every value below v, handing each string value to onString; numbers and literals are
// read as their token. Answers the number of values visited.
template <class OnString>
std::size_t visitValues(simdjson::ondemand::value v, OnString& onString) {
  using simdjson::ondemand::json_type;
  json_type type;
  if (v.type().get(type) != simdjson::SUCCESS) return 0;
  std::size_t values = 1;
  switch (type) {
    case json_type::object: {
      simdjson::ondemand::object object;
      if (v.get_object().get(object) != simdjson::SUCCESS) return values;
      for (auto field : object) {
        simdjson::ondemand::value child;
        if (field.value().get(child) == simdjson::SUCCESS) values += visitValues(child, onString);
      }
      break;
    }
    case json_type::array: {
      simdjson::ondemand::array array;
      if (v.get_array().get(array) != simdjson::SUCCESS) return values;
      for (auto element : array) {
        simdjson::ondemand::value child;
        if (element.get(child) == simdjson::SUCCESS) values += visitValues(child, onString);
      }
      break;
    }
    case json_type::string: onString(v); break;
    default: benchmark::DoNotOptimize(v.raw_json_token()); break;
  }
  return values;
}

// Visits every value below v: strings as their raw text, numbers and literals as their token.
inline std::size_t visitAll(simdjson::ondemand::value v) {
  auto raw = [](simdjson::ondemand::value& s) {
    simdjson::ondemand::raw_json_string text;
    (void)s.get_raw_json_string().get(text);
  };
  return visitValues(v, raw);
}

// Visits every value below v as visitAll does, but unescapes every string value (the texts an
// event carries) into out.
inline std::size_t visitAllUnescaped(simdjson::ondemand::value v, std::string& out) {
  auto unescape = [&out](simdjson::ondemand::value& s) {
    std::string_view text;
    if (s.get_string().get(text) == simdjson::SUCCESS) out.append(text);
  };
  return visitValues(v, unescape);
}

}  // namespace detail

namespace detail {

// The loop both On-Demand baselines share: lines found with memchr, each "data:" payload that
// holds an object copied into a padded buffer, one parser reused; `visit` is given the payload's
// root value and answers how many values it read.
template <class Visit>
void onDemandPayloads(benchmark::State& state, const std::string& bytes, Visit&& visit) {
  simdjson::ondemand::parser parser;
  std::vector<char> padded;
  std::int64_t payloads = 0;
  for (auto _ : state) {
    std::size_t values = 0;
    const char* p = bytes.data();
    const char* end = p + bytes.size();
    while (p < end) {
      const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      if (lf == nullptr) lf = end;
      std::string_view line(p, static_cast<std::size_t>(lf - p));
      p = lf + 1;
      if (!line.starts_with("data:")) continue;
      line.remove_prefix(5);
      while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
      if (line.empty() || line.front() != '{') continue;
      if (padded.size() < line.size() + simdjson::SIMDJSON_PADDING) {
        padded.resize(line.size() + simdjson::SIMDJSON_PADDING);
      }
      std::memcpy(padded.data(), line.data(), line.size());
      std::memset(padded.data() + line.size(), 0, simdjson::SIMDJSON_PADDING);
      simdjson::ondemand::document doc;
      if (parser.iterate(padded.data(), line.size(), padded.size()).get(doc) != simdjson::SUCCESS) continue;
      simdjson::ondemand::value root;
      if (doc.get_value().get(root) == simdjson::SUCCESS) values += visit(root);
      ++payloads;
    }
    benchmark::DoNotOptimize(values);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
  state.counters["payloads_per_s"] =
      benchmark::Counter(static_cast<double>(payloads), benchmark::Counter::kIsRate);
}

}  // namespace detail

// The stream floor: simdjson On-Demand over every "data:" payload that holds an object, with
// every value visited, and nothing else. The label names the kernel On-Demand runs: the one
// built in for the compiler's target, not the one simdjson would pick at run time for its DOM.
inline void onDemandPayloadFloor(benchmark::State& state, const std::string& bytes) {
  detail::onDemandPayloads(state, bytes,
                           [](simdjson::ondemand::value& root) { return detail::visitAll(root); });
  state.SetLabel(std::string("simdjson ") + simdjson::builtin_implementation()->name());
}

// The fair baseline of a stream parser: the least work that yields its events' contents. The
// stream floor above, with every string value unescaped and appended to one reused buffer
// (cleared per payload), as the events' texts are.
inline void onDemandEventsBaseline(benchmark::State& state, const std::string& bytes) {
  std::string texts;
  detail::onDemandPayloads(state, bytes, [&texts](simdjson::ondemand::value& root) {
    texts.clear();
    const std::size_t values = detail::visitAllUnescaped(root, texts);
    benchmark::DoNotOptimize(texts.data());
    return values;
  });
}

// An in-flight registry with one entry whose liveness monitor runs, for the production path:
// a parser state given registry() and key() stamps transport reads and model output.
class RegisteredStream {
 public:
  RegisteredStream() {
    registered_ = registry_.registerInFlight(nullptr, &key_, [](void*) noexcept {}, 600000).has_value();
  }
  ~RegisteredStream() {
    if (registered_) registry_.unregisterInFlight(&key_);
  }
  RegisteredStream(const RegisteredStream&) = delete;
  RegisteredStream& operator=(const RegisteredStream&) = delete;

  [[nodiscard]] bool registered() const noexcept { return registered_; }
  engine::providers::InFlightRegistry* registry() noexcept { return &registry_; }
  const void* key() const noexcept { return &key_; }

 private:
  engine::providers::InFlightRegistry registry_;
  int key_ = 0;
  bool registered_ = false;
};

}  // namespace bench_support
