// An authorization attempt's texts live in memory that lives as long as the attempt: every
// text it holds, each scope of its configured list included, is given back through the
// attempt's own memory, never through memory of the call that made it.
#include <gtest/gtest.h>

#include "app/mcp/mcp_oauth_worker.h"
#include "app/mcp/mcp_refresh_fixture_test.h"

namespace app::mcp {
namespace {

class McpAttemptMemoryTest : public testing::McpRefreshSchedulerTest {};

// A sign-in after a refused refresh asks again for the scopes of the first one's consent;
// scopes longer than a string's own small buffer have blocks of their own.
TEST_F(McpAttemptMemoryTest, TheConfiguredScopesOfASignInAreTheAttemptsOwn) {
  fake_.setScopes({"https://mcp.example.test/scopes/files.read", "https://mcp.example.test/scopes/files.write"});
  authorized();
  ASSERT_FALSE(HasFatalFailure());
  // A refused refresh asks for a new sign-in; the consent stays.
  fake_.setKnob("token", {.status = 400, .error = "invalid_grant"});
  now_ = *oauth().grant->expires_at_unix_ms + 1;
  ASSERT_TRUE(refreshNow());
  ASSERT_EQ(oauth().status, kOAuthReauthRequired);
  fake_.setKnob("token", {});
  ASSERT_TRUE(oauth().consent);
  ASSERT_EQ(oauth().consent->scopes.size(), 2u);

  opened_.clear();
  ASSERT_EQ(authorizeMcpServer(runtime(), management_->registry.document.generation, server(0)->id).code, 0);
  ASSERT_NE(runtime().currentAttempt, nullptr);
  McpAuthorizationAttempt& a = *runtime().currentAttempt;
  ASSERT_EQ(a.configuredScopes.size(), 2u);
  EXPECT_EQ(a.configuredScopes[0], "https://mcp.example.test/scopes/files.read");
  std::pmr::memory_resource* const own = &a.memory;
  EXPECT_EQ(a.configuredScopes.get_allocator().resource(), own);
  for (const std::pmr::string& scope : a.configuredScopes) EXPECT_EQ(scope.get_allocator().resource(), own) << scope;
  for (const std::pmr::string* text : {&a.operationId, &a.serverId, &a.serverUrl, &a.registrationMode}) {
    EXPECT_EQ(text->get_allocator().resource(), own) << *text;
  }

  // Cancelled while its callback worker waits for the browser, the attempt ends and its texts
  // go back through its memory.
  ASSERT_TRUE(stepUntil([&] { return !opened_.empty(); }));
  ASSERT_NE(runtime().currentAttempt, nullptr);
  const std::string operationId(runtime().currentAttempt->operationId);
  EXPECT_EQ(cancelMcpAuthorization(runtime(), operationId), 5);
  EXPECT_EQ(runtime().currentAttempt, nullptr);
}

}  // namespace
}  // namespace app::mcp
