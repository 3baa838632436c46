// The line diff of the file tools: a full longest-common-subsequence table, so the cost grows
// with the product of the two line counts. Measured on source-like files with one changed line
// and with a change every 50 lines, then the unified-diff text of the result, and the recent
// mutation cache's store of a before/after pair.
#include <benchmark/benchmark.h>

#include <string>

#include "engine/tools/files/line_diff.h"
#include "engine/tools/files/mutation_record.h"

namespace {

std::string sourceLike(std::int64_t lines, std::int64_t changeEvery) {
  std::string text;
  for (std::int64_t i = 0; i < lines; ++i) {
    if (changeEvery > 0 && i % changeEvery == changeEvery / 2) {
      text += "    value = compute(value, " + std::to_string(i) + ");  // changed\n";
    } else {
      text += "    value = compute(value, " + std::to_string(i) + ");\n";
    }
  }
  return text;
}

void BM_LineDiffOneChange(benchmark::State& state) {
  const std::string before = sourceLike(state.range(0), 0);
  const std::string after = sourceLike(state.range(0), state.range(0));
  for (auto _ : state) {
    auto diff = engine::tools::computeLineDiff(before, after);
    benchmark::DoNotOptimize(diff);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * state.range(0));
}
BENCHMARK(BM_LineDiffOneChange)->Arg(100)->Arg(1000)->Arg(4000)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_LineDiffScatteredChanges(benchmark::State& state) {
  const std::string before = sourceLike(state.range(0), 0);
  const std::string after = sourceLike(state.range(0), 50);
  for (auto _ : state) {
    auto diff = engine::tools::computeLineDiff(before, after);
    benchmark::DoNotOptimize(diff);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * state.range(0));
}
BENCHMARK(BM_LineDiffScatteredChanges)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_UnifiedDiffText(benchmark::State& state) {
  const std::string before = sourceLike(1000, 0);
  const std::string after = sourceLike(1000, 50);
  const auto diff = engine::tools::computeLineDiff(before, after);
  for (auto _ : state) {
    auto text = engine::tools::writeUnifiedDiff("src/module.cpp", *diff);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_UnifiedDiffText);

void BM_RecordRecentMutation(benchmark::State& state) {
  engine::tools::RecentMutationCache cache;
  const std::string before = sourceLike(1000, 0);
  const std::string after = sourceLike(1000, 50);
  std::uint64_t n = 0;
  for (auto _ : state) {
    cache.recordRecentMutation("toolu_" + std::to_string(n++ % 32), before, after);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(before.size() + after.size()));
}
BENCHMARK(BM_RecordRecentMutation);

}  // namespace

BENCHMARK_MAIN();
