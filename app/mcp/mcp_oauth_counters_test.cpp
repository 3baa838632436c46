// The counters an OAuth record carries, at their largest value: a consent epoch or a client
// credential revision that cannot be advanced refuses the change instead of wrapping to 0, and
// writes nothing (real registry files and the file credential store).
#include <gtest/gtest.h>

#include <limits>

#include "app/mcp/mcp_authorization_callbacks.h"
#include "app/mcp/mcp_command_fixture_test.h"
#include "app/mcp/mcp_oauth_transitions.h"

namespace app::mcp {
namespace {

using testing::McpCommandTest;
using testing::Samples;
using P = McpAuthorizationPhase;

constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();

class McpOAuthCounterTest : public McpCommandTest {
 protected:
  // A pre-registered confidential client that needs a new sign-in; its last consent was given
  // under `epoch` and its client credential is at `revision`.
  McpServerRecord signInNeeded(std::uint64_t epoch, std::uint64_t revision,
                               std::string_view method = "client_secret_post") {
    McpServerRecord s = samples_.oauth("tracker", "tracker");
    McpOAuthState& o = *s.auth.oauth;
    o.status = kOAuthReauthRequired;
    o.grant.reset();
    o.registration.client_credential_revision = revision;
    o.registration.token_endpoint_auth_method = method;
    if (method == "none") o.registration.client_secret_ref.reset();
    samples_.approve(s);
    McpOAuthConsent& c = *o.consent;
    c.epoch = epoch;
    c.client_credential_revision = revision;
    c.fingerprint = kZeros;
    c.fingerprint = samples_.keep(*mcpOAuthConsentFingerprint(s, c));
    put("tracker/client", "cs");
    return s;
  }
  std::uint64_t generation() const { return management_->registry.document.generation; }
  const McpOAuthState& oauth() const { return *server(0)->auth.oauth; }

  // The consent the sign-in asks for now (another redirect than the stored one).
  McpAwaitingTokensRequest askedConsent() const {
    return {5, {"tracker", "https://tracker.example.com/mcp", "https://auth.example.com", scopes_,
                "http://127.0.0.1:41000/auth/callback"}};
  }

  static constexpr std::string_view kZeros = "0000000000000000000000000000000000000000000000000000000000000000";
  std::pmr::vector<std::pmr::string> scopes_ = {"read", "write"};
  Samples samples_;
};

TEST_F(McpOAuthCounterTest, TheNextConsentEpochIsRecordedOnlyWhileItCanBeRaised) {
  struct Case {
    std::uint64_t epoch;
    int code;  // 0 recorded, 1 refused
  };
  for (const Case c : {Case{kLargest - 1, 0}, Case{kLargest, 1}}) {
    seed(testing::documentOf(2, {signInNeeded(c.epoch, 1)}));
    openManagement();
    McpAttemptBegin begun = beginAuthorizationAttempt(*management_, 2, "tracker");
    ASSERT_TRUE(begun.started) << c.epoch;
    ASSERT_TRUE(advanceAttemptPhase(*management_, begun.description.operationId, P::prepared));
    const std::string before = registryText();

    EXPECT_EQ(enterAwaitingTokens(*management_, askedConsent()).code, c.code) << c.epoch;
    if (c.code == 0) {
      EXPECT_EQ(generation(), 3u);
      EXPECT_EQ(oauth().status, kOAuthAwaitingTokens);
      EXPECT_EQ(oauth().consent->epoch, kLargest);
    } else {
      EXPECT_EQ(generation(), 2u);
      EXPECT_EQ(oauth().status, kOAuthReauthRequired);
      EXPECT_EQ(oauth().consent->epoch, kLargest);
      EXPECT_EQ(registryText(), before) << "a refused consent writes nothing";
    }
    (void)abandonAuthorizationAttempt(*management_, begun.description.operationId);
  }
}

TEST_F(McpOAuthCounterTest, AClientSecretIsCapturedOnlyWhileItsRevisionCanBeRaised) {
  struct Case {
    std::uint64_t revision;
    const char* method;
    McpMutationOutcome outcome;
  };
  const Case cases[] = {
      {kLargest - 1, "client_secret_post", McpMutationOutcome::saved},
      {kLargest, "client_secret_post", McpMutationOutcome::unchanged},
      {1, "none", McpMutationOutcome::unchanged},  // a public client has no secret
  };
  for (const Case& c : cases) {
    seed(testing::documentOf(2, {signInNeeded(1, c.revision, c.method)}));
    openManagement();
    ASSERT_TRUE(management_->registry.loaded) << c.revision;
    const std::string before = registryText();
    std::string secret = "new-secret";
    auto outcome = captureClientSecret(*management_, 2, "tracker", std::span<char>(secret.data(), secret.size()));
    ASSERT_TRUE(outcome.has_value()) << c.revision;
    EXPECT_EQ(*outcome, c.outcome) << c.revision << " " << c.method;
    EXPECT_EQ(secret, std::string(10, '\0')) << "the secret handed in is wiped on every path";
    if (c.outcome == McpMutationOutcome::saved) {
      EXPECT_EQ(oauth().registration.client_credential_revision, kLargest);
      EXPECT_EQ(oauth().status, kOAuthConsentRequired);
      EXPECT_FALSE(oauth().consent);
    } else {
      EXPECT_EQ(generation(), 2u);
      EXPECT_EQ(oauth().registration.client_credential_revision, c.revision);
      EXPECT_EQ(registryText(), before) << "a refused capture writes nothing";
    }
  }
}

}  // namespace
}  // namespace app::mcp
