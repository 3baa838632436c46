// The line diff of the file tools: a longest common subsequence between the common head and
// tail, so the cost grows with the product of the line counts between them. Measured on
// source-like files with one changed line and with a change every 50 lines, then the unified-diff
// text of the result, and the recent mutation cache's store of a before/after pair.
//
// The baseline of every diff here is the least work that gives the same ops and hunks for these
// inputs: both texts split into lines and compared line by line at the same position (the
// changes replace lines one for one, so a changed line is its Delete followed by its Insert),
// then the same hunk grouping. Each bench checks once that its baseline gives the diff's ops.
//
// The 11,000-line pair also runs through the full table of 64-bit counts the diff used before
// (BM_ElevenThousandLinePairFullTable). Each reports its time and, from one diff in a forked
// child, the peak resident size it added (peak_kB).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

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

using engine::tools::DiffHunk;
using engine::tools::DiffOp;
using engine::tools::DiffOpKind;
using engine::tools::LineDiff;

void baselineGroupHunks(const std::vector<DiffOp>& ops, std::vector<DiffHunk>& hunks);

// ---- The fair baseline: lines compared at the same position ----

LineDiff positionalLineDiff(std::string_view oldText, std::string_view newText) {
  const auto oldLines = *engine::tools::splitLines(oldText);
  const auto newLines = *engine::tools::splitLines(newText);
  LineDiff diff;
  diff.ops.reserve(oldLines.size() + newLines.size());
  const std::size_t common = std::min(oldLines.size(), newLines.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (oldLines[i] == newLines[i]) {
      diff.ops.push_back({oldLines[i], DiffOpKind::Equal});
    } else {
      diff.ops.push_back({oldLines[i], DiffOpKind::Delete});
      diff.ops.push_back({newLines[i], DiffOpKind::Insert});
    }
  }
  for (std::size_t i = common; i < oldLines.size(); ++i) diff.ops.push_back({oldLines[i], DiffOpKind::Delete});
  for (std::size_t i = common; i < newLines.size(); ++i) diff.ops.push_back({newLines[i], DiffOpKind::Insert});
  baselineGroupHunks(diff.ops, diff.hunks);
  return diff;
}

bool sameDiff(const LineDiff& a, const LineDiff& b) {
  if (a.ops.size() != b.ops.size() || a.hunks.size() != b.hunks.size()) return false;
  for (std::size_t i = 0; i < a.ops.size(); ++i) {
    if (a.ops[i].kind != b.ops[i].kind || a.ops[i].line != b.ops[i].line) return false;
  }
  for (std::size_t i = 0; i < a.hunks.size(); ++i) {
    const DiffHunk& x = a.hunks[i];
    const DiffHunk& y = b.hunks[i];
    if (x.oldStart != y.oldStart || x.oldCount != y.oldCount || x.newStart != y.newStart ||
        x.newCount != y.newCount || x.bodyStart != y.bodyStart || x.bodyCount != y.bodyCount) {
      return false;
    }
  }
  return true;
}

void positionalBaseline(benchmark::State& state, std::int64_t lines, std::int64_t changeEvery) {
  const std::string before = sourceLike(lines, 0);
  const std::string after = sourceLike(lines, changeEvery);
  if (!sameDiff(positionalLineDiff(before, after), *engine::tools::computeLineDiff(before, after))) {
    state.SkipWithError("the baseline gives another diff");
  }
  for (auto _ : state) {
    auto diff = positionalLineDiff(before, after);
    benchmark::DoNotOptimize(diff);
  }
}

void BM_LineDiffOneChangeBaseline(benchmark::State& state) {
  positionalBaseline(state, state.range(0), state.range(0));
}
BENCHMARK(BM_LineDiffOneChangeBaseline)->Arg(100)->Arg(1000)->Arg(4000)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_LineDiffScatteredChangesBaseline(benchmark::State& state) { positionalBaseline(state, state.range(0), 50); }
BENCHMARK(BM_LineDiffScatteredChangesBaseline)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

// ---- The diff as it was, over a full (n+1)x(m+1) table of counts ----

void baselineAlign(const std::vector<std::string_view>& oldLines, const std::vector<std::string_view>& newLines,
                   std::vector<DiffOp>& ops) {
  const std::size_t n = oldLines.size();
  const std::size_t m = newLines.size();
  const std::size_t width = m + 1;
  std::vector<std::uint64_t> table((n + 1) * width, 0);
  auto at = [&](std::size_t i, std::size_t j) -> std::uint64_t& { return table[i * width + j]; };
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      if (oldLines[i] == newLines[j]) {
        at(i, j) = at(i + 1, j + 1) + 1;
      } else {
        at(i, j) = std::max(at(i + 1, j), at(i, j + 1));
      }
    }
  }
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < n && j < m) {
    if (oldLines[i] == newLines[j]) {
      ops.push_back({oldLines[i], DiffOpKind::Equal});
      ++i;
      ++j;
    } else if (at(i + 1, j) >= at(i, j + 1)) {
      ops.push_back({oldLines[i], DiffOpKind::Delete});
      ++i;
    } else {
      ops.push_back({newLines[j], DiffOpKind::Insert});
      ++j;
    }
  }
  for (; i < n; ++i) ops.push_back({oldLines[i], DiffOpKind::Delete});
  for (; j < m; ++j) ops.push_back({newLines[j], DiffOpKind::Insert});
}

