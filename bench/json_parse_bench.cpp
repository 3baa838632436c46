// json::parse and json::Document (a fresh one per parse, and one reused) of a 50 MB
// transcript-like document, an owning tree built from a document, and the owning tree's own
// cost (a deep copy of it), and small texts through json::parse and a reused Document, against visiting every value of the same bytes with simdjson
// On-Demand alone (strings unescaped, numbers read, literals checked). Destruction is inside
// each timed iteration; "allocs" counts the heap allocations of one iteration.
// The *PeakMemory variants read the document once per iteration after resetting the process's
// peak resident size (/proc/self/clear_refs), and report the peak it reached (peak_MB, the
// document's own text included) and the peak above the resident size before the call
// (parse_peak_MB), from VmHWM and VmRSS in /proc/self/status. Run each alone
// (--benchmark_filter) for a peak not raised by what ran before.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench/allocation_counter.h"
#include "platform/json/document.h"
#include "platform/json/parse.h"

namespace {

namespace od = simdjson::ondemand;
using platform::json::Limits;

void appendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    if (c == '\n') {
      out.append("\\n");
      continue;
    }
    out.push_back(c);
  }
  out.push_back('"');
}

// Turns of a coding session: user text, assistant text with tool calls (nested inputs), and
// tool results carrying file contents.
std::string makeTranscript(std::size_t targetBytes) {
  const std::string prose =
      "Please look at the parser in src/reader.cpp and explain why \"depth\" is off by one.\n"
      "It fails on nested arrays \xE2\x80\x94 see the log below (caf\xC3\xA9 build).\n";
  std::string file;
  for (int i = 0; i < 40; ++i) {
    file += "  if (depth > limit) { return error(\"too deep\", offset + " + std::to_string(i) + "); }\n";
  }
  std::string out = R"({"version":3,"session":"s-7f3a","model":"m-large","messages":[)";
  std::uint64_t turn = 0;
  while (out.size() < targetBytes) {
    if (turn != 0) out.push_back(',');
    const std::string id = "toolu_" + std::to_string(1000000 + turn);
    out += R"({"role":"user","content":[{"type":"text","text":)";
    appendQuoted(out, prose);
    out += R"(}]},{"role":"assistant","content":[{"type":"text","text":)";
    appendQuoted(out, "I will read the file first.\nThen I will check the depth counter.");
    out += R"(},{"type":"tool_use","id":")" + id + R"(","name":"read_file","input":{"path":"/work/src/reader.cpp",)";
    out += R"("range":{"start":)" + std::to_string(turn % 900) + R"(,"end":)" + std::to_string(turn % 900 + 120) +
           R"(},"options":{"follow":true,"encoding":null,"ratio":0.75,"tags":["a","b","c"]}}}],)";
    out += R"("usage":{"input_tokens":)" + std::to_string(12000 + turn) + R"(,"output_tokens":312,"cost":1.25e-3}},)";
    out += R"({"role":"user","content":[{"type":"tool_result","tool_use_id":")" + id + R"(","content":)";
    appendQuoted(out, file);
    out += R"(,"is_error":false}]})";
    ++turn;
  }
  out += "]}";
  return out;
}

const std::string& transcript() {
  static const std::string doc = makeTranscript(std::size_t{50} << 20);
  return doc;
}

// Runs `read` (which returns false on failure) once per iteration and reports bytes and the
// allocations of the last iteration.
template <typename Read>
void runTimed(benchmark::State& state, Read read) {
  const std::string& doc = transcript();
  std::size_t allocs = 0;
  for (auto _ : state) {
    const std::size_t before = bench_support::allocationCount();
    if (!read(doc)) {
      state.SkipWithError("read failed");
      return;
    }
    allocs = bench_support::allocationCount() - before;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
  state.counters["allocs"] = static_cast<double>(allocs);
}

const Limits kLimits{.maxBytes = std::size_t{64} << 20, .maxDepth = 256};

bool parseValue(const std::string& doc) {
  auto value = platform::json::parse(doc, kLimits);
  if (!value) return false;
  benchmark::DoNotOptimize(value->size());
  return true;
}

bool parseFreshDocument(const std::string& doc) {
  platform::json::Document d;
  auto root = d.parse(doc, kLimits);
  if (!root) return false;
  benchmark::DoNotOptimize(root->size());
  return true;
}

bool parseReusedDocument(const std::string& doc) {
  static platform::json::Document d;
  auto root = d.parse(doc, kLimits);
  if (!root) return false;
  benchmark::DoNotOptimize(root->size());
  return true;
}

// An owning tree built from a fresh document's nodes in one pass with exact reserves.
bool parseDocumentToValue(const std::string& doc) {
  platform::json::Document d;
  auto root = d.parse(doc, kLimits);
  if (!root) return false;
  const platform::json::Value value = root->toValue();
  benchmark::DoNotOptimize(value.size());
  return true;
}

bool visitOnDemand(const std::string& doc);

void BM_JsonParse(benchmark::State& state) { runTimed(state, parseValue); }
void BM_DocumentParseFresh(benchmark::State& state) { runTimed(state, parseFreshDocument); }
void BM_DocumentToValue(benchmark::State& state) { runTimed(state, parseDocumentToValue); }
// The owning tree's own cost, without reading any text: a deep copy of json::parse's result
// (the same allocations, of the same sizes) and its destruction.
void BM_ValueTreeCopy(benchmark::State& state) {
  const auto parsed = platform::json::parse(transcript(), kLimits);
  if (!parsed) {
    state.SkipWithError("parse failed");
    return;
  }
  runTimed(state, [&](const std::string&) {
    const platform::json::Value copy = *parsed;
    benchmark::DoNotOptimize(copy.size());
    return true;
  });
}
void BM_DocumentParseReused(benchmark::State& state) {
  parseReusedDocument(transcript());  // the first parse sizes the reused buffers
  runTimed(state, parseReusedDocument);
}

// A "Vm...:" line of /proc/self/status in kB; 0 when it cannot be read.
double statusKb(std::string_view field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) return std::strtod(line.c_str() + field.size(), nullptr);
  }
  return 0;
}

