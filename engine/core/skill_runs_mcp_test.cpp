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
#include "tests/support/mcp_connector.h"

namespace engine::core {
namespace {

using testing::HasSubstr;
using testing_run::Reply;

std::string everythingScript() {
  const std::filesystem::path script = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() /
                                       "tests" / "node_modules" / "@modelcontextprotocol" / "server-everything" /
                                       "dist" / "index.js";
  EXPECT_TRUE(std::filesystem::exists(script)) << "missing MCP server " << script << " (run scripts/install-deps)";
  return script.string();
}

class SkillRunMcpTest : public testing_run::SkillRunFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SkillRunFixture::SetUp());
    McpServerEntryV1 entry{};
    entry.struct_size = MCP_SERVER_ENTRY_V1_SIZE;
    entry.transport = 1;
    entry.negotiation = 1;
    std::memset(entry.binding_identity, 0x30, 32);
    std::memset(entry.connection_fingerprint, 0x30, 32);
    entry.name_space = text("ev");
    entry.client_name = text("orvane-test");
    entry.client_version = text("1.0");
    entry.request_timeout_ms = 30000;
    entry.connector = everything.table();
    McpConfigurationV1 config{};
    config.struct_size = MCP_CONFIGURATION_V1_SIZE;
    config.desired_revision = 1;
    config.servers = &entry;
    config.server_count = 1;
    McpApplyReportV1 report{};
    AbiBuffer error{};
    ASSERT_EQ(abi->mcp->applyMcpConfiguration(runtime, &config, &report, &error), 0u) << takeText(error);
  }

  // The Session (with the workspace's skills), everything's echo selected; its model-facing name.
  std::string openSelectingEcho() {
    openWithSkills();
    McpSelectionEntryV1 item{};
    item.struct_size = MCP_SELECTION_ENTRY_V1_SIZE;
    std::memset(item.server_binding_id, 0x30, 32);
    item.tool_name = text("echo");
    McpSelectionV1 selection{};
    selection.struct_size = MCP_SELECTION_V1_SIZE;
    selection.entries = &item;
    selection.entry_count = 1;
    AbiBuffer error{};
    EXPECT_EQ(abi->mcp->setMcpSelection(session, &selection, &error), 0u) << takeText(error);
    if (!session->mcpSelection || session->mcpSelection->tools.empty()) return {};
    return session->mcpSelection->tools[0].modelFacingName;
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

  std::vector<std::string> streamed() const {
    std::vector<std::string> out;
    for (const std::string& line : everything.log()) {
      if (line.starts_with("stream ")) out.push_back(line.substr(7));
    }
    return out;
  }

  // Declared before the Runtime goes (in TearDown), destroyed after it.
  tests::McpTestConnector everything{{.transport = 1, .argv = {"node", everythingScript(), "stdio"}, .env = {},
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
