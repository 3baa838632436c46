// A ready command-line transport over a fresh store of the fake side tool, for the tests of
// the graph operations: the store is made with "init", scripted answers go to script.json and
// every command line is logged to argv.log (one JSON array per line).
#pragma once

#include <cstdint>
#include <expected>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "engine/kg/kg_runner.h"
#include "engine/kg/kg_scope.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace engine::tools {

class FakeVexlinCliTest : public testing::Test {
 protected:
  FakeVexlinCliTest()
      : scriptEnv_("FAKE_VEXLIN_SCRIPT", dir_.file("script.json").c_str()),
        logEnv_("FAKE_VEXLIN_ARGV_LOG", dir_.file("argv.log").c_str()) {
    transport_.kind = KgTransportKind::exclusive_cli;
    transport_.storePath = dir_.file("store.kg");
    transport_.executablePath = ORVANE_FAKE_VEXLIN_PROGRAM;
    transport_.domain = "proj";
    transport_.storeReady = true;
    EXPECT_TRUE(run({"init", *transport_.storePath}, false).has_value());
  }
  std::expected<KgCommandResult, Error> run(std::vector<std::string> line, bool retry = false) {
    return runKgCommand(transport_, line, retry);
  }
  // Adds a node through the command line and returns its id (0 when that failed).
  std::uint64_t addNode(std::string_view kind, std::string_view text) {
    auto got = run({"add-node", *transport_.storePath, std::string(kind), std::string(text)});
    EXPECT_TRUE(got.has_value());
    return got ? parseNodeIdLine(got->standardOutput).value_or(0) : 0;
  }
  // Makes the project scope node and returns its id (0 when that failed).
  std::uint64_t ensureProjectScope() {
    auto made = kgEnsureScopeNode(transport_, false, true);
    EXPECT_TRUE(made.has_value() && made->has_value());
    return made && *made ? **made : 0;
  }
  // The logged command lines, one JSON array each.
  std::vector<std::string> argvLines() {
    std::ifstream in(dir_.file("argv.log"));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The verb of each logged command line, in order.
  std::vector<std::string> verbs() {
    std::vector<std::string> out;
    for (const std::string& line : argvLines()) {
      const auto q = line.find('"');
      out.push_back(line.substr(q + 1, line.find('"', q + 1) - q - 1));
    }
    return out;
  }
  void script(std::string_view json) { std::ofstream(dir_.file("script.json")) << json; }

  testing_support::TempDir dir_;
  testing_support::ScopedEnv scriptEnv_;
  testing_support::ScopedEnv logEnv_;
  KgTransport transport_;
};

}  // namespace engine::tools
