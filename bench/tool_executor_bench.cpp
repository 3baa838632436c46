// The executor's own cost per call: a registered tool whose handler does nothing, alone, with a
// dispatch observer (records and input/output digests), for a built-in row that fails its
// argument check, and a batch of eight such calls grouped and run on the caller's thread.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/tools/core/executor.h"
#include "engine/tools/core/observation_record.h"
#include "engine/tools/core/queued_call.h"

namespace {

using namespace engine;
using namespace engine::tools;

std::expected<std::string, Error> noop(ToolContext&, std::string_view, void*) {
  return std::string();
}

class AcceptAll : public DispatchObserver {
 public:
  bool accept(const ObservationRecord&) override { return true; }
};

struct Setup {
  Setup() {
    DynamicToolEntry e;
    e.name = "noop_tool";
    e.text = noop;
    tools.push_back(e);
    context.dynamicTools = &tools;
    context.workingDirectory = "/tmp";
  }
  std::vector<DynamicToolEntry> tools;
  ToolContext context;
};

constexpr std::string_view kInput = R"({"path":"src/main.cpp","limit":20})";

void BM_ExecuteNoopTool(benchmark::State& state) {
  Setup s;
  for (auto _ : state) {
    auto result = executeTool(s.context, "noop_tool", kInput, "toolu_01", "req000000001");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_ExecuteNoopTool);

void BM_ExecuteNoopToolObserved(benchmark::State& state) {
  Setup s;
  AcceptAll observer;
  s.context.dispatchObserver = &observer;
  for (auto _ : state) {
    auto result = executeTool(s.context, "noop_tool", kInput, "toolu_01", "req000000001");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_ExecuteNoopToolObserved);

void BM_ExecuteBuiltinArgumentError(benchmark::State& state) {
  Setup s;
  for (auto _ : state) {
    auto result = executeTool(s.context, "Read", "{}", "toolu_01", "req000000001");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_ExecuteBuiltinArgumentError);

void BM_RunBatchOfEightSequential(benchmark::State& state) {
  Setup s;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<QueuedToolCall> calls(8);
    for (QueuedToolCall& c : calls) {
      c.toolName = "noop_tool";
      c.input = kInput;
      c.toolUseId = "toolu_01";
    }
    state.ResumeTiming();
    auto ran = runToolBatchParallel(calls, s.context, "req000000001");
    benchmark::DoNotOptimize(ran);
  }
  state.SetItemsProcessed(state.iterations() * 8);
}
BENCHMARK(BM_RunBatchOfEightSequential);

}  // namespace

BENCHMARK_MAIN();
