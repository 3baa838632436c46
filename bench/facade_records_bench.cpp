// The facade's record paths: a Runtime hold taken and given back (what every entry pays before
// its work) against one uncontended std::mutex lock and unlock; the canonical digest of a 1 MiB
// arguments object against a plain parse and SHA-256 of the same text; and the bound check of
// that text, which builds no values, against the parse.
#include <cstdlib>
#include <mutex>
#include <string>

#include <benchmark/benchmark.h>

#include "engine/core/abi_status.h"
#include "engine/core/admission.h"
#include "engine/core/runtime.h"
#include "engine/mcp/canonical_digest.h"
#include "engine/mcp/json_limits.h"
#include "platform/crypto/sha256.h"
#include "platform/json/parse.h"

namespace {

// A hold on a real Runtime: the admission lock, the closing check, the count up and, when the
// hold goes out of scope, the lock again and the count down.
void BM_RuntimeHold(benchmark::State& state) {
  const std::string name = "Read";
  const AbiText names[] = {{reinterpret_cast<const std::uint8_t*>(name.data()), name.size()}};
  RuntimeConfigV1 config{};
  config.struct_size = RUNTIME_CONFIG_V1_SIZE;
  config.builtin_tools = names;
  config.builtin_tool_count = 1;
  Runtime* runtime = nullptr;
  if (engine::core::createRuntime(&config, nullptr, &runtime, nullptr) != 0) {
    state.SkipWithError("createRuntime failed");
    return;
  }
  engine::core::RuntimeAdmission& admission = engine::core::runtimeCatalogRegistry(*runtime).admission;
  for (auto _ : state) {
    auto hold = engine::core::acquireRuntimeHold(admission);
    benchmark::DoNotOptimize(hold);
  }
  (void)engine::core::destroyRuntime(runtime, nullptr);
}
BENCHMARK(BM_RuntimeHold);

void BM_MutexLockUnlock(benchmark::State& state) {
  std::mutex mutex;
  for (auto _ : state) {
    mutex.lock();
    benchmark::ClobberMemory();
    mutex.unlock();
  }
}
BENCHMARK(BM_MutexLockUnlock);

// A tool call's arguments of just under 1 MiB: objects of a path, a line, a flag and a ratio, as
// many as fit the digest's limits (1 MiB of text, 65,536 values).
const std::string& argumentsObject() {
  static const std::string text = [] {
    std::string t = "{";
    std::size_t values = 1;
    for (int i = 0;; ++i) {
      const std::string member = (i == 0 ? "\"f" : ",\"f") + std::to_string(i) + "\":{\"path\":\"/work/src/module_" +
                                 std::to_string(i) + "/file.cpp\",\"line\":" + std::to_string(i * 7) +
                                 ",\"ok\":true,\"ratio\":0.25}";
      if (t.size() + member.size() + 1 > engine::mcp::kCanonicalTextMaxBytes ||
          values + 5 > engine::mcp::kCanonicalMaxValues) {
        break;
      }
      t += member;
      values += 5;
    }
    return t + "}";
  }();
  return text;
}

void BM_CanonicalSchemaDigest(benchmark::State& state) {
  const std::string& text = argumentsObject();
  for (auto _ : state) {
    auto digest = engine::mcp::canonicalSchemaDigest(text);
    if (!digest) state.SkipWithError("canonicalSchemaDigest failed");
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CanonicalSchemaDigest)->Unit(benchmark::kMillisecond);

void BM_ParseAndSha256(benchmark::State& state) {
  const std::string& text = argumentsObject();
  for (auto _ : state) {
    auto value = platform::json::parse(text);
    if (!value) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(value);
    auto digest = platform::crypto::sha256(text);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseAndSha256)->Unit(benchmark::kMillisecond);

void BM_CheckJsonLimits(benchmark::State& state) {
  const std::string& text = argumentsObject();
  const engine::mcp::JsonLimits limits{
      .maxMembers = text.size(), .maxTokens = text.size() + 1, .maxValues = 0xFFFFFFFF, .maxDepth = 64};
  for (auto _ : state) {
    auto result = engine::mcp::checkJsonLimits(text, limits);
    if (result != engine::mcp::JsonLimitsResult::Ok) state.SkipWithError("checkJsonLimits refused the text");
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CheckJsonLimits)->Unit(benchmark::kMillisecond);

void BM_JsonParse(benchmark::State& state) {
  const std::string& text = argumentsObject();
  for (auto _ : state) {
    auto value = platform::json::parse(text);
    if (!value) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonParse)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
