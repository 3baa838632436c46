// Parsing the 50 lines of a task frontier into FrontierTask records, against only splitting
// the same lines at tabs.
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "engine/kg/kg_tasks.h"

namespace {

// Each line has nine tabs and therefore ten fields, with ids running from 100 to 149. The `\\n` in
// the title is a backslash followed by the letter n, not a line break, so one task stays on one
// line.
std::string frontierOutput() {
  std::string out;
  for (int i = 0; i < 50; ++i) {
    fmt::format_to(std::back_inserter(out),
                   "child_task\t-\t-\t{}\tstatus=open\treadiness=ready\tdepth=2\tclaimed_by=-\t"
                   "path=-\tWrite the release notes for component {}\\nwith details\n",
                   100 + i, i);
  }
  return out;
}

void BM_ParseFrontier(benchmark::State& state) {
  const std::string output = frontierOutput();
  for (auto _ : state) {
    auto tasks = engine::tools::parseFrontierLines(output);
    benchmark::DoNotOptimize(tasks);
  }
}
BENCHMARK(BM_ParseFrontier);

void BM_SplitAtTabs(benchmark::State& state) {
  const std::string output = frontierOutput();
  for (auto _ : state) {
    std::vector<std::vector<std::string>> lines;
    std::string_view rest = output;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      // The text ends in a newline, so after the 50th line rest is empty and the loop stops
      // without adding an empty record. A last line without a newline would be taken whole,
      // because substr accepts npos as its length.
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      std::vector<std::string>& fields = lines.emplace_back();
      while (true) {
        const std::size_t tab = line.find('\t');
        // The field is stored before the test for a missing tab, which keeps the last one.
        fields.emplace_back(line.substr(0, tab));
        if (tab == std::string_view::npos) break;
        line.remove_prefix(tab + 1);
      }
    }
    benchmark::DoNotOptimize(lines);
  }
}
BENCHMARK(BM_SplitAtTabs);

}  // namespace

BENCHMARK_MAIN();
