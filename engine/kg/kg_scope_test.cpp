/*
 * Checks id parsing, the scope cache and task creation against a fake command line tool. The
 * fixture's base class supplies the transport, scripted replies and the recorded argument lines;
 * cache behaviour is proved by counting those lines around each call.
 */
#include "engine/kg/kg_scope.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/kg/kg_fake_cli_test.h"
#include "engine/kg/kg_runner.h"
#include "tests/support/matchers.h"

namespace engine::tools {
namespace {

using testing::HasSubstr;
using testing_support::ErrorIs;
using testing_support::IsOk;
using testing_support::IsOkAndHolds;

class KgScopeTest : public FakeVexlinCliTest {
 protected:
  // One recorded line stands for one command run, so an unchanged count means the cache answered.
  std::size_t calls() { return argvLines().size(); }
};

TEST(ParseNodeIdLine, Forms) {
  EXPECT_EQ(parseNodeIdLine("node 17\n"), 17u);
  EXPECT_EQ(parseNodeIdLine("  node 17 created\r\n"), 17u);
  EXPECT_EQ(parseNodeIdLine("node "), std::nullopt);
  EXPECT_EQ(parseNodeIdLine("edge 17"), std::nullopt);
  EXPECT_EQ(parseNodeIdLine("node x"), std::nullopt);
  // Twenty digits pass the length check, so this reaches the overflow check.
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
  // A good result covers the attach too, because kgAddTaskNode fails when kgGovernNode does.
  ASSERT_THAT(task, IsOk());
  auto got = runKgCommand(transport_,
                          std::vector<std::string>{"get", *transport_.storePath,
                                                   std::to_string(*task)},
                          true);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->standardOutput, std::to_string(*task) + "\ttask\twrite the report\n");
}

TEST_F(KgScopeTest, AFailedAttachNamesTheUnattachedNode) {
  // Only "add-edge" is scripted to fail, so the node, scope and anchor are created first.
  // "add-node" runs before the other two, hence node 1 in the message.
  script(R"({"add-edge":{"exit":1,"stderr":"vexlin: error: CycleDetected\n"}})");
  auto task = kgAddTaskNode(transport_, "t");
  EXPECT_THAT(task, ErrorIs(Error::Data));
  EXPECT_THAT(transport_.lastError(),
              testing::StartsWith("任务节点 1 已建但挂接项目失败(Data: vexlin: error: CycleDetected)"));
  EXPECT_THAT(transport_.lastError(), HasSubstr("请勿整体重试;可 /kg forget 1"));
}

}  // namespace
}  // namespace engine::tools
