// The per-turn derivation of the tool set, required-first state and system prompt, for a turn
// in which nothing changes: 40 tools (one deferred, with ToolSearch, and a pending required-first
// Skill activation), a 12 KB base prompt whose sections already match the tools, and a
// 60-message conversation that the activation's scan reads through. Baseline: one copy of the
// tool list and the prompt, which a derivation that copied unconditionally would pay each turn.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/allocation_counter.h"
#include "engine/loop/turn_prompt.h"
#include "engine/loop/turn_tools.h"

namespace {

using engine::providers::ToolDefinition;

struct Fixture {
  std::vector<std::string> names;
  std::vector<ToolDefinition> tools;
  std::vector<std::string> loaded;
  std::string prompt;
  std::vector<engine::providers::TranscriptMessage> messages;

  Fixture() {
    for (const char* n : {"Read", "Edit", "Write", "Glob", "Grep", "Bash", "Skill", "Task",
                          "ToolSearch", "TodoWrite"}) {
      names.emplace_back(n);
    }
    for (int i = 0; i < 30; ++i) names.push_back("mcp__server__tool_" + std::to_string(i));
    for (const std::string& n : names) {
      tools.push_back(ToolDefinition{.name = n, .description = "A tool of the benchmark."});
    }
    tools.back().deferred = true;
    tools[6].routeRequired = true;
    tools[6].routeArgKey = "name";
    tools[6].routeArgValue = "deploy";
    loaded.push_back(names.back());

    std::vector<std::string_view> views(names.begin(), names.end());
    prompt = std::string(6000, 'x') + "\n\n" + engine::loop::writeToolUsagePromptSection(views) +
             "\n\n" + std::string(engine::loop::kDeferredToolsHeader) + "- " + names.back() +
             " — a deferred tool\n\n# Available skills\nYou have access to the following "
             "skills.\n- deploy\n\n# Available subagents\nYou can delegate side tasks to "
             "subagents using the `Task` tool.\n\n" +
             std::string(6000, 'y');
    for (int i = 0; i < 30; ++i) {
      const std::string id = "toolu_" + std::to_string(i);
      messages.push_back({.blocks = {engine::providers::ContentBlock::toolUse(
                                         id, "Read", R"({"file_path":"/tmp/a"})")},
                          .assistant = true});
      messages.push_back(
          {.blocks = {engine::providers::ContentBlock::toolResult(id, std::string(200, 'r'))}});
    }
  }
};

void BM_UnchangedTurnDerivation(benchmark::State& state) {
  const Fixture f;
  engine::loop::TurnToolStorage storage;
  std::string promptStorage;
  const engine::loop::TurnDerivationInputs inputs{
      .tools = {.runTools = f.tools, .loadedDeferredTools = &f.loaded},
      .messages = f.messages,
      .basePrompt = f.prompt};
  // The setting must really be unchanged, or the benchmark measures something else.
  {
    const auto turn = engine::loop::deriveTurn(inputs, storage, promptStorage);
    if (turn.tools.data() != f.tools.data() || !turn.systemPrompt ||
        turn.systemPrompt->data() != f.prompt.data() || !turn.requiredFirstPending) {
      state.SkipWithError("the derivation changed the tools or the prompt");
      return;
    }
  }
  const std::size_t before = bench_support::allocationCount();
  for (auto _ : state) {
    auto turn = engine::loop::deriveTurn(inputs, storage, promptStorage);
    benchmark::DoNotOptimize(turn);
  }
  state.counters["allocs_per_turn"] = benchmark::Counter(
      static_cast<double>(bench_support::allocationCount() - before) /
      static_cast<double>(state.iterations()));
}
BENCHMARK(BM_UnchangedTurnDerivation);

void BM_CopyToolListAndPrompt(benchmark::State& state) {
  const Fixture f;
  const std::size_t before = bench_support::allocationCount();
  for (auto _ : state) {
    std::vector<ToolDefinition> tools(f.tools.begin(), f.tools.end());
    std::string prompt = f.prompt;
    benchmark::DoNotOptimize(tools.data());
    benchmark::DoNotOptimize(prompt.data());
  }
  state.counters["allocs_per_turn"] = benchmark::Counter(
      static_cast<double>(bench_support::allocationCount() - before) /
      static_cast<double>(state.iterations()));
}
BENCHMARK(BM_CopyToolListAndPrompt);

}  // namespace

BENCHMARK_MAIN();
