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

}  // namespace

BENCHMARK_MAIN();