void baselineGroupHunks(const std::vector<DiffOp>& ops, std::vector<DiffHunk>& hunks) {
  std::uint64_t oldLine = 1;
  std::uint64_t newLine = 1;
  std::size_t k = 0;
  while (k < ops.size()) {
    if (ops[k].kind == DiffOpKind::Equal) {
      ++oldLine;
      ++newLine;
      ++k;
      continue;
    }
    std::size_t context = 0;
    while (context < 3 && context < k && ops[k - context - 1].kind == DiffOpKind::Equal) ++context;
    DiffHunk hunk;
    hunk.bodyStart = k - context;
    hunk.oldStart = oldLine - context;
    hunk.newStart = newLine - context;
    hunk.oldCount = context;
    hunk.newCount = context;
    std::size_t end = ops.size();
    std::size_t equalRun = 0;
    for (std::size_t p = k; p < ops.size(); ++p) {
      const DiffOpKind kind = ops[p].kind;
      if (kind == DiffOpKind::Delete) {
        ++hunk.oldCount;
        equalRun = 0;
      } else if (kind == DiffOpKind::Insert) {
        ++hunk.newCount;
        equalRun = 0;
      } else if (equalRun == 3) {
        end = p;
        break;
      } else {
        ++hunk.oldCount;
        ++hunk.newCount;
        ++equalRun;
      }
    }
    hunk.bodyCount = end - hunk.bodyStart;
    hunks.push_back(hunk);
    for (std::size_t p = k; p < end; ++p) {
      if (ops[p].kind != DiffOpKind::Insert) ++oldLine;
      if (ops[p].kind != DiffOpKind::Delete) ++newLine;
    }
    k = end;
  }
}

LineDiff baselineLineDiff(std::string_view oldText, std::string_view newText) {
  const auto oldLines = *engine::tools::splitLines(oldText);
  const auto newLines = *engine::tools::splitLines(newText);
  LineDiff diff;
  diff.ops.reserve(oldLines.size() + newLines.size());
  baselineAlign(oldLines, newLines, diff.ops);
  baselineGroupHunks(diff.ops, diff.hunks);
  return diff;
}

// The peak resident size (kB) one call of `diff` adds, measured in a forked child whose peak
// starts at the size it was forked with.
template <typename Diff>
long peakGrowthKb(Diff diff) {
  int out[2];
  if (::pipe(out) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    rusage start{};
    ::getrusage(RUSAGE_SELF, &start);
    diff();
    rusage end{};
    ::getrusage(RUSAGE_SELF, &end);
    const long grown = end.ru_maxrss - start.ru_maxrss;
    (void)!::write(out[1], &grown, sizeof grown);
    ::_exit(0);
  }
  ::close(out[1]);
  long grown = -1;
  if (::read(out[0], &grown, sizeof grown) != static_cast<ssize_t>(sizeof grown)) grown = -1;
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return grown;
}

constexpr std::int64_t kPairLines = 11000;

void BM_ElevenThousandLinePair(benchmark::State& state) {
  const std::string before = sourceLike(kPairLines, 0);
  const std::string after = sourceLike(kPairLines, 50);
  const long peak = peakGrowthKb([&] {
    auto diff = engine::tools::computeLineDiff(before, after);
    benchmark::DoNotOptimize(diff);
  });
  for (auto _ : state) {
    auto diff = engine::tools::computeLineDiff(before, after);
    benchmark::DoNotOptimize(diff);
  }
  state.counters["peak_kB"] = static_cast<double>(peak);
}
BENCHMARK(BM_ElevenThousandLinePair)->Unit(benchmark::kMillisecond);

void BM_ElevenThousandLinePairFullTable(benchmark::State& state) {
  const std::string before = sourceLike(kPairLines, 0);
  const std::string after = sourceLike(kPairLines, 50);
  const long peak = peakGrowthKb([&] {
    auto diff = baselineLineDiff(before, after);
    benchmark::DoNotOptimize(diff);
  });
  for (auto _ : state) {
    auto diff = baselineLineDiff(before, after);
    benchmark::DoNotOptimize(diff);
  }
  state.counters["peak_kB"] = static_cast<double>(peak);
}
BENCHMARK(BM_ElevenThousandLinePairFullTable)->Unit(benchmark::kMillisecond);

void BM_ElevenThousandLinePairBaseline(benchmark::State& state) {
  const std::string before = sourceLike(kPairLines, 0);
  const std::string after = sourceLike(kPairLines, 50);
  const long peak = peakGrowthKb([&] {
    auto diff = positionalLineDiff(before, after);
    benchmark::DoNotOptimize(diff);
  });
  positionalBaseline(state, kPairLines, 50);
  state.counters["peak_kB"] = static_cast<double>(peak);
}
BENCHMARK(BM_ElevenThousandLinePairBaseline)->Unit(benchmark::kMillisecond);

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
