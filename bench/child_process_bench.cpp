// The cost of one child run: runProcess of /bin/true (pipes, pidfd, poll loop, group kill,
// reap) against the bare minimum of posix_spawn and waitpid of the same program. Then how soon a
// run returns once it is cut: past its time-out, after its abort flag is raised, and when a
// grandchild still holds its output pipe after the shell has ended (the iteration time is that
// latency alone).
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/support/child_process.h"

extern char** environ;

namespace {

void BM_BarePosixSpawn(benchmark::State& state) {
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  for (auto _ : state) {
    pid_t pid = -1;
    if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawn failed");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_BarePosixSpawn)->UseRealTime();

// One run of /bin/true through runProcess per iteration.
void runTrue(benchmark::State& state, const engine::support::SpawnOptions& options) {
  const std::vector<std::string> argv{"/bin/true"};
  for (auto _ : state) {
    auto result = engine::support::runProcess(argv, options);
    if (!result) {
      state.SkipWithError("runProcess failed");
      break;
    }
    benchmark::DoNotOptimize(result->exitCode);
  }
}

void BM_RunProcess(benchmark::State& state) { runTrue(state, engine::support::SpawnOptions{}); }
BENCHMARK(BM_RunProcess)->UseRealTime();

void BM_RunProcessCapturedBothStreams(benchmark::State& state) {
  engine::support::SpawnOptions options;
  options.captureStderr = true;
  options.input = "";
  runTrue(state, options);
}
BENCHMARK(BM_RunProcessCapturedBothStreams)->UseRealTime();

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// From the end of a 100 ms time-out to the return: the group killed and the shell reaped.
void BM_ReturnPastTimeout(benchmark::State& state) {
  const std::vector<std::string> argv{"sh", "-c", "sleep 120"};
  engine::support::SpawnOptions options;
  options.timeoutMs = 100;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto result = engine::support::runProcess(argv, options);
    const double elapsed = secondsSince(start);
    if (result || result.error() != engine::Error::Timeout) {
      state.SkipWithError("the run did not time out");
      break;
    }
    state.SetIterationTime(elapsed - 0.1);
  }
}
BENCHMARK(BM_ReturnPastTimeout)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// From raising the abort flag, once the child runs, to the return.
void BM_ReturnAfterAbort(benchmark::State& state) {
  char folder[] = "/tmp/child_process_bench_XXXXXX";
  if (::mkdtemp(folder) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string started = std::string(folder) + "/started";
  const std::vector<std::string> argv{"sh", "-c", "touch " + started + "; sleep 120"};
  for (auto _ : state) {
    ::unlink(started.c_str());
    std::atomic<std::uint8_t> abort{0};
    engine::support::SpawnOptions options;
    options.abortFlag = &abort;
    Clock::time_point raised;
    std::thread raiser([&] {
      while (::access(started.c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      raised = Clock::now();
      abort.store(1, std::memory_order_release);
    });
    auto result = engine::support::runProcess(argv, options);
    raiser.join();
    const double elapsed = secondsSince(raised);
    if (result || result.error() != engine::Error::Aborted) {
      state.SkipWithError("the run was not aborted");
      break;
    }
    state.SetIterationTime(elapsed);
  }
  ::unlink(started.c_str());
  ::rmdir(folder);
}
BENCHMARK(BM_ReturnAfterAbort)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// A whole run whose shell ends at once while a background grandchild keeps the output pipe
// open: the grace for such a descendant, then its group is killed.
void BM_RunWithGrandchildHoldingThePipe(benchmark::State& state) {
  const std::vector<std::string> argv{"sh", "-c", "sleep 120 & echo $!; echo hi"};
  for (auto _ : state) {
    auto result = engine::support::runProcess(argv, engine::support::SpawnOptions{});
    if (!result) {
      state.SkipWithError("runProcess failed");
      break;
    }
    benchmark::DoNotOptimize(result->exitCode);
  }
}
BENCHMARK(BM_RunWithGrandchildHoldingThePipe)->UseRealTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
