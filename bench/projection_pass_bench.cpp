// The projection pass's own cost: the cap search over a batch, and a pass over a batch that
// fits (classification only, no store work), with plain-text and JSON results.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "engine/tools/core/projection_pass.h"

namespace {

using engine::tools::BatchResultRef;
using engine::tools::ProjectionLimits;

// Times the search alone, over sizes that climb by 137 from 20,000. For n = 8 they sum to 163,836,
// below the 204,800 passed in. For n = 64 they sum to 1,556,192, far above it, and for n = 512 the
// sizes from index 333 on also exceed 65,536.
void BM_SearchResultCap(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint64_t> sizes(n);
  for (std::size_t i = 0; i < n; ++i) sizes[i] = 20000 + i * 137;
  // make_unique value-initializes the array, so no result is exempt. A vector<bool> would not do
  // here, because its packed bits cannot back a span of bool.
  std::unique_ptr<bool[]> exempt = std::make_unique<bool[]>(n);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        engine::tools::searchResultCap(sizes, std::span<const bool>(exempt.get(), n), 0, 204800, 65536, 64896));
  }
  // One item is one whole search, not one result, so rates for different n are not per-result
  // costs.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_SearchResultCap)->Arg(8)->Arg(64)->Arg(512);

void BM_PassOverFittingBatch(benchmark::State& state) {
  const bool json = state.range(0) != 0;
  std::vector<std::string> texts(8);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::string body;
    while (body.size() < 20000) body += fmt::format("line {} of result {}\\n", body.size(), i);
    // The body holds a backslash and an n rather than real newlines, so it can go between JSON
    // quotes without escaping.
    texts[i] = json ? fmt::format(R"({{"matches":"{}","count":{}}})", body, i) : body;
  }
  std::vector<BatchResultRef> refs;
  // Each ref points at a string inside texts, so texts must not grow or shrink from here on.
  for (std::string& t : texts) refs.push_back({.toolName = "Grep", .text = &t, .isError = false});
  const ProjectionLimits limits{.storeRoot = "",
                                .perResultLimit = 65536,
                                .turnBudget = 204800,
                                .imageBudgetRemaining = engine::tools::kRunImageBudgetBytes};
  // Counted once, before the loop, so the byte rate relies on the pass leaving the texts as they
  // are.
  std::size_t bytes = 0;
  for (const std::string& t : texts) bytes += t.size();
  for (auto _ : state) {
    auto stats = engine::tools::projectToolResult(refs, limits);
    benchmark::DoNotOptimize(stats);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_PassOverFittingBatch)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
