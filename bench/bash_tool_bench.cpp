// The cost of one foreground Bash call of `true` through the Bash tool with a session's job
// table (capture files, the job record, the wait on the shell's pidfd, the result document)
// against the least a caller could do for the same command: posix_spawn of `bash -c true` and
// waitpid. Each runs in repetitions with min, median and max over them; the ratio of the two
// medians is the figure (bench/README.md).
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/support/abort_flag.h"
#include "engine/tools/core/tool_context.h"
#include "engine/tools/shell/bash_tool.h"
#include "engine/tools/shell/shell_launcher.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

double minOf(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double maxOf(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

void BM_PosixSpawnBashTrue(benchmark::State& state) {
  char program[] = "/bin/bash";
  char dashC[] = "-c";
  char command[] = "true";
  char* argv[] = {program, dashC, command, nullptr};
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
BENCHMARK(BM_PosixSpawnBashTrue)
    ->UseRealTime()
    ->Repetitions(9)
    ->ComputeStatistics("min", minOf)
    ->ComputeStatistics("max", maxOf)
    ->ReportAggregatesOnly(true);

void BM_BashToolTrue(benchmark::State& state) {
  testing_support::TempDir work, jobs;
  auto table = engine::tools::JobTable::createInForTesting(jobs.path());
  if (!table) {
    state.SkipWithError("no job table");
    return;
  }
  engine::support::AbortFlag abort{0};
  std::string detail;
  engine::tools::ToolContext context;
  context.errorDetail = &detail;
  context.workingDirectory = work.path();
  context.resultBudgetBytes = 65536;
  context.abortFlag = &abort;
  context.jobTable = table->get();
  const std::string input = R"({"command":"true"})";
  for (auto _ : state) {
    auto outcome = engine::tools::bashTool(context, input);
    if (!outcome) {
      state.SkipWithError("the Bash call failed");
      break;
    }
    benchmark::DoNotOptimize(outcome->outputText.data());
  }
  engine::tools::teardownJobTable(**table);
}
BENCHMARK(BM_BashToolTrue)
    ->UseRealTime()
    ->Repetitions(9)
    ->ComputeStatistics("min", minOf)
    ->ComputeStatistics("max", maxOf)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
