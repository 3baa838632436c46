// The MCP host callbacks over the null platform: the paged prompt, the capabilities, a missing host.
#include "app/shell/mcp_host_callbacks.h"

#include <string>

#include <gtest/gtest.h>

#include "ui/bridge/bridge_test_support.h"

namespace app::shell {
namespace {

class McpHostCallbacksTest : public ui::bridge::BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    start();
    bindHostServices(services_, *runtime_);
    host_ = {&services_, nullptr};
    callbacks_ = mcpHostCallbacksFor(host_);
  }
  AppHostServices services_;
  McpShellHost host_;
  mcp::McpHostCallbacks callbacks_;
};

TEST_F(McpHostCallbacksTest, ThePromptPagesALongTextAndAnswersTheLastButton) {
  const std::string text = std::string(5000, 'a');
  platformState_->config.messageDialogButton = 0;
  EXPECT_EQ(callbacks_.showConfirmationPrompt(callbacks_.hostContext, "Approve MCP connection", text, "Approve connection"),
            0);
  EXPECT_EQ(platformState_->messageDialogs, 2u);
  EXPECT_EQ(platformState_->lastMessageDialog.texts[0], "Approve MCP connection");
  EXPECT_EQ(platformState_->lastMessageDialog.texts[1], std::string(904, 'a'));
  EXPECT_EQ(platformState_->lastMessageDialog.texts[3], "Approve connection");
  platformState_->config.messageDialogButton = 1;
  EXPECT_EQ(callbacks_.showConfirmationPrompt(callbacks_.hostContext, "T", "short", "OK"), 1);
  EXPECT_EQ(callbacks_.showConfirmationPrompt(callbacks_.hostContext, "", "short", "OK"), 2);
  EXPECT_EQ(callbacks_.showConfirmationPrompt(callbacks_.hostContext, "T", "", "OK"), 2);
  EXPECT_TRUE(callbacks_.readClock(callbacks_.hostContext).valid);
  EXPECT_GT(callbacks_.readClock(callbacks_.hostContext).ms, 1'600'000'000'000u);

  services_.available = 0;
  EXPECT_EQ(callbacks_.showConfirmationPrompt(callbacks_.hostContext, "T", "short", "OK"), 2);
  EXPECT_FALSE(callbacks_.openUrl(callbacks_.hostContext, "https://example.com/"));
}

TEST_F(McpHostCallbacksTest, TheRefreshTimerIsArmedForTheDueTimeOnTheWallClock) {
  const mcp::McpRefreshWake wake = mcpRefreshWakeFor(host_);
  auto timer = [&]() -> const ui::null_platform::TimerEntry* {
    for (std::size_t i = 0; i < platformState_->timerCount; ++i)
      if (platformState_->timers[i].id == kMcpOAuthRefreshTag) return &platformState_->timers[i];
    return nullptr;
  };
  const std::uint64_t now = wallClockMillis(&services_).value;
  ASSERT_TRUE(wake.armRefreshWake(wake.hostContext, now + 600'000));
  ASSERT_NE(timer(), nullptr);
  EXPECT_TRUE(timer()->active);
  EXPECT_FALSE(timer()->repeat);
  EXPECT_GT(timer()->intervalNs, 590'000'000'000u);
  EXPECT_LE(timer()->intervalNs, 600'000'000'000u);
  // A due time that has passed fires in a millisecond; a later call replaces the deadline.
  ASSERT_TRUE(wake.armRefreshWake(wake.hostContext, 1));
  EXPECT_EQ(timer()->intervalNs, 1'000'000u);
  // Far in the future the delay saturates instead of wrapping.
  ASSERT_TRUE(wake.armRefreshWake(wake.hostContext, ~std::uint64_t{0}));
  EXPECT_EQ(timer()->intervalNs, ~std::uint64_t{0});
  wake.cancelRefreshWake(wake.hostContext);
  EXPECT_FALSE(timer()->active);

  services_.available = 0;
  EXPECT_FALSE(wake.armRefreshWake(wake.hostContext, now + 1000));
}

TEST_F(McpHostCallbacksTest, CapabilitiesFollowThePlatform) {
  mcp::McpCapabilityBytes c = mcpCapabilitiesOf(&services_.platform);
  EXPECT_TRUE(c.dialogs);
  EXPECT_TRUE(c.browser);
  EXPECT_TRUE(c.secretCapture);
  ui::PlatformInterface bare = services_.platform;
  bare.slots.showMessageDialog = nullptr;
  bare.slots.openUrl = nullptr;
  c = mcpCapabilitiesOf(&bare);
  EXPECT_FALSE(c.dialogs);
  EXPECT_FALSE(c.browser);
  c = mcpCapabilitiesOf(nullptr);
  EXPECT_FALSE(c.dialogs || c.browser);
  EXPECT_TRUE(c.secretCapture);
}

}  // namespace
}  // namespace app::shell
