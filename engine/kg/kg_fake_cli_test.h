// A ready command-line transport over a fresh store of the fake side tool, for the tests of
// the graph operations: the store is made with "init", scripted answers go to script.json and
// every command line is logged to argv.log (one JSON array per line).
#pragma once

#include <expected>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/kg/kg_runner.h"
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
  std::expected<KgCommandResult, Error> run(std::vector<std::string> line, bool retry) {
    return runKgCommand(transport_, line, retry);
  }
  // The logged command lines, one JSON array each.
  std::vector<std::string> argvLines() {
    std::ifstream in(dir_.file("argv.log"));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  void script(std::string_view json) { std::ofstream(dir_.file("script.json")) << json; }

  testing_support::TempDir dir_;
  testing_support::ScopedEnv scriptEnv_;
  testing_support::ScopedEnv logEnv_;
  KgTransport transport_;
};

}  // namespace engine::tools
