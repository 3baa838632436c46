// The models store reader against its baseline, in the same run: readModelsStoreDocument of the
// largest document the 65,536-byte limit admits with every capability written (8 providers of
// 9 models, about 57 KB) against json::parse of the same bytes alone; and a second
// customProviderView of an unchanged store, whose "allocs" counter must be 0.
#include <benchmark/benchmark.h>

#include <string>

#include "app/models/models_document.h"
#include "bench/allocation_counter.h"
#include "platform/json/parse.h"

namespace {

using namespace app::models;

std::string hexId(std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "custom-provider-";
  for (int i = 0; i < 32; ++i) id.push_back(kHex[(n * 7 + static_cast<std::size_t>(i)) & 15]);
  return id;
}

std::string largestDocument() {
  ModelsStore store;
  store.sorvik = SorvikSource{"principal:alice", "sorvik-large", 0, 7, std::nullopt};
  store.selectionRevision = 99;
  for (std::size_t p = 0; p < kMaxCustomProviders; ++p) {
    CustomProviderRecord r;
    r.id = hexId(p);
    r.displayName = "Provider " + std::to_string(p);
    r.normalizedBaseUrl = "https://api" + std::to_string(p) + ".example.com/v1/messages";
    r.providerRevision = r.sourceGeneration = r.catalogGeneration = (std::uint64_t{1} << 60) + p;
    r.protocol = ProviderProtocol::anthropic_messages;
    r.state = ProviderState::ready;
    r.credentialStatus = CredentialStatus::ready;
    r.enabled = true;
    for (std::size_t m = 0; m < 9; ++m) {
      CustomModelRecord model;
      model.id = "model-" + std::to_string(m);
      model.displayName = "Model " + std::to_string(m);
      model.metadata.maxInputTokens = 200000;
      for (std::size_t c = 0; c < kCapabilityCount; ++c) model.metadata.capabilities[c] = static_cast<TriState>((c + m) % 3);
      model.testStatus = ModelTestStatus::connected;
      model.readySourceGeneration = r.sourceGeneration;
      r.models.push_back(model);
    }
    store.providers.push_back(r);
  }
  store.defaultSourceId = hexId(0);
  store.defaultModelId = "model-0";
  return *encodeModelsDocument(store);
}

const std::string& document() {
  static const std::string text = largestDocument();
  return text;
}

void BM_ReadModelsStoreDocument(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto store = readModelsStoreDocument(text);
    if (!store) state.SkipWithError("document refused");
    benchmark::DoNotOptimize(store);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadModelsStoreDocument);

void BM_JsonParseBaseline(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto value = platform::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonParseBaseline);

void BM_CustomProviderViewAgain(benchmark::State& state) {
  auto store = readModelsStoreDocument(document());
  std::size_t allocations = 0;
  for (auto _ : state) {
    std::size_t before = bench_support::allocationCount();
    auto views = customProviderView(*store);
    allocations += bench_support::allocationCount() - before;
    benchmark::DoNotOptimize(views);
  }
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_CustomProviderViewAgain);

}  // namespace

BENCHMARK_MAIN();
