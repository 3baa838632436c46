// Reading a 262,144-byte JUnit report (the check output's cap) into test cases, against the
// floor of one scan that only counts "<testcase". The report holds about 2,700 cases, every
// tenth failing with a message and a traceback whose source line is marked with ">".
#include <cstdint>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "engine/context/junit.h"

namespace {

constexpr std::size_t kReportBytes = 262'144;

std::string report() {
  std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?><testsuites><testsuite name=\"pytest\">\n";
  for (int i = 0; text.size() < kReportBytes - 64; ++i) {
    const std::string name = "test_case_" + std::to_string(i);
    if (i % 10 == 0) {
      text += "<testcase classname=\"tests.test_big\" name=\"" + name + "\" time=\"0.001\"><failure message=\"assert " +
              std::to_string(i) + " == 3 &amp; more\">def " + name + "():\n        value = compute(" +
              std::to_string(i) + ")\n&gt;       assert value == 3\nE       assert " + std::to_string(i) +
              " == 3\n\ntests/test_big.py:12: AssertionError</failure></testcase>\n";
    } else {
      text += "<testcase classname=\"tests.test_big\" name=\"" + name + "\" time=\"0.001\" />\n";
    }
  }
  text += "</testsuite></testsuites>\n";
  text.resize(kReportBytes, ' ');
  return text;
}

void BM_ParseJUnitReport(benchmark::State& state) {
  const std::string text = report();
  for (auto _ : state) {
    auto cases = engine::context::parseJUnitReport(text);
    if (cases.size() < 1000) {
      state.SkipWithError("the report's cases were not found");
      return;
    }
    benchmark::DoNotOptimize(cases);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ParseJUnitReport);

// The floor: one pass that counts the start tags.
void BM_ScanForTestcase(benchmark::State& state) {
  const std::string text = report();
  for (auto _ : state) {
    std::size_t count = 0;
    const std::string_view view(text);
    for (std::size_t at = view.find("<testcase"); at != std::string_view::npos; at = view.find("<testcase", at + 1)) {
      ++count;
    }
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ScanForTestcase);

}  // namespace

BENCHMARK_MAIN();
