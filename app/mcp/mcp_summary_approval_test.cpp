// The approval and secret-capture callbacks over real registry files: a second approval of
// unchanged settings writes nothing, a secret target is matched by its exact name, a secret for
// a name the server does not declare is not captured; and the active authorization record: one
// attempt at a time, its phases, and a confidential client without its secret never starting.
#include <gtest/gtest.h>

#include "app/mcp/mcp_authorization_callbacks.h"
#include "app/mcp/mcp_command_fixture_test.h"

namespace app::mcp {
namespace {

using testing::McpCommandTest;
using testing::Samples;
using P = McpAuthorizationPhase;

// Adds to the shared command fixture a shortcut to the in-memory document generation and a builder
// for a server awaiting sign-in. Tests seed a registry and its secrets first and call
// openManagement after that, then drive the callbacks through management_.
class McpSummaryApprovalTest : public McpCommandTest {
 protected:
  std::uint64_t generation() const { return management_->registry.document.generation; }
  // A pre-registered confidential client, its secret stored, waiting for its consent.
  McpServerRecord signInNeeded() {
    // Only the record is built here. The tests that use it put the secret's value under
    // "tracker/client" themselves, before opening management.
    McpServerRecord s = samples_.oauth("tracker", "tracker");
    McpOAuthState& o = *s.auth.oauth;
    o.status = kOAuthConsentRequired;
    o.consent.reset();
    o.grant.reset();
    return s;
  }
  Samples samples_;
};

TEST_F(McpSummaryApprovalTest, ASecondApprovalOfUnchangedSettingsWritesNothing) {
  McpServerRecord s = samples_.stdio("files", "files");
  s.connection_approval.reset();
  // The document starts at generation 4, so the first approval must expect 4 and moves it to 5.
  // The second expects 5 and leaves it there, which makes 4 stale for the last call.
  seed(testing::documentOf(4, {s}));
  openManagement();
  ASSERT_EQ(commitConnectionApproval(*management_, 4, "files"), McpMutationOutcome::saved);
  EXPECT_EQ(generation(), 5u);
  ASSERT_TRUE(server(0)->connection_approval);
  // The fingerprint is computed again from the saved record, so this holds only if the approval
  // covers the settings as they were stored.
  EXPECT_EQ(server(0)->connection_approval->fingerprint, mcpConnectionApprovalFingerprint(*server(0)));
  const std::string approved = registryText();
  EXPECT_EQ(commitConnectionApproval(*management_, 5, "files"), McpMutationOutcome::unchanged);
  EXPECT_EQ(generation(), 5u);
  // Comparing the whole text also catches a rewrite that left the generation alone.
  EXPECT_EQ(registryText(), approved);
  // An expected generation that is no longer the document's is stale.
  EXPECT_EQ(commitConnectionApproval(*management_, 4, "files"), McpMutationOutcome::staleGeneration);
}

TEST_F(McpSummaryApprovalTest, ASecretTargetIsMatchedByItsExactNameAndKind) {
  McpServerRecord stdio = samples_.stdio("files", "files");
  stdio.auth.kind = "static";
  stdio.transport.environment = {{"API_TOKEN", std::nullopt}};
  // Approved after the edits above, so that the approval matches the final settings. An outdated
  // one would make the server refuse its secret targets and spoil the cases that should apply.
  samples_.approve(stdio);
  McpServerRecord http = samples_.http("docs", "docs", testing::locator('a'));
  seed(testing::documentOf(2, {stdio, http}));
  put(testing::locator('a'), "header-secret");
  openManagement();
  struct Case {
    std::string_view server;
    McpSecretTarget target;
    bool applies;
  };
  // Kind 0 goes with an environment entry, 1 with a header and 2 with an OAuth client secret,
  // which has no name. Each refused row differs from an accepted one in letter case or kind, so
  // neither a loose name match nor a right name under the wrong kind can pass.
  const Case cases[] = {{"files", {0, "API_TOKEN"}, true},
                        {"files", {0, "api_token"}, false},
                        {"files", {1, "API_TOKEN"}, false},
                        {"docs", {1, "Authorization"}, true},
                        {"docs", {1, "authorization"}, false},
                        {"docs", {0, "Authorization"}, false},
                        {"docs", {2, ""}, false}};
  for (const Case& c : cases) {
    const std::optional<Error> e = checkSecretTarget(*management_, 2, c.server, c.target);
    EXPECT_EQ(!e.has_value(), c.applies) << c.server << " " << c.target.name;
    if (e) {
      EXPECT_EQ(*e, Error::McpManagementUnavailable);
    }
  }
  // The same target was accepted above with generation 2; only the stale 1 makes it fail.
  EXPECT_EQ(checkSecretTarget(*management_, 1, "files", {0, "API_TOKEN"}), Error::McpManagementUnavailable);
}

TEST(McpNamedEntry, TheFirstEntryWhoseNameIsByteEqualIsFound) {
  // "TOKEN" appears twice on purpose, at 1 and 2, and the lookup must return 1. The name with a
  // trailing space shows that nothing is trimmed.
  const McpNamedCredential entries[] = {{"API_KEY", std::nullopt}, {"TOKEN", std::nullopt}, {"TOKEN", std::nullopt}};
  const struct {
    std::string_view name;
    McpNamedEntryIndex expected;
  } cases[] = {{"API_KEY", {0, true}}, {"TOKEN", {1, true}}, {"token", {0, false}}, {"TOKEN ", {0, false}}, {"", {0, false}}};
  for (const auto& c : cases) {
    const McpNamedEntryIndex got = findNamedEntry(entries, c.name);
    EXPECT_EQ(got.found, c.expected.found) << c.name;
    // The index is compared only for a hit; the 0 in the rows that expect no match is a filler.
    if (c.expected.found) {
      EXPECT_EQ(got.index, c.expected.index) << c.name;
    }
  }
  EXPECT_FALSE(findNamedEntry({}, "TOKEN").found);
}

TEST_F(McpSummaryApprovalTest, ASecretForANameTheServerDoesNotDeclareIsNotCaptured) {
  McpServerRecord stdio = samples_.stdio("files", "files");
  stdio.auth.kind = "static";
  stdio.transport.environment = {{"API_TOKEN", std::nullopt}};
  samples_.approve(stdio);
  seed(testing::documentOf(2, {stdio}));
  openManagement();
  const std::string before = registryText();
  // A writable buffer, because the capture overwrites the caller's bytes in place.
  std::string secret = "s3cret";
  EXPECT_EQ(captureConnectionSecret(*management_, 2, "files", "OTHER_TOKEN", std::span<char>(secret.data(), secret.size())),
            McpMutationOutcome::unchanged);
  // All six bytes are zeroed although the capture was refused, so a caller cannot use the buffer
  // to try again.
  EXPECT_EQ(secret, std::string(6, '\0'));
  EXPECT_EQ(registryText(), before);
  // Filled again because the refused call wiped it.
  secret = "s3cret";
  ASSERT_EQ(captureConnectionSecret(*management_, 2, "files", "API_TOKEN", std::span<char>(secret.data(), secret.size())),
            McpMutationOutcome::saved);
  EXPECT_EQ(secret, std::string(6, '\0'));
  EXPECT_EQ(generation(), 3u);
  // The entry was declared without a reference, so the capture must have added one, and the secret
  // must be stored under it.
  ASSERT_TRUE(server(0)->transport.environment[0].credential_ref);
  EXPECT_TRUE(stored(*server(0)->transport.environment[0].credential_ref));
}

TEST_F(McpSummaryApprovalTest, OneAttemptAtATimeThroughItsPhases) {
  McpServerRecord s = signInNeeded();
  seed(testing::documentOf(2, {s}));
  put("tracker/client", "cs");
  openManagement();
  McpAttemptBegin first = beginAuthorizationAttempt(*management_, 2, "tracker");
  ASSERT_TRUE(first.started);
  const std::string id(first.description.operationId);
  // 9 characters of "mcp-auth-" and 16 hexadecimal digits make 25.
  EXPECT_EQ(id.size(), 25u);
  EXPECT_EQ(id.substr(0, 9), "mcp-auth-");
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 9), std::string::npos);
  EXPECT_FALSE(beginAuthorizationAttempt(*management_, 2, "tracker").started);

