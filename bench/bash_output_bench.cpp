// BashOutput over a 50 MB capture: one page read (at most the per-channel cap plus 3 bytes), a
// pattern wait that searches the whole output in 8 MiB passes with its fixed buffer while the
// resident set stays flat, and how soon a waiting call sees the run's abort flag. Also the two
// other waits on shell processes whose functional tests assert only that they happened: the
// teardown of a job table (running jobs and ended shells that left a background child), and how
// far past its time-out a hook that never ends is returned.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/bench_files.h"
#include "engine/support/abort_flag.h"
#include "engine/support/clock.h"
#include "engine/support/file_io.h"
#include "engine/tools/core/tool_context.h"
#include "engine/tools/hooks/hook_runner.h"
#include "engine/tools/shell/bash_output.h"
#include "engine/tools/shell/shell_launcher.h"

namespace {

using bench_support::makeBenchFolder;
using namespace engine::tools;

constexpr std::uint64_t kOutputBytes = 50'000'000;
constexpr OwnerKey kOwner = {5};

// Resident set size in KiB, now.
long residentKiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

long peakKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

struct Fixture {
  std::string dir = makeBenchFolder();
  std::unique_ptr<JobTable> table;
  std::string jobId;
  std::string stdoutPath;

  // A job that writes 50 MB to stdout and then keeps running (until the table's teardown).
  explicit Fixture(bool keepRunning) {
    auto made = JobTable::createInForTesting(dir);
    if (!made) return;
    table = std::move(*made);
    const std::string command = fmt::format("head -c {} /dev/zero | tr '\\0' a{}", kOutputBytes,
                                            keepRunning ? "; sleep 600" : "");
    auto job = spawnShellJob(*table, SpawnJobOptions{.command = command,
                                                     .cwd = {},
                                                     .deleteCapturesWhenDone = false,
                                                     .ownerKey = kOwner,
                                                     .notifyOnExit = false});
    if (!job) return;
    jobId = job->id;
    stdoutPath = job->stdoutPath;
    while (std::filesystem::file_size(stdoutPath) < kOutputBytes) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Fixture() {
    table.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  ToolContext context(const engine::support::AbortFlag* abortFlag = nullptr) {
    ToolContext c;
    c.jobTable = table.get();
    c.ownerKey = kOwner;
    c.resultBudgetBytes = 25000;  // a 200K window: cap 24488
    c.abortFlag = abortFlag;
    return c;
  }
};

// One page of stdout at a cursor in the middle of the 50 MB capture, through the tool.
void BM_BashOutputPage(benchmark::State& state) {
  Fixture fixture(false);
  ToolContext context = fixture.context();
  const std::string input =
      fmt::format(R"({{"job_id":"{}","stdout_since_byte":25000000,"stderr":false}})", fixture.jobId);
  const long before = residentKiB();
  for (auto _ : state) {
    auto out = bashOutputTool(context, input);
    if (!out) state.SkipWithError("BashOutput failed");
    benchmark::DoNotOptimize(out);
  }
  // What one read takes from the file, measured through the channel reader.
  engine::support::UniqueFd fd(::open(fixture.stdoutPath.c_str(), O_RDONLY | O_CLOEXEC));
  const auto read = readChannel(fd.get(), 25'000'000, 24488);
  state.counters["cap"] = 24488;
  state.counters["bytes_read"] = read ? static_cast<double>(read->readBytes) : -1;
  state.counters["rss_growth_kib"] = static_cast<double>(residentKiB() - before);
}

// A pattern wait on a running job whose 50 MB output never contains the pattern: the call
// searches everything past the cursor in passes of at most 8 MiB (no sleep while a pass stopped
// short), then sleeps to its 200 ms deadline: the time is the deadline, the counters the point.
void BM_BashOutputPatternSearch(benchmark::State& state) {
  Fixture fixture(true);
  ToolContext context = fixture.context();
  const std::string input = fmt::format(
      R"({{"job_id":"{}","pattern":"NEEDLE","wait_ms":200,"stdout_since_byte":0,"stderr":false}})",
      fixture.jobId);
  const long before = residentKiB();
  const long peakBefore = peakKiB();
  std::uint64_t searchedTo = 0;
  for (auto _ : state) {
    auto out = bashOutputTool(context, input);
    if (!out) state.SkipWithError("BashOutput failed");
    const auto at = out->find(R"("pattern_searched_to":{"stdout":)");
    if (at != std::string::npos) searchedTo = std::stoull(out->substr(at + 32));
  }
  // One pass over the file with the searcher alone: bytes per pass.
  engine::support::UniqueFd fd(::open(fixture.stdoutPath.c_str(), O_RDONLY | O_CLOEXEC));
  PatternSearch search("NEEDLE", 0);
  (void)search.pass(fd.get(), kOutputBytes);
  state.counters["searched_to"] = static_cast<double>(searchedTo);
  state.counters["first_pass_bytes"] = static_cast<double>(search.bytesRead());
  state.counters["search_buffer"] = static_cast<double>(sizeof(PatternSearch));
  state.counters["rss_growth_kib"] = static_cast<double>(residentKiB() - before);
  state.counters["peak_growth_kib"] = static_cast<double>(peakKiB() - peakBefore);
}

// A default wait on a silent running job; the abort flag is raised 50 ms in. Reports the time
// from the raise to the call's return.
void BM_BashOutputAbortLatency(benchmark::State& state) {
  Fixture fixture(true);
  double worstMs = 0;
  double totalMs = 0;
  for (auto _ : state) {
    engine::support::AbortFlag flag{0};
    ToolContext context = fixture.context(&flag);
    const std::string input = fmt::format(
        R"({{"job_id":"{}","until":"output","stdout_since_byte":{}}})", fixture.jobId, kOutputBytes);
    std::uint64_t raisedAt = 0;
    std::thread raiser([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      raisedAt = engine::support::nowMonotonicMs();
      flag.store(engine::support::kAbortBit);
    });
    auto out = bashOutputTool(context, input);
    const std::uint64_t seen = engine::support::nowMonotonicMs();
    raiser.join();
    if (out) state.SkipWithError("the wait was not aborted");
    const double ms = static_cast<double>(seen - raisedAt);
    worstMs = std::max(worstMs, ms);
    totalMs += ms;
  }
  state.counters["abort_seen_ms_worst"] = worstMs;
  state.counters["abort_seen_ms_mean"] = totalMs / static_cast<double>(state.iterations());
}

// teardownJobTable over 4 running jobs and 4 jobs whose shell has exited leaving "sleep 600 &"
// in its group: every group gets SIGKILL and every shell is reaped. The time is the teardown
// alone; setting up the table is paused.
void BM_JobTableTeardown(benchmark::State& state) {
  const std::string dir = makeBenchFolder();
  for (auto _ : state) {
    state.PauseTiming();
    auto table = JobTable::createInForTesting(dir);
    if (!table) {
      state.SkipWithError("no job table");
      break;
    }
    std::vector<std::string> exited;
    for (int i = 0; i < 8; ++i) {
      const bool running = i % 2 == 0;
      auto job = spawnShellJob(**table, SpawnJobOptions{
                                            .command = running ? "sleep 600" : "sleep 600 & exit 0",
                                            .cwd = {},
                                            .deleteCapturesWhenDone = false,
                                            .ownerKey = kOwner,
                                            .notifyOnExit = false});
      if (!job) state.SkipWithError("spawn failed");
      if (job && !running) exited.push_back(job->id);
    }
    // Wait until the table has read the exits of the four shells that end by themselves.
    for (bool pending = true; pending;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::lock_guard lock((*table)->mutex());
      reapBackgroundJobs(**table);
      pending = false;
      for (const std::string& id : exited) {
        pending = pending || (*table)->findJob(id)->status == JobStatus::Running;
      }
    }
    state.ResumeTiming();
    teardownJobTable(**table);
  }
  state.counters["jobs_per_teardown"] = 8;
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

// A hook that never ends ("sleep 30") with a 300 ms time-out: how long past the time-out the
// runner returns (the group is killed and the output judged).
void BM_HookTimeoutOvershoot(benchmark::State& state) {
  const std::string dir = makeBenchFolder();
  constexpr std::uint64_t kTimeoutMs = 300;
  double worstMs = 0;
  double totalMs = 0;
  for (auto _ : state) {
    const std::uint64_t start = engine::support::nowMonotonicMs();
    const HookResult r = runHookCommand("sleep 30", "{}", kTimeoutMs, nullptr, false, dir);
    benchmark::DoNotOptimize(r);
    const double over = static_cast<double>(engine::support::nowMonotonicMs() - start) -
                        static_cast<double>(kTimeoutMs);
    worstMs = std::max(worstMs, over);
    totalMs += over;
  }
  state.counters["overshoot_ms_worst"] = worstMs;
  state.counters["overshoot_ms_mean"] = totalMs / static_cast<double>(state.iterations());
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

BENCHMARK(BM_BashOutputPage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BashOutputPatternSearch)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BashOutputAbortLatency)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_JobTableTeardown)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_HookTimeoutOvershoot)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
