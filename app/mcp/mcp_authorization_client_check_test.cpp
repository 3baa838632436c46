// A sign-in whose client the authorization server cannot take ends right after discovery: no
// consent prompt, no browser, no request to the server's registration or token endpoint, and the
// active authorization is gone.
#include <gtest/gtest.h>

#include "app/mcp/mcp_refresh_fixture_test.h"

namespace app::mcp {
namespace {

class McpAuthorizationClientCheckTest : public testing::McpRefreshSchedulerTest {};

TEST_F(McpAuthorizationClientCheckTest, APreRegisteredClientWithAMethodTheServerDoesNotListEndsAfterDiscovery) {
  struct Case {
    const char* offered;     // the one method the authorization server lists
    const char* configured;  // the client's
  };
  const Case cases[] = {
      {"client_secret_post", "client_secret_basic"},
      {"client_secret_basic", "client_secret_post"},
      {"client_secret_post", "none"},
      {"client_secret_basic", "client_secret_basic"},  // the server takes it: the prompt comes
  };
  std::uint64_t generation = 0;
  for (const Case& c : cases) {
    fake_.setAuthMethod(c.offered);
    const std::string expected = std::to_string(generation);
    const std::string payload =
        R"({"displayName":"Tracker","endpoint":")" + fake_.url("/mcp") +
        R"(","headerNames":[],"negotiation":"compat_only","timeoutMs":30000,"authMode":"oauth",)"
        R"("registration":{"kind":"pre_registered","clientId":"client-1","tokenEndpointAuthMethod":")" +
        c.configured + R"("},"expectedDesiredGeneration":")" + expected + R"("})";
    const std::string created = call("orvane.mcp.createHttpServer", payload);
    ASSERT_NE(created.find(R"("outcome":"saved")"), std::string::npos) << created;
    generation = management_->registry.document.generation;
    const McpServerRecord& s = management_->registry.document.servers.back();
    const std::string id(s.id);
    if (std::string_view(c.configured) != "none") {
      const std::string captured =
          call("orvane.mcp.captureSecret", R"({"serverId":")" + id + R"(","expectedDesiredGeneration":")" +
                                               std::to_string(generation) +
                                               R"(","slot":{"kind":"oauth_client_secret","name":null},"secret":"s3cret"})");
      ASSERT_NE(captured.find(R"("outcome":"saved")"), std::string::npos) << captured;
      generation = management_->registry.document.generation;
    }
    const std::size_t requestsBefore = fake_.http().requests().size();
    prompts_.clear();
    opened_.clear();
    promptAnswer_ = 1;  // declined, so that the sound case ends at its prompt
    ASSERT_EQ(authorizeMcpServer(runtime(), generation, id).code, 0) << c.configured;
    ASSERT_TRUE(stepUntil([&] { return runtime().currentAttempt == nullptr; })) << c.configured;
    const bool taken = std::string_view(c.offered) == c.configured;
    EXPECT_EQ(prompts_.size(), taken ? 1u : 0u) << c.offered << " / " << c.configured;
    EXPECT_TRUE(opened_.empty()) << c.configured;
    const auto requests = fake_.http().requests();
    for (std::size_t i = requestsBefore; i < requests.size(); ++i) {
      EXPECT_TRUE(requests[i].target != "/register" && requests[i].target != "/token") << requests[i].target;
    }
    EXPECT_FALSE(management_->activeAuthorization.present) << c.configured;
  }
}

}  // namespace
}  // namespace app::mcp
