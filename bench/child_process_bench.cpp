// The cost of one child run: runProcess of /bin/true (pipes, pidfd, poll loop, group kill,
// reap) against the bare minimum of posix_spawn and waitpid of the same program.
#include <spawn.h>
#include <sys/wait.h>

#include <string>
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

void BM_RunProcess(benchmark::State& state) {
  const std::vector<std::string> argv{"/bin/true"};
  const engine::support::SpawnOptions options;
  for (auto _ : state) {
    auto result = engine::support::runProcess(argv, options);
    if (!result) {
      state.SkipWithError("runProcess failed");
      break;
    }
    benchmark::DoNotOptimize(result->exitCode);
  }
}
BENCHMARK(BM_RunProcess)->UseRealTime();

void BM_RunProcessCapturedBothStreams(benchmark::State& state) {
  const std::vector<std::string> argv{"/bin/true"};
  engine::support::SpawnOptions options;
  options.captureStderr = true;
  options.input = "";
  for (auto _ : state) {
    auto result = engine::support::runProcess(argv, options);
    if (!result) {
      state.SkipWithError("runProcess failed");
      break;
    }
    benchmark::DoNotOptimize(result->exitCode);
  }
}
BENCHMARK(BM_RunProcessCapturedBothStreams)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
