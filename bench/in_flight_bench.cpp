// Costs on the request path of a provider client: registering and removing an in-flight
// request, stamping body activity (once per body read), taking a connection slot, and
// rendering a batch item's prompt. Then the latencies the tests no longer bound (they assert
// that the events happen, not how soon): how late the liveness monitor cuts a silent request
// after its limit, and how soon a waiter for a connection slot hears a release or an abort.
// These report manual time per iteration: the latency itself.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "engine/providers/batch.h"
#include "engine/providers/in_flight.h"
#include "platform/json/parse.h"

namespace {

using namespace engine::providers;

void noCut(void*) noexcept {}

// Other requests of the same client already registered: a registry rarely holds more than a
// handful, a batch of subagents sharing a client at most a few dozen.
void BM_RegisterUnregister(benchmark::State& state) {
  InFlightRegistry registry;
  std::vector<int> others(static_cast<std::size_t>(state.range(0)));
  for (int& o : others) (void)registry.registerInFlight(nullptr, &o, &noCut, 0);
  int request = 0;
  for (auto _ : state) {
    (void)registry.registerInFlight(nullptr, &request, &noCut, 0);
    registry.unregisterInFlight(&request);
  }
  for (int& o : others) registry.unregisterInFlight(&o);
}
BENCHMARK(BM_RegisterUnregister)->Arg(0)->Arg(8)->Arg(32);

void BM_StampActivity(benchmark::State& state) {
  InFlightRegistry registry;
  std::vector<int> others(static_cast<std::size_t>(state.range(0)));
  for (int& o : others) (void)registry.registerInFlight(nullptr, &o, &noCut, 0);
  int request = 0;
  (void)registry.registerInFlight(nullptr, &request, &noCut, 0);
  for (auto _ : state) registry.stampActivity(&request, true);
  registry.unregisterInFlight(&request);
  for (int& o : others) registry.unregisterInFlight(&o);
}
BENCHMARK(BM_StampActivity)->Arg(0)->Arg(8)->Arg(32);

void BM_AcquireReleaseSlot(benchmark::State& state) {
  RequestSlotGate gate(8);
  AbortFlag flag{0};
  for (auto _ : state) {
    auto slot = acquireRequestSlot(gate, &flag);
    benchmark::DoNotOptimize(slot);
  }
}
BENCHMARK(BM_AcquireReleaseSlot);

void BM_RenderPromptTemplate(benchmark::State& state) {
  auto item = platform::json::parse(
      R"({"file":"src/engine/loop/turn.cpp","line":412,"task":"fix the off-by-one","strict":true})");
  const std::string templ =
      "Open {file} at line {line} and {task}. Strict mode: {strict}. Keep {{braces}} as they "
      "are and report {missing} when done.";
  for (auto _ : state) {
    auto out = renderPromptTemplate(templ, *item);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RenderPromptTemplate);

using Clock = std::chrono::steady_clock;

struct TimedCut {
  std::atomic<Clock::rep> at{0};
};

void recordCut(void* request) noexcept {
  static_cast<TimedCut*>(request)->at.store(Clock::now().time_since_epoch().count());
}

// From the end of a silent request's idle limit to its cut. The monitor wakes every 250 ms, so
// this lies between 0 and one period.
void BM_MonitorCutLateness(benchmark::State& state) {
  InFlightRegistry registry;
  const auto limit = std::chrono::milliseconds(state.range(0));
  for (auto _ : state) {
    TimedCut cut;
    const Clock::time_point registered = Clock::now();
    (void)registry.registerInFlight(nullptr, &cut, &recordCut,
                                    static_cast<std::uint64_t>(limit.count()));
    while (cut.at.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const Clock::time_point cutAt{Clock::duration(cut.at.load())};
    state.SetIterationTime(std::chrono::duration<double>(cutAt - (registered + limit)).count());
    registry.unregisterInFlight(&cut);
  }
}
BENCHMARK(BM_MonitorCutLateness)
    ->Arg(100)
    ->Arg(400)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(12);

// A waiter for the one slot of a gate, blocked: from the release (range 0) or the abort of
// its owner (range 1) to the waiter's return. A release wakes it at once; an abort is seen at
// the next look, every 50 ms.
void BM_SlotWaiterWakes(benchmark::State& state) {
  const bool byAbort = state.range(0) == 1;
  RequestSlotGate gate(1);
  for (auto _ : state) {
    auto held = acquireRequestSlot(gate, nullptr);
    AbortFlag abort{0};
    std::atomic<Clock::rep> returnedAt{0};
    std::thread waiter([&] {
      auto slot = acquireRequestSlot(gate, &abort);
      returnedAt.store(Clock::now().time_since_epoch().count());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(80));  // the waiter is blocked by now
    const Clock::time_point woken = Clock::now();
    if (byAbort) {
      abort.store(kAbortBit);
    } else if (held) {
      releaseRequestSlot(*held);
    }
    waiter.join();
    const Clock::time_point returned{Clock::duration(returnedAt.load())};
    state.SetIterationTime(std::chrono::duration<double>(returned - woken).count());
  }
}
BENCHMARK(BM_SlotWaiterWakes)
    ->ArgName("by_abort")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
