// A captured run of a child writing 100 MB (its standard output in a capture spool, polled every
// 25 ms, sealed afterwards) against the same child writing to /dev/null and into a plain file
// that is synced and removed, with the engine's peak resident size as a counter (the output goes
// to a file, so it stays flat); and how long a run takes to end once its cancel flag is set.
// TMPDIR chooses the file system the files are on.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_files.h"
#include "engine/support/abort_flag.h"
#include "engine/support/captured_child.h"
#include "engine/support/file_io.h"
#include "engine/tools/capture/captured_run.h"

namespace {

using bench_support::makeBenchFolder;
using bench_support::peakRssMiB;

const std::vector<std::string> kWriter{"/usr/bin/head", "-c", "100000000", "/dev/zero"};

void BM_ChildToDevNull(benchmark::State& state) {
  engine::support::UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  for (auto _ : state) {
    auto child = engine::support::spawnCapturedChild(kWriter, null.get(), null.get());
    if (!child || !child->wait()) {
      state.SkipWithError("child failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 100000000));
}
BENCHMARK(BM_ChildToDevNull)->Unit(benchmark::kMillisecond)->UseRealTime();

// The file system's own share: the same child writing into a plain file, which is then synced
// and removed, as a capture spool is.
void BM_ChildToSyncedFile(benchmark::State& state) {
  const std::string root = makeBenchFolder();
  const std::string path = root + "/plain.out";
  for (auto _ : state) {
    engine::support::UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    auto child = engine::support::spawnCapturedChild(kWriter, file.get(), file.get());
    if (!child || !child->wait() || ::fsync(file.get()) != 0) {
      state.SkipWithError("child failed");
      break;
    }
    file.reset();
    ::unlink(path.c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 100000000));
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_ChildToSyncedFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CapturedRun(benchmark::State& state) {
  const std::string root = makeBenchFolder();
  const double before = peakRssMiB();
  for (auto _ : state) {
    auto run = engine::tools::runCapturedChild(kWriter, root, {});
    if (!run || run->stdoutSpool.captured != 100000000) {
      state.SkipWithError("captured run failed");
      break;
    }
    engine::tools::releaseCapturedRun(*run);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 100000000));
  state.counters["peak_rss_growth_MiB"] = peakRssMiB() - before;
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_CapturedRun)->Unit(benchmark::kMillisecond)->UseRealTime();

// From setting the cancel flag to runCapturedChild's return (the child's group killed, reaped
// and both files deleted).
void BM_CancelLatency(benchmark::State& state) {
  const std::string root = makeBenchFolder();
  const std::vector<std::string> sleeper{"/bin/sleep", "30"};
  for (auto _ : state) {
    engine::support::AbortFlag abort{0};
    std::chrono::steady_clock::time_point set;
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
      set = std::chrono::steady_clock::now();
      abort.store(engine::support::kAbortBit, std::memory_order_release);
    });
    engine::tools::CapturedChildOptions options;
    options.abortFlag = &abort;
    auto run = engine::tools::runCapturedChild(sleeper, root, options);
    const auto ended = std::chrono::steady_clock::now();
    canceller.join();
    if (run || run.error() != engine::Error::Aborted) {
      state.SkipWithError("not aborted");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(ended - set).count());
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_CancelLatency)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
