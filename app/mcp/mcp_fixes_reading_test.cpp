// Stopping the authorization runtime while the rebind job's thread still builds the binding:
// the stop waits for that thread and collects the job, so nothing of the job outlives the stop
// still running.
#include <gtest/gtest.h>

#include "app/mcp/mcp_authorization_callbacks.h"
#include "app/mcp/mcp_command_fixture_test.h"

namespace app::mcp {
namespace {

using testing::McpCommandTest;

TEST_F(McpCommandTest, StoppingWhileARebindRunsWaitsForItsThreadAndCollectsIt) {
  openManagement();
  McpAuthorizationRuntime& r = composeRuntime(true);
  ASSERT_EQ(call("orvane.mcp.createStdioServer", stdioCreation("0")), R"({"outcome":"saved","desiredGeneration":"1"})");
  ASSERT_NE(r.rebindJob, nullptr);
  EXPECT_EQ(management_->runtimeRebindState, 1);
  stopMcpAuthorizationRuntime(r);
  EXPECT_EQ(r.rebindJob, nullptr);
  EXPECT_EQ(management_->runtimeRebindState, 0);
  EXPECT_EQ(call("orvane.mcp.applyConfiguration", "{}"), R"({"outcome":"unavailable"})");
}

}  // namespace
}  // namespace app::mcp
