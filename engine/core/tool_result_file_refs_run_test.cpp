// The file references of file-tool results in a Run driven through the entry table: the
// tool_result event of a Read names the file it read, that of a Write the file it created, and
// a tool without a file target carries "file_refs":null.
#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/core/run_fixture_test.h"

namespace engine::core {
namespace {

using testing::HasSubstr;
using testing_run::Reply;
using testing_run::RunFixture;

class ToolResultFileRefsTest : public RunFixture {
 protected:
  void SetUp() override {
    RunFixture::SetUp();
    openSession();
  }

  // The one tool_result event of the Run.
  std::string onlyToolResult() {
    const auto results = log.ofKind("tool_result");
    EXPECT_EQ(results.size(), 1u);
    return results.empty() ? std::string() : results[0];
  }
};

TEST_F(ToolResultFileRefsTest, AReadNamesTheFileItReadWithKindRead) {
  std::ofstream(workspace + "/notes.txt") << "alpha\n";
  const std::string path = workspace + "/notes.txt";
  enqueue(Reply{}.tool("toolu_1", "Read", R"({"file_path":")" + path + R"("})"));
  enqueue(Reply{}.text("Read it."));
  const auto a = startText(1, "Read the notes.");
  ASSERT_EQ(a.status, 0u) << a.error;

  const std::string result = onlyToolResult();
  EXPECT_THAT(result, HasSubstr(R"("is_error":false)"));
  EXPECT_THAT(result, HasSubstr(R"("file_refs":[{"locator":{"workspace_path":"notes.txt"},)"));
  EXPECT_THAT(result, HasSubstr(R"("title":"notes.txt","kind":"read","range":null}])"));
}

TEST_F(ToolResultFileRefsTest, AWriteThatCreatedItsFileHasKindCreated) {
  const std::string path = workspace + "/made.txt";
  ASSERT_FALSE(std::filesystem::exists(path));
  enqueue(Reply{}.tool("toolu_1", "Write", R"({"file_path":")" + path + R"(","content":"new\n"})"));
  enqueue(Reply{}.text("Written."));
  const auto a = startText(1, "Write the file.");
  ASSERT_EQ(a.status, 0u) << a.error;
  ASSERT_TRUE(std::filesystem::exists(path));

  const std::string result = onlyToolResult();
  EXPECT_THAT(result, HasSubstr(R"("title":"made.txt","kind":"created","range":null}])"));
}

TEST_F(ToolResultFileRefsTest, AFailedReadOfAMissingFileCarriesNoReferences) {
  enqueue(Reply{}.tool("toolu_1", "Read", R"({"file_path":")" + workspace + R"(/absent.txt"})"));
  enqueue(Reply{}.text("Nothing there."));
  const auto a = startText(1, "Read it.");
  ASSERT_EQ(a.status, 0u) << a.error;

  const std::string result = onlyToolResult();
  EXPECT_THAT(result, HasSubstr(R"("is_error":true)"));
  EXPECT_THAT(result, HasSubstr(R"("file_refs":null}})"));
}

}  // namespace
}  // namespace engine::core
