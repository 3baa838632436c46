// The event road's hot path: 100,000 wake events through the intake (onPlatformEvent, dispatch,
// delivery) to an application handler that does nothing, with the log off and no recorder,
// against calling that handler directly 100,000 times. The road should stay within a small
// multiple of the direct calls (aim: 3x) and allocate nothing per outer event. A third program
// raises 4,096 frame requests inside one dispatch: they must collapse to one staged item.
#include <benchmark/benchmark.h>

#include "bench/allocation_counter.h"
#include "ui/null_platform/null_platform.h"
#include "ui/dispatch/event_intake.h"

namespace {

constexpr int kEventsPerIteration = 100'000;

struct Counter {
  std::uint64_t events = 0;
};

ui::PlatformError noOpHandler(void* context, ui::RuntimeState*, const ui::RuntimeEvent*) noexcept {
  ++static_cast<Counter*>(context)->events;
  return ui::PlatformError::Success;
}

// A runtime on the null platform with the log off and no recorder.
struct Road {
  ui::null_platform::NullPlatformState* platform = ui::null_platform::createNullPlatform();
  ui::RuntimeState* runtime = ui::allocateRuntimeState();
  ui::HostDescriptor descriptor{};
  ui::EventIntake intake{};
  Counter counter;

  Road() {
    ui::RuntimeOptions options{};
    options.maxImagePixelBytes = ui::kMinImagePixelBytes;
    options.platform = ui::null_platform::nullPlatformInterface(*platform);
    ui::initRuntimeState(*runtime, options);
    descriptor.context = &counter;
    descriptor.eventHandler = noOpHandler;
    ui::initEventIntake(intake, *runtime, descriptor);
  }
  ~Road() {
    ui::drainStagedEvents(intake.queue);
    ui::shutdownRuntime(*runtime);
    ui::freeRuntimeState(runtime);
    ui::null_platform::teardownNullPlatform(platform);
  }
};

void BM_WakesThroughTheIntake(benchmark::State& state) {
  Road road;
  const ui::PlatformEvent wake = ui::makePlatformEvent(ui::PlatformEventKind::wake);
  const std::size_t before = bench_support::allocationCount();
  for (auto _ : state) {
    for (int i = 0; i < kEventsPerIteration; ++i) {
      ui::PlatformError e = ui::onPlatformEvent(&road.intake, &wake);
      benchmark::DoNotOptimize(e);
    }
  }
  const auto events = static_cast<double>(state.iterations()) * kEventsPerIteration;
  state.counters["allocs_per_event"] =
      benchmark::Counter(static_cast<double>(bench_support::allocationCount() - before) / events);
  state.counters["ns_per_event"] = benchmark::Counter(events, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  if (road.counter.events != static_cast<std::uint64_t>(events)) state.SkipWithError("a wake did not arrive");
}
BENCHMARK(BM_WakesThroughTheIntake)->Unit(benchmark::kMillisecond);

void BM_HandlerCalledDirectly(benchmark::State& state) {
  Road road;
  const ui::RuntimeEvent wake = ui::makeRuntimeEvent(ui::RuntimeEventKind::effects_wake);
  // Through a pointer the compiler cannot see through, as the dispatcher calls it.
  auto* volatile handler = road.descriptor.eventHandler;
  for (auto _ : state) {
    for (int i = 0; i < kEventsPerIteration; ++i) {
      ui::PlatformError e = handler(road.descriptor.context, road.runtime, &wake);
      benchmark::DoNotOptimize(e);
    }
  }
  const auto events = static_cast<double>(state.iterations()) * kEventsPerIteration;
  state.counters["ns_per_event"] = benchmark::Counter(events, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_HandlerCalledDirectly)->Unit(benchmark::kMillisecond);

// The timer handler raises 4,096 frame requests back into the intake, as a host may.
struct Raiser {
  ui::EventIntake* intake;
  std::size_t mostQueued = 0;
};
ui::PlatformError raiseFrames(void* context, ui::RuntimeState*, const ui::RuntimeEvent* event) noexcept {
  auto* raiser = static_cast<Raiser*>(context);
  if (event->eventKind() != ui::RuntimeEventKind::timer) return ui::PlatformError::Success;
  const ui::PlatformEvent frame = ui::makePlatformEvent(ui::PlatformEventKind::frame_requested);
  for (int i = 0; i < 4096; ++i) (void)ui::onPlatformEvent(raiser->intake, &frame);
  raiser->mostQueued = std::max(raiser->mostQueued, raiser->intake->queue.queued);
  return ui::PlatformError::Success;
}

void BM_FrameRequestsRaisedInOneDispatch(benchmark::State& state) {
  Road road;
  Raiser raiser{&road.intake};
  road.descriptor.context = &raiser;
  road.descriptor.eventHandler = raiseFrames;
  ui::initEventIntake(road.intake, *road.runtime, road.descriptor);
  const ui::PlatformEvent timer = ui::makePlatformEvent(ui::PlatformEventKind::timer);
  for (auto _ : state) {
    ui::PlatformError e = ui::onPlatformEvent(&road.intake, &timer);
    benchmark::DoNotOptimize(e);
  }
  state.counters["staged_items"] = static_cast<double>(raiser.mostQueued);
  if (raiser.mostQueued != 1) state.SkipWithError("frame requests were not collapsed");
}
BENCHMARK(BM_FrameRequestsRaisedInOneDispatch)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
