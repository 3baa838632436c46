// The stall gate's round update with a full outcome table: one batch of eight calls whose
// outputs repeat (a stale round) and one whose outputs are all new (each replaces the oldest
// of 512 entries).
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "engine/tools/core/stall_round.h"

namespace {

using engine::tools::QueuedToolCall;

// Times recordStallGateRound on a table that fill has first loaded with 512 distinct outputs, in
// 64 batches of eight. One benchmark then records the same batch again and again, the other gives
// every call a new output before each round. A batch's outputs differ through `n`, and padding
// sets their length.
std::vector<QueuedToolCall> batch(int first, std::size_t outputBytes) {
  std::vector<QueuedToolCall> calls(8);
  for (int i = 0; i < 8; ++i) {
    calls[static_cast<std::size_t>(i)].toolName = "BashOutput";
    calls[static_cast<std::size_t>(i)].input = R"({"job_id":"0123456789ab","wait_ms":5000})";
    std::string out = fmt::format(R"({{"status":"running","waited_ms":{},"n":{}}})", i * 17, first + i);
    // Pads with x, or cuts; fill's longest text is 48 bytes, so 64 keeps every number whole.
    out.resize(outputBytes, 'x');
    calls[static_cast<std::size_t>(i)].outputText = std::move(out);
  }
  return calls;
}

void fill(engine::run::StallGateState& state) {
  for (int b = 0; b < 64; ++b) {
    // Numbers from 1,000,000 up keep these outputs apart from the measured batch, which starts at
    // 0.
    std::vector<QueuedToolCall> calls = batch(b * 8 + 1000000, 64);
    engine::tools::recordStallGateRound(state, calls);
  }
}

void BM_StaleRoundFullTable(benchmark::State& st) {
  auto state = std::make_unique<engine::run::StallGateState>();
  fill(*state);
  std::vector<QueuedToolCall> calls = batch(0, static_cast<std::size_t>(st.range(0)));
  for (auto _ : st) {
    engine::tools::recordStallGateRound(*state, calls);
    benchmark::DoNotOptimize(state->staleRounds);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * 8 * st.range(0));
}
BENCHMARK(BM_StaleRoundFullTable)->Arg(256)->Arg(65536);

void BM_ProgressRoundReplacingOldest(benchmark::State& st) {
  auto state = std::make_unique<engine::run::StallGateState>();
  fill(*state);
  std::vector<QueuedToolCall> calls = batch(0, 256);
  int next = 0;
  for (auto _ : st) {
    st.PauseTiming();
    for (std::size_t i = 0; i < calls.size(); ++i) {
      // Overwrites 16 characters with a 16-digit counter, so the length stays 256 and no output
      // recurs; the edit runs while timing is paused.
      calls[i].outputText.replace(0, 16, fmt::format("{:016}", next++));
    }
    st.ResumeTiming();
    engine::tools::recordStallGateRound(*state, calls);
    benchmark::DoNotOptimize(state->progressRounds);
  }
}
BENCHMARK(BM_ProgressRoundReplacingOldest);

}  // namespace

BENCHMARK_MAIN();
