// When the connection summary is refused, over real registry files: a server whose only fault is
// a missing or outdated connection approval is described (that is what the approval is for),
// while a server named by the registry's OAuth operation, one being authorized, an unknown one
// or a stale generation gets McpManagementUnavailable. A client-secret target is refused the same
// way while its server is being authorized, and for a client that was registered dynamically.
#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "app/mcp/mcp_authorization_callbacks.h"
#include "app/mcp/mcp_command_fixture_test.h"

namespace app::mcp {
namespace {

using testing::McpCommandTest;
using testing::Samples;

class McpSummaryRefusalTest : public McpCommandTest {
 protected:
  // "files" (stdio, approval as the case leaves it), "tracker" (OAuth, waiting for its consent)
  // and "other" (OAuth, ready, with a refresh operation open when asked).
  void open(std::function<void(McpServerRecord&)> files, bool refreshOpen) {
    McpServerRecord stdio = samples_.stdio("files", "files");
    files(stdio);
    McpServerRecord tracker = samples_.oauth("tracker", "tracker");
    McpOAuthState& o = *tracker.auth.oauth;
    o.status = kOAuthConsentRequired;
    o.consent.reset();
    o.grant.reset();
    McpSettingsDocument document = testing::documentOf(3, {stdio, tracker, samples_.oauth("other", "other")});
    seed(document);
    put("tracker/client", "cs");
    put("other/client", "cs");
    put("other/access", "at");
    put("other/refresh", "rt");
    openManagement();
    ASSERT_TRUE(management_->registry.loaded);
    ASSERT_EQ(management_->registry.document.generation, 3u);
    // As a refresh of "other" would have written it (one left over from an earlier run is settled
    // at start-up).
    if (refreshOpen) management_->registry.document.oauth_operation = samples_.refreshOf(document.servers[2]);
  }
  std::expected<std::string_view, Error> describe(std::uint64_t generation, std::string_view id) {
    return describeConnection(*management_, generation, id, buffer_);
  }
  Samples samples_;
  std::array<char, 4096> buffer_{};
};

// The fingerprint of settings the server no longer has.
constexpr std::string_view kOutdated = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

TEST_F(McpSummaryRefusalTest, AServerWhoseOnlyFaultIsItsApprovalIsDescribed) {
  const std::function<void(McpServerRecord&)> approvals[] = {
      [](McpServerRecord& s) { s.connection_approval.reset(); },
      [](McpServerRecord& s) { s.connection_approval = McpConnectionApproval{kOutdated}; },
      [](McpServerRecord&) {},
  };
  for (const auto& approval : approvals) {
    open(approval, false);
    auto text = describe(3, "files");
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->substr(0, text->find('\n')), "Name: \"Local files\"");
    EXPECT_TRUE(describe(3, "tracker").has_value());
    TearDown();
    SetUp();
  }
}

TEST_F(McpSummaryRefusalTest, AServerUnderAnOperationOrAnAttemptOrAStaleGenerationIsNotDescribed) {
  open([](McpServerRecord& s) { s.connection_approval.reset(); }, true);
  EXPECT_EQ(describe(3, "other").error(), Error::McpManagementUnavailable);  // its refresh is open
  EXPECT_TRUE(describe(3, "files").has_value());
  EXPECT_EQ(describe(2, "files").error(), Error::McpManagementUnavailable);
  EXPECT_EQ(describe(4, "files").error(), Error::McpManagementUnavailable);
  EXPECT_EQ(describe(3, "nobody").error(), Error::McpManagementUnavailable);
  TearDown();
  SetUp();

  open([](McpServerRecord& s) { s.connection_approval.reset(); }, false);
  EXPECT_TRUE(describe(3, "tracker").has_value());
  EXPECT_FALSE(checkSecretTarget(*management_, 3, "tracker", {2, ""}).has_value());
  const McpAttemptBegin begun = beginAuthorizationAttempt(*management_, 3, "tracker");
  ASSERT_TRUE(begun.started);
  EXPECT_EQ(describe(3, "tracker").error(), Error::McpManagementUnavailable);
  EXPECT_EQ(checkSecretTarget(*management_, 3, "tracker", {2, ""}), Error::McpManagementUnavailable);
  EXPECT_TRUE(describe(3, "files").has_value());
  ASSERT_TRUE(abandonAuthorizationAttempt(*management_, begun.description.operationId));
  EXPECT_TRUE(describe(3, "tracker").has_value());
}

// The user supplies a client secret only for a client registered by hand: a dynamically registered
// one got its secret from the registration, so its secret is no target.
TEST_F(McpSummaryRefusalTest, AClientSecretIsATargetOnlyOfAPreRegisteredConfidentialClient) {
  struct Case {
    const char* name;
    std::string_view kind;
    std::string_view method;
    bool applies;
  };
  const Case cases[] = {{"pre-registered, client_secret_post", "pre_registered", "client_secret_post", true},
                        {"pre-registered, client_secret_basic", "pre_registered", "client_secret_basic", true},
                        {"pre-registered, none", "pre_registered", "none", false},
                        {"registered dynamically, client_secret_post", kOpDynamicRegistration, "client_secret_post", false}};
  for (const Case& c : cases) {
    McpServerRecord s = samples_.oauth("tracker", "tracker");
    McpOAuthState& o = *s.auth.oauth;
    o.status = kOAuthConsentRequired;
    o.consent.reset();
    o.grant.reset();
    o.registration.kind = c.kind;
    o.registration.token_endpoint_auth_method = c.method;
    if (c.method == "none") o.registration.client_secret_ref.reset();
    samples_.approve(s);
    seed(testing::documentOf(2, {s}));
    put("tracker/client", "cs");
    openManagement();
    ASSERT_TRUE(management_->registry.loaded) << c.name;
    ASSERT_EQ(management_->registry.document.generation, 2u) << c.name;
    const std::optional<Error> e = checkSecretTarget(*management_, 2, "tracker", {2, ""});
    EXPECT_EQ(!e.has_value(), c.applies) << c.name;
    if (e) {
      EXPECT_EQ(*e, Error::McpManagementUnavailable) << c.name;
    }
    TearDown();
    SetUp();
  }
}

// An approval that no longer matches the server's settings is what an approval mends: it is
// replaced by the fingerprint of the settings as they are.
TEST_F(McpSummaryRefusalTest, AnOutdatedApprovalIsReplaced) {
  open([](McpServerRecord& s) { s.connection_approval = McpConnectionApproval{kOutdated}; }, false);
  ASSERT_EQ(commitConnectionApproval(*management_, 3, "files"), McpMutationOutcome::saved);
  EXPECT_EQ(management_->registry.document.generation, 4u);
  const McpServerRecord& files = management_->registry.document.servers[0];
  ASSERT_TRUE(files.connection_approval);
  EXPECT_EQ(files.connection_approval->fingerprint, mcpConnectionApprovalFingerprint(files));
  EXPECT_EQ(commitConnectionApproval(*management_, 4, "files"), McpMutationOutcome::unchanged);
}

// A server with a fault besides its approval is neither described, nor approved, nor a secret
// target; an outdated approval counts as such a fault for the secret, which may only go to a
// server as it was approved.
TEST_F(McpSummaryRefusalTest, AServerWithAnotherFaultIsNeitherDescribedNorApprovedNorGivenASecret) {
  open([](McpServerRecord& s) {
         s.auth.kind = "static";
         s.transport.environment = {{"API_TOKEN", std::nullopt}};
         s.connection_approval = McpConnectionApproval{kOutdated};
       },
       false);
  const std::string before = registryText();
  EXPECT_EQ(checkSecretTarget(*management_, 3, "files", {0, "API_TOKEN"}), Error::McpManagementUnavailable);
  std::string secret = "s3cret";
  EXPECT_EQ(captureConnectionSecret(*management_, 3, "files", "API_TOKEN", std::span<char>(secret.data(), secret.size())),
            McpMutationOutcome::unchanged);
  EXPECT_EQ(secret, std::string(6, '\0'));
  EXPECT_EQ(registryText(), before);
  TearDown();
  SetUp();

  // A working folder that is not absolute is a transport fault.
  open([](McpServerRecord& s) {
         s.transport.cwd = "srv";
         s.connection_approval.reset();
       },
       false);
  const std::string unapproved = registryText();
  EXPECT_EQ(describe(3, "files").error(), Error::McpManagementUnavailable);
  EXPECT_EQ(commitConnectionApproval(*management_, 3, "files"), McpMutationOutcome::unchanged);
  EXPECT_EQ(management_->registry.document.generation, 3u);
  EXPECT_EQ(registryText(), unapproved);
}

// While a registry job is in flight, or the registry's last outcome is unknown, nothing is
// described or offered as a secret target, and an approval commits nothing.
TEST_F(McpSummaryRefusalTest, ABusyOrUnsettledRegistryRefusesTheSummaryTheTargetAndTheApproval) {
  open([](McpServerRecord& s) { s.connection_approval.reset(); }, false);
  ASSERT_TRUE(describe(3, "files").has_value());
  ASSERT_FALSE(checkSecretTarget(*management_, 3, "tracker", {2, ""}).has_value());
  management_->commitPending = 1;
  EXPECT_EQ(describe(3, "files").error(), Error::McpManagementUnavailable);
  EXPECT_EQ(checkSecretTarget(*management_, 3, "tracker", {2, ""}), Error::McpManagementUnavailable);
  management_->commitPending = 0;
  const std::string before = registryText();
  management_->registry.recovery = 2;
  EXPECT_EQ(describe(3, "files").error(), Error::McpManagementUnavailable);
  EXPECT_EQ(checkSecretTarget(*management_, 3, "tracker", {2, ""}), Error::McpManagementUnavailable);
  EXPECT_EQ(commitConnectionApproval(*management_, 3, "files"), McpMutationOutcome::unchanged);
  EXPECT_EQ(registryText(), before);
  management_->registry.recovery = 0;
  EXPECT_EQ(commitConnectionApproval(*management_, 3, "files"), McpMutationOutcome::saved);
}

// A captured header or environment secret is 1 to 16,384 bytes: an empty one or a longer one
// changes nothing and is wiped all the same.
TEST_F(McpSummaryRefusalTest, AnEmptyOrOverlongSecretIsNotCaptured) {
  McpServerRecord stdio = samples_.stdio("files", "files");
  stdio.auth.kind = "static";
  stdio.transport.environment = {{"API_TOKEN", std::nullopt}};
  samples_.approve(stdio);
  seed(testing::documentOf(2, {stdio}));
  openManagement();
  const std::string before = registryText();
  std::string secret;
  EXPECT_EQ(captureConnectionSecret(*management_, 2, "files", "API_TOKEN", std::span<char>(secret.data(), 0)),
            McpMutationOutcome::unchanged);
  secret.assign(kMcpCapturedSecretMaxBytes + 1, 's');
  EXPECT_EQ(captureConnectionSecret(*management_, 2, "files", "API_TOKEN", std::span<char>(secret.data(), secret.size())),
            McpMutationOutcome::unchanged);
  EXPECT_EQ(secret, std::string(kMcpCapturedSecretMaxBytes + 1, '\0'));
  EXPECT_EQ(registryText(), before);
  secret.assign(kMcpCapturedSecretMaxBytes, 's');
  EXPECT_EQ(captureConnectionSecret(*management_, 2, "files", "API_TOKEN", std::span<char>(secret.data(), secret.size())),
            McpMutationOutcome::saved);
  EXPECT_EQ(management_->registry.document.generation, 3u);
}

}  // namespace
}  // namespace app::mcp
