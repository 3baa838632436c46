// Run events: a 4 KiB text_chunk serialised and delivered to a host callback that only looks at
// it, against appendJsonString of the same text into a reused buffer; and a Run's prompt
// assembled with its manifest and sent as a prompt_manifest event, against the SHA-256 of the
// assembled prompt text. Each case reports the heap allocations of one iteration.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/allocation_counter.h"
#include "engine/core/run_events.h"
#include "engine/core/run_prompt.h"
#include "engine/core/session.h"
#include "engine/support/json_escape.h"
#include "platform/crypto/sha256.h"

namespace {

// Model text: words, punctuation, a quote and a line feed now and then, as a stream carries it.
std::string chunkText() {
  std::string text;
  const std::string_view words[] = {"the ", "value ", "\"quoted\" ", "of ", "x\n", "is ", "42, ", "and "};
  for (std::size_t i = 0; text.size() < 4096; ++i) text += words[i % 8];
  text.resize(4096);
  return text;
}

std::uint8_t acceptEvent(void* sum, const RunEventHeaderV1*, const std::uint8_t* json, std::uint64_t length) {
  *static_cast<std::uint64_t*>(sum) += length + (json != nullptr ? json[0] : 0);
  return 1;
}

// A Session object with only its event callback and a bare core.
std::unique_ptr<::Session> eventSession(std::uint64_t& sum) {
  auto session = std::make_unique<::Session>();
  session->core = std::make_unique<engine::core::SessionCore>();
  session->callbacks.struct_size = SESSION_CALLBACKS_SIZE;
  session->callbacks.user_data = &sum;
  session->callbacks.on_event = acceptEvent;
  return session;
}

constexpr std::string_view kSessionId = "0123456789abcdef01234567";

void reportAllocations(benchmark::State& state, std::size_t before) {
  state.counters["allocs_per_iter"] = benchmark::Counter(
      static_cast<double>(bench_support::allocationCount() - before) / static_cast<double>(state.iterations()));
}

void BM_TextChunkDelivered(benchmark::State& state) {
  const std::string text = chunkText();
  std::uint64_t sum = 0;
  auto session = eventSession(sum);
  const std::size_t before = bench_support::allocationCount();
  for (auto _ : state) {
    const bool ok = engine::core::deliverRunEvent(*session, kSessionId, 1, engine::core::TextChunkEvent{text});
    benchmark::DoNotOptimize(ok);
  }
  reportAllocations(state, before);
  benchmark::DoNotOptimize(sum);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 4096);
}
BENCHMARK(BM_TextChunkDelivered);

void BM_AppendJsonString(benchmark::State& state) {
  const std::string text = chunkText();
  std::string out;
  const std::size_t before = bench_support::allocationCount();
  for (auto _ : state) {
    out.clear();
    engine::support::appendJsonString(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  reportAllocations(state, before);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 4096);
}
BENCHMARK(BM_AppendJsonString);

// The tools of a typical Session.
const std::string_view kTools[] = {"Read", "Write", "Edit", "Bash", "BashOutput", "KillShell", "ReadArtifact"};

void BM_PromptAssembledWithManifest(benchmark::State& state) {
  std::uint64_t sum = 0;
  auto session = eventSession(sum);
  const engine::core::RunPromptInput input{.toolNames = kTools, .model = "zoziri-sonnet-4-5",
                                           .workspaceRoot = "/work/project"};
  const std::size_t before = bench_support::allocationCount();
  for (auto _ : state) {
    auto prompt = engine::core::assembleRunPrompt(input);
    if (!prompt) {
      state.SkipWithError("assembleRunPrompt failed");
      return;
    }
    const bool ok = engine::core::emitPromptManifestEvent(*session, kSessionId, 1, (*prompt)->digest,
                                                          (*prompt)->manifest);
    benchmark::DoNotOptimize(ok);
  }
  reportAllocations(state, before);
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_PromptAssembledWithManifest);

// The assembly alone, to tell its share from the manifest event's.
void BM_PromptAssembledOnly(benchmark::State& state) {
  const engine::core::RunPromptInput input{.toolNames = kTools, .model = "zoziri-sonnet-4-5",
                                           .workspaceRoot = "/work/project"};
  const std::size_t before = bench_support::allocationCount();
  for (auto _ : state) {
    auto prompt = engine::core::assembleRunPrompt(input);
    benchmark::DoNotOptimize(prompt);
  }
  reportAllocations(state, before);
}
BENCHMARK(BM_PromptAssembledOnly);

void BM_PromptSha256(benchmark::State& state) {
  const engine::core::RunPromptInput input{.toolNames = kTools, .model = "zoziri-sonnet-4-5",
                                           .workspaceRoot = "/work/project"};
  auto prompt = engine::core::assembleRunPrompt(input);
  if (!prompt) {
    state.SkipWithError("assembleRunPrompt failed");
    return;
  }
  const std::string text = (*prompt)->text;
  for (auto _ : state) {
    platform::crypto::Sha256 hash;
    hash.update(text);
    benchmark::DoNotOptimize(hash.digest());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["prompt_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_PromptSha256);

}  // namespace

BENCHMARK_MAIN();