  EXPECT_FALSE(advanceAttemptPhase(*management_, id, P::awaitingCallback));  // not from started
  // A well-formed id that is not the active one moves nothing: the next line still finds the
  // attempt in its first phase and takes it to prepared.
  EXPECT_FALSE(advanceAttemptPhase(*management_, "mcp-auth-0000000000000000", P::prepared));
  EXPECT_TRUE(advanceAttemptPhase(*management_, id, P::prepared));
  EXPECT_TRUE(advanceAttemptPhase(*management_, id, P::awaitingCallback));
  EXPECT_TRUE(advanceAttemptPhase(*management_, id, P::ended));
  // Ending is accepted once; repeating it is refused and the phase stays ended.
  EXPECT_FALSE(advanceAttemptPhase(*management_, id, P::ended));
  EXPECT_EQ(management_->activeAuthorization.phase, P::ended);
  // An ended attempt still holds its place until it is abandoned.
  EXPECT_FALSE(beginAuthorizationAttempt(*management_, 2, "tracker").started);
  // Only the holder's own id frees the place, so a late call for another attempt cannot drop this
  // one.
  EXPECT_FALSE(abandonAuthorizationAttempt(*management_, "mcp-auth-0000000000000000"));
  EXPECT_TRUE(abandonAuthorizationAttempt(*management_, id));
  EXPECT_FALSE(management_->activeAuthorization.present);
  EXPECT_FALSE(abandonAuthorizationAttempt(*management_, id));
  // With the place free the same server can start again, and the expected generation is still 2.
  EXPECT_TRUE(beginAuthorizationAttempt(*management_, 2, "tracker").started);
}

