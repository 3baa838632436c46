// A turn of eight parallel Reads through admission, permission, dispatch and results, against
// runToolBatchParallel of the same calls alone. The turn should stay within twice the batch.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "engine/loop/turn_loop.h"
#include "engine/providers/provider_client.h"
#include "engine/tools/core/queued_call.h"
#include "engine/tools/core/tool_context.h"
#include "engine/tools/file_tools/install.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace engine;

// Both benchmarks run the same eight Read calls on the same kind of files, once straight through
// runToolBatchParallel and once as a tool turn of the loop, so the difference is the loop's own
// work. Files sets up the handlers, the files and the JSON inputs before timing starts. The call
// ids and inputs match on both sides.
constexpr int kCalls = 8;

// Installs the Read handler before a call can need it. File i holds 4,096 copies of one letter and
// a newline: f2.txt is 4,097 bytes of 'c'. The directory is declared first because the constructor
// writes into it.
struct Files {
  Files() {
    tools::installFileToolHandlers();
    for (int i = 0; i < kCalls; ++i) {
      paths.push_back(dir.write(fmt::format("f{}.txt", i), std::string(4096, static_cast<char>('a' + i)) + "\n"));
      inputs.push_back(fmt::format("{{\"file_path\":\"{}\"}}", paths.back()));
    }
  }
  testing_support::TempDir dir;
  std::vector<std::string> paths;
  std::vector<std::string> inputs;
};

void ignoreNotice(void*, const run::RunTag&, const run::RunStatusNotice&) {}

void BM_BatchAlone(benchmark::State& state) {
  Files files;
  tools::ToolContext context;
  context.workingDirectory = files.dir.path();
  // The file text fits both budgets: 4,097 bytes for one call, 32,776 for all eight.
  context.resultBudgetBytes = 25000;
  context.turnBudgetBytes = 204800;
  for (auto _ : state) {
    std::vector<tools::QueuedToolCall> calls(kCalls);
    for (int i = 0; i < kCalls; ++i) {
      calls[i].toolName = "Read";
      calls[i].toolUseId = fmt::format("toolu_{}", i);
      calls[i].input = files.inputs[i];
    }
    auto ran = tools::runToolBatchParallel(calls, context, "req_00000001");
    benchmark::DoNotOptimize(ran);
  }
}

void BM_ToolTurn(benchmark::State& state) {
  Files files;
  // The turn makes no request; the provider only answers its limits.
  auto handle = providers::makeProvider(0, "bench-key", "zoziri-sonnet-4-5",
                                        std::string_view("http://127.0.0.1:9/v1/messages"), false,
                                        providers::builtinDialectLookup(), {});
  const providers::ProviderRecord provider = handle->record();
  loop::RunOptions options;
  options.workingDirectory = files.dir.path();
  const run::UserMessageQueue queue{.context = nullptr, .reportStatus = ignoreNotice,
                                    .pollUserMessage = nullptr};
  tools::PermissionContext permissions;
  // Built once outside the timing and copied into each iteration's transcript, so it stays whole
  // for the next. The ids differ, so each result can be matched to its call.
  providers::TranscriptMessage reply{.blocks = {}, .assistant = true};
  for (int i = 0; i < kCalls; ++i) {
    reply.blocks.push_back(providers::ContentBlock::toolUse(fmt::format("toolu_{}", i), "Read", files.inputs[i]));
  }
  for (auto _ : state) {
    providers::Transcript transcript;
    transcript.messages.push_back(providers::TranscriptMessage{
        .blocks = {providers::ContentBlock::text("read them all")}, .assistant = false});
    transcript.messages.push_back(reply);
    auto turn = loop::runToolTurnForTesting(transcript, provider, {}, permissions, options, queue);
    // Three messages are the prompt, the reply with the calls, and one message the turn adds, so
    // the eight results must not be spread over several.
    if (!turn || transcript.messages.size() != 3) {
      state.SkipWithError("turn failed");
      return;
    }
  }
}

// Wall time, because CPU time is by default that of the benchmark's own thread and would miss work
// done on others.
BENCHMARK(BM_BatchAlone)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ToolTurn)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
