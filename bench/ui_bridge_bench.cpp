// The bridge's hot path: one "durezi-zad.platform.supports" request with a 512 KiB payload,
// routed end to end on the null platform (parse, admission, handler, reply, delivery), against
// one validating pass of skipJsonValue over the same text. Routing should stay within a small
// multiple of that pass and allocate nothing.
#include <benchmark/benchmark.h>

#include <cstring>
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

// A handler's result the size of one workbench snapshot chunk (256 KiB of the document as
// base64, about 350 KB) turned into its reply: the check that it is one JSON value and the copy
// into the reply, against the copy alone.
std::string makeChunkResult() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text = R"({"snapshotId":"7","offset":262144,"bytes":262144,"data":")";
  for (std::size_t i = 0; i < 87381 * 4; ++i) text.push_back(kAlphabet[(i * 7 + i / 64) % 64]);
  text += "QQ==\"}";
  return text;
}

void BM_ChunkResultReply(benchmark::State& state) {
  const std::string result = makeChunkResult();
  std::string store(ui::bridge::kBridgeBufferCapacity, '\0');
  ui::bridge::BridgeWriter out{store.data(), store.size()};
  for (auto _ : state) {
    std::string_view reply = ui::bridge::writeBridgeResult(out, "12", result);
    benchmark::DoNotOptimize(reply.data());
  }
  if (out.text().find("\"ok\":true") == std::string_view::npos) state.SkipWithError("refused");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * result.size()));
}
BENCHMARK(BM_ChunkResultReply);

void BM_ChunkResultCopy(benchmark::State& state) {
  const std::string result = makeChunkResult();
  std::string store(ui::bridge::kBridgeBufferCapacity, '\0');
  for (auto _ : state) {
    std::memcpy(store.data(), result.data(), result.size());
    benchmark::DoNotOptimize(store.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * result.size()));
}
BENCHMARK(BM_ChunkResultCopy);

}  // namespace

BENCHMARK_MAIN();
