// The road of a Run in the application: onRunEvent of a 200-byte text_chunk (parse, copy and
// append to the intake, wake) against parseRunEvent of the same document alone; and a text Run
// through preparation and the Executor (prepare, queue, worker, startRun, publication) against
// startRun on the same task's Session (its events through the same callbacks), with the same
// loopback provider. The state
// allocations of one iteration are reported: the append itself allocates nothing, so onRunEvent
// makes exactly one more (the document copy) than the parse.
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "app/tasks/runtime/executor.h"
#include "app/tasks/runtime/run_event_intake.h"
#include "app/tasks/runtime/run_prepare.h"
#include "app/tasks/runtime/session_callbacks.h"
#include "app/tasks/runtime/session_host.h"
#include "app/tasks/runtime/task_session.h"
#include "app/tasks/runtime/time_context.h"
#include "tests/support/fake_provider.h"
#include "tests/support/temp_dir.h"
#include "bench/task_runtime_bench_support.h"

namespace {

using namespace app;

// The process allocator, counting its requests.
struct CountingAllocator {
  std::atomic<std::uint64_t> requests{0};
  StateAllocator allocator{this, &allocateFn, nullptr, &freeFn};
  static void* allocateFn(void* self, std::size_t size, std::size_t alignment) {
    ++static_cast<CountingAllocator*>(self)->requests;
    return systemStateAllocator().allocate(size, alignment);
  }
  static void freeFn(void*, void* block, std::size_t size, std::size_t alignment) {
    systemStateAllocator().free(block, size, alignment);
  }
};

std::string chunkDocument() {
  std::string text;
  const std::string_view words[] = {"the ", "value ", "of ", "x ", "is ", "42, ", "and "};
  for (std::size_t i = 0; text.size() < 200 - 17; ++i) text += words[i % 7];
  text.resize(200 - 17);
  return "{\"text_chunk\":\"" + text + "\"}";
}


// The platform's main-loop wake as the Run benchmark's waiting thread sees it: a counter it
// sleeps on. The benchmark takes each wake at once (the pending latch is cleared), as the UI
// thread would.
std::atomic<std::uint32_t> gWakes{0};
bool countingPlatformWake(void*) noexcept {
  gWakes.fetch_add(1, std::memory_order_release);
  gWakes.notify_all();
  return true;
}

void BM_ParseRunEventAlone(benchmark::State& state) {
  CountingAllocator counting;
  const std::string doc = chunkDocument();
  for (auto _ : state) {
    ParsedRunEvent e = parseRunEvent(counting.allocator, doc);
    benchmark::DoNotOptimize(e.kind);
  }
  state.counters["state_allocs_per_iter"] =
      static_cast<double>(counting.requests.load()) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ParseRunEventAlone);

void BM_OnRunEventTextChunk(benchmark::State& state) {
  CountingAllocator counting;
  RuntimeOpenConfig config;
  config.io = posixStoreIo();
  config.allocator = counting.allocator;
  config.ownerWake = MainLoopWake{nullptr, &bench_support::acceptPlatformWake};
  auto opened = openDuvadAvazRuntime(config);
  if (!opened) {
    state.SkipWithError("openDuvadAvazRuntime failed");
    return;
  }
  SessionHost* host = *opened;
  host->wakeFn = &bench_support::ignoreSessionWake;
  // A slot inside a Run's engine call, as the engine's callbacks find it.
  auto slot = std::make_unique<TaskSessionSlot>();
  auto gate = std::make_unique<SessionCallbackGate>();
  gate->slot = slot.get();
  slot->gate = gate.get();
  slot->host = host;
  slot->serial = 1;
  slot->sessionHandle = reinterpret_cast<Session*>(slot.get());
  slot->currentRunId = 1;
  slot->state = 2;
  slot->engineCallActive = true;
  slot->callbacksOpen = true;
  const std::string sessionId = "0123456789abcdef01234567";
  RunEventHeaderV1 id{};
  id.struct_size = 56;
  id.session = slot->sessionHandle;
  id.run_id = 1;
  id.session_id = reinterpret_cast<const std::uint8_t*>(sessionId.data());
  id.session_id_length = sessionId.size();
  const std::string doc = chunkDocument();
  RunEventQueueItem item;
  std::uint64_t refused = 0;
  std::uint64_t counted = 0;
  std::uint64_t iteration = 0;
  for (auto _ : state) {
    const std::uint64_t before = counting.requests.load(std::memory_order_relaxed);
    refused += onRunEvent(slot.get(), &id, reinterpret_cast<const std::uint8_t*>(doc.data()), doc.size());
    counted += counting.requests.load(std::memory_order_relaxed) - before;
    // The UI thread's share, outside the timing: take what was queued.
    if (++iteration % 64 == 0) {
      state.PauseTiming();
      while (takeRunEvent(*host->intake, item)) releaseRunEventStorage(item);
      state.ResumeTiming();
    }
  }
  while (takeRunEvent(*host->intake, item)) releaseRunEventStorage(item);
  if (refused != 0) state.SkipWithError("an event was refused");
  state.counters["state_allocs_per_iter"] = static_cast<double>(counted) / static_cast<double>(state.iterations());
  (void)drainSessionHost(*host);
  destroySessionHost(host);
}
BENCHMARK(BM_OnRunEventTextChunk);

std::string textReplyStream() {
  return "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_01\",\"type\":\"message\","
         "\"role\":\"assistant\",\"content\":[],\"model\":\"zoziri-sonnet-4-5\",\"stop_reason\":null,"
         "\"stop_sequence\":null,\"usage\":{\"input_tokens\":12,\"cache_creation_input_tokens\":0,"
         "\"cache_read_input_tokens\":0,\"output_tokens\":0}}}\n\n"
         "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":"
         "{\"type\":\"text\",\"text\":\"\"}}\n\n"
         "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":"
         "{\"type\":\"text_delta\",\"text\":\"The notes say three things.\"}}\n\n"
         "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
         "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\","
         "\"stop_sequence\":null},\"usage\":{\"output_tokens\":5}}\n\n"
         "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
}

constexpr std::string_view kPrompt = "What do the notes say?";

// A task runtime with one workspace and one task, for both Run cases.
struct RoadBench : bench_support::TaskRuntimeBench {
  TaskSlot* task = nullptr;

