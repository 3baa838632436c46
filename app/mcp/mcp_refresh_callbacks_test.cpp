// The refresh callbacks over real registry files and the file credential store: the due grant,
// a refresh from its operation to the new grant and the lease's new token, the results and
// demands that are refused, and the reauthorization a rejected token leads to.
#include "app/mcp/mcp_refresh_callbacks.h"

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/mcp/mcp_authorization_callbacks.h"
#include "app/mcp/mcp_command_fixture_test.h"

namespace app::mcp {
namespace {

using testing::McpCommandTest;
using testing::Samples;

constexpr std::string_view kOtherFingerprint = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

class McpRefreshTest : public McpCommandTest {
 protected:
  // A ready OAuth server whose grant (token revision 1) expires at `expiry`.
  McpServerRecord ready(std::string_view id, std::uint64_t expiry) {
    McpServerRecord s = samples_.oauth(id, id);
    s.auth.oauth->grant->expires_at_unix_ms = expiry;
    return s;
  }
  // The registry of the servers, each with its client secret and tokens in the store, so that the
  // binding of the running configuration runs every one of them.
  void open(McpList<McpServerRecord> servers) {
    for (const McpServerRecord& s : servers) {
      const McpOAuthState& o = *s.auth.oauth;
      if (o.registration.client_secret_ref) put(*o.registration.client_secret_ref, "client-secret");
      if (o.grant) put(o.grant->access_token_ref, "access");
      if (o.grant && o.grant->refresh_token_ref) put(*o.grant->refresh_token_ref, "refresh");
    }
    seed(testing::documentOf(3, std::move(servers)));
    openManagement();
    management_->runtimeReady = true;
  }
  const McpOAuthGrant& grant(std::size_t i = 0) const { return *server(i)->auth.oauth->grant; }
  std::uint64_t generation() const { return management_->registry.document.generation; }

