// The end-of-turn wait for background jobs: the process CPU time of waiting 10 s for a real
// `sleep 10` job (at the runs' 200 ms poll interval, which now only bounds the checks that have
// no event), against a plain 10 s sleep of the thread and against the CPU time of the program
// `sleep 10` itself. The wait sleeps on the job's pidfd and an abort watch, so it should cost
// about what the plain sleep costs.
// "cpu_ms_per_s" is the process's CPU time (all threads, not the children) per second waited;
// for the `sleep` program, the child's own CPU time per second it ran.
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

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

constexpr int kWaitSeconds = 10;

double processCpuMs() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double childrenCpuMs() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  const auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

void BM_PlainSleep(benchmark::State& state) {
  double cpu = 0;
  for (auto _ : state) {
    const double before = processCpuMs();
    std::this_thread::sleep_for(std::chrono::seconds(kWaitSeconds));
    cpu += processCpuMs() - before;
  }
  state.counters["cpu_ms_per_s"] =
      benchmark::Counter(cpu / kWaitSeconds, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PlainSleep)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SleepProgram(benchmark::State& state) {
  double cpu = 0;
  for (auto _ : state) {
    const double before = childrenCpuMs();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execlp("sleep", "sleep", std::to_string(kWaitSeconds).c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    cpu += childrenCpuMs() - before;
  }
  state.counters["cpu_ms_per_s"] =
      benchmark::Counter(cpu / kWaitSeconds, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SleepProgram)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_JobWaitAt200msPoll(benchmark::State& state) {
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
    auto job = engine::tools::spawnShellJob(
        **table, {.command = "sleep " + std::to_string(kWaitSeconds), .cwd = dir.path(),
                  .deleteCapturesWhenDone = false, .ownerKey = owner, .notifyOnExit = true});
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
  state.counters["cpu_ms_per_s"] =
      benchmark::Counter(cpu / kWaitSeconds, benchmark::Counter::kAvgIterations);
  state.counters["delivered"] = static_cast<double>(delivered);
}
BENCHMARK(BM_JobWaitAt200msPoll)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
