// The central task-state step over 50 tasks with nothing due, against a loop that reads the same
// tasks' atomic bytes and counters (what the step must look at at the least); and one 1 MiB
// history write as a durable job through the Executor (start, worker, publication, collection)
// against writeWorkbenchHistoryTracked called directly with the same bytes on the same store.
// The heap allocations of one step are reported (aim: none).
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/stores/history_file_store.h"
#include "app/stores/job_queue.h"
#include "app/tasks/runtime/durable_jobs.h"
#include "app/tasks/runtime/task_state_step.h"
#include "bench/task_step_inputs.h"
#include "bench/allocation_counter.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace app;

constexpr std::size_t kTasks = 50;
constexpr std::size_t kRunsPerTask = 4;

// 50 tasks, each with four Runs that are published, finalized, folded and titled.
struct IdleWorkbench {
  std::unique_ptr<Workbench> wb = std::make_unique<Workbench>();
  std::vector<std::unique_ptr<RunSlot[]>> runs;
  TaskRuntime runtime;

  IdleWorkbench() {
    runtime.workbench = wb.get();
    runtime.io = posixStoreIo();
    for (std::size_t t = 0; t < kTasks; ++t) {
      TaskSlot& task = wb->tasks[t];
      task.present = 1;
      task.id = t + 1;
      task.session.kind = 2;
      runs.push_back(std::make_unique<RunSlot[]>(kRunsPerTask));
      RunSlot* r = runs.back().get();
      for (std::size_t i = 0; i < kRunsPerTask; ++i) {
        r[i].present = 1;
        r[i].id = i + 1;
        r[i].completion.present = 1;
        r[i].completionLatch.store(2);
        r[i].completionAbsorbed = 1;
        r[i].completionFolded = 1;
        r[i].sessionClassApplied = 1;
        r[i].worker.workerState.store(4);
      }
      task.runs = List<RunSlot>{r, kRunsPerTask};
    }
  }
};

void BM_TaskStateStepNothingDue(benchmark::State& state) {
  IdleWorkbench idle;
  const std::uint64_t revision = idle.wb->revision;
  std::size_t allocations = 0;
  for (auto _ : state) {
    const std::size_t before = bench_support::allocationCount();
    benchmark::DoNotOptimize(applyTaskStateMutation(idle.runtime));
    allocations += bench_support::allocationCount() - before;
  }
  if (idle.wb->revision != revision) state.SkipWithError("the step changed something");
  state.counters["allocations_per_step"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_TaskStateStepNothingDue);

void BM_ReadTaskAtomicsOnly(benchmark::State& state) {
  IdleWorkbench idle;
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (TaskSlot& task : idle.wb->tasks) {
      if (task.present == 0) continue;
      sum += bench_support::readTaskStepInputs(task);
    }
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_ReadTaskAtomicsOnly);

// A history store in a fresh folder.
struct StoreFolder {
  testing_support::TempDir dir;
  int folder = -1;
  HistoryFileStore store;
  std::string bytes = std::string(1 << 20, 'h');
  StoreFolder() {
    folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    store.io = posixStoreIo();
    store.folder = folder;
  }
  ~StoreFolder() { ::close(folder); }
};

void BM_HistoryWriteDirect(benchmark::State& state) {
  StoreFolder s;
  for (auto _ : state) {
    // Every iteration writes: the store would otherwise find the same bytes on disk already.
    s.store.confirmed.clear();
    if (writeWorkbenchHistoryTracked(&s.store, s.bytes.data(), s.bytes.size()) != kStoreWritten) {
      state.SkipWithError("the write failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(s.bytes.size()));
}
BENCHMARK(BM_HistoryWriteDirect)->UseRealTime();

std::atomic<std::uint32_t> gFinished{0};
void noteFinished(void*) noexcept {
  gFinished.fetch_add(1, std::memory_order_release);
  gFinished.notify_all();
}

void BM_HistoryWriteJob(benchmark::State& state) {
  StoreFolder s;
  auto queue = createJobQueue(posixStoreIo(), systemStateAllocator(), 2, 16);
  if (!queue) {
    state.SkipWithError("no queue");
    return;
  }
  IdleWorkbench idle;
  idle.runtime.executor = *queue;
  const StateAllocator& a = *idle.wb->allocator;
  for (auto _ : state) {
    s.store.confirmed.clear();  // every iteration writes, as above
    char* copy = static_cast<char*>(a.allocate(s.bytes.size(), 1));
    std::memcpy(copy, s.bytes.data(), s.bytes.size());
    DurableJobStart start;
    start.identity[0] = kHistoryWriteIdentity;
    start.bytes = copy;
    start.length = s.bytes.size();
    start.write = {&s.store, &writeWorkbenchHistoryTracked};
    start.completion = {nullptr, &noteFinished};
    start.spawn = executorJobSpawn(*queue);
    const std::uint32_t seen = gFinished.load(std::memory_order_acquire);
    if (startDurableJob(idle.runtime, start) != 0) {
      a.free(copy, s.bytes.size(), 1);
      state.SkipWithError("the job did not start");
      break;
    }
    while (gFinished.load(std::memory_order_acquire) == seen) gFinished.wait(seen, std::memory_order_acquire);
    (void)collectDurableJobs(idle.runtime);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(s.bytes.size()));
  destroyJobQueue(*queue);
}
BENCHMARK(BM_HistoryWriteJob)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
