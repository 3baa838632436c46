// Which servers an authorization attempt may start for, over real registry files: each case
// differs from a startable server in one respect, so a start check that is missing shows; the
// refused ones start nothing and leave no active authorization behind.
#include <gtest/gtest.h>

#include <functional>

#include "app/mcp/mcp_authorization_callbacks.h"
#include "app/mcp/mcp_command_fixture_test.h"

namespace app::mcp {
namespace {

using testing::McpCommandTest;
using testing::Samples;

// The two tests run their cases in a loop inside one test body. samples_ belongs to this derived
// fixture object, so it outlives the TearDown and SetUp that the loops call between cases, while
// the base fixture's state is set up anew.
class McpAttemptStartTest : public McpCommandTest {
 protected:
  Samples samples_;
};

// A case can act at two moments: change edits the document before it is written and loaded, loaded
// edits the live registry afterwards. The second is for states such as a missing OAuth record or a
// URL that differs from the approved one.
TEST_F(McpAttemptStartTest, AnAttemptStartsOnlyForAnApprovedOAuthServerThatNeedsSignInWhileNoOperationIsOpen) {
  struct Case {
    const char* name;
    // Changes the server to authorize ("tracker") or the document around it.
    std::function<void(McpServerRecord&, McpSettingsDocument&, Samples&)> change;
    // Expected for three results alike: the answer of canStartAuthorization, the started flag of
    // the attempt, and whether an active authorization is present afterwards.
    bool starts;
    // Changes the registry as loaded, in memory: states that start-up would not load as they stand.
    std::function<void(McpManagementState&)> loaded = nullptr;
  };
  // Returns a reference, so a case edits the live registry and not a copy. Index 0 is the server
  // to authorize because the loop lists it first in the document.
  const auto tracker = [](McpManagementState& m) -> McpServerRecord& { return m.registry.document.servers[0]; };
  const Case cases[] = {
      {"consent_required", [](McpServerRecord&, McpSettingsDocument&, Samples&) {}, true},
      {"client_registration_required",
       [](McpServerRecord& s, McpSettingsDocument&, Samples&) {
         // The loop's record comes with a registered client. Everything that identifies that
         // client is taken back here, so the record agrees with a status that says registration is
         // still to come.
         McpOAuthState& o = *s.auth.oauth;
         o.status = kOAuthClientRegistrationRequired;
         o.registration.kind = kOpDynamicRegistration;
         o.registration.client_id.reset();
         o.registration.token_endpoint_auth_method.reset();
         o.registration.client_secret_ref.reset();
         o.registration.issuer.reset();
         o.registration.client_credential_revision = 0;
       },
       true},
      {"reauth_required",
       [](McpServerRecord& s, McpSettingsDocument&, Samples&) { s.auth.oauth->status = kOAuthReauthRequired; }, true},
      {"ready with its grant",
       [](McpServerRecord& s, McpSettingsDocument&, Samples& samples) { s = samples.oauth("tracker", "tracker"); },
       false},
      {"without a connection approval",
       [](McpServerRecord& s, McpSettingsDocument&, Samples&) { s.connection_approval.reset(); }, false},
      {"while another server's refresh operation is open",
       [](McpServerRecord&, McpSettingsDocument& d, Samples& samples) {
         // The operation belongs to servers[1], so the tracker itself stays startable. What
         // refuses the start is the document's single operation slot being taken.
         d.oauth_operation = samples.refreshOf(d.servers[1]);
       },
       false},
      {"awaiting_tokens under its consent",
       [](McpServerRecord& s, McpSettingsDocument&, Samples& samples) {
         // The loop has already cleared consent and grant, so the case begins again from a full
         // sample and drops the grant alone.
         s = samples.oauth("tracker", "tracker");
         s.auth.oauth->status = kOAuthAwaitingTokens;
         s.auth.oauth->grant.reset();
       },
       true},
      {"a server the registry does not hold", [](McpServerRecord& s, McpSettingsDocument&, Samples&) { s.id = "tracker2"; },
       false},
      {"a registry in recovery", [](McpServerRecord&, McpSettingsDocument&, Samples&) {}, false,
       [](McpManagementState& m) { m.registry.recovery = 1; }},
      {"a registry not loaded", [](McpServerRecord&, McpSettingsDocument&, Samples&) {}, false,
       [](McpManagementState& m) { m.registry.loaded = false; }},
      {"without its OAuth record", [](McpServerRecord&, McpSettingsDocument&, Samples&) {}, false,
       [tracker](McpManagementState& m) { tracker(m).auth.oauth.reset(); }},
      {"an approval that no longer matches the declaration", [](McpServerRecord&, McpSettingsDocument&, Samples&) {},
       false, [tracker](McpManagementState& m) { tracker(m).transport.url = "https://elsewhere.example.com/mcp"; }},
      {"over stdio", [](McpServerRecord&, McpSettingsDocument&, Samples&) {}, false,
       [tracker](McpManagementState& m) { tracker(m).transport.kind = "stdio"; }},
      {"with a static header instead of OAuth", [](McpServerRecord&, McpSettingsDocument&, Samples&) {}, false,
       [tracker](McpManagementState& m) { tracker(m).auth.kind = "static"; }},
      // The user must capture the client secret first.
      {"a confidential client without its secret",
       [](McpServerRecord& s, McpSettingsDocument&, Samples&) { s.auth.oauth->registration.client_secret_ref.reset(); },
       false},
      {"a public client needs no secret",
       [](McpServerRecord& s, McpSettingsDocument&, Samples&) {
         // The case before drops the secret alone and is refused. Here the method becomes "none"
         // as well, and that makes the same missing secret acceptable.
         McpOAuthRegistration& reg = s.auth.oauth->registration;
         reg.token_endpoint_auth_method = "none";
         reg.client_secret_ref.reset();
       },
       true},
  };
  for (const Case& c : cases) {
    McpServerRecord s = samples_.oauth("tracker", "tracker");
    McpOAuthState& o = *s.auth.oauth;
    // The baseline that each case departs from: a server waiting for consent, with neither consent
    // nor grant.
    o.status = kOAuthConsentRequired;
    o.consent.reset();
    o.grant.reset();
    McpSettingsDocument document = testing::documentOf(2, {s, samples_.oauth("other", "other")});
    c.change(document.servers[0], document, samples_);
    // Approved after the change, so the approval covers the record as the case left it. The
    // condition keeps the case that removed its approval from getting a new one. A mismatch
    // between approval and declaration therefore has to be made later, through loaded.
    if (document.servers[0].connection_approval) samples_.approve(document.servers[0]);
    put("tracker/client", "cs");
    put("other/client", "cs");
    // The other server keeps its grant, so it gets access and refresh values too; the baseline
    // tracker has no grant and needs only its client's.
    put("other/access", "at");
    put("other/refresh", "rt");
    // An operation is put in place as a refresh would have written it: one left over from an
    // earlier run is settled at start-up.
    const std::optional<McpOAuthOperation> operation = document.oauth_operation;
    document.oauth_operation.reset();
    seed(document);
    openManagement();
    // These three assertions come before the in-memory changes, some of which alter the same
    // fields. They show that the seeded document loaded normally, so a refusal below comes from
    // the case and not from a failed load.
    ASSERT_TRUE(management_->registry.loaded) << c.name;
    ASSERT_EQ(management_->registry.document.generation, 2u) << c.name;
    ASSERT_EQ(management_->registry.recovery, 0) << c.name;
    // Empty for every case but the one with an open refresh, where it restores the operation held
    // back from the seeded document.
    management_->registry.document.oauth_operation = operation;
    if (c.loaded) c.loaded(*management_);
    // Asked before the attempt begins, because a successful begin marks an authorization as
    // active. The 2 is the generation the document was seeded with.
    EXPECT_EQ(canStartAuthorization(*management_, 2, "tracker"), c.starts) << c.name;
    const McpAttemptBegin begun = beginAuthorizationAttempt(*management_, 2, "tracker");
    EXPECT_EQ(begun.started, c.starts) << c.name;
    // A refusal is not an error: it is told by started being false, with error left empty.
    EXPECT_FALSE(begun.error.has_value()) << c.name;
    EXPECT_EQ(management_->activeAuthorization.present, c.starts) << c.name;
    // Gives the next case a fresh fixture. The order matters: the framework's own SetUp precedes
    // the first case, and its TearDown closes the SetUp made after the last one.
    TearDown();
    SetUp();
  }
}

// A startable server waits while the registry is busy: a commit pending, a runtime rebind under
// way, or another attempt present.
TEST_F(McpAttemptStartTest, NoAttemptStartsWhileTheRegistryIsBusy) {
  struct Case {
    const char* name;
    // Applied to the loaded state once the server has been shown to be startable.
    std::function<void(McpManagementState&)> busy;
  };
  const Case cases[] = {
      {"a commit pending", [](McpManagementState& m) { m.commitPending = 1; }},
      {"a runtime rebind", [](McpManagementState& m) { m.runtimeRebindState = 1; }},
      {"the registry unavailable", [](McpManagementState& m) { m.registry.available = false; }},
      {"the coordinator stopping", [](McpManagementState& m) { m.shuttingDown = true; }},
  };
  for (const Case& c : cases) {
    McpServerRecord s = samples_.oauth("tracker", "tracker");
    McpOAuthState& o = *s.auth.oauth;
    o.status = kOAuthConsentRequired;
    o.consent.reset();
    o.grant.reset();
    seed(testing::documentOf(2, {s}));
    put("tracker/client", "cs");
    openManagement();
    // The control for the case: the same server can start just before the change, so the refusal
    // that follows is due to the busy state alone.
    ASSERT_TRUE(canStartAuthorization(*management_, 2, "tracker")) << c.name;
    c.busy(*management_);
    EXPECT_FALSE(canStartAuthorization(*management_, 2, "tracker")) << c.name;
    EXPECT_FALSE(beginAuthorizationAttempt(*management_, 2, "tracker").started) << c.name;
    EXPECT_FALSE(management_->activeAuthorization.present) << c.name;
    // All four fields are put back whichever one the case set, so the teardown runs with the
    // values of an idle registry.
    management_->commitPending = 0;
    management_->runtimeRebindState = 0;
    management_->registry.available = true;
    management_->shuttingDown = false;
    TearDown();
    SetUp();
  }
}

}  // namespace
}  // namespace app::mcp
