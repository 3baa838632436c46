// The step after the consent: the waiting state recorded, the authorization URL written into the
// listener and opened in the browser, and the callback worker started; an issuer the protected
// resource does not name, a browser that does not open, or a listener whose URL was already
// built end the attempt instead.
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "app/mcp/mcp_oauth_worker.h"
#include "app/mcp/mcp_refresh_fixture_test.h"
#include "tests/support/matchers.h"

namespace app::mcp {
namespace {

using testing_support::ErrorIs;

class McpAuthorizationPageTest : public testing::McpRefreshSchedulerTest {
 protected:
  void SetUp() override {
    McpRefreshSchedulerTest::SetUp();
    runtime().host.openUrl = &McpAuthorizationPageTest::openPage;
    runtime().host.showConfirmationPrompt = &McpAuthorizationPageTest::consent;
  }
  static bool openPage(void* self, std::string_view url) noexcept {
    auto* t = static_cast<McpAuthorizationPageTest*>(self);
    ++t->opens_;
    if (!t->browserWorks_) return false;
    t->opened_ = std::string(url);
    return true;
  }
  // The consent is shown once discovery has found the servers: the test may change what it
  // found before confirming.
  static std::uint8_t consent(void* self, std::string_view, std::string_view, std::string_view) noexcept {
    auto* t = static_cast<McpAuthorizationPageTest*>(self);
    if (t->beforeConfirming_ && t->runtime().currentAttempt && t->runtime().currentAttempt->discovery) {
      t->beforeConfirming_(*t->runtime().currentAttempt->discovery);
    }
    return 0;
  }
  void start() {
    createOAuthServer();
    ASSERT_FALSE(HasFatalFailure());
    opened_.clear();
    ASSERT_EQ(authorizeMcpServer(runtime(), management_->registry.document.generation, server(0)->id).code, 0);
  }

  int opens_ = 0;
  bool browserWorks_ = true;
  std::function<void(McpDiscoveryResult&)> beforeConfirming_;
};

TEST_F(McpAuthorizationPageTest, TheOpenedUrlIsTheListenersAndASecondOpeningIsRefused) {
  start();
  ASSERT_TRUE(stepUntil([&] { return !opened_.empty(); }));
  ASSERT_NE(runtime().currentAttempt, nullptr);
  McpAuthorizationAttempt& a = *runtime().currentAttempt;
  ASSERT_NE(a.listener, nullptr);
  ASSERT_NE(a.discovery, nullptr);
  const oauth::McpCallbackListener& l = *a.listener;
  EXPECT_EQ(std::string_view(l.authorizationUrl, l.authorizationUrlLength), opened_);
  EXPECT_EQ(std::string_view(l.expectedIssuer, l.issuerLength), a.discovery->server.issuer);
  EXPECT_EQ(l.issuerRequired != 0, a.discovery->server.issParameterSupported);
  EXPECT_EQ(opened_.rfind(a.discovery->server.authorizationEndpoint, 0), 0u) << opened_;
  EXPECT_EQ(opened_.find(std::string_view(l.pkce.code_verifier, oauth::kPkceFieldBytes)), std::string::npos);

  // The listener's URL is built: the same attempt is not opened twice.
  const std::string first = opened_;
  EXPECT_THAT(openMcpAuthorizationPage(runtime(), a), ErrorIs(Error::InvalidAuthorizationRequest));
  EXPECT_EQ(opens_, 1);
  EXPECT_EQ(std::string_view(l.authorizationUrl, l.authorizationUrlLength), first);

  EXPECT_EQ(cancelMcpAuthorization(runtime(), std::string(a.operationId)), 5);
}

TEST_F(McpAuthorizationPageTest, AnIssuerTheResourceDoesNotNameOpensNoPage) {
  beforeConfirming_ = [](McpDiscoveryResult& d) {
    for (std::pmr::string& named : d.resource.authorizationServers) named.append("/other");
  };
  start();
  ASSERT_TRUE(stepUntil([&] { return runtime().currentAttempt == nullptr; }));
  EXPECT_EQ(opens_, 0);
  EXPECT_TRUE(opened_.empty());
}

TEST_F(McpAuthorizationPageTest, ABrowserThatDoesNotOpenEndsTheAttempt) {
  browserWorks_ = false;
  start();
  ASSERT_TRUE(stepUntil([&] { return runtime().currentAttempt == nullptr; }));
  EXPECT_EQ(opens_, 1);
  EXPECT_FALSE(management_->activeAuthorization.present);
}

}  // namespace
}  // namespace app::mcp
