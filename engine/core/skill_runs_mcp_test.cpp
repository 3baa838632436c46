// Skill Runs of a Session that selected MCP tools: an inline Skill's Run and a forked Skill's
// child both offer the tool and their call reaches the real server (everything over stdio,
// through the test connector).
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/core/skill_run_fixture_test.h"
#include "engine/core/mcp_everything_test.h"
#include "tests/support/mcp_connector.h"

namespace engine::core {
namespace {

using testing::HasSubstr;
using testing_run::Reply;

class SkillRunMcpTest : public testing_run::SkillRunFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SkillRunFixture::SetUp());
    ASSERT_NO_FATAL_FAILURE(testing_mcp::applyEverythingConfiguration(abi, runtime, everything));
  }

  // The Session (with the workspace's skills), everything's echo selected; its model-facing name.
  std::string openSelectingEcho() {
    openWithSkills();
    return testing_mcp::selectEverythingTool(abi, session, "echo");
  }

  // A Skill Run of a skill with the front matter given: the model calls echo once, then answers.
  void expectEchoReachesTheServer(std::string_view frontMatter) {
    writeSkill("relay", frontMatter, "Echo hi through the server.\n");
    const std::string echo = openSelectingEcho();
    ASSERT_THAT(echo, testing::MatchesRegex("mcp__ev__[0-9a-f]{32}"));
    enqueue(Reply().tool("toolu_1", echo, R"({"message":"hi"})"));
    enqueue(Reply().text("The server said hi back."));

    const testing_run::RunAnswer answer = startSkill(1, "relay", "");
    ASSERT_EQ(answer.status, 0u) << answer.error;
    EXPECT_EQ(answer.result.stop_reason, RUN_STOP_END_TURN);

    const std::vector<std::string> sent = streamed();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_THAT(sent[0], testing::MatchesRegex(
                             R"(\{"jsonrpc":"2.0","id":[0-9]+,"method":"tools/call","params":\{"name":"echo","arguments":\{"message":"hi"\}\}\})"));
    const std::vector<std::string> requests = bodies();
    ASSERT_EQ(requests.size(), 2u);
    // The first request offers the tool; the second carries its result.
    EXPECT_THAT(requests[0], HasSubstr(R"("name":")" + echo + R"(")"));
    EXPECT_THAT(requests[1], HasSubstr(R"({\"content\":[{\"type\":\"text\",\"text\":\"Echo: hi\"}]})"));
    // Outside the Run the Session holds no MCP tool bindings.
    EXPECT_TRUE(session->permission.mcpBindings.empty());
  }

  std::vector<std::string> streamed() const { return testing_mcp::streamedToServer(everything); }

  // Declared before the Runtime goes (in TearDown), destroyed after it.
  tests::McpTestConnector everything{{.transport = 1, .argv = {"node", testing_mcp::everythingScript(), "stdio"}, .env = {},
                                      .url = {}}};
};

TEST_F(SkillRunMcpTest, AnInlineSkillsRunCallsTheSelectedToolOnTheServer) {
  expectEchoReachesTheServer("");
}

TEST_F(SkillRunMcpTest, AForkedSkillsChildCallsTheSelectedToolOnTheServer) {
  expectEchoReachesTheServer("context: fork\n");
}

}  // namespace
}  // namespace engine::core
