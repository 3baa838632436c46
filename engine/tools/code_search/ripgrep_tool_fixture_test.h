// The Grep and Glob tests' fixture: a Session folder "work" as the working directory and, in the
// spooled form (the test parameter true), a state root "state"; files put under "work", and a
// tool call that comes back as its plain text or its error.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "engine/support/errors.h"
#include "engine/tools/core/tool_context.h"
#include "engine/tools/core/tool_contract.h"
#include "tests/support/temp_dir.h"

namespace engine::tools::testing_code_search {

class RipgrepToolFixture : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(work_);
    std::filesystem::create_directories(state_);
    context_.workingDirectory = work_;
    context_.homeDirectory = dir_.path();
    context_.errorDetail = &detail_;
    if (spooled()) context_.artifactStoreRoot = state_;
  }

  [[nodiscard]] bool spooled() const { return GetParam(); }

  void put(std::string_view name, std::string_view bytes) {
    std::filesystem::create_directories(std::filesystem::path(work_ + "/" + std::string(name)).parent_path());
    dir_.write("work/" + std::string(name), bytes);
  }

  // The call's text, which must come back as plain text; its error with the detail slot cleared
  // before the call.
  template <typename Tool>
  std::expected<std::string, Error> runTool(Tool tool, std::string_view input) {
    detail_.clear();
    auto outcome = tool(context_, input);
    if (!outcome) return std::unexpected(outcome.error());
    EXPECT_EQ(outcome->kind, OutcomeKind::PlainText);
    return std::move(outcome->outputText);
  }

  testing_support::TempDir dir_;
  std::string work_ = dir_.file("work");
  std::string state_ = dir_.file("state");
  std::string detail_;
  ToolContext context_;
};

// Names the two instantiations of a RipgrepToolFixture suite.
inline std::string ripgrepFormName(const ::testing::TestParamInfo<bool>& param) {
  return param.param ? "Spooled" : "InMemory";
}

}  // namespace engine::tools::testing_code_search
