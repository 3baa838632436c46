// FindSymbol, CodeMap and Read's outline against a real clangd in a real git repository.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/lsp/lsp_fixture_test.h"
#include "engine/lsp/lsp_manager.h"
#include "engine/tools/code_search/code_map.h"
#include "engine/tools/code_search/code_search_fixture_test.h"
#include "engine/tools/code_search/find_symbol.h"
#include "engine/tools/core/tool_context.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::tools {
namespace {

using testing_support::IsOk;

// Gives each test its own repository with one C file and a manager that works on it, so the
// expected answers can be compared as whole strings.
class ClangdTest : public testing::Test {
 protected:
  void SetUp() override {
    // A failure while the repository is set up ends SetUp here, before the source file is written.
    ASSERT_NO_FATAL_FAILURE(lsp::testing_lsp::initClangdRepository(repo_));
    dir_.write("repo/src/a.c", lsp::testing_lsp::kClangdPointSource);
    context_.workingDirectory = repo_;
    context_.lspManager = &manager_;
  }

  // Runs a tool body with its output kept in memory and returns the text; a failed run is recorded
  // and gives an empty string.
  template <typename Body>
  std::string run(Body body, std::string_view input) {
    auto ran = testing_code_search::runBodyInMemory(body, context_, input);
    EXPECT_THAT(ran, IsOk());
    return ran ? *ran : std::string();
  }

  testing_support::TempDir dir_;
  // The order of these members matters: each initializer uses the one before, and on destruction
  // the manager goes before the directory it works in.
  std::string repo_ = dir_.file("repo");
  lsp::LspManager manager_{lsp::LspManagerOptions{repo_}};
  ToolContext context_;
};

// The path argument shapes the answer: searching \"src\" gives \"src/a.c\", while a search without
// a path gives \"./src/a.c\".
TEST_F(ClangdTest, FindSymbolAnswersTheFunctionWithTheFileAsRipgrepPrintedIt) {
  EXPECT_EQ(run(&runFindSymbol, R"({"name":"add","path":"src"})"),
            R"~([{"name":"add","kind":"function","file":"src/a.c","line":3,"signature":"int (int, int)","parent":null}])~");
  EXPECT_EQ(run(&runFindSymbol, R"({"name":"add"})"),
            R"~([{"name":"add","kind":"function","file":"./src/a.c","line":3,"signature":"int (int, int)","parent":null}])~");
  EXPECT_EQ(run(&runFindSymbol, R"({"name":"x","kind":"field"})"),
            R"~([{"name":"x","kind":"field","file":"./src/a.c","line":1,"signature":"int","parent":"point"}])~");
}

// The two fields carry the struct as their parent, so they are indented one level deeper, while
// the line ranges of both levels start in the same column.
TEST_F(ClangdTest, CodeMapOutlinesTheFileWithTheFieldsUnderTheStruct) {
  // clangd 14 reports a C struct as a class.
  EXPECT_EQ(run(&runCodeMap, R"({"path":"src/a.c"})"),
            "src/a.c\n"
            "  class point               (1-1)  struct\n"
            "    field x                 (1-1)  int\n"
            "    field y                 (1-1)  int\n"
            "  function add              (3-5)  int (int, int)\n"
            "  function main             (7-10)  int (void)\n");
}

}  // namespace
}  // namespace engine::tools
