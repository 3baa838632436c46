// Real tool batches for the tests of the gate recognisers and recorders: a fresh working folder,
// a context rooted in it with the file and shell tools installed, and a batch of calls run
// through the landed batch runner exactly as the turn loop runs them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/support/abort_flag.h"
#include "engine/support/json_escape.h"
#include "engine/tools/core/queued_call.h"
#include "engine/tools/core/tool_context.h"
#include "engine/tools/file_tools/install.h"
#include "engine/tools/file_tools/read_state.h"
#include "engine/tools/shell/install.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::context::gate_testing {

struct CallSpec {
  std::string tool;
  std::string input;
};

// {"command":"<command>"}, the command escaped as JSON.
inline std::string bashInput(std::string_view command) {
  std::string input = "{\"command\":";
  support::appendJsonString(input, command);
  input += '}';
  return input;
}

// {"file_path":"<path>","content":"<content>"}.
inline std::string writeInput(std::string_view path, std::string_view content) {
  std::string input = "{\"file_path\":";
  support::appendJsonString(input, path);
  input += ",\"content\":";
  support::appendJsonString(input, content);
  input += '}';
  return input;
}

// {"file_path":"<path>"}.
inline std::string pathInput(std::string_view path) {
  std::string input = "{\"file_path\":";
  support::appendJsonString(input, path);
  input += '}';
  return input;
}

class GateBatchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tools::installFileToolHandlers();
    tools::installShellToolHandlers();
  }

  void SetUp() override {
    context_.workingDirectory = work_.path();
    context_.resultBudgetBytes = 65536;
    context_.readState = &readState_;
    context_.abortFlag = &abort_;
  }

  // Runs the calls as one batch; every call must come back resolved by the batch.
  std::vector<tools::QueuedToolCall> runBatch(std::vector<CallSpec> specs) {
    std::vector<tools::QueuedToolCall> calls;
    for (std::size_t i = 0; i < specs.size(); ++i) {
      tools::QueuedToolCall call;
      call.toolName = std::move(specs[i].tool);
      call.toolUseId = "toolu_" + std::to_string(++calls_);
      call.input = std::move(specs[i].input);
      calls.push_back(std::move(call));
    }
    EXPECT_THAT(tools::runToolBatchParallel(calls, context_, "req000000001"), testing_support::IsOk());
    return calls;
  }

  // Writes a file under the working folder, creating its folders; returns its full path.
  std::string put(std::string_view name, std::string_view bytes) {
    const std::filesystem::path path = std::filesystem::path(work_.path()) / name;
    std::filesystem::create_directories(path.parent_path());
    return work_.write(name, bytes);
  }

  std::vector<tools::QueuedToolCall> runBash(std::string_view command) {
    return runBatch({{"Bash", bashInput(command)}});
  }

  testing_support::TempDir work_;
  tools::ReadStateMap readState_;
  support::AbortFlag abort_{0};
  tools::ToolContext context_;
  std::size_t calls_ = 0;
};

}  // namespace engine::context::gate_testing
