// The MCP host callbacks over the null platform: the paged prompt, the capabilities, a missing host;
// the callback tables the start-up composition fills.
#include "app/shell/mcp_host_callbacks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/mcp/mcp_authorization_callbacks.h"
#include "app/mcp/mcp_credentials.h"
#include "app/mcp/registry_samples_test.h"
#include "tests/support/temp_dir.h"
#include "ui/bridge/bridge_test_support.h"

namespace app::shell {
namespace {

class McpHostCallbacksTest : public ui::bridge::BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    start();
    bindHostServices(services_, *runtime_);
    host_.services = &services_;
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
  // Closing the prompt from its title bar must not approve: the page asks the host to answer a
  // close as its "Cancel".
  EXPECT_TRUE(platformState_->lastMessageDialog.closeAnswersSecondary);
  platformState_->config.messageDialogButton = 1;
  EXPECT_EQ(callbacks_.showConfirmationPrompt(callbacks_.hostContext, "T", "short", "OK"), 1);
  EXPECT_EQ(callbacks_.showConfirmationPrompt(callbacks_.hostContext, "", "short", "OK"), 2);
  EXPECT_EQ(callbacks_.showConfirmationPrompt(callbacks_.hostContext, "T", "", "OK"), 2);
  EXPECT_TRUE(callbacks_.readClock(callbacks_.hostContext).valid);
  EXPECT_GT(callbacks_.readClock(callbacks_.hostContext).ms, 1'600'000'000'000u);

  services_.available = 0;
  EXPECT_EQ(callbacks_.showConfirmationPrompt(callbacks_.hostContext, "T", "short", "OK"), 2);
  EXPECT_FALSE(callbacks_.openUrl(callbacks_.hostContext, "https://example.com/"));
  EXPECT_FALSE(callbacks_.readClock(callbacks_.hostContext).valid);
}

// The prompt that does not hold the loop: one page up at a time through the platform's message
// dialog that answers later, "Next" on every page but the last; the answer comes once, after the
// last page or at the first other button.
TEST_F(McpHostCallbacksTest, ThePromptWithoutWaitingShowsOnePageAtATimeAndAnswersOnce) {
  constexpr std::uint32_t kClosed = ui::kMessageDialogDismissed;
  struct Case {
    std::size_t length;
    std::vector<std::uint32_t> buttons;  // pressed on each page shown, in order
    std::uint8_t answer;
  };
  const Case cases[] = {
      {5000, {0, 0}, 0},        // both pages acknowledged
      {5000, {1}, 1},           // Cancel on the first page
      {5000, {0, kClosed}, 1},  // the second page closed from its title bar
      {10, {0}, 0},
      {10, {kClosed}, 1},
  };
  struct Sink {
    std::vector<std::uint8_t> answers;
    static void answered(void* self, std::uint8_t a) noexcept { static_cast<Sink*>(self)->answers.push_back(a); }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + " bytes, " + std::to_string(c.buttons.size()) + " pages answered");
    Sink sink;
    const std::uint64_t shownBefore = platformState_->messageDialogs;
    ASSERT_TRUE(callbacks_.beginConfirmationPrompt(callbacks_.hostContext, "Authorize MCP server", std::string(c.length, 'a'),
                                                   "Continue to browser", {&sink, Sink::answered}));
    for (std::size_t page = 0; page < c.buttons.size(); ++page) {
      ASSERT_EQ(platformState_->openMessageDialogs.size(), 1u) << "page " << page;
      EXPECT_TRUE(sink.answers.empty());
      const bool last = page + 1 == (c.length + 4095) / 4096;
      EXPECT_EQ(platformState_->lastMessageDialog.texts[0], "Authorize MCP server");
      EXPECT_EQ(platformState_->lastMessageDialog.texts[1].size(), last ? c.length - page * 4096 : 4096u);
      EXPECT_EQ(platformState_->lastMessageDialog.texts[3], last ? "Continue to browser" : "Next");
      EXPECT_EQ(platformState_->lastMessageDialog.texts[4], "Cancel");
      // A second prompt is refused while this one is up.
      EXPECT_FALSE(callbacks_.beginConfirmationPrompt(callbacks_.hostContext, "T", "x", "OK", {&sink, Sink::answered}));
      ASSERT_TRUE(ui::null_platform::answerOpenMessageDialog(*platformState_, c.buttons[page]));
    }
    EXPECT_TRUE(platformState_->openMessageDialogs.empty());
    EXPECT_EQ(platformState_->messageDialogs - shownBefore, c.buttons.size());
    EXPECT_EQ(sink.answers, std::vector<std::uint8_t>{c.answer});
  }

