// Per-request costs of the dialect choice, the model traits, the tool-definition writer and the
// quick field lookup: each runs on every model request or tool call.
#include <array>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/providers/dialect.h"
#include "engine/providers/json_field.h"
#include "engine/providers/tool_schema.h"

namespace {

using namespace engine::providers;

// The ids differ in prefix, length and letter case, so the reported rate is an average over this
// mix and not the cost of one id.
constexpr std::array<std::string_view, 8> kModels = {
    "gpt-4o-mini", "GLM-4.6", "kimi-k3-preview", "deepseek-chat",
    "qwen3-vl-plus", "minimax-m3", "mistral-large-latest", "some-unknown-model-id-2026"};

void BM_SelectDialectAndTraits(benchmark::State& state) {
  for (auto _ : state) {
    for (std::string_view model : kModels) {
      // The chosen table is an input of effectiveTraits, so each item pays for both steps in
      // order.
      const DialectTable t = selectDialect(WireFamily::OpenAi, model);
      benchmark::DoNotOptimize(effectiveTraits(t, WireFamily::OpenAi, model));
    }
  }
  // An item is one model id, not one pass: 1,000 iterations count as 8,000 items.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kModels.size()));
}
BENCHMARK(BM_SelectDialectAndTraits);

constexpr std::array<std::string_view, 3> kEnum = {"one", "two", "three"};
// The entries differ on purpose-relevant points: only mode has enumValues, only tags has itemsType
// and no description, and pattern's description holds quotes and a tab, which JSON text must
// escape.
constexpr std::array<ToolProperty, 6> kProps = {{
    {.name = "file_path", .type = "string", .description = "The absolute path to the file"},
    {.name = "offset", .type = "integer", .description = "Line to start reading from"},
    {.name = "limit", .type = "integer", .description = "Number of lines to read"},
    {.name = "mode", .type = "string", .description = "How to read", .enumValues = kEnum},
    {.name = "tags", .type = "array", .itemsType = "string"},
    {.name = "pattern", .type = "string", .description = "A \"quoted\" pattern\twith a tab"},
}};
constexpr std::array<std::string_view, 1> kRequired = {"file_path"};

// 42 definitions, the size of the built-in tool list.
void BM_WriteToolDefinitions(benchmark::State& state) {
  const ToolDefinition def{.name = "Read",
                           .description = "Reads a file from the local filesystem. You can access "
                                          "any file directly by using this tool.",
                           .inputSchema = {.staticProperties = kProps, .required = kRequired}};
  // The buffer lives outside the loop, so clear() keeps its capacity and later iterations time the
  // writing rather than the growth of the string.
  std::string body;
  for (auto _ : state) {
    body.clear();
    body += '[';
    for (int i = 0; i < 42; ++i) {
      // The comma goes before each definition but the first, so 42 definitions get 41 separators.
      if (i != 0) body += ',';
      writeToolDefinitions(def, body);
    }
    body += ']';
    benchmark::DoNotOptimize(body.data());
  }
  // clear() runs at the start of an iteration, so body still holds the last complete array here,
  // and its size is the bytes of one iteration.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_WriteToolDefinitions);

// The field after 64 KiB of content: the lookup is a linear scan.
void BM_FindJsonField(benchmark::State& state) {
  // The wanted field comes last: 12 bytes, the 65,536 of content and 23 more make 65,571.
  std::string args = R"({"content":")" + std::string(65536, 'x') + R"(","file_path":"/tmp/a"})";
  for (auto _ : state) benchmark::DoNotOptimize(findJsonField(args, "file_path"));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(args.size()));
}
BENCHMARK(BM_FindJsonField);

}  // namespace

BENCHMARK_MAIN();
