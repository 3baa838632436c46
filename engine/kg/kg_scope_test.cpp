#include "engine/kg/kg_scope.h"

#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/kg/kg_runner.h"
#include "tests/support/matchers.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace engine::tools {
namespace {

using testing::HasSubstr;
using testing_support::ErrorIs;
using testing_support::IsOk;
using testing_support::IsOkAndHolds;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// A ready command-line transport on a fresh store of the fake side tool.
class KgScopeTest : public testing::Test {
 protected:
  KgScopeTest()
      : scriptEnv_("FAKE_VEXLIN_SCRIPT", dir_.file("script.json").c_str()),
        logEnv_("FAKE_VEXLIN_ARGV_LOG", dir_.file("argv.log").c_str()) {
    transport_.kind = KgTransportKind::exclusive_cli;
    transport_.storePath = dir_.file("store.kg");
    transport_.executablePath = ORVANE_FAKE_VEXLIN_PROGRAM;
    transport_.domain = "proj";
    transport_.storeReady = true;
    EXPECT_TRUE(runKgCommand(transport_, std::vector<std::string>{"init", *transport_.storePath},
                             false)
                    .has_value());
  }
  std::size_t calls() {
    std::ifstream in(dir_.file("argv.log"));
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  TempDir dir_;
  ScopedEnv scriptEnv_;
  ScopedEnv logEnv_;
  KgTransport transport_;
};

TEST(ParseNodeIdLine, Forms) {
  EXPECT_EQ(parseNodeIdLine("node 17\n"), 17u);
  EXPECT_EQ(parseNodeIdLine("  node 17 created\r\n"), 17u);
  EXPECT_EQ(parseNodeIdLine("node "), std::nullopt);
  EXPECT_EQ(parseNodeIdLine("edge 17"), std::nullopt);
  EXPECT_EQ(parseNodeIdLine("node x"), std::nullopt);
  EXPECT_EQ(parseNodeIdLine("node 99999999999999999999"), std::nullopt);
}

TEST_F(KgScopeTest, AnEmptyFindSetsTheMissFlagAndTheNextLookupRunsNothing) {
  const std::size_t before = calls();
  EXPECT_THAT(kgEnsureScopeNode(transport_, false, false), IsOkAndHolds(std::nullopt));
  EXPECT_EQ(calls(), before + 1);
  EXPECT_THAT(kgEnsureScopeNode(transport_, false, false), IsOkAndHolds(std::nullopt));
  EXPECT_EQ(calls(), before + 1);
  // Creation clears the flag and caches the id.
  auto made = kgEnsureScopeNode(transport_, false, true);
  ASSERT_THAT(made, IsOk());
  ASSERT_TRUE(made->has_value());
  EXPECT_THAT(kgEnsureScopeNode(transport_, false, false), IsOkAndHolds(*made));
  EXPECT_EQ(calls(), before + 2);
}

TEST_F(KgScopeTest, AddTaskNodeAttachesUnderTheTaskAnchor) {
  auto task = kgAddTaskNode(transport_, "write the report");
  ASSERT_THAT(task, IsOk());
  auto got = runKgCommand(transport_,
                          std::vector<std::string>{"get", *transport_.storePath,
                                                   std::to_string(*task)},
                          true);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->standardOutput, std::to_string(*task) + "\ttask\twrite the report\n");
}

TEST_F(KgScopeTest, AFailedAttachNamesTheUnattachedNode) {
  std::ofstream(dir_.file("script.json"))
      << R"({"add-edge":{"exit":1,"stderr":"vexlin: error: CycleDetected\n"}})";
  auto task = kgAddTaskNode(transport_, "t");
  EXPECT_THAT(task, ErrorIs(Error::Data));
  EXPECT_THAT(transport_.lastError(),
              testing::StartsWith("任务节点 1 已建但挂接项目失败(Data: vexlin: error: CycleDetected)"));
  EXPECT_THAT(transport_.lastError(), HasSubstr("请勿整体重试;可 /kg forget 1"));
}

}  // namespace
}  // namespace engine::tools