TEST_F(McpSummaryApprovalTest, AConfidentialClientWithoutItsStoredSecretCannotStart) {
  struct Case {
    std::string_view method;
    bool secretRef;
    bool starts;
  };
  // The flag controls both the reference in the record and the stored value. The first row needs a
  // secret and has no reference, so it must not start; the last uses "none" and starts without
  // one.
  for (const Case c : {Case{"client_secret_post", false, false}, Case{"client_secret_post", true, true},
                       Case{"none", false, true}}) {
    McpServerRecord s = samples_.oauth("tracker", "tracker");
    McpOAuthState& o = *s.auth.oauth;
    o.status = kOAuthConsentRequired;
    o.consent.reset();
    o.grant.reset();
    o.registration.token_endpoint_auth_method = c.method;
    if (!c.secretRef) o.registration.client_secret_ref.reset();
    // Comes after the method and the reference are set, so the approval is made for the record as
    // this row seeds it.
    samples_.approve(s);
    seed(testing::documentOf(2, {s}));
    if (c.secretRef) put("tracker/client", "cs");
    openManagement();
    EXPECT_EQ(beginAuthorizationAttempt(*management_, 2, "tracker").started, c.starts) << c.method << c.secretRef;
    // GoogleTest sets the fixture up once per test, not per row, so the loop renews it by hand.
    // Ending on SetUp leaves a live fixture for the framework's own final TearDown.
    TearDown();
    SetUp();
  }
}

// A reauthorization demand deferred while the server was being authorized is owed a wake; the
// end of the attempt sends it.
TEST_F(McpSummaryApprovalTest, AbandoningAnAttemptSendsTheWakeADeferredDemandIsOwed) {
  McpServerRecord s = signInNeeded();
  seed(testing::documentOf(2, {s}));
  put("tracker/client", "cs");
  openManagement();
  McpAttemptBegin begun = beginAuthorizationAttempt(*management_, 2, "tracker");
  ASSERT_TRUE(begun.started);
  int wakes = 0;
  // The counter travels as the context pointer and must outlive the notifier's use. Installing it
  // after the attempt began keeps earlier wakes out of the count.
  management_->authority.notifier = McpCompletionNotifier{&wakes, [](void* c) noexcept {
                                                            ++*static_cast<int*>(c);
                                                            return true;
                                                          }};
  // Set by hand to stand for a deferred demand, so the test needs no real one.
  management_->wakePending = true;
  ASSERT_TRUE(abandonAuthorizationAttempt(*management_, begun.description.operationId));
  EXPECT_FALSE(management_->wakePending);
  // Requires at least one wake and leaves the exact number open.
  EXPECT_GT(wakes, 0);
}


}  // namespace
}  // namespace app::mcp
