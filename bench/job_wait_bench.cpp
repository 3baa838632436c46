// The end-of-turn wait for background jobs: the process CPU time of waiting 2 s for a real
// `sleep 2` job at the 200 ms poll interval, against a plain 2 s sleep of the thread. The wait
// sleeps between its rounds, so the two should cost about the same CPU time (ratio near 1).
// "cpu_ms" is the process's CPU time (all threads, not the children) per iteration.
#include <time.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "engine/loop/finishing_gates.h"
#include "engine/tools/shell/shell_launcher.h"
#include "tests/support/temp_dir.h"

namespace {

double processCpuMs() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

void BM_PlainSleep2s(benchmark::State& state) {
  double cpu = 0;
  for (auto _ : state) {
    const double before = processCpuMs();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    cpu += processCpuMs() - before;
  }
  state.counters["cpu_ms"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PlainSleep2s)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_JobWait2sAt200msPoll(benchmark::State& state) {
  testing_support::TempDir dir;
  auto table = engine::tools::JobTable::createInForTesting(dir.path());
  if (!table) {
    state.SkipWithError("no job table");
    return;
  }
  const engine::tools::OwnerKey owner{};
  const engine::loop::JobWaitSettings settings{.inputPending = nullptr, .timeoutMs = 0,
                                               .timeoutSet = false, .pollMs = 200};
  double cpu = 0;
  std::uint64_t delivered = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto job = engine::tools::spawnShellJob(**table, {.command = "sleep 2", .cwd = dir.path(),
                                                       .deleteCapturesWhenDone = false,
                                                       .ownerKey = owner, .notifyOnExit = true});
    if (!job) {
      state.SkipWithError("spawn failed");
      break;
    }
    state.ResumeTiming();
    const double before = processCpuMs();
    const engine::loop::JobWaitOutcome outcome =
        engine::loop::waitForJobNotices(**table, owner, settings, nullptr, 1);
    cpu += processCpuMs() - before;
    if (outcome.end == engine::loop::JobWaitEnd::Notices) ++delivered;
  }
  state.counters["cpu_ms"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
  state.counters["delivered"] = static_cast<double>(delivered);
}
BENCHMARK(BM_JobWait2sAt200msPoll)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