template <typename Read>
void runPeak(benchmark::State& state, Read read) {
  const std::string& doc = transcript();
  double peakKb = 0;
  double aboveKb = 0;
  for (auto _ : state) {
    // Writing 5 resets the peak resident size to the current one (Linux 4.0 and later).
    std::ofstream("/proc/self/clear_refs") << "5";
    const double before = statusKb("VmRSS:");
    if (!read(doc)) {
      state.SkipWithError("read failed");
      return;
    }
    const double peak = statusKb("VmHWM:");
    peakKb = std::max(peakKb, peak);
    aboveKb = std::max(aboveKb, peak - before);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
  state.counters["text_MB"] = static_cast<double>(doc.size()) / 1e6;
  state.counters["peak_MB"] = peakKb * 1024 / 1e6;
  state.counters["parse_peak_MB"] = aboveKb * 1024 / 1e6;
}

void BM_JsonParsePeakMemory(benchmark::State& state) { runPeak(state, parseValue); }
void BM_DocumentPeakMemory(benchmark::State& state) { runPeak(state, parseFreshDocument); }
// The padded copy and the parser are made inside the measured call, as the parsers above do.
void BM_OnDemandPeakMemory(benchmark::State& state) { runPeak(state, visitOnDemand); }

bool visit(od::value v, std::uint64_t& sum) {
  od::json_type type;
  if (v.type().get(type)) return false;
  switch (type) {
    case od::json_type::array: {
      od::array a;
      if (v.get_array().get(a)) return false;
      for (auto element : a) {
        od::value item;
        if (std::move(element).get(item) || !visit(item, sum)) return false;
      }
      return true;
    }
    case od::json_type::object: {
      od::object o;
      if (v.get_object().get(o)) return false;
      for (auto fieldResult : o) {
        od::field field;
        if (std::move(fieldResult).get(field)) return false;
        std::string_view key;
        if (field.unescaped_key().get(key)) return false;
        sum += key.size();
        if (!visit(field.value(), sum)) return false;
      }
      return true;
    }
    case od::json_type::string: {
      std::string_view s;
      if (v.get_string().get(s)) return false;
      sum += s.size();
      return true;
    }
    case od::json_type::number: {
      double d;
      if (v.get_double().get(d)) return false;
      sum += static_cast<std::uint64_t>(d);
      return true;
    }
    case od::json_type::boolean: {
      bool b;
      if (v.get_bool().get(b)) return false;
      sum += b;
      return true;
    }
    case od::json_type::null: {
      bool isNull;
      return !v.is_null().get(isNull) && isNull;
    }
  }
  return false;
}

bool visitOnDemand(const std::string& text) {
  const simdjson::padded_string doc(text);
  od::parser parser;
  od::document d;
  od::value root;
  std::uint64_t sum = 0;
  if (parser.iterate(doc).get(d) || d.get_value().get(root) || !visit(root, sum)) return false;
  benchmark::DoNotOptimize(sum);
  return true;
}

void BM_OnDemandVisitEveryValue(benchmark::State& state) {
  const simdjson::padded_string doc(transcript());
  od::parser parser;
  std::size_t allocs = 0;
  for (auto _ : state) {
    const std::size_t before = bench_support::allocationCount();
    od::document d;
    od::value root;
    std::uint64_t sum = 0;
    if (parser.iterate(doc).get(d) || d.get_value().get(root) || !visit(root, sum)) {
      state.SkipWithError("visit failed");
      return;
    }
    benchmark::DoNotOptimize(sum);
    allocs = bench_support::allocationCount() - before;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
  state.counters["allocs"] = static_cast<double>(allocs);
  state.SetLabel(std::string("simdjson ") + simdjson::builtin_implementation()->name());
}

// Small texts, the common case (a journal line, a tool input): 2,000 documents of about 3 KB,
// through json::parse (its per-thread buffers) and through one reused Document and toValue().
const std::vector<std::string>& smallTexts() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out;
    for (int i = 0; i < 2000; ++i) out.push_back(makeTranscript(static_cast<std::size_t>(1000 + i)));
    return out;
  }();
  return texts;
}

template <typename Read>
void runSmall(benchmark::State& state, Read read) {
  const std::vector<std::string>& texts = smallTexts();
  std::size_t bytes = 0;
  for (const std::string& t : texts) bytes += t.size();
  for (auto _ : state) {
    for (const std::string& t : texts) {
      if (!read(t)) {
        state.SkipWithError("read failed");
        return;
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_JsonParseSmallTexts(benchmark::State& state) { runSmall(state, parseValue); }
void BM_DocumentToValueSmallTexts(benchmark::State& state) {
  runSmall(state, [](const std::string& text) {
    static platform::json::Document d;
    auto root = d.parse(text, kLimits);
    if (!root) return false;
    const platform::json::Value value = root->toValue();
    benchmark::DoNotOptimize(value.size());
    return true;
  });
}

BENCHMARK(BM_JsonParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonParseSmallTexts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DocumentToValueSmallTexts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OnDemandVisitEveryValue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DocumentParseFresh)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DocumentParseReused)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DocumentToValue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValueTreeCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonParsePeakMemory)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DocumentPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OnDemandPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