  Samples samples_;
};

TEST_F(McpRefreshTest, TheGrantThatExpiresFirstIsDue) {
  McpServerRecord later = ready("later", 3'000);
  McpServerRecord first = ready("first", 1'000);
  McpServerRecord tie = ready("tie", 1'000);
  McpServerRecord noRefresh = ready("norefresh", 10);
  noRefresh.auth.oauth->grant->refresh_token_ref.reset();
  open({later, first, tie, noRefresh});
  McpRefreshDeadline due = nextRefreshDeadline(*management_);
  ASSERT_TRUE(due.present);
  EXPECT_EQ(due.serverId, "first");  // before "tie" in registry order; "norefresh" cannot refresh
  EXPECT_EQ(due.dueMs, 1'000u);

  // The server being authorized is skipped.
  management_->activeAuthorization = {"first", "mcp-auth-0123456789abcdef", McpAuthorizationPhase::started, true};
  EXPECT_EQ(nextRefreshDeadline(*management_).serverId, "tie");
  management_->activeAuthorization = {};

  // While an operation is open nothing is due.
  McpRefreshOrder order = beginDueRefresh(*management_, "first");
  ASSERT_EQ(order.status, 0) << (order.error ? errorName(*order.error) : "");
  EXPECT_FALSE(nextRefreshDeadline(*management_).present);
}

TEST_F(McpRefreshTest, ARefreshStoresTheNewTokensAndInstallsTheAccessTokenIntoTheLease) {
  open({ready("tracker", 1'700'000'000'000)});
  put("tracker/access", "old-access");
  put("tracker/refresh", "old-refresh");
  const std::uint64_t before = generation();

  McpRefreshOrder order = beginDueRefresh(*management_, "tracker");
  ASSERT_EQ(order.status, 0) << (order.error ? errorName(*order.error) : "");
  EXPECT_EQ(order.operationId.rfind("oauth-", 0), 0u);
  EXPECT_EQ(order.operationId.size(), 26u);
  EXPECT_EQ(order.serverUrl, "https://tracker.example.com/mcp");
  EXPECT_EQ(order.resource, "https://tracker.example.com/mcp");
  EXPECT_EQ(order.issuer, "https://auth.example.com");
  EXPECT_EQ(std::vector<std::string>(order.scopes.begin(), order.scopes.end()), (std::vector<std::string>{"read", "write"}));
  EXPECT_EQ(order.clientId, "client-1");
  EXPECT_EQ(order.authMethod, "client_secret_post");
  EXPECT_EQ(order.clientSecretRef, "tracker/client");
  EXPECT_EQ(order.refreshTokenRef, "tracker/refresh");
  EXPECT_EQ(order.consentEpoch, 1u);
  EXPECT_EQ(order.tokenRevision, 1u);
  // The operation alone was written: the generation stays.
  EXPECT_EQ(generation(), before);
  EXPECT_NE(registryText().find("\"kind\":\"refresh\""), std::string::npos);
  // A second refresh of the same grant finds the operation open.
  EXPECT_EQ(beginDueRefresh(*management_, "tracker").status, 1);

  // The live connections' lease; the scheduler's hold on it with the prepared secret.
  McpSecretLease* lease = createSecretLease(posixStoreIo(), "tracker", "old-access", 1, 1);
  ASSERT_NE(lease, nullptr);
  retainSecretLease(*lease);
  McpRefreshCompletion completion{lease, makeSharedSecret("new\taccess", 1, 2)};
  std::string access = "new\taccess";  // a tab is allowed
  std::string refresh = "new-refresh";
  const McpRefreshResult result{order.operationId, "tracker", access, std::span<char>(refresh), 1'800'000'000'000, true};
  auto outcome = applyRefreshResult(*management_, result, &completion);
  ASSERT_TRUE(outcome.has_value()) << errorName(outcome.error());
  EXPECT_EQ(*outcome, McpMutationOutcome::saved);
  EXPECT_EQ(access, std::string(access.size(), '\0'));
  EXPECT_EQ(refresh, std::string(refresh.size(), '\0'));

  EXPECT_EQ(generation(), before + 1);
  EXPECT_FALSE(management_->registry.document.oauth_operation);
  const McpOAuthGrant& g = grant();
  EXPECT_EQ(g.token_revision, 2u);
  EXPECT_EQ(g.expires_at_unix_ms, 1'800'000'000'000u);
  EXPECT_EQ(g.access_token_ref.rfind("v1/", 0), 0u);
  ASSERT_TRUE(g.refresh_token_ref);
  EXPECT_NE(*g.refresh_token_ref, g.access_token_ref);
  // The secrets went to the store under the new locators; the old entries are gone.
  EXPECT_TRUE(stored(g.access_token_ref));
  EXPECT_TRUE(stored(*g.refresh_token_ref));
  EXPECT_FALSE(stored("tracker/access"));
  EXPECT_FALSE(stored("tracker/refresh"));
  EXPECT_EQ(registryText().find("new-refresh"), std::string::npos);
  // The live connections read the new token now.
  EXPECT_EQ(completion.secret, nullptr);
  McpSharedSecret* current = takeCurrentSecret(*lease);
  ASSERT_NE(current, nullptr);
  EXPECT_EQ(current->bytes.view(), "new\taccess");
  EXPECT_EQ(current->tokenRevision, 2u);
  dropSharedSecret(current);
  discardRefreshedSecret(completion);
  releaseSecretLease(lease);

  // The next grant is due at the new expiry.
  EXPECT_EQ(nextRefreshDeadline(*management_).dueMs, 1'800'000'000'000u);
}

TEST_F(McpRefreshTest, RefusedResultsWriteNothingAndWipeTheTokens) {
  open({ready("tracker", 1'000)});
  McpRefreshOrder order = beginDueRefresh(*management_, "tracker");
  ASSERT_EQ(order.status, 0);
  const std::string text = registryText();
  const std::string opened(order.operationId);
  struct Case {
    const char* name;
    std::string operationId;
    std::string access;
    bool expiryPresent;
    std::uint64_t expiry;
    std::optional<std::string> refresh = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"another operation", "oauth-00000000000000000000", "token", false, 0},
      {"a line feed", opened, "tok\nen", false, 0},
      {"too long", opened, std::string(16'385, 'a'), false, 0},
      {"empty", opened, "", false, 0},
      {"an expiry of zero", opened, "token", true, 0},
      // The refresh token is held to the access token's rules, and wiped on a refusal too.
      {"another operation, with a refresh token", "oauth-00000000000000000000", "token", false, 0, "refresh"},
      {"a refresh token with a line feed", opened, "token", false, 0, "re\nfresh"},
      {"a refresh token with a delete byte", opened, "token", false, 0, "re\x7F" "fresh"},
      {"an empty refresh token", opened, "token", false, 0, ""},
  };
  for (Case c : cases) {
    std::optional<std::span<char>> refresh;
    if (c.refresh) refresh = std::span<char>(*c.refresh);
    const McpRefreshResult result{c.operationId, "tracker", c.access, refresh, c.expiry, c.expiryPresent};
    auto outcome = applyRefreshResult(*management_, result, nullptr);
    ASSERT_TRUE(outcome.has_value()) << c.name;
    EXPECT_EQ(*outcome, McpMutationOutcome::rejected) << c.name;
    EXPECT_EQ(c.access, std::string(c.access.size(), '\0')) << c.name;
    if (c.refresh) {
      EXPECT_EQ(*c.refresh, std::string(c.refresh->size(), '\0')) << c.name;
    }
    EXPECT_EQ(registryText(), text) << c.name;
  }
  // The registry moved on since the operation was opened: the grant's token revision changed,
  // or the operation is no longer a refresh. Refused, nothing written, the token wiped.
  struct Moved {
    const char* name;
    std::function<void(McpSettingsDocument&)> change;
  };
  const Moved moved[] = {
      {"another token revision", [](McpSettingsDocument& d) { ++d.servers[0].auth.oauth->grant->token_revision; }},
      {"another consent epoch", [](McpSettingsDocument& d) { ++d.servers[0].auth.oauth->consent->epoch; }},
      {"another kind of operation", [](McpSettingsDocument& d) { d.oauth_operation->kind = kOpDynamicRegistration; }},
      {"another consent fingerprint",
       [](McpSettingsDocument& d) { d.oauth_operation->consent_fingerprint = kOtherFingerprint; }},
      {"another approval fingerprint",
       [](McpSettingsDocument& d) { d.oauth_operation->connection_fingerprint = kOtherFingerprint; }},
  };
  for (const Moved& c : moved) {
    SCOPED_TRACE(c.name);
    const McpSettingsDocument held = management_->registry.document;
    c.change(management_->registry.document);
    std::string access = "token";
    const McpRefreshResult result{opened, "tracker", access, std::nullopt, 0, false};
    EXPECT_EQ(applyRefreshResult(*management_, result, nullptr), McpMutationOutcome::rejected);
    EXPECT_EQ(access, std::string(5, '\0'));
    EXPECT_EQ(registryText(), text);
    management_->registry.document = held;
  }
  // While the registry is unavailable for the refresh (a commit in flight), the same.
  management_->commitPending = 1;
  std::string access = "token";
  const McpRefreshResult result{order.operationId, "tracker", access, std::nullopt, 0, false};
  EXPECT_EQ(applyRefreshResult(*management_, result, nullptr), McpMutationOutcome::rejected);
  EXPECT_EQ(access, std::string(5, '\0'));
  management_->commitPending = 0;
  // A registry to recover takes no refreshed grant: refused before any commit is tried, so
  // nothing is written and no change is reported.
  std::uint64_t revision = 7;
  management_->workbenchRevision = &revision;
  management_->registry.recovery = 1;
  access = "token";
  EXPECT_EQ(applyRefreshResult(*management_, result, nullptr), McpMutationOutcome::rejected);
  management_->registry.recovery = 0;
  management_->workbenchRevision = nullptr;
  EXPECT_EQ(access, std::string(5, '\0'));
  EXPECT_EQ(registryText(), text);
  EXPECT_EQ(revision, 7u);
}

TEST_F(McpRefreshTest, ADueRefreshWaitsForTheRuntimeAndItsBinding) {
  open({ready("tracker", 1'000)});
  // Whatever holds the registry or the server now: nothing is opened, nothing written.
  struct Hold {
    const char* name;
    std::function<void(McpManagementState&)> set;
  };
  const Hold holds[] = {
      {"a commit in flight", [](McpManagementState& m) { m.commitPending = 1; }},
      {"the server being authorized",
       [](McpManagementState& m) {
         m.activeAuthorization = {"tracker", "mcp-auth-0123456789abcdef", McpAuthorizationPhase::started, true};
       }},
      {"shutting down", [](McpManagementState& m) { m.shuttingDown = true; }},
      {"a registry to recover", [](McpManagementState& m) { m.registry.recovery = 1; }},
  };
  const std::string text = registryText();
  for (const Hold& h : holds) {
    SCOPED_TRACE(h.name);
    McpManagementState& m = *management_;
    const auto commitPending = m.commitPending;
    const McpActiveAuthorization active = m.activeAuthorization;
    const bool shuttingDown = m.shuttingDown;
    const auto recovery = m.registry.recovery;
    h.set(m);
    EXPECT_EQ(beginDueRefresh(m, "tracker").status, 1);
    m.commitPending = commitPending;
    m.activeAuthorization = active;
    m.shuttingDown = shuttingDown;
    m.registry.recovery = recovery;
    EXPECT_FALSE(m.registry.document.oauth_operation);
    EXPECT_EQ(registryText(), text);
  }
  management_->runtimeReady = false;
  EXPECT_EQ(beginDueRefresh(*management_, "tracker").status, 1);
  management_->runtimeReady = true;
  management_->refreshHold = true;
  EXPECT_EQ(beginDueRefresh(*management_, "tracker").status, 1);
  management_->refreshHold = false;
  management_->runtimeRebindState = 1;
  EXPECT_EQ(beginDueRefresh(*management_, "tracker").status, 1);
  management_->runtimeRebindState = 0;
  // A server the running configuration does not run.
  EXPECT_EQ(beginDueRefresh(*management_, "elsewhere").status, 1);
  EXPECT_FALSE(management_->registry.document.oauth_operation);
  EXPECT_EQ(beginDueRefresh(*management_, "tracker").status, 0);
}

TEST_F(McpRefreshTest, ARejectedTokenLeadsToReauthorizationWithTheScopesTheServerAskedFor) {
  McpServerRecord tracker = ready("tracker", 1'000);
  tracker.auth.oauth->grant->token_revision = 3;
  open({tracker});
  put("tracker/access", "a");
  put("tracker/refresh", "r");
  // As the review hands them over: in memory of its own.
  const std::pmr::vector<std::pmr::string> granted = {"read"};
  const std::pmr::vector<std::pmr::string> beyond = {"admin", "read"};
  const std::pmr::vector<std::pmr::string> unsorted = {"write", "admin"};

  // Not now, deferred, stale: nothing written.
  const std::string text = registryText();
  management_->commitPending = 1;
  EXPECT_EQ(applyReauthorizationDemand(*management_, {"tracker", 1, 3, beyond, true}), 2);
  EXPECT_TRUE(management_->wakePending);
  management_->commitPending = 0;
  EXPECT_EQ(applyReauthorizationDemand(*management_, {"tracker", 2, 3, beyond, true}), 1);  // another consent
  // Scopes already granted under an older token: the token was refreshed since, stale.
  EXPECT_EQ(applyReauthorizationDemand(*management_, {"tracker", 1, 2, granted, true}), 1);
  EXPECT_EQ(registryText(), text);

  // More scopes under an older token: the grant is no longer enough.
  auto applied = applyReauthorizationDemand(*management_, {"tracker", 1, 2, beyond, true});
  ASSERT_TRUE(applied.has_value()) << errorName(applied.error());
  EXPECT_EQ(*applied, 0);
  EXPECT_EQ(server(0)->auth.oauth->status, kOAuthReauthRequired);
  EXPECT_FALSE(server(0)->auth.oauth->grant);
  EXPECT_FALSE(stored("tracker/access"));
  EXPECT_FALSE(stored("tracker/refresh"));
  const auto& entries = management_->authority.pendingReauthorizations;
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].serverId, "tracker");
  EXPECT_EQ(entries[0].consentEpoch, 1u);
  EXPECT_EQ(entries[0].scopes, (std::pmr::vector<std::pmr::string>{"admin", "read"}));

  // Already "reauth_required": further scopes join the entry, unsorted ones are no scopes.
  EXPECT_EQ(applyReauthorizationDemand(*management_, {"tracker", 1, 9, std::pmr::vector<std::pmr::string>{"write"}, true}), 0);
  EXPECT_EQ(entries[0].scopes, (std::pmr::vector<std::pmr::string>{"admin", "read", "write"}));
  EXPECT_EQ(applyReauthorizationDemand(*management_, {"tracker", 1, 9, unsorted, true}), 0);
  EXPECT_EQ(entries[0].scopes, (std::pmr::vector<std::pmr::string>{"admin", "read", "write"}));
}

// Demanded scopes out of order are no scopes: a demand under an older token revision is then
// stale, however far its scopes would go beyond the grant.
TEST_F(McpRefreshTest, ADemandsScopesOutOfOrderCountAsNone) {
  McpServerRecord tracker = ready("tracker", 1'000);
  tracker.auth.oauth->grant->token_revision = 3;
  open({tracker});
  const std::pmr::vector<std::pmr::string> unsorted = {"zeta", "admin"};
  EXPECT_EQ(applyReauthorizationDemand(*management_, {"tracker", 1, 2, unsorted, true}), 1);
  EXPECT_EQ(server(0)->auth.oauth->status, kOAuthReady);
  EXPECT_TRUE(management_->authority.pendingReauthorizations.empty());
  const std::pmr::vector<std::pmr::string> sorted = {"admin", "zeta"};
  EXPECT_EQ(applyReauthorizationDemand(*management_, {"tracker", 1, 2, sorted, true}), 0);
  EXPECT_EQ(server(0)->auth.oauth->status, kOAuthReauthRequired);
}

TEST_F(McpRefreshTest, ADemandWithoutScopesNeedsTheCurrentTokenRevision) {
  McpServerRecord tracker = ready("tracker", 1'000);
  tracker.auth.oauth->grant->token_revision = 3;
  open({tracker});
  const std::pmr::vector<std::pmr::string> none;
  EXPECT_EQ(applyReauthorizationDemand(*management_, {"tracker", 1, 2, none, false}), 1);
  EXPECT_EQ(server(0)->auth.oauth->status, kOAuthReady);
  EXPECT_EQ(applyReauthorizationDemand(*management_, {"tracker", 1, 3, none, false}), 0);
  EXPECT_EQ(server(0)->auth.oauth->status, kOAuthReauthRequired);
  EXPECT_TRUE(management_->authority.pendingReauthorizations.empty());
}

// A demand whose registry change is not saved (a server disabled since its connection made the
// demand: the change is nothing to stage) still keeps its scopes for the server's next sign-in.
TEST_F(McpRefreshTest, ADemandWhoseChangeIsNotSavedKeepsItsScopesForTheNextSignIn) {
  McpServerRecord tracker = ready("tracker", 1'000);
  tracker.enabled = false;
  open({tracker});
  const std::string text = registryText();
  const std::pmr::vector<std::pmr::string> beyond = {"admin", "read"};
  auto applied = applyReauthorizationDemand(*management_, {"tracker", 1, 1, beyond, true});
  ASSERT_TRUE(applied.has_value()) << errorName(applied.error());
  EXPECT_EQ(*applied, 4);
  EXPECT_EQ(registryText(), text);
  EXPECT_EQ(server(0)->auth.oauth->status, kOAuthReady);
  const auto& entries = management_->authority.pendingReauthorizations;
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].serverId, "tracker");
  EXPECT_EQ(entries[0].consentEpoch, 1u);
  EXPECT_EQ(entries[0].scopes, (std::pmr::vector<std::pmr::string>{"admin", "read"}));
}

// A demand the registry cannot take now (a registry to recover, or the commit of its change
// refused because the running configuration is being applied) is for later: nothing written,
// no scopes kept.
TEST_F(McpRefreshTest, ADemandTheRegistryRefusesNowKeepsNothing) {
  open({ready("tracker", 1'000)});
  const std::string text = registryText();
  const std::pmr::vector<std::pmr::string> beyond = {"admin", "read"};
  struct Hold {
    const char* name;
    std::function<void(McpManagementState&, bool)> set;
  };
  const Hold holds[] = {
      {"a registry to recover", [](McpManagementState& m, bool on) { m.registry.recovery = on ? 1 : 0; }},
      {"the configuration being applied",
       [](McpManagementState& m, bool on) { m.authority.configurationApplyState = on ? 1 : 0; }},
  };
  for (const Hold& h : holds) {
    SCOPED_TRACE(h.name);
    h.set(*management_, true);
    auto code = applyReauthorizationDemand(*management_, {"tracker", 1, 1, beyond, true});
    h.set(*management_, false);
    ASSERT_TRUE(code.has_value()) << errorName(code.error());
    EXPECT_EQ(*code, 3);
    EXPECT_EQ(registryText(), text);
    EXPECT_EQ(server(0)->auth.oauth->status, kOAuthReady);
    EXPECT_TRUE(management_->authority.pendingReauthorizations.empty());
  }
  // Later it applies.
  EXPECT_EQ(applyReauthorizationDemand(*management_, {"tracker", 1, 1, beyond, true}), 0);
  EXPECT_EQ(server(0)->auth.oauth->status, kOAuthReauthRequired);
}

TEST(McpScopesExceedGrant, OnlyAScopeMissingFromTheGrantCounts) {
  const std::vector<std::string_view> granted = {"read", "write"};
  using List = std::pmr::vector<std::pmr::string>;
  EXPECT_FALSE(scopesExceedGrant(List{}, granted));
  EXPECT_FALSE(scopesExceedGrant(List{"read"}, granted));
  EXPECT_TRUE(scopesExceedGrant(List{"read", "rea"}, granted));
}

TEST_F(McpRefreshTest, MarkingAnOperationReauthRequiredSendsTheWakeADeferredDemandIsOwed) {
  open({ready("tracker", 1'000)});
  struct Wakes {
    int count = 0;
    static bool notify(void* c) noexcept {
      ++static_cast<Wakes*>(c)->count;
      return true;
    }
  } wakes;
  management_->authority.notifier = McpCompletionNotifier{&wakes, &Wakes::notify};

  McpRefreshOrder order = beginDueRefresh(*management_, "tracker");
  ASSERT_EQ(order.status, 0) << (order.error ? errorName(*order.error) : "");
  // A demand arrives while the refresh operation is open: deferred, a wake owed.
  management_->commitPending = 1;
  EXPECT_EQ(applyReauthorizationDemand(*management_, {"tracker", 1, 1, {}, false}), 2);
  management_->commitPending = 0;
  ASSERT_TRUE(management_->wakePending);

  // Another id matches nothing: nothing written, the wake still owed.
  const int before = wakes.count;
  EXPECT_EQ(markOperationReauthRequired(*management_, "oauth-ffffffffffffffffffff"), McpMutationOutcome::rejected);
  EXPECT_TRUE(management_->wakePending);
  EXPECT_EQ(wakes.count, before);

  // The operation ends reauth_required: the owed wake goes out once.
  EXPECT_EQ(markOperationReauthRequired(*management_, order.operationId), McpMutationOutcome::saved);
  EXPECT_EQ(server(0)->auth.oauth->status, kOAuthReauthRequired);
  EXPECT_FALSE(management_->wakePending);
  EXPECT_GT(wakes.count, before);
}

// A demand deferred while the refresh operation was open is owed a wake: storing the refreshed
// grant sends it, so the scheduler reviews the demand against the new token revision.
TEST_F(McpRefreshTest, AStoredRefreshSendsTheWakeADeferredDemandIsOwed) {
  open({ready("tracker", 1'000)});
  struct Wakes {
    int count = 0;
    static bool notify(void* c) noexcept {
      ++static_cast<Wakes*>(c)->count;
      return true;
    }
  } wakes;
  management_->authority.notifier = McpCompletionNotifier{&wakes, &Wakes::notify};
  McpRefreshOrder order = beginDueRefresh(*management_, "tracker");
  ASSERT_EQ(order.status, 0) << (order.error ? errorName(*order.error) : "");
  management_->commitPending = 1;
  EXPECT_EQ(applyReauthorizationDemand(*management_, {"tracker", 1, 1, {}, false}), 2);
  management_->commitPending = 0;
  ASSERT_TRUE(management_->wakePending);

  // A refused result changes nothing: the wake is still owed.
  std::string refused = "tok\nen";
  EXPECT_EQ(applyRefreshResult(*management_, {order.operationId, "tracker", refused, std::nullopt, 0, false}, nullptr),
            McpMutationOutcome::rejected);
  EXPECT_TRUE(management_->wakePending);

  const int before = wakes.count;
  std::string access = "new-access";
  ASSERT_EQ(applyRefreshResult(*management_, {order.operationId, "tracker", access, std::nullopt, 0, false}, nullptr),
            McpMutationOutcome::saved);
  EXPECT_FALSE(management_->wakePending);
  EXPECT_GT(wakes.count, before);
}

// Only a grant that can be refreshed falls due: each case makes the earliest grant one that
// cannot, and the later one is due instead.
TEST_F(McpRefreshTest, OnlyARefreshableReadyGrantFallsDue) {
  open({ready("early", 1'000), ready("later", 2'000)});
  ASSERT_EQ(nextRefreshDeadline(*management_).serverId, "early");
  struct Case {
    const char* name;
    std::function<void(McpServerRecord&)> change;
  };
  const Case cases[] = {
      {"disabled", [](McpServerRecord& s) { s.enabled = false; }},
      {"without a connection approval", [](McpServerRecord& s) { s.connection_approval.reset(); }},
      {"awaiting a reauthorization", [](McpServerRecord& s) { s.auth.oauth->status = kOAuthReauthRequired; }},
      {"without a grant", [](McpServerRecord& s) { s.auth.oauth->grant.reset(); }},
      {"without a refresh token", [](McpServerRecord& s) { s.auth.oauth->grant->refresh_token_ref.reset(); }},
      {"without an expiry", [](McpServerRecord& s) { s.auth.oauth->grant->expires_at_unix_ms.reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const McpSettingsDocument held = management_->registry.document;
    c.change(management_->registry.document.servers[0]);
    const McpRefreshDeadline due = nextRefreshDeadline(*management_);
    ASSERT_TRUE(due.present);
    EXPECT_EQ(due.serverId, "later");
    EXPECT_EQ(due.dueMs, 2'000u);
    management_->registry.document = held;
  }
}

// The refresh runs only for a server of the configuration the MCP Runtime runs now.
TEST_F(McpRefreshTest, AServerTheRunningBindingDoesNotRunIsNotRefreshed) {
  open({ready("tracker", 1'000), ready("other", 1'000)});
  McpConnectionSummary& binding = management_->summary;
  ASSERT_TRUE(binding.documentPresent);
  ASSERT_EQ(binding.document.servers.size(), 2u);
  ASSERT_EQ(binding.states.size(), 2u);
  ASSERT_EQ(binding.states[1].state, static_cast<std::uint8_t>(McpConnectionStateKind::Ready));
  // Named by the binding's summary but not run by it (its credentials could not be read when the
  // binding was built): no lease would take the new tokens.
  binding.states[1].state = static_cast<std::uint8_t>(McpConnectionStateKind::NeedsCredentials);
  EXPECT_EQ(beginDueRefresh(*management_, "other").status, 1);
  EXPECT_FALSE(management_->registry.document.oauth_operation);
  binding.document.servers.pop_back();  // the binding runs the tracker alone
  binding.states.pop_back();
  EXPECT_EQ(beginDueRefresh(*management_, "other").status, 1);
  EXPECT_FALSE(management_->registry.document.oauth_operation);
  binding.documentPresent = false;  // no binding at all
  EXPECT_EQ(beginDueRefresh(*management_, "tracker").status, 1);
  EXPECT_FALSE(management_->registry.document.oauth_operation);
  binding.documentPresent = true;
  EXPECT_EQ(beginDueRefresh(*management_, "tracker").status, 0);
}

TEST_F(McpRefreshTest, ARefreshWithoutANewRefreshTokenKeepsTheOldOneAndDropsAnExpiryNotGiven) {
  open({ready("tracker", 1'000)});
  put("tracker/access", "old-access");
  put("tracker/refresh", "old-refresh");
  McpRefreshOrder order = beginDueRefresh(*management_, "tracker");
  ASSERT_EQ(order.status, 0) << (order.error ? errorName(*order.error) : "");
  std::string access = "new-access";
  const McpRefreshResult result{order.operationId, "tracker", access, std::nullopt, 0, false};
  ASSERT_EQ(applyRefreshResult(*management_, result, nullptr), McpMutationOutcome::saved);
  EXPECT_EQ(access, std::string(access.size(), '\0'));
  const McpOAuthGrant& g = grant();
  EXPECT_EQ(g.token_revision, 2u);
  EXPECT_NE(g.access_token_ref, "tracker/access");
  EXPECT_TRUE(stored(g.access_token_ref));
  EXPECT_FALSE(stored("tracker/access"));
  ASSERT_TRUE(g.refresh_token_ref);
  EXPECT_EQ(*g.refresh_token_ref, "tracker/refresh");
  EXPECT_TRUE(stored("tracker/refresh"));
  EXPECT_FALSE(g.expires_at_unix_ms);
}

// Scopes a demand carries count only when well formed: a list that is not is no list, and a demand
// under an older token revision is then stale; a well formed one beyond the grant marks the server
// "reauth_required" and is kept for its next authorization.
TEST_F(McpRefreshTest, ADemandsScopesCountOnlyWhenWellFormed) {
  auto numbered = [](int n) {
    std::pmr::vector<std::pmr::string> out;
    for (int i = 0; i < n; ++i) out.emplace_back("s" + std::to_string(1000 + i));
    return out;
  };
  using List = std::pmr::vector<std::pmr::string>;
  struct Case {
    const char* name;
    List scopes;
    bool counts;
  };
  const Case cases[] = {
      {"128 scopes", numbered(128), true},
      {"129 scopes", numbered(129), false},
      {"a scope of 256 bytes", List{std::pmr::string(256, 'x')}, true},
      {"a scope of 257 bytes", List{std::pmr::string(257, 'x')}, false},
      {"an empty scope", List{"", "admin"}, false},
      {"the outermost characters", List{"!", "#[]~"}, true},
      {"a double quote", List{"ad\"min"}, false},
      {"a backslash", List{"ad\\min"}, false},
      {"a space", List{"ad min"}, false},
      {"a delete byte", List{"ad\x7Fmin"}, false},
      {"a scope twice", List{"admin", "admin"}, false},
      {"a proper prefix first", List{"adm", "admin"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    McpServerRecord tracker = ready("tracker", 1'000);
    tracker.auth.oauth->grant->token_revision = 3;
    open({tracker});
    auto applied = applyReauthorizationDemand(*management_, {"tracker", 1, 2, c.scopes, true});
    ASSERT_TRUE(applied.has_value()) << errorName(applied.error());
    EXPECT_EQ(*applied, c.counts ? 0 : 1);
    EXPECT_EQ(server(0)->auth.oauth->status, c.counts ? kOAuthReauthRequired : kOAuthReady);
    const auto& entries = management_->authority.pendingReauthorizations;
    ASSERT_EQ(entries.size(), c.counts ? 1u : 0u);
    if (c.counts) {
      EXPECT_EQ(entries[0].scopes.size(), c.scopes.size());
    }
  }
}

// The entries kept for the next authorizations, one per server: a full list grows by half again.
TEST_F(McpRefreshTest, TheReauthorizationEntriesGrowByHalfWhenFull) {
  McpList<McpServerRecord> servers;
  for (std::string_view id : {"a", "b", "c", "d"}) servers.push_back(ready(id, 1'000));
  open(std::move(servers));
  const std::pmr::vector<std::pmr::string> beyond = {"admin"};
  const auto& entries = management_->authority.pendingReauthorizations;
  const std::pair<std::string_view, std::size_t> steps[] = {{"a", 2}, {"b", 2}, {"c", 5}, {"d", 5}};
  for (const auto& [id, capacity] : steps) {
    SCOPED_TRACE(std::string(id));
    ASSERT_EQ(applyReauthorizationDemand(*management_, {id, 1, 1, beyond, true}), 0);
    EXPECT_EQ(entries.back().serverId, id);
    EXPECT_EQ(entries.capacity(), capacity);
  }
  // A further demand of a server with an entry replaces it in place.
  const std::pmr::vector<std::pmr::string> more = {"admin", "audit"};
  ASSERT_EQ(applyReauthorizationDemand(*management_, {"b", 1, 1, more, true}), 0);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries.capacity(), 5u);
  EXPECT_EQ(entries[1].scopes, more);
}

// A demand for a server whose own operation is open is for later; one for the server being
// authorized is deferred with a wake owed.
TEST_F(McpRefreshTest, ADemandWaitsForTheServersOperationAndItsAuthorization) {
  open({ready("tracker", 1'000), ready("other", 2'000)});
  const std::pmr::vector<std::pmr::string> none;
  McpRefreshOrder order = beginDueRefresh(*management_, "tracker");
  ASSERT_EQ(order.status, 0) << (order.error ? errorName(*order.error) : "");
  const std::string text = registryText();
  EXPECT_EQ(applyReauthorizationDemand(*management_, {"tracker", 1, 1, none, false}), 3);
  EXPECT_FALSE(management_->wakePending);
  EXPECT_EQ(registryText(), text);
  EXPECT_EQ(server(0)->auth.oauth->status, kOAuthReady);

  management_->activeAuthorization = {"other", "mcp-auth-0123456789abcdef", McpAuthorizationPhase::started, true};
  EXPECT_EQ(applyReauthorizationDemand(*management_, {"other", 1, 1, none, false}), 2);
  EXPECT_TRUE(management_->wakePending);
  EXPECT_EQ(server(1)->auth.oauth->status, kOAuthReady);
  management_->activeAuthorization = {};
  management_->wakePending = false;

  // Another server's operation does not hold the demand back.
  EXPECT_EQ(applyReauthorizationDemand(*management_, {"other", 1, 1, none, false}), 0);
  EXPECT_EQ(server(1)->auth.oauth->status, kOAuthReauthRequired);
}

// Random bytes handed out draw by draw; a draw past the script fails.
struct ScriptedBytes {
  std::vector<std::array<std::uint8_t, 16>> draws;
  std::size_t taken = 0;
  static bool fill(void* context, std::span<std::uint8_t> out) noexcept {
    auto& self = *static_cast<ScriptedBytes*>(context);
    if (self.taken == self.draws.size() || out.size() != 16) return false;
    std::copy(self.draws[self.taken].begin(), self.draws[self.taken].end(), out.begin());
    ++self.taken;
    return true;
  }
};

TEST(McpCredentialLocator, DrawsAFreshLocatorAndGivesUpAfterEightDraws) {
  constexpr std::array<std::uint8_t, 16> kFree = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                                  0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
  constexpr std::array<std::uint8_t, 16> kUsed = {0xa0};
  constexpr std::string_view kFreeText = "v1/0123456789abcdeffedcba9876543210";
  constexpr std::string_view kUsedText = "v1/a0000000000000000000000000000000";
  Samples samples;
  McpServerRecord holder = samples.oauth("tracker", "tracker");
  holder.auth.oauth->grant->refresh_token_ref = kUsedText;
  const McpServerRecord servers[] = {holder};
  McpRegistryState r;

  EXPECT_FALSE(newCredentialLocator(r, servers));  // no source
  ScriptedBytes bytes;
  r.locatorRandom = {&bytes, ScriptedBytes::fill};
  EXPECT_FALSE(newCredentialLocator(r, servers));  // a failing source

  // A draw the registry already uses is drawn again.
  bytes = {{kUsed, kFree}};
  auto locator = newCredentialLocator(r, servers);
  ASSERT_TRUE(locator);
  EXPECT_EQ(locator->view(), kFreeText);
  EXPECT_EQ(bytes.taken, 2u);

  // Eight draws in all, then none, though a ninth would have been free.
  bytes = {std::vector<std::array<std::uint8_t, 16>>(8, kUsed)};
  bytes.draws.push_back(kFree);
  EXPECT_FALSE(newCredentialLocator(r, servers));
  EXPECT_EQ(bytes.taken, 8u);
  bytes = {std::vector<std::array<std::uint8_t, 16>>(7, kUsed)};
  bytes.draws.push_back(kFree);
  ASSERT_TRUE(newCredentialLocator(r, servers));

  // A second locator differs from the first: drawn again while equal to it, eight times at most.
  bytes = {{kFree, kFree, kUsed, kUsed, {0x42}}};
  locator = newCredentialLocatorExcept(r, servers, kFreeText);
  ASSERT_TRUE(locator);
  EXPECT_EQ(locator->view(), "v1/42000000000000000000000000000000");
  bytes = {std::vector<std::array<std::uint8_t, 16>>(8, kFree)};
  bytes.draws.push_back({0x42});
  EXPECT_FALSE(newCredentialLocatorExcept(r, servers, kFreeText));
  EXPECT_EQ(bytes.taken, 8u);
}

// The refreshed access and refresh tokens go under two locators: a draw equal to the access
// token's locator is drawn again for the refresh token.
TEST_F(McpRefreshTest, TheRefreshTokensLocatorIsDrawnAgainWhileItEqualsTheAccessTokens) {
  open({ready("tracker", 1'000)});
  McpRefreshOrder order = beginDueRefresh(*management_, "tracker");
  ASSERT_EQ(order.status, 0) << (order.error ? errorName(*order.error) : "");
  ScriptedBytes bytes{{{0x11}, {0x11}, {0x22}}};
  management_->registry.locatorRandom = {&bytes, ScriptedBytes::fill};
  std::string access = "new-access";
  std::string refresh = "new-refresh";
  const McpRefreshResult result{order.operationId, "tracker", access, std::span<char>(refresh), 0, false};
  ASSERT_EQ(applyRefreshResult(*management_, result, nullptr), McpMutationOutcome::saved);
  EXPECT_EQ(bytes.taken, 3u);
  const McpOAuthGrant& g = grant();
  EXPECT_EQ(g.access_token_ref, "v1/11000000000000000000000000000000");
  EXPECT_EQ(g.refresh_token_ref, "v1/22000000000000000000000000000000");
  EXPECT_TRUE(stored(g.access_token_ref));
  EXPECT_TRUE(stored(*g.refresh_token_ref));
}

}  // namespace
}  // namespace app::mcp
