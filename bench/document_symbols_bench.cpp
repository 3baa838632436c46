// A documentSymbol answer of 20,000 symbols (2,000 classes of nine methods each, shaped as
// clangd writes them): parsed and converted into symbol definitions, against json::parse of the
// same body alone.
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "engine/lsp/document_symbols.h"
#include "platform/json/parse.h"

namespace {

std::string rangeJson(int start, int end) {
  return fmt::format(R"({{"end":{{"character":1,"line":{}}},"start":{{"character":0,"line":{}}}}})", end,
                     start);
}

const std::string& response() {
  // Built on the first call and kept, so the calls inside the timed loops only return the
  // reference.
  static const std::string text = [] {
    std::string r = R"({"id":7,"jsonrpc":"2.0","result":[)";
    int line = 0;
    for (int c = 0; c < 2000; ++c) {
      if (c > 0) r += ',';
      const int classStart = line;
      std::string children;
      for (int m = 0; m < 9; ++m) {
        ++line;
        if (m > 0) children += ',';
        // The j delimiter is needed because the detail text contains a closing parenthesis
        // followed by a quote, which would end a plain raw string early.
        children += fmt::format(
            R"j({{"detail":"int (int, const std::string &)","kind":6,"name":"method{}","range":{},"selectionRange":{}}})j",
            m, rangeJson(line, line + 2), rangeJson(line, line));
        line += 2;
      }
      ++line;
      r += fmt::format(
          R"({{"children":[{}],"detail":"class","kind":5,"name":"Class{}","range":{},"selectionRange":{}}})",
          children, c, rangeJson(classStart, line), rangeJson(classStart, classStart));
    }
    r += "]}";
    return r;
  }();
  return text;
}

void BM_JsonParseOnly(benchmark::State& state) {
  for (auto _ : state) {
    auto v = platform::json::parse(response());
    if (!v) {
      // SkipWithError does not leave the loop by itself, hence the break, which also keeps the
      // empty result from being dereferenced.
      state.SkipWithError("parse failed");
      break;
    }
    benchmark::DoNotOptimize(v->size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * response().size()));
}
BENCHMARK(BM_JsonParseOnly)->Unit(benchmark::kMillisecond);

void BM_ParseAndConvert(benchmark::State& state) {
  for (auto _ : state) {
    auto symbols = engine::lsp::symbolDefinitionsFromResponse(response(), "src/widgets/shapes.cpp");
    // The count covers nested symbols too: 2,000 classes and 9 methods in each make 2,000 * 10 =
    // 20,000.
    if (!symbols || symbols->size() != 20000) {
      state.SkipWithError("conversion failed");
      break;
    }
    benchmark::DoNotOptimize(symbols->data());
  }
  state.SetItemsProcessed(state.iterations() * 20000);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * response().size()));
}
BENCHMARK(BM_ParseAndConvert)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
