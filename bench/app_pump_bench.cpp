// The application pump as the composed application runs it (the task commands' pump installed
// in the task runtime, as their registration does), over 50 idle tasks (every Run published,
// folded and settled; nothing queued), against a loop that only reads the same tasks'
// queued-input ids and lease counters, and against a loop that reads those and what the central
// step reads at the least (each Run's worker state and completion latch); and one revision
// publication (the event text and its emission through the runtime to the platform, no pump
// installed) against snprintf of the same detail. The heap allocations of one pass are reported
// (aim: none).
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/commands/application_pump.h"
#include "app/shell/app_composition.h"
#include "app/shell/renderer_connection.h"
#include "bench/allocation_counter.h"
#include "bench/task_step_inputs.h"
#include "ui/runtime/runtime_state.h"

namespace {

using namespace app;

constexpr std::size_t kTasks = 50;
constexpr std::size_t kRunsPerTask = 4;

struct IdleApplication {
  std::unique_ptr<shell::ComposedApplication> app = std::make_unique<shell::ComposedApplication>();
  std::unique_ptr<Workbench> wb = std::make_unique<Workbench>();
  std::vector<std::unique_ptr<RunSlot[]>> runs;
  commands::ApplicationPumpSlots pumpSlots;

  IdleApplication() {
    app->workbench = wb.get();
    app->tasks.workbench = wb.get();
    app->tasks.io = posixStoreIo();
    commands::installApplicationPump(app->tasks, pumpSlots);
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

void BM_ApplicationPumpIdle(benchmark::State& state) {
  IdleApplication idle;
  if (idle.app->tasks.pump.fn == nullptr) state.SkipWithError("no application pump installed");
  const std::uint64_t revision = idle.wb->revision;
  std::size_t allocations = 0;
  for (auto _ : state) {
    const std::size_t before = bench_support::allocationCount();
    shell::runComposedPump(idle.app.get(), *idle.wb);
    allocations += bench_support::allocationCount() - before;
  }
  if (idle.wb->revision != revision) state.SkipWithError("the pump changed something");
  state.counters["allocations_per_pass"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ApplicationPumpIdle);

void BM_ReadQueuedInputsAndLeases(benchmark::State& state) {
  IdleApplication idle;
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (TaskSlot& task : idle.wb->tasks) {
      if (task.present == 0 || task.id == 0) continue;
      sum += task.queuedInputId;
      sum += std::atomic_ref<std::uint64_t>(task.leaseCounter).load(std::memory_order_acquire);
    }
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_ReadQueuedInputsAndLeases);

// What an idle pass must read at the least: the queue walk's two fields per task above, and the
// central step's (each task's lease and release result, each Run's worker state and completion
// latch: task_step_bench's BM_ReadTaskAtomicsOnly).
void BM_ReadPumpInputs(benchmark::State& state) {
  IdleApplication idle;
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (TaskSlot& task : idle.wb->tasks) {
      if (task.present == 0 || task.id == 0) continue;
      sum += task.queuedInputId;
      sum += bench_support::readTaskStepInputs(task);
    }
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_ReadPumpInputs);

// A platform that takes every event and timer and keeps nothing.
ui::PlatformError takeEvent(void*, std::uint64_t, ui::Text, ui::Text detail) {
  benchmark::DoNotOptimize(detail.data);
  return ui::PlatformError::Success;
}

struct Publication {
  IdleApplication idle;
  ui::RuntimeState* runtime = ui::allocateRuntimeState();
  shell::RendererConnection connection;

  Publication() {
    ui::RuntimeOptions options{};
    options.maxImagePixelBytes = ui::kMinImagePixelBytes;
    options.platform.slots.emitViewEvent = takeEvent;
    ui::initRuntimeState(*runtime, options);
    idle.app->services.runtime = runtime;
    idle.app->services.platform = runtime->options.platform;
    idle.app->services.available = 1;
    connection.services = &idle.app->services;
    connection.workbench = idle.wb.get();
    connection.snapshot.connection = {1, 1, true};
  }
  ~Publication() {
    ui::shutdownRuntime(*runtime);
    ui::freeRuntimeState(runtime);
  }
};

void BM_PublishWorkbenchRevision(benchmark::State& state) {
  Publication p;
  std::size_t allocations = 0;
  for (auto _ : state) {
    p.idle.wb->revision += 1;  // every pass has something to tell
    const std::size_t before = bench_support::allocationCount();
    if (!shell::publishWorkbenchRevision(p.connection).has_value()) {
      state.SkipWithError("the publication failed");
      break;
    }
    allocations += bench_support::allocationCount() - before;
  }
  state.counters["allocations_per_publication"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_PublishWorkbenchRevision);

void BM_EventDetailOnly(benchmark::State& state) {
  std::uint64_t revision = 1'000'000;
  char detail[48];
  for (auto _ : state) {
    ++revision;
    const int n = std::snprintf(detail, sizeof detail, "{\"revision\":\"%" PRIu64 "\"}", revision);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(detail);
  }
}
BENCHMARK(BM_EventDetailOnly);

}  // namespace

BENCHMARK_MAIN();
