// What the runtime reads of the registry before a rebind: the document's text only at the
// generation it holds, and the recovery state, which keeps the text from being written and so
// keeps a rebind and a connection test from starting.
#include <gtest/gtest.h>

#include <vector>

#include "app/mcp/mcp_authorization_callbacks.h"
#include "app/mcp/mcp_command_fixture_test.h"

namespace app::mcp {
namespace {

// Exercises a composed runtime over a management state with one stored server, checking when the
// registry's text can be had and what a refusal leaves behind. Both tests save the server first,
// which brings the registry to generation 1, then settle so that no rebind job is pending when the
// checks begin.
class McpAuthorizationRegistryStatusTest : public testing::McpCommandTest {};

TEST_F(McpAuthorizationRegistryStatusTest, TheTextIsWrittenOnlyAtTheGenerationTheRegistryHolds) {
  openManagement();
  McpAuthorizationRuntime& r = composeRuntime(true);
  ASSERT_EQ(call("orvane.mcp.createStdioServer", stdioCreation("0")), R"({"outcome":"saved","desiredGeneration":"1"})");
  settle();
  std::vector<char> buffer(262'144);
  const auto held = r.encodeRegistryAtGeneration(*management_, 1, buffer);
  ASSERT_TRUE(held.has_value());
  EXPECT_NE(held->find(std::string(server(0)->id)), std::string_view::npos);
  // Only equality passes: 0 is the generation before the save, 2 the one after it, and the last is
  // the largest 64-bit value.
  for (const std::uint64_t other : {0ull, 2ull, 18446744073709551615ull}) {
    const auto stale = r.encodeRegistryAtGeneration(*management_, other, buffer);
    ASSERT_FALSE(stale.has_value()) << other;
    EXPECT_EQ(stale.error(), Error::McpManagementUnavailable) << other;
  }
}

TEST_F(McpAuthorizationRegistryStatusTest, ARegistryAwaitingRecoveryIsNotWrittenAndStartsNoRebindNorTest) {
  openManagement();
  McpAuthorizationRuntime& r = composeRuntime(true);
  ASSERT_EQ(call("orvane.mcp.createStdioServer", stdioCreation("0")), R"({"outcome":"saved","desiredGeneration":"1"})");
  settle();
  ASSERT_EQ(r.rebindJob, nullptr);
  for (const int state : {1, 2}) {
    const auto recovery = static_cast<McpRegistryRecoveryState>(state);
    management_->registry.recovery = recovery;
    const McpRegistryStatus status = r.readRegistryStatus(*management_);
    // The status stays valid during recovery, so the refusals below don't come from an unreadable
    // registry.
    EXPECT_TRUE(status.valid);
    EXPECT_EQ(status.recovery, recovery);
    const McpCommandStatus started = startMcpAuthorizationService(r);
    EXPECT_FALSE(started.error.has_value()) << int{recovery};
    EXPECT_EQ(started.code, 3) << int{recovery};
    EXPECT_EQ(r.rebindJob, nullptr);
    // A rebind under way would show as 1; 0 means the refused start left none open to block the
    // next pass.
    EXPECT_EQ(management_->runtimeRebindState, 0);
    std::vector<char> buffer(262'144);
    // Generation 1 is the one held, so recovery alone causes this refusal, with the same error as
    // a stale generation.
    const auto text = r.encodeRegistryAtGeneration(*management_, 1, buffer);
    ASSERT_FALSE(text.has_value()) << int{recovery};
    EXPECT_EQ(text.error(), Error::McpManagementUnavailable) << int{recovery};
    EXPECT_EQ(testMcpConnection(r, 1, server(0)->id).code, 5) << int{recovery};
    EXPECT_EQ(r.connectionTest, nullptr);
    EXPECT_EQ(openTestHosts_, 0);
    EXPECT_FALSE(management_->connectionTest.present);
  }
  // With nothing else changed, clearing recovery lets the same start succeed; settling then
  // collects its job before the test ends.
  management_->registry.recovery = 0;
  EXPECT_EQ(startMcpAuthorizationService(r).code, 0);
  settle();
}

}  // namespace
}  // namespace app::mcp
