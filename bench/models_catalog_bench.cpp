// The models catalog: reading and mapping the maker service's page of 512 models (about 4 MiB)
// against json::parse of the same body, and writing the snapshot's "models" member for 8
// custom providers of 16 models each and a catalog of 512 models against json::write of the
// same member held as a json::Value. The member writer also reports its allocations per write.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/models/catalog_page.h"
#include "app/models/models_coordinator.h"
#include "app/models/sorvik_catalog.h"
#include "app/snapshot/models_member.h"
#include "app/stores/budget.h"
#include "bench/allocation_counter.h"
#include "platform/json/document.h"
#include "platform/json/parse.h"
#include "platform/json/write.h"

namespace {

using namespace app;

// Used both to build the page and to check the count read back, so the two cannot drift apart.
constexpr std::size_t kModels = 512;

// 512 models, each with capabilities and a long description the reader skips: about 4 MiB.
std::string catalogPage() {
  std::string data;
  // The descriptions give the page its size: 512 times 7,600 is 3,891,200 bytes, most of the body.
  const std::string description(7'600, 'd');
  for (std::size_t i = 0; i < kModels; ++i) {
    // The longest head, for model 511, is 79 characters with its leading comma, so it fits. Ids
    // are padded to four digits, "model-0000" to "model-0511"; the Coordinator's stored document
    // names the first of them, so the format must not change alone.
    char head[160];
    std::snprintf(head, sizeof head, R"(%s{"id":"model-%04zu","object":"model","type":"model","display_name":"Model %zu",)",
                  i == 0 ? "" : ",", i, i);
    data += head;
    data += R"("max_input_tokens":200000,"max_tokens":64000,"description":")" + description + R"(",)";
    data += R"("capabilities":{"batch":{"supported":true},"citations":{"supported":false},)"
            R"("thinking":{"supported":true,"types":{"adaptive":{"supported":true},"enabled":{"supported":true}}},)"
            R"("effort":{"supported":true,"low":{"supported":true},"medium":{"supported":true},"high":{"supported":true},"max":null},)"
            R"("input":{"text":{"supported":true},"image":{"supported":true},"pdf":{"supported":true}},)"
            R"("output":{"text":{"supported":true}},"endpoints":{"messages":{"supported":true},"chat_completions":{"supported":true}}}})";
  }
  // has_more is false, so the page presents itself as the whole catalog.
  return R"({"object":"list","data":[)" + data + R"(],"has_more":false})";
}

void BM_ReadCatalogPage512(benchmark::State& state) {
  const std::string body = catalogPage();
  for (auto _ : state) {
    auto models = models::readModelCatalogPage(body);
    // Checking the count as well as success keeps a reader that drops models from passing as a
    // fast one. The size is looked at only when the read succeeded.
    if (!models || models->size() != kModels) {
      state.SkipWithError("the page was refused");
      break;
    }
    benchmark::DoNotOptimize(models->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_ReadCatalogPage512)->Unit(benchmark::kMillisecond);

// Parses the whole body, descriptions included, into a general value. It is the reference for the
// catalog reader, which skips the descriptions.
void BM_JsonParseCatalogPage512(benchmark::State& state) {
  const std::string body = catalogPage();
  for (auto _ : state) {
    auto value = platform::json::parse(body);
    benchmark::DoNotOptimize(value.has_value());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_JsonParseCatalogPage512)->Unit(benchmark::kMillisecond);

// A coordinator over a real "models.json" of 8 providers with 16 models each, and a delivered
// catalog of 512 models.
struct Coordinator {
  std::filesystem::path folder;
  // The coordinator state stores raw pointers to this Workbench and to the slot below. Both are
  // declared before the state and so are destroyed after it. The struct can be neither copied nor
  // moved, which keeps those pointers valid.
  std::unique_ptr<Workbench> wb = std::make_unique<Workbench>();
  ExecutionConfigSlot slot;
  models::ModelsCoordinatorState state;
  // The constructor reports failure through this flag: each early return leaves it false, and the
  // benchmarks check it before using the state. The destructor still runs in that case and cleans
  // up.
  bool ready = false;

  Coordinator() {
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable array
    // and not a string literal. Each Coordinator thus gets a folder of its own.
    char pattern[] = "/tmp/models-bench-XXXXXX";
    folder = mkdtemp(pattern);
    std::string providers;
    for (int p = 0; p < 8; ++p) {
      char id[64];
      // p + 1 as 32 hex digits, so provider 0 ends in "01" and no id is all zeros. With the prefix
      // that is 48 characters.
      std::snprintf(id, sizeof id, "custom-provider-%032x", p + 1);
      std::string models;
      for (int m = 0; m < 16; ++m) {
        char one[512];
        // ready_source_generation is 100 + p, the same number the provider's head gives as
        // source_generation below. A change to one has to be made to the other.
        std::snprintf(one, sizeof one,
                      R"(%s{"id":"provider-%d-model-%02d","display_name":"Model %d of provider %d","metadata":{"max_input_tokens":128000,"max_output_tokens":8192,"capabilities":{"text_input":true,"image_input":false,"thinking":{"supported":true}}},"metadata_provenance":1,"test_status":"connected","ready_source_generation":%d})",
                      m == 0 ? "" : ",", p, m, m, p, 100 + p);
        models += one;
      }
      char head[512];
      // The three counters use separate ranges, so provider 3 gets revision 13, source generation
      // 103 and catalog generation 1003, and a mix-up between them would be visible.
      std::snprintf(head, sizeof head,
                    R"(%s{"id":"%s","display_name":"Provider %d","normalized_base_url":"https://p%d.example/v1/messages","protocol":"anthropic_messages","state":"ready","credential_status":"ready","enabled":true,"provider_revision":%d,"source_generation":%d,"catalog_generation":%d,"models":[)",
                    p == 0 ? "" : ",", id, p, p, 10 + p, 100 + p, 1000 + p);
      providers += head + models + "]}";
    }
    // The Sorvik source already names the catalog's first model on its protocol, so the delivery
    // below installs the catalog without rewriting the store.
    const std::string document = R"({"schema":2,"sorvik":{"principal_ref":"principal","api_key_id":null,)"
                                 R"("model_id":"model-0000","protocol":"anthropic_messages","source_generation":5,)"
                                 R"("selection_revision":6},"default_selection":null,"selection_revision":1,)"
                                 R"("pending_credential_deletions":[],"custom_providers":[)" +
                                 providers + "]}";
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before openModelsCoordinator reads the folder.
    std::ofstream(folder / "models.json") << document;
    // The record has to exist before the slot is attached to the Workbench's known secrets on the
    // next line.
    if (!createKnownSecretRecord(*wb)) return;
    attachExecutionConfigSlot(slot, wb->knownSecrets);
    state.execution.workbench = wb.get();
    state.execution.slot = &slot;
    state.execution.io = posixStoreIo();
    (void)models::makeModelsCoordinator(state);
    if (!models::openModelsCoordinator(state, posixStoreIo(), folder.string(), {})) return;
    // Makes sure all eight providers were taken from the file; otherwise the snapshot benchmarks
    // would measure a smaller member without notice.
    if (!state.store.usable || state.store.document.providers.size() != 8) return;
    // The delivery below has to carry this attempt's id. The principal is the same string in the
    // stored document, in this call and in the result.
    const models::CatalogFetchStart f = models::beginCatalogFetch(state, "principal", 1);
    models::ModelCatalogResult result;
    result.present = true;
    result.principal = "principal";
    result.credential = "service-credential";
    auto page = models::readModelCatalogPage(catalogPage());
    if (!page) return;
    result.models = std::move(*page);
    // A return of 0 means the catalog was delivered, and only then is the fixture ready.
    ready = models::deliverModelCatalog(state, f.attemptId, 1, result) == 0;
  }
  // The coordinator is closed while the Workbench and its secret record still exist, then the
  // record is released, and the folder goes last, once nothing uses it.
  ~Coordinator() {
    models::closeModelsCoordinator(state);
    releaseKnownSecretRecord(*wb);
    std::filesystem::remove_all(folder);
  }
};

void BM_WriteModelsSnapshot(benchmark::State& state) {
  Coordinator c;
  if (!c.ready) {
    state.SkipWithError("the coordinator did not open");
    return;
  }
  // 4 MiB, allocated once and overwritten by every pass, so the output buffer adds nothing to the
  // allocation count.
  std::vector<char> buffer(4u << 20);
  std::size_t written = 0;
  std::size_t allocations = 0;
  for (auto _ : state) {
    // A new sink for each write, so every pass starts at the front of the buffer and sink.length
    // describes that one write, not a running sum.
    OutputSink sink{buffer.data(), buffer.size(), 0, nullptr, nullptr};
    snapshot::SnapshotText t{nullptr, sink};
    const std::size_t before = bench_support::allocationCount();
    if (!snapshot::writeModelsSnapshot(&c.state, t)) {
      state.SkipWithError("the member was not written");
      break;
    }
    allocations += bench_support::allocationCount() - before;
    written = sink.length;
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * written));
  state.counters["bytes"] = static_cast<double>(written);
  // The guard avoids a division by zero when no iteration was counted.
  state.counters["allocations/write"] =
      state.iterations() == 0 ? 0.0 : static_cast<double>(allocations) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_WriteModelsSnapshot)->Unit(benchmark::kMicrosecond);

// Takes the member from the real writer once, untimed, and parses it back, so json::write produces
// the same content that BM_WriteModelsSnapshot writes.
void BM_JsonWriteModelsMember(benchmark::State& state) {
  Coordinator c;
  if (!c.ready) {
    state.SkipWithError("the coordinator did not open");
    return;
  }
  std::vector<char> buffer(4u << 20);
  OutputSink sink{buffer.data(), buffer.size(), 0, nullptr, nullptr};
  snapshot::SnapshotText t{nullptr, sink};
  (void)snapshot::writeModelsSnapshot(&c.state, t);
  // The view ends at sink.length; the rest of the 4 MiB buffer is zero bytes, which are not part
  // of the JSON.
  auto value = platform::json::parse(std::string_view(buffer.data(), sink.length));
  if (!value) {
    state.SkipWithError("the member did not parse");
    return;
  }
  std::size_t written = 0;
  for (auto _ : state) {
    // Returns a new string each time, so its allocation and release are part of this figure, while
    // the member writer fills a buffer it is given.
    const std::string text = platform::json::write(*value);
    written = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * written));
}
BENCHMARK(BM_JsonWriteModelsMember)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
