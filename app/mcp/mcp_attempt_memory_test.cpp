// An authorization attempt's texts live in memory that lives as long as the attempt: every
// text it holds, each scope of its configured list included, is given back through the
// attempt's own memory, never through memory of the call that made it.
#include <gtest/gtest.h>

#include "app/mcp/mcp_oauth_worker.h"
#include "app/mcp/mcp_refresh_fixture_test.h"

namespace app::mcp {
namespace {

class McpAttemptMemoryTest : public testing::McpRefreshSchedulerTest {
 protected:
  // The list and each of its texts live in the record's own arena.
  static void expectInTheRecordsArena(const oauth::ProtectedResourceMetadata& record,
                                      const std::pmr::vector<std::pmr::string>& scopes) {
    ASSERT_NE(record.memory, nullptr);
    std::pmr::memory_resource* const arena = record.memory.get();
    EXPECT_EQ(scopes.get_allocator().resource(), arena);
    for (const std::pmr::string& scope : scopes) EXPECT_EQ(scope.get_allocator().resource(), arena) << scope;
  }
};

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

  // The scopes asked for, the challenge's merged with the configured ones, replace the
  // challenge's in the discovery record, in the protected resource's own arena: the list
  // and each of its texts.
  ASSERT_TRUE(stepUntil([&] { return !opened_.empty(); }));
  ASSERT_NE(runtime().currentAttempt, nullptr);
  ASSERT_NE(runtime().currentAttempt->discovery, nullptr);
  const oauth::ProtectedResourceMetadata& resource = runtime().currentAttempt->discovery->resource;
  expectInTheRecordsArena(resource, resource.challengeScopes);
  EXPECT_EQ(resource.challengeScopes.size(), 2u);

  // Cancelled while its callback worker waits for the browser, the attempt ends and its texts
  // go back through its memory.
  const std::string operationId(runtime().currentAttempt->operationId);
  EXPECT_EQ(cancelMcpAuthorization(runtime(), operationId), 5);
  EXPECT_EQ(runtime().currentAttempt, nullptr);
}

// A challenge that names no scope, and no scope configured: the sign-in asks for the scopes the
// metadata supports, copied into the protected resource's arena, which lives as long as the
// attempt's discovery record.
TEST_F(McpAttemptMemoryTest, TheSupportedScopesASignInFallsBackToAreTheDiscoveryRecordsOwn) {
  fake_.setScopes({"https://mcp.example.test/scopes/files.read", "https://mcp.example.test/scopes/files.write"});
  fake_.setChallengeScope(false);
  createOAuthServer();
  opened_.clear();
  ASSERT_EQ(authorizeMcpServer(runtime(), management_->registry.document.generation, server(0)->id).code, 0);
  ASSERT_TRUE(stepUntil([&] { return !opened_.empty(); }));
  ASSERT_NE(runtime().currentAttempt, nullptr);
  ASSERT_NE(runtime().currentAttempt->discovery, nullptr);
  ASSERT_TRUE(runtime().currentAttempt->configuredScopes.empty());
  const oauth::ProtectedResourceMetadata& resource = runtime().currentAttempt->discovery->resource;
  ASSERT_EQ(resource.challengeScopes.size(), 2u);
  EXPECT_TRUE(std::equal(resource.challengeScopes.begin(), resource.challengeScopes.end(),
                         resource.scopesSupported.begin(), resource.scopesSupported.end()));
  EXPECT_NE(resource.challengeScopes[0].data(), resource.scopesSupported[0].data());  // a copy
  expectInTheRecordsArena(resource, resource.challengeScopes);
  // The authorization request asks for them.
  EXPECT_NE(opened_.find("scope=https%3A%2F%2Fmcp.example.test%2Fscopes%2Ffiles.read"), std::string::npos) << opened_;
  const std::string operationId(runtime().currentAttempt->operationId);
  EXPECT_EQ(cancelMcpAuthorization(runtime(), operationId), 5);
  EXPECT_EQ(runtime().currentAttempt, nullptr);
}

}  // namespace
}  // namespace app::mcp