  // Taken down while up: the dialog is closed and no answer comes.
  Sink sink;
  ASSERT_TRUE(callbacks_.beginConfirmationPrompt(callbacks_.hostContext, "T", "short", "OK", {&sink, Sink::answered}));
  ASSERT_EQ(platformState_->openMessageDialogs.size(), 1u);
  callbacks_.endConfirmationPrompt(callbacks_.hostContext);
  EXPECT_TRUE(platformState_->openMessageDialogs.empty());
  EXPECT_FALSE(ui::null_platform::answerOpenMessageDialog(*platformState_, 0));
  EXPECT_TRUE(sink.answers.empty());

  // What the waiting prompt refuses is refused too, and nothing is shown.
  const std::uint64_t shown = platformState_->messageDialogs;
  EXPECT_FALSE(callbacks_.beginConfirmationPrompt(callbacks_.hostContext, "", "short", "OK", {&sink, Sink::answered}));
  EXPECT_FALSE(callbacks_.beginConfirmationPrompt(callbacks_.hostContext, "T", "", "OK", {&sink, Sink::answered}));
  EXPECT_FALSE(callbacks_.beginConfirmationPrompt(callbacks_.hostContext, "T", "\xff", "OK", {&sink, Sink::answered}));
  EXPECT_EQ(platformState_->messageDialogs, shown);

  // A platform whose message dialog only waits: the pages are shown the waiting way, and the
  // answer comes before the call returns.
  services_.platform.slots.openMessageDialog = nullptr;
  platformState_->config.messageDialogButton = 0;
  ASSERT_TRUE(callbacks_.beginConfirmationPrompt(callbacks_.hostContext, "T", std::string(5000, 'a'), "OK",
                                                 {&sink, Sink::answered}));
  EXPECT_EQ(sink.answers, std::vector<std::uint8_t>{0});
  EXPECT_EQ(platformState_->messageDialogs, shown + 2);

  services_.available = 0;
  EXPECT_FALSE(callbacks_.beginConfirmationPrompt(callbacks_.hostContext, "T", "short", "OK", {&sink, Sink::answered}));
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
  // Each byte follows its own operation.
  ui::PlatformInterface bare = services_.platform;
  bare.slots.showMessageDialog = nullptr;
  c = mcpCapabilitiesOf(&bare);
  EXPECT_FALSE(c.dialogs);
  EXPECT_TRUE(c.browser);
  bare = services_.platform;
  bare.slots.openUrl = nullptr;
  c = mcpCapabilitiesOf(&bare);
  EXPECT_TRUE(c.dialogs);
  EXPECT_FALSE(c.browser);
  bare.slots.showMessageDialog = nullptr;
  c = mcpCapabilitiesOf(&bare);
  EXPECT_FALSE(c.dialogs);
  EXPECT_FALSE(c.browser);
  c = mcpCapabilitiesOf(nullptr);
  EXPECT_FALSE(c.dialogs || c.browser);
  EXPECT_TRUE(c.secretCapture);
}

TEST_F(McpHostCallbacksTest, TheCompositionFillsTheThreeTablesOnce) {
  mcp::McpManagementState management;
  management.present = true;
  // The application's I/O interface as a table of its own, so that the runtime's is seen to be it.
  static const IoOperations kOwnIo = *posixStoreIo().operations;
  services_.io = {nullptr, &kOwnIo};
  ApplicationCompletion completion;
  McpComposition mcp;
  ASSERT_TRUE(composeMcpOnStart(mcp, management, services_, completion, {}).has_value());
  const mcp::McpAuthorizationRuntime& r = mcp.runtime;
  EXPECT_EQ(r.context, &management);
  EXPECT_EQ(r.allocator, &management.registry.allocator);
  EXPECT_EQ(r.io.context, services_.io.context);
  EXPECT_EQ(r.io.operations, services_.io.operations);
  EXPECT_EQ(r.readRegistryStatus, &mcp::readRegistryStatus);
  EXPECT_EQ(r.describeConnection, &mcp::describeConnection);
  EXPECT_EQ(r.enterAwaitingTokens, &mcp::enterAwaitingTokens);
  EXPECT_EQ(r.clearOAuthOperation, &mcp::clearOAuthOperation);
  EXPECT_EQ(r.markOperationReauthRequired, &mcp::markOperationReauthRequired);
  EXPECT_EQ(r.host.hostContext, &mcp.host);
  const mcp::McpAuthorizationCommands& c = mcp.commands.commands;
  EXPECT_TRUE(c.present);
  EXPECT_EQ(c.runtime, &mcp.runtime);
  EXPECT_EQ(c.approveMcpConnection, &mcp::approveMcpConnection);
  EXPECT_EQ(c.rebindMcpAuthorization, &mcp::rebindMcpAuthorization);
  const mcp::McpRefreshCallbacks& f = mcp.refresh.callbacks;
  EXPECT_EQ(f.context, &management);
  EXPECT_EQ(f.allocator, r.allocator);
  EXPECT_EQ(f.io.operations, services_.io.operations);
  EXPECT_EQ(f.clearOAuthOperation, r.clearOAuthOperation);
  EXPECT_EQ(f.markOperationReauthRequired, r.markOperationReauthRequired);
  EXPECT_EQ(f.leases, &r.leases);
  EXPECT_EQ(f.hostContext, &mcp.host);
  EXPECT_EQ(f.readClock, r.host.readClock);
  EXPECT_EQ(f.wakeMainLoop, r.host.wakeMainLoop);
  EXPECT_NE(f.armRefreshWake, nullptr);
  EXPECT_NE(f.cancelRefreshWake, nullptr);
  EXPECT_TRUE(mcp.refresh.enabled);
  // A second composition changes nothing.
  mcp::McpManagementState other;
  other.present = true;
  ASSERT_TRUE(composeMcpOnStart(mcp, other, services_, completion, {}).has_value());
  EXPECT_EQ(r.context, &management);
  shutdownMcp(mcp);
}

