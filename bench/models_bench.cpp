// The models store reader against its baseline, in the same run: readModelsStoreDocument of the
// largest document the 65,536-byte limit admits with every capability written (8 providers of
// 9 models, about 57 KB) against json::parse of the same bytes alone; and a second
// customProviderView of an unchanged store, whose "allocs" counter must be 0; and
// redactSecretEverywhere over 50 tasks of 16 Runs with 20 tool rows each against
// containsKnownSecret over the same texts (its "allocs" counter must be 0 too).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/models/models_document.h"
#include "app/models/redact_everywhere.h"
#include "app/stores/budget.h"
#include "bench/allocation_counter.h"
#include "platform/json/parse.h"

namespace {

using namespace app::models;

// The 32 digits run through the hex alphabet from a start that depends on n: 0 begins "0123", 1
// begins "789a". As 7 is odd, n * 7 differs modulo 16 for n from 0 to 15, so up to 16 ids are
// distinct; a larger n repeats one.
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
    // 2^60 is 1152921504606846976, a 19-digit number. Doubles of that size are 256 apart, so a
    // reader that went through a double would lose p; the values exercise full 64-bit integers.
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
      // Cycles through the three TriState values, shifted by one per model: model 0 starts 0, 1, 2
      // and model 1 starts 1, 2, 0. Each capability therefore takes every state across the nine
      // models.
      for (std::size_t c = 0; c < kCapabilityCount; ++c) model.metadata.capabilities[c] = static_cast<TriState>((c + m) % 3);
      model.testStatus = ModelTestStatus::connected;
      // Equal to the provider's own source generation, so the connected test result belongs to the
      // generation the record carries.
      model.readySourceGeneration = r.sourceGeneration;
      r.models.push_back(model);
    }
    store.providers.push_back(r);
  }
  // The default selection must name entries that the loop created: hexId(0) gives provider 0's id
  // again, and "model-0" is its first model.
  store.defaultSourceId = hexId(0);
  store.defaultModelId = "model-0";
  return *encodeModelsDocument(store);
}

// Encoded once, on first use. The benchmarks fetch it before their loops, so encoding is not timed
// and the reader and its baseline see identical bytes.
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

// Parsing alone, without the checks and the mapping to records. The gap to
// BM_ReadModelsStoreDocument is what those cost.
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
  // The store is read once and not changed afterwards, so every pass asks for the view of the same
  // store.
  auto store = readModelsStoreDocument(document());
  std::size_t allocations = 0;
  for (auto _ : state) {
    // The counter is sampled right around the call, so allocations made by the benchmark loop
    // itself do not enter the sum.
    std::size_t before = bench_support::allocationCount();
    auto views = customProviderView(*store);
    allocations += bench_support::allocationCount() - before;
    benchmark::DoNotOptimize(views);
  }
  // kAvgIterations divides the total by the iteration count, so the counter shows allocations per
  // call.
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_CustomProviderViewAgain);

// A full Workbench: 50 tasks, 16 Runs each, 20 tool rows per Run with an input and a content
// text (no secret in them, the usual case: the pass then changes nothing and can be repeated).
struct FullWorkbench {
  std::unique_ptr<app::Workbench> wb = std::make_unique<app::Workbench>();
  // These three vectors own the texts, tool rows and Runs that the Workbench's lists are built
  // over, so they must keep their addresses while the Workbench refers to them.
  std::vector<std::string> texts;
  std::vector<std::vector<app::ToolRow>> tools;
  std::vector<std::vector<app::RunSlot>> runs;
  std::string secret = "sk-bench-secret-0123456789abcdef";

  FullWorkbench() {
    (void)app::createKnownSecretRecord(*wb);
    // The 32 bytes of the secret are written straight into the record, which therefore has to be
    // created first. The length is set separately, as memcpy adds no terminator.
    std::memcpy(wb->knownSecrets.primary, secret.data(), secret.size());
    wb->knownSecrets.primaryLength = secret.size();
    // Exactly the number of strings pushed below: 32,000 row texts and 50 titles. With the full
    // capacity reserved, push_back never moves a string, so the bytes behind texts.back() stay
    // where they are, including short strings stored inside the string object.
    texts.reserve(50 * 16 * 20 * 2 + 50);
    runs.resize(50);
    tools.resize(50 * 16);
    for (std::size_t t = 0; t < 50; ++t) {
      runs[t] = std::vector<app::RunSlot>(16);
      for (std::size_t r = 0; r < 16; ++r) {
        // Runs are numbered flat across tasks, so task 2, Run 3 uses element 35. The outer vector
        // got its final size above, and each row vector is sized before its data pointer is taken.
        std::vector<app::ToolRow>& rows = tools[t * 16 + r];
        rows.resize(20);
        for (std::size_t k = 0; k < 20; ++k) {
          rows[k].present = 1;
          texts.push_back(R"({"command":"grep -rn TODO src/ | head -n 40","description":"find the notes"})");
          rows[k].input = app::byteText(texts.back());
          texts.push_back(std::string(160, 'x') + " src/main.cpp:" + std::to_string(k) + ": TODO tidy this up");
          rows[k].content = app::byteText(texts.back());
        }
        runs[t][r].present = 1;
        runs[t][r].tools = app::List<app::ToolRow>{rows.data(), rows.size()};
      }
      app::TaskSlot& task = wb->tasks[t];
      task.present = 1;
      texts.push_back("Task " + std::to_string(t));
      task.title = app::byteText(texts.back());
      task.runs = app::List<app::RunSlot>{runs[t].data(), runs[t].size()};
    }
  }
  // The slots are reset first, while the vectors behind their lists still exist; those members are
  // destroyed only after this body. The secret record is released while the Workbench is still
  // alive.
  ~FullWorkbench() {
    for (app::TaskSlot& task : wb->tasks) task = app::TaskSlot{};
    app::releaseKnownSecretRecord(*wb);
  }
};

void BM_RedactSecretEverywhere(benchmark::State& state) {
  FullWorkbench f;
  std::size_t allocations = 0;
  for (auto _ : state) {
    const std::size_t before = bench_support::allocationCount();
    app::redactSecretEverywhere(*f.wb, f.secret);
    allocations += bench_support::allocationCount() - before;
  }
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_RedactSecretEverywhere);

// Searches the same 32,050 texts (50 titles, 32,000 row texts) one call at a time, without
// changing anything.
void BM_ContainsKnownSecretBaseline(benchmark::State& state) {
  FullWorkbench f;
  for (auto _ : state) {
    bool any = false;
    for (const app::TaskSlot& task : f.wb->tasks) {
      // The loop walks every slot of the Workbench, so slots not in use have to be passed over.
      if (task.present == 0) continue;
      // The call stands left of the || so that it runs even when an earlier text matched. The
      // other way round, the first hit would skip all later searches and shorten the measured
      // work.
      any = app::containsKnownSecret(*f.wb, task.title.view()) || any;
      for (const app::RunSlot& run : task.runs) {
        for (const app::ToolRow& row : run.tools) {
          any = app::containsKnownSecret(*f.wb, row.input.view()) || any;
          any = app::containsKnownSecret(*f.wb, row.content.view()) || any;
        }
      }
    }
    benchmark::DoNotOptimize(any);
  }
}
BENCHMARK(BM_ContainsKnownSecretBaseline);

}  // namespace

BENCHMARK_MAIN();