  RoadBench() : TaskRuntimeBench(textReplyStream()) {}

  bool open() {
    if (!openRuntime()) return false;
    auto created = createTask();
    if (!created) return false;
    task = created->task;
    return true;
  }
};

void BM_TextRunThroughTheExecutor(benchmark::State& state) {
  RoadBench road;
  if (!road.open()) {
    state.SkipWithError("set-up failed");
    return;
  }
  road.host->ownerWake = MainLoopWake{nullptr, &countingPlatformWake};
  LoadedRunInput input;
  input.text = kPrompt;
  const RunLimits limits = initRunLimits(road.runtime);
  for (auto _ : state) {
    RunRequest request =
        prepareRunRequest(road.runtime, road.task->id, road.task->bindingEpoch, input, RunOrigin{}, limits);
    if (request.error != 0 || !startLeasedRun(road.runtime, request)) {
      state.SkipWithError("the Run did not start");
      break;
    }
    RunSlot& run = road.task->runs[request.runIndex];
    // Sleep on the main-loop wake, as the UI thread does, until the lease is gone.
    for (;;) {
      clearOwnerWakePending(*road.host);
      const std::uint32_t seen = gWakes.load(std::memory_order_acquire);
      if (run.worker.workerState.load(std::memory_order_acquire) == 3 &&
          std::atomic_ref<std::uint64_t>(road.task->leaseCounter).load() == 0) {
        break;
      }
      gWakes.wait(seen, std::memory_order_acquire);
    }
    if (run.completion.phase != 4) {
      state.SkipWithError("the Run did not complete");
      break;
    }
    // The Workbench step's share, outside the timing: fold the Run in, take its events.
    state.PauseTiming();
    road.task->activeOperationKind = 0;
    road.task->activeOperationId = 0;
    freeRunSlot(*road.wb, road.host->allocator, run);
    RunEventQueueItem item;
    while (takeRunEvent(*road.host->intake, item)) releaseRunEventStorage(item);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TextRunThroughTheExecutor)->Unit(benchmark::kMicrosecond)->Iterations(300);

// The same task's Session called directly, its slot made to look as the Run worker leaves it
// around the call, so the events take the same callbacks into the intake. The call carries the
// same time-context block the worker adds to every Run: the Session keeps it in its transcript,
// so without it each later request of this case would be smaller than the Executor case's and
// the comparison would measure the transcript, not the road.
void BM_TextRunThroughStartRun(benchmark::State& state) {
  RoadBench road;
  if (!road.open()) {
    state.SkipWithError("set-up failed");
    return;
  }
  const DuvadAvazAbi* abi = road.host->abi;
  TaskSessionSlot& slot = *road.task->session.slot;
  RunInputV1 input{};
  input.struct_size = RUN_INPUT_V1_SIZE;
  input.kind = RUN_INPUT_TEXT;
  input.prompt = reinterpret_cast<const std::uint8_t*>(kPrompt.data());
  input.prompt_length = kPrompt.size();
  RunOptionsV1 options{};
  options.struct_size = RUN_OPTIONS_V1_SIZE;
  options.max_turns = 16;
  char timeContext[kTimeContextCapacity];
  ContextBlockV1 block{};
  block.struct_size = CONTEXT_BLOCK_V1_SIZE;
  block.label = reinterpret_cast<const std::uint8_t*>(kTimeContextLabel.data());
  block.label_length = kTimeContextLabel.size();
  block.text = reinterpret_cast<const std::uint8_t*>(timeContext);
  options.context_blocks = &block;
  options.context_block_count = 1;
  AbiBuffer error{};
  for (auto _ : state) {
    const LocalTimeReading reading = road.host->localTime.read(road.host->localTime.context);
    block.text_length = buildTimeContext(reading, timeContext);
    lockTaskSessionSlot(slot);
    const std::uint64_t runId = ++slot.lastRunId;
    slot.currentRunId = runId;
    slot.state = 2;
    slot.identityLatch = 0;
    slot.engineCallActive = true;
    slot.callbacksOpen = true;
    unlockTaskSessionSlot(slot);
    RunResultV1 result{};
    const AbiStatus status = abi->session->startRun(slot.sessionHandle, runId, &input, &options, &result, &error);
    lockTaskSessionSlot(slot);
    slot.engineCallActive = false;
    slot.callbacksOpen = false;
    slot.state = 0;
    unlockTaskSessionSlot(slot);
    if (status != 0 || result.stop_reason != RUN_STOP_END_TURN) {
      state.SkipWithError("startRun failed");
      break;
    }
    state.PauseTiming();
    RunEventQueueItem item;
    while (takeRunEvent(*road.host->intake, item)) releaseRunEventStorage(item);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TextRunThroughStartRun)->Unit(benchmark::kMicrosecond)->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
