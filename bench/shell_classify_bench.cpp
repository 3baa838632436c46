// The finishing gates' command recognisers over long compound commands, against the split of
// the same text into its simple commands: classifyBashCommand over a chain of reading commands
// (every segment judged, nothing stops early), classifyTestCommand over a chain of "cd ... &&"
// pieces ending in a runner and over a runner followed by ";" trailers, and splitShellWords
// alone on each text. Each runs at 1 KiB and 64 KiB; bytes per second that stay level across the
// two sizes show the work is linear.
#include <cstdint>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "engine/context/exploration.h"
#include "engine/context/test_commands.h"
#include "engine/support/json_escape.h"
#include "engine/support/shell_words.h"

namespace {

// Repeats `piece` until the text holds at least `bytes` bytes, then appends `tail`.
std::string repeatTo(std::string_view piece, std::size_t bytes, std::string_view tail = {}) {
  std::string text;
  while (text.size() < bytes) text += piece;
  text += tail;
  return text;
}

std::string readingChain(std::size_t bytes) {
  return repeatTo("ls -la src && grep -rn foo . 2>/dev/null | head -5; git --no-pager log --oneline -3; "
                  "sed -n '1,20p' a.txt; awk '{print $1}' data.csv | sort | uniq -c; ",
                  bytes, "true");
}

std::string conjunctionChain(std::size_t bytes) { return repeatTo("cd sub && ", bytes, "pytest -q"); }

std::string trailerChain(std::size_t bytes) {
  return "pytest -q" + repeatTo("; echo 'step done'", bytes);
}

std::string bashInput(std::string_view command) {
  std::string input = "{\"command\":";
  engine::support::appendJsonString(input, command);
  input += '}';
  return input;
}

void setBytes(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

void BM_ClassifyBashCommand(benchmark::State& state) {
  const std::string command = readingChain(static_cast<std::size_t>(state.range(0)));
  const std::string input = bashInput(command);
  if (engine::context::classifyBashCommand(input) != engine::context::ToolCallClass::Exploration) {
    state.SkipWithError("the chain is not read as exploration");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(engine::context::classifyBashCommand(input));
  setBytes(state, command.size());
}
BENCHMARK(BM_ClassifyBashCommand)->Arg(1024)->Arg(65536);

void BM_SplitReadingChain(benchmark::State& state) {
  const std::string command = readingChain(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(engine::support::splitShellWords(command));
  setBytes(state, command.size());
}
BENCHMARK(BM_SplitReadingChain)->Arg(1024)->Arg(65536);

template <std::string (*Make)(std::size_t)>
void BM_ClassifyTestCommand(benchmark::State& state) {
  const std::string command = Make(static_cast<std::size_t>(state.range(0)));
  if (!engine::context::classifyTestCommand(command).testRun) {
    state.SkipWithError("the chain is not read as a test run");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(engine::context::classifyTestCommand(command));
  setBytes(state, command.size());
}
BENCHMARK(BM_ClassifyTestCommand<conjunctionChain>)->Arg(1024)->Arg(65536);
BENCHMARK(BM_ClassifyTestCommand<trailerChain>)->Arg(1024)->Arg(65536);

template <std::string (*Make)(std::size_t)>
void BM_SplitTestChain(benchmark::State& state) {
  const std::string command = Make(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(engine::support::splitShellWords(command));
  setBytes(state, command.size());
}
BENCHMARK(BM_SplitTestChain<conjunctionChain>)->Arg(1024)->Arg(65536);
BENCHMARK(BM_SplitTestChain<trailerChain>)->Arg(1024)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
