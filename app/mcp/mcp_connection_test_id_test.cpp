// The connection test record holds its server id inline, at most 64 bytes: a registry may name
// longer ids (up to its id bound), and a test of such a server is refused as not available
// before anything is recorded (real registry file).
#include <gtest/gtest.h>

#include "app/mcp/mcp_authorization_callbacks.h"
#include "app/mcp/mcp_command_fixture_test.h"

namespace app::mcp {
namespace {

using testing::McpCommandTest;
using testing::Samples;

class McpConnectionTestIdTest : public McpCommandTest {
 protected:
  Samples samples_;
};

TEST_F(McpConnectionTestIdTest, AServerIdOfMoreThanSixtyFourBytesIsNotTested) {
  const std::string longest(64, 'a');
  const std::string tooLong(65, 'b');
  seed(testing::documentOf(1, {samples_.stdio(longest, "first"), samples_.stdio(tooLong, "second")}));
  openManagement();
  ASSERT_TRUE(management_->registry.loaded);
  ASSERT_EQ(management_->registry.document.servers.size(), 2u);
  const std::uint64_t revision = revision_;

  EXPECT_EQ(beginConnectionTest(*management_, tooLong), Error::McpManagementUnavailable);
  EXPECT_FALSE(management_->connectionTest.present);
  EXPECT_EQ(revision_, revision) << "a refused test changes nothing";

  EXPECT_EQ(beginConnectionTest(*management_, longest), std::nullopt);
  ASSERT_TRUE(management_->connectionTest.present);
  EXPECT_EQ(management_->connectionTest.serverId, longest);
  EXPECT_EQ(management_->connectionTest.state, 0);
  EXPECT_EQ(revision_, revision + 1);
}

}  // namespace
}  // namespace app::mcp
