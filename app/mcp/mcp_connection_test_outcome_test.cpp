// What a connection test reports, through the router against real child processes: a server that
// answers reads succeeded with its tool count, and a server whose command ends before it answers
// reads failed with no tools, so the card never shows a dead server as working.
#include <gtest/gtest.h>

#include <string>

#include "app/mcp/mcp_authorization_callbacks.h"
#include "app/mcp/mcp_catalog.h"
#include "app/mcp/mcp_command_fixture_test.h"

namespace app::mcp {
namespace {

using testing::McpCommandTest;

std::string serverRef(std::string_view id, std::uint64_t generation) {
  return R"({"serverId":")" + std::string(id) + R"(","expectedDesiredGeneration":")" + std::to_string(generation) + "\"}";
}

// A stdio server whose command exits at once, without a word on its standard output.
std::string exitingServer(std::string_view generation) {
  return std::string(R"({"displayName":"Gone","command":"/bin/sh","arguments":["-c","exit 3"],"cwd":null,)") +
         R"("environmentNames":[],"negotiation":"automatic","timeoutMs":30000,"expectedDesiredGeneration":")" +
         std::string(generation) + "\"}";
}

TEST_F(McpCommandTest, ATestOfAServerThatEndsBeforeAnsweringReadsFailed) {
  openManagement();
  composeRuntime(true);
  ASSERT_EQ(call("orvane.mcp.createStdioServer", stdioCreation("0")), R"({"outcome":"saved","desiredGeneration":"1"})");
  settle();
  ASSERT_EQ(call("orvane.mcp.createStdioServer", exitingServer("1")), R"({"outcome":"saved","desiredGeneration":"2"})");
  settle();
  const std::string working(server(0)->id), gone(server(1)->id);

  struct Case {
    const std::string& id;
    std::uint8_t state;
    bool tools;
  };
  for (const Case& c : {Case{gone, 2, false}, Case{working, 1, true}, Case{gone, 2, false}}) {
    SCOPED_TRACE(c.id);
    ASSERT_EQ(call("orvane.mcp.testConnection", serverRef(c.id, 2)), R"({"outcome":"started"})");
    settle();
    ASSERT_TRUE(management_->connectionTest.present);
    EXPECT_EQ(management_->connectionTest.serverId, c.id);
    EXPECT_EQ(management_->connectionTest.state, c.state);
    if (c.tools) {
      EXPECT_GT(management_->connectionTest.toolCount, 0u);
    } else {
      EXPECT_EQ(management_->connectionTest.toolCount, 0u);
    }
    EXPECT_EQ(openTestHosts_, 0) << "the test's engine runtime is closed";
  }
}

// A test whose own engine runtime cannot be drained afterwards reads failed, even when its
// server answered with its tools: what the test ran on did not end cleanly.
TEST_F(McpCommandTest, ATestWhoseRuntimeDoesNotDrainReadsFailed) {
  openManagement();
  McpAuthorizationRuntime& r = composeRuntime(true);
  ASSERT_EQ(call("orvane.mcp.createStdioServer", stdioCreation("0")), R"({"outcome":"saved","desiredGeneration":"1"})");
  settle();
  r.config.testRuntime.close = [](void* context, McpTestRuntimeHost host) noexcept {
    (void)testing::EngineHost::closeTest(context, host);
    return false;
  };
  const std::string id(server(0)->id);
  ASSERT_EQ(call("orvane.mcp.testConnection", serverRef(id, 1)), R"({"outcome":"started"})");
  settle();
  ASSERT_TRUE(management_->connectionTest.present);
  EXPECT_EQ(management_->connectionTest.serverId, id);
  EXPECT_EQ(management_->connectionTest.state, 2);
  EXPECT_EQ(openTestHosts_, 0);
}

}  // namespace
}  // namespace app::mcp
