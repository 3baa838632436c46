// Facade Runs of a Session that selected MCP tools: the model's call goes through the Run's MCP
// layer to the real server (everything over stdio, through the test connector).
#include "engine/core/run_mcp_binding.h"

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/core/run_fixture_test.h"
#include "engine/core/mcp_everything_test.h"
#include "tests/support/mcp_connector.h"

namespace engine::core {
namespace {

using testing::HasSubstr;
using testing_run::Reply;

// Each test gets a Runtime that already has the stdio server configured, but no Session: a test
// opens one through selectTool, so the configuration is in place before the selection is made.
class McpRunTest : public testing_run::RunFixture {
 protected:
  void SetUp() override {
    // The base SetUp has to run first, because the next line uses its abi and runtime. A fatal
    // assertion inside a helper returns only from that helper, so the macro is what stops SetUp
    // here.
    ASSERT_NO_FATAL_FAILURE(RunFixture::SetUp());
    ASSERT_NO_FATAL_FAILURE(testing_mcp::applyEverythingConfiguration(abi, runtime, everything));
  }

  // The Session, with everything's tool `toolName` selected; its model-facing name.
  std::string selectTool(std::string_view toolName) {
    openSession();
    return testing_mcp::selectEverythingTool(abi, session, toolName);
  }

  // The messages the server was sent, as the connector recorded them, so a test can check the wire
  // text and not only what the model sees.
  std::vector<std::string> streamed() const { return testing_mcp::streamedToServer(everything); }

  // Declared before the Runtime goes (in TearDown), destroyed after it.
  tests::McpTestConnector everything{{.transport = 1, .argv = {"node", testing_mcp::everythingScript(), "stdio"}, .env = {},
                                      .url = {}}};
};

TEST_F(McpRunTest, TheModelsCallOfEchoReachesTheServerAndItsResultTheNextRequest) {
  const std::string echo = selectTool("echo");
  // The last part of the name is 32 hex digits, not the tool's own name, so the tests pass on the
  // returned name and never spell it out.
  ASSERT_THAT(echo, testing::MatchesRegex("mcp__ev__[0-9a-f]{32}"));
  // Replies are used in the order they are queued: the first makes the tool call, the second ends
  // the Run, which gives the two requests counted below.
  enqueue(Reply().tool("toolu_1", echo, R"({"message":"hi"})"));
  enqueue(Reply().text("The server said hi back."));

  const testing_run::RunAnswer answer = startText(1, "Echo hi through the server.");
  ASSERT_EQ(answer.status, 0u) << answer.error;

  const std::vector<std::string> sent = streamed();
  ASSERT_EQ(sent.size(), 1u);
  // The server gets its own name for the tool, "echo", not the model-facing one. The id may be any
  // number.
  EXPECT_THAT(sent[0], testing::MatchesRegex(
                           R"(\{"jsonrpc":"2.0","id":[0-9]+,"method":"tools/call","params":\{"name":"echo","arguments":\{"message":"hi"\}\}\})"));
  const std::vector<std::string> requests = bodies();
  ASSERT_EQ(requests.size(), 2u);
  // The first request offers the tool; the second carries its result.
  EXPECT_THAT(requests[0], HasSubstr(R"("name":")" + echo + R"(")"));
  // The result is JSON carried as text inside the request's JSON, hence the escaped quotes.
  EXPECT_THAT(requests[1], HasSubstr(R"({\"content\":[{\"type\":\"text\",\"text\":\"Echo: hi\"}]})"));
  // Outside the Run the Session holds no MCP tool bindings.
  EXPECT_TRUE(session->permission.mcpBindings.empty());
}

TEST_F(McpRunTest, AToolWhoseServerLeftTheCatalogIsNotOfferedAndTheRunGoesOn) {
  // The selection is made while the server is still in the catalog; only afterwards does the
  // zeroed configuration, which lists no server, replace the first one.
  const std::string echo = selectTool("echo");
  ASSERT_FALSE(echo.empty());
  McpConfigurationV1 none{};
  none.struct_size = MCP_CONFIGURATION_V1_SIZE;
  none.desired_revision = 2;
  McpApplyReportV1 report{};
  AbiBuffer error{};
  ASSERT_EQ(abi->mcp->applyMcpConfiguration(runtime, &none, &report, &error), 0u) << takeText(error);
  // One reply is enough, since without an offered tool the model makes no call and the Run ends
  // after one request.
  enqueue(Reply().text("Nothing to call."));

  const testing_run::RunAnswer answer = startText(1, "Echo hi through the server.");
  ASSERT_EQ(answer.status, 0u) << answer.error;
  const std::vector<std::string> requests = bodies();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_THAT(requests[0], testing::Not(HasSubstr(echo)));
  EXPECT_TRUE(streamed().empty());
}

TEST(MatchRunMcpPatterns, ANamespaceAloneNamesEveryToolOfItsServer) {
  struct Case {
    std::string pattern;
    bool matches;
  };
  // The near misses fix the edges: "mcp__ev__" ends in the separator but names no tool, "mcp__e"
  // is only a prefix of the namespace, and "ev__echo" lacks the leading "mcp__".
  const Case cases[] = {
      {"mcp__ev", true}, {"mcp__ev__*", true}, {"mcp__ev__echo", true}, {"mcp__ev__other", false},
      {"mcp__ev__", false}, {"mcp__", false}, {"mcp__e", false}, {"ev__echo", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    const std::vector<std::string> patterns{c.pattern};
    EXPECT_EQ(matchRunMcpPatterns(patterns, "ev", "echo"), c.matches);
  }
}

TEST(CheckRunMcpArguments, TellsTheLayerWhatTheFacadesCheckSays) {
  const mcp::JsonLimits limits{100, 100, 100, 8};
  EXPECT_EQ(checkRunMcpArguments(R"({"a":1})", 100, limits), mcp::McpArgumentsVerdict::Object);
  EXPECT_EQ(checkRunMcpArguments("[]", 100, limits), mcp::McpArgumentsVerdict::NotObject);
  EXPECT_EQ(checkRunMcpArguments("{", 100, limits), mcp::McpArgumentsVerdict::NotJson);
  // Empty arguments are reported as OverLimit, not as NotJson, although no limit is exceeded.
  EXPECT_EQ(checkRunMcpArguments("", 100, limits), mcp::McpArgumentsVerdict::OverLimit);
  // The same 7-byte text that passed above fails against a limit of 3, so the size decides before
  // the content does.
  EXPECT_EQ(checkRunMcpArguments(R"({"a":1})", 3, limits), mcp::McpArgumentsVerdict::OverLimit);
}

}  // namespace
}  // namespace engine::core