// The composition takes the dialog and browser capabilities from the platform only while the host
// runs; without it the authorization and approval commands answer "capability_unavailable".
TEST_F(McpHostCallbacksTest, TheCompositionTakesCapabilitiesOnlyFromARunningPlatform) {
  for (const bool running : {true, false}) {
    SCOPED_TRACE(running ? "a running host" : "no running host");
    services_.available = running ? 1 : 0;
    mcp::McpManagementState management;
    management.present = true;
    services_.io = posixStoreIo();
    ApplicationCompletion completion;
    McpComposition mcp;
    ASSERT_TRUE(composeMcpOnStart(mcp, management, services_, completion, {}).has_value());
    EXPECT_EQ(mcp.runtime.capabilities.dialogs, running);
    EXPECT_EQ(mcp.runtime.capabilities.browser, running);
    EXPECT_TRUE(mcp.runtime.capabilities.secretCapture);
    shutdownMcp(mcp);
  }
}

// The composition's own passes over a stored registry: the first rebind is asked for (with no
// engine runtime to bind, it is refused at once and the registry's rebind ends as failed, which
// the page is told of), and the refresh timer is armed for the grant that is due before any
// event has run.
TEST_F(McpHostCallbacksTest, TheCompositionAsksForTheFirstRebindAndArmsTheRefreshOfTheDueGrant) {
  testing_support::TempDir root;
  mcp::testing::Samples samples;
  ASSERT_EQ(::mkdir(root.file("mcp").c_str(), 0700), 0);
  root.write("mcp/registry.json",
             mcp::testing::textOf(mcp::testing::documentOf(3, {samples.oauth("tracker", "tracker")})));
  const int fd = ::open(root.path().c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  mcp::McpManagementState management;
  const mcp::McpCredentialStore store = mcp::mcpCredentialStoreOnThisThread(&services_.platform);
  ASSERT_TRUE(mcp::openMcpManagementAtStartup(management, posixStoreIo(), fd, store).has_value());
  ::close(fd);
  ASSERT_TRUE(management.present);
  ASSERT_TRUE(management.registry.loaded);
  ASSERT_EQ(management.registry.document.generation, 3u);
  services_.io = posixStoreIo();
  std::uint64_t revision = 0;
  McpCompositionInputs in;
  in.workbenchRevision = &revision;
  ApplicationCompletion completion;
  McpComposition mcp;
  ASSERT_TRUE(composeMcpOnStart(mcp, management, services_, completion, in).has_value());
  EXPECT_EQ(management.runtimeRebindState, 2);
  EXPECT_GT(revision, 0u);
  const ui::null_platform::TimerEntry* timer = nullptr;
  for (std::size_t i = 0; i < platformState_->timerCount; ++i)
    if (platformState_->timers[i].id == kMcpOAuthRefreshTag) timer = &platformState_->timers[i];
  ASSERT_NE(timer, nullptr);
  EXPECT_TRUE(timer->active);
  EXPECT_EQ(timer->intervalNs, 1'000'000u);  // the grant's expiry has passed
  shutdownMcp(mcp);
}

// A refresh wake that comes once the shutdown has stopped the refresh and the host no longer
// runs (its clock then answers not valid) does nothing, instead of ending the process for the
// clock it lost.
TEST_F(McpHostCallbacksTest, ARefreshWakeAfterTheShutdownWithTheHostGoneDoesNothing) {
  mcp::McpManagementState management;
  management.present = true;
  services_.io = posixStoreIo();
  ApplicationCompletion completion;
  McpComposition mcp;
  ASSERT_TRUE(composeMcpOnStart(mcp, management, services_, completion, {}).has_value());
  shutdownMcp(mcp);
  ASSERT_TRUE(mcp.refresh.stopping);
  services_.available = 0;
  ASSERT_FALSE(callbacks_.readClock(callbacks_.hostContext).valid);
  handleMcpRefreshWake(mcp);
  EXPECT_EQ(mcp.refresh.attempt, nullptr);
  EXPECT_FALSE(mcp.refresh.retryAtMs.has_value());
}

}  // namespace
}  // namespace app::shell
