// The bridge's hot path: one "durezi-zad.platform.supports" request with a 512 KiB payload,
// routed end to end on the null platform (parse, admission, handler, reply, delivery), against
// one validating pass of skipJsonValue over the same text. Routing should stay within a small
// multiple of that pass and allocate nothing.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/allocation_counter.h"
#include "ui/bridge/bridge_router.h"
#include "ui/null_platform/null_platform.h"

namespace {

std::string makeRequest() {
  std::string text = "{\"id\":\"1\",\"command\":\"durezi-zad.platform.supports\",\"payload\":{\"feature\":\"dialogs\","
                     "\"rows\":[";
  while (text.size() < 512 * 1024) text += "{\"k\":\"value\",\"n\":-12.5e3,\"b\":[true,false,null]},";
  text += "{}]}}";
  return text;
}

void BM_RoutePlatformSupports(benchmark::State& state) {
  using namespace ui;
  null_platform::NullPlatformState* platform = null_platform::createNullPlatform();
  RuntimeState* runtime = allocateRuntimeState();
  RuntimeOptions options{};
  options.maxImagePixelBytes = kMinImagePixelBytes;
  options.platform = null_platform::nullPlatformInterface(*platform);
  initRuntimeState(*runtime, options);
  const std::string_view origins[] = {"orbel://app"};
  bridge::BridgeSettings settings{};
  settings.admission = {{}, {origins, 1}, 1};
  HostDescriptor descriptor{};
  auto router = bridge::createBridgeRouter(*runtime, descriptor, settings);
  const std::string text = makeRequest();
  const bridge::BridgeMessage message{text, "orbel://app", 1, "main"};
  const std::size_t before = bench_support::allocationCount();
  for (auto _ : state) {
    PlatformError e = bridge::routeBridgeRequest(*router, nullptr, message);
    benchmark::DoNotOptimize(e);
  }
  state.counters["allocs_per_request"] = benchmark::Counter(
      static_cast<double>(bench_support::allocationCount() - before), benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  if (platform->bridgeReply.view() != "{\"id\":\"1\",\"ok\":true,\"result\":true}") state.SkipWithError("wrong reply");
  router.reset();
  shutdownRuntime(*runtime);
  freeRuntimeState(runtime);
  null_platform::teardownNullPlatform(platform);
}
BENCHMARK(BM_RoutePlatformSupports);

void BM_SkipJsonValue(benchmark::State& state) {
  const std::string text = makeRequest();
  for (auto _ : state) {
    std::size_t position = 0;
    bool valid = ui::bridge::skipJsonValue(text, &position);
    benchmark::DoNotOptimize(valid);
    benchmark::DoNotOptimize(position);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SkipJsonValue);

}  // namespace

BENCHMARK_MAIN();
