// The session journal's hot paths: dispatching with a recorder against without, compact encoding
// of a large bridge message against a copy of it, the PNG writer against a copy of the pixels,
// and replaying a journal against dispatching its decoded events.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/allocation_counter.h"
#include "bench/journal_runtime.h"
#include "ui/null_platform/null_platform.h"
#include "ui/dispatch/platform_dispatch.h"
#include "ui/runtime/png_writer.h"
#include "ui/runtime/runtime_state.h"
#include "ui/session_journal/journal_test_support.h"
#include "ui/session_journal/session_recorder.h"
#include "ui/session_journal/session_replay.h"

namespace {

using namespace ui;

// One timed iteration holds this many dispatches, so the two counter reads and the budget reset
// around them weigh almost nothing per event.
constexpr int kEventsPerBatch = 100'000;

using Runtime = bench_support::JournalRuntime;

// The recorder is built in both cases but attached only when recorded is set. Setup and loop are
// therefore the same, and the difference between the two benchmarks is what recording adds to a
// dispatch.
void dispatchWakes(benchmark::State& bench, bool recorded) {
  Runtime runtime;
  // The recorder is given this address. Locals are destroyed in reverse order, so the counter
  // outlives it.
  std::uint64_t bytes = 0;
  SessionRecorderPtr recorder = makeSessionRecorderForTesting(&bytes, bench_support::countJournalBytes);
  if (recorded) runtime.state->journalRecorder = recorder.get();
  const PlatformEvent wake = makePlatformEvent(PlatformEventKind::wake);
  std::size_t allocations = 0;
  for (auto _ : bench) {
    recorder->journalBytes = 0;  // stay inside the journal budget across batches
    // Reading the count inside the loop leaves the allocations of the setup out of the figure.
    const std::size_t before = bench_support::allocationCount();
    for (int i = 0; i < kEventsPerBatch; ++i) benchmark::DoNotOptimize(dispatchPlatformEvent(*runtime.state, runtime.descriptor, wake));
    allocations += bench_support::allocationCount() - before;
  }
  // The recorder is destroyed before the runtime, so the state's pointer to it is cleared first
  // and never dangles while the runtime is torn down.
  runtime.state->journalRecorder = nullptr;
  bench.SetItemsProcessed(bench.iterations() * kEventsPerBatch);
  // 300,000 allocations over 3 iterations would give 300,000 / (3 * 100,000) = 1 per event.
  bench.counters["allocs_per_event"] =
      static_cast<double>(allocations) / static_cast<double>(bench.iterations() * kEventsPerBatch);
}

void BM_DispatchWakesWithoutRecorder(benchmark::State& bench) { dispatchWakes(bench, false); }
void BM_DispatchWakesWithRecorder(benchmark::State& bench) { dispatchWakes(bench, true); }
BENCHMARK(BM_DispatchWakesWithoutRecorder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DispatchWakesWithRecorder)->Unit(benchmark::kMillisecond);

const std::string kMessage(65'536, 'm');

void BM_EncodeBridgeMessage64KiB(benchmark::State& bench) {
  PlatformEvent e = makePlatformEvent(PlatformEventKind::bridge_message);
  e.payload.bridgeMessage = {Text(kMessage), Text("orbel://app"), 1, Text("main")};
  std::vector<std::uint8_t> slot(kMaxSessionEventBytes);
  for (auto _ : bench) benchmark::DoNotOptimize(encodeJournalEvent(e, slot.data(), slot.size()));
  // Only the message body is counted, not the other two strings of the event, so this rate and the
  // copy's rest on the same 65,536 bytes an iteration.
  bench.SetBytesProcessed(bench.iterations() * static_cast<std::int64_t>(kMessage.size()));
}
BENCHMARK(BM_EncodeBridgeMessage64KiB);

void BM_CopyBridgeMessage64KiB(benchmark::State& bench) {
  std::vector<std::uint8_t> slot(kMaxSessionEventBytes);
  for (auto _ : bench) {
    std::memcpy(slot.data(), kMessage.data(), kMessage.size());
    benchmark::ClobberMemory();
  }
  bench.SetBytesProcessed(bench.iterations() * static_cast<std::int64_t>(kMessage.size()));
}
BENCHMARK(BM_CopyBridgeMessage64KiB);

// At four bytes a pixel this makes 1,180 * 760 * 4 = 3,587,200 bytes, the amount both pixel
// benchmarks report per iteration.
constexpr std::uint32_t kWidth = 1'180, kHeight = 760;

void BM_WritePng1180x760(benchmark::State& bench) {
  std::vector<std::uint8_t> pixels(std::size_t{kWidth} * kHeight * 4, 0x3c);
  // Sized once for the whole image before timing starts; each iteration then puts a new writer
  // over the same buffer.
  std::vector<char> file(pngFileLength(kWidth, kHeight));
  for (auto _ : bench) {
    ByteWriter out{file.data(), file.size()};
    benchmark::DoNotOptimize(writePng(out, kWidth, kHeight, pixels.data(), pixels.size()));
  }
  // The rate is in pixel bytes read, not file bytes written, which keeps it comparable with the
  // plain copy.
  bench.SetBytesProcessed(bench.iterations() * static_cast<std::int64_t>(pixels.size()));
}
BENCHMARK(BM_WritePng1180x760)->Unit(benchmark::kMicrosecond);

void BM_CopyPixels1180x760(benchmark::State& bench) {
  std::vector<std::uint8_t> pixels(std::size_t{kWidth} * kHeight * 4, 0x3c);
  std::vector<std::uint8_t> copy(pixels.size());
  for (auto _ : bench) {
    std::memcpy(copy.data(), pixels.data(), pixels.size());
    benchmark::ClobberMemory();
  }
  bench.SetBytesProcessed(bench.iterations() * static_cast<std::int64_t>(pixels.size()));
}
BENCHMARK(BM_CopyPixels1180x760)->Unit(benchmark::kMicrosecond);

constexpr int kReplayEvents = 10'000;

void BM_ReplayJournal10000Events(benchmark::State& bench) {
  using namespace journal_testing;
  std::string journal = preamble() + frame(SessionRecordKind::sessionHeader, headerPayload());
  for (int i = 0; i < kReplayEvents; ++i) journal += frame(SessionRecordKind::event, "\x10");
  // The end record is given the same count as the event frames appended above, so the two have to
  // change together.
  journal += frame(SessionRecordKind::end, endPayload(kReplayEvents, 0, 0, 0, 0));
  Runtime runtime;
  ReplayOptions options;
  ReplayOutcome outcome{};
  for (auto _ : bench) {
    replaySession(outcome, *runtime.state, runtime.descriptor, reinterpret_cast<const std::uint8_t*>(journal.data()),
                  journal.size(), options);
    // A replay that stopped early would do less work and look fast, so a short count is reported
    // as an error.
    if (outcome.events != kReplayEvents) bench.SkipWithError("replay failed");
  }
  bench.SetItemsProcessed(bench.iterations() * kReplayEvents);
}
BENCHMARK(BM_ReplayJournal10000Events)->Unit(benchmark::kMicrosecond);

// The events exist before the loop starts, so this times dispatch alone; what the replay takes
// beyond it is the cost of reading the journal.
void BM_DispatchDecodedEvents10000(benchmark::State& bench) {
  Runtime runtime;
  const std::vector<PlatformEvent> events(kReplayEvents, makePlatformEvent(PlatformEventKind::wake));
  for (auto _ : bench)
    for (const PlatformEvent& e : events) benchmark::DoNotOptimize(dispatchPlatformEvent(*runtime.state, runtime.descriptor, e));
  bench.SetItemsProcessed(bench.iterations() * kReplayEvents);
}
BENCHMARK(BM_DispatchDecodedEvents10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
