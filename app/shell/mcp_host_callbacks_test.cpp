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
