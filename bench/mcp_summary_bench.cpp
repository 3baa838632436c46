// The approval prompt's connection summary of a stdio server: the line writer for a server with
// 256 arguments against fmt writing the same lines (labels, quoted values, one argument per
// line) into a new text reserved at the right size, the baseline's text checked to equal it;
// and describeConnection end to end (the generation and server checks, then the lines) for a
// registered server with 128 arguments, the most the registry allows. The "bytes" counters are
// the summaries' lengths.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "app/mcp/mcp_authorization_callbacks.h"
#include "app/mcp/mcp_registry_state.h"

namespace {

using namespace app::mcp;

constexpr std::size_t kArguments = 256;
constexpr std::size_t kRegisteredArguments = 128;
constexpr std::size_t kCapacity = 1 << 20;

McpServerRecord serverWith(std::deque<std::string>& texts, std::size_t arguments) {
  McpServerRecord s;
  s.id = "mcp-0123456789abcdef0123";
  s.namespace_ = "mcp_0123456789abcdef0123";
  s.display_name = "Build tools of the monorepo";
  s.enabled = true;
  s.negotiation = "automatic";
  s.timeout_ms = 30000;
  s.transport.kind = "stdio";
  s.transport.command = "/opt/tools/bin/mcp-build-server";
  for (std::size_t i = 0; i < arguments; ++i) {
    const std::string& a = texts.emplace_back("--include=/srv/monorepo/packages/component-" + std::to_string(i) + "/src");
    s.transport.arguments.push_back({OptText(a), std::nullopt});
  }
  s.transport.cwd = "/srv/monorepo";
  s.auth.kind = "none";
  s.tools = {"build", "test"};
  return s;
}

struct Fixture {
  std::deque<std::string> texts;
  McpManagementState m;
  McpServerRecord wide;
  std::string expected;      // the lines of `wide`
  std::size_t described = 0;  // the length of the registered server's summary
  std::vector<char> buffer = std::vector<char>(kCapacity);  // the caller's summary buffer
  std::vector<char> lineBuffer = std::vector<char>(kCapacity);  // the lines' own buffer

  Fixture() {
    wide = serverWith(texts, kArguments);
    m.present = true;
    m.registry.available = true;
    m.registry.loaded = true;
    m.registry.document.generation = 4;
    m.registry.document.servers.push_back(serverWith(texts, kRegisteredArguments));
    auto written = describeConnection(m, 4, "mcp-0123456789abcdef0123", buffer);
    auto lines = writeMcpConnectionSummary(wide, lineBuffer);
    if (!written || !lines) std::abort();
    described = written->size();
    expected = std::string(*lines);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_DescribeConnection(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto text = describeConnection(f.m, 4, "mcp-0123456789abcdef0123", f.buffer);
    if (!text || text->size() != f.described) state.SkipWithError("summary changed");
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(f.described);
}
BENCHMARK(BM_DescribeConnection);

void BM_SummaryLines(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto text = writeMcpConnectionSummary(f.wide, f.lineBuffer);
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(f.expected.size());
}
BENCHMARK(BM_SummaryLines);

// The same lines through fmt into a new text of the right size (the fixture's texts need no
// escaping).
void BM_FmtSameLines(benchmark::State& state) {
  Fixture& f = fixture();
  const McpServerRecord& s = f.wide;
  std::string out;
  for (auto _ : state) {
    // A new text each time, as the writer returns one.
    out = std::string();
    out.reserve(f.expected.size());
    auto it = std::back_inserter(out);
    it = fmt::format_to(it, "Name: \"{}\"\nProtocol policy: \"{}\"\nTimeout: {} ms\nAuthentication: \"{}\"\n",
                        s.display_name, s.negotiation, s.timeout_ms, s.auth.kind);
    it = fmt::format_to(it, "Transport: STDIO\nExecutable: \"{}\"\nArguments:\n", *s.transport.command);
    for (const McpArgumentValue& a : s.transport.arguments) it = fmt::format_to(it, "  \"{}\"\n", *a.literal);
    it = fmt::format_to(it, "Working directory: \"{}\"\nEnvironment names:\n", *s.transport.cwd);
    benchmark::DoNotOptimize(out.data());
  }
  if (out != f.expected) state.SkipWithError("the baseline writes other lines");
}
BENCHMARK(BM_FmtSameLines);

}  // namespace

BENCHMARK_MAIN();
