// Grep's definitions header from a real clangd in a real git repository.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/lsp/lsp_fixture_test.h"
#include "engine/lsp/lsp_manager.h"
#include "engine/tools/code_search/grep_tool.h"
#include "engine/tools/core/tool_context.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::tools {
namespace {

using testing_support::IsOkAndHolds;

// Each test runs twice: the parameter false drives the in-memory form, true the spooled one.
class GrepClangdTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // A fatal failure inside a helper ends only the helper, so this wrapper is what stops SetUp.
    ASSERT_NO_FATAL_FAILURE(lsp::testing_lsp::initClangdRepository(repo_));
    dir_.write("repo/src/a.c", lsp::testing_lsp::kClangdPointSource);
    context_.workingDirectory = repo_;
    context_.lspManager = &manager_;
    // A budget of 1 MiB is far above the few lines expected here.
    context_.resultBudgetBytes = 1 << 20;
    // grepTool chooses its form by whether this root is empty, so this one assignment separates
    // the two runs.
    if (GetParam()) context_.artifactStoreRoot = dir_.file("state");
  }

  std::expected<std::string, Error> grep(std::string_view input) {
    auto outcome = grepTool(context_, input);
    if (!outcome) return std::unexpected(outcome.error());
    return std::move(outcome->outputText);
  }

  testing_support::TempDir dir_;
  // The order of these members matters: repo_ is built from dir_, and manager_ from repo_.
  std::string repo_ = dir_.file("repo");
  lsp::LspManager manager_{lsp::LspManagerOptions{repo_}};
  ToolContext context_;
};

std::string formName(const ::testing::TestParamInfo<bool>& param) {
  return param.param ? "Spooled" : "InMemory";
}

INSTANTIATE_TEST_SUITE_P(BothForms, GrepClangdTest, ::testing::Values(false, true),
                         &formName);

TEST_P(GrepClangdTest, AnIdentifierGetsItsDefinitionsBeforeTheMatches) {
  // No "-n" is passed, yet the matches carry line numbers, since content mode adds them unless
  // told otherwise. The second call names no output_mode and so gets file names only.
  EXPECT_THAT(grep(R"({"pattern":"add","path":"src","output_mode":"content"})"),
              IsOkAndHolds("Definitions of `add` (via FindSymbol — exact symbol definitions):\n"
                           "  src/a.c:3  function  int (int, int)\n"
                           "── all grep matches below ──\n"
                           "src/a.c:3:int add(int a, int b) {\n"
                           "src/a.c:9:  return add(p.x, p.y);\n"));
  // Not an identifier: no header, no search for one.
  EXPECT_THAT(grep(R"({"pattern":"add.*","path":"src"})"), IsOkAndHolds("src/a.c\n"));
}

}  // namespace
}  // namespace engine::tools
