// Costs on the request path of a provider client: registering and removing an in-flight
// request, stamping body activity (once per body read), taking a connection slot, and
// rendering a batch item's prompt.
#include <benchmark/benchmark.h>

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

}  // namespace

BENCHMARK_MAIN();
