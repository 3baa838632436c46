// The guards of the OAuth transitions that the sign-in road of mcp_oauth_transitions_test.cpp
// does not reach: a code exchange pinned to a later consent epoch, tokens for an operation that
// no longer agrees with the server's consent, a registered client answering an operation of
// another kind, the client id's bound, which servers may open a dynamic registration, and a
// consent asked for while the MCP Runtime is being rebound. Real registry files and the file
// credential store throughout; a refusal is checked to write nothing.
#include <gtest/gtest.h>

#include "app/mcp/mcp_authorization_callbacks.h"
#include "app/mcp/mcp_command_fixture_test.h"
#include "app/mcp/mcp_oauth_transitions.h"

namespace app::mcp {
namespace {

using testing::McpCommandTest;
using testing::Samples;
using P = McpAuthorizationPhase;

class McpTransitionGuardTest : public McpCommandTest {
 protected:
  // A pre-registered confidential client with its secret stored, waiting for its consent.
  McpServerRecord preRegistered() {
    McpServerRecord s = samples_.oauth("tracker", "tracker");
    McpOAuthState& o = *s.auth.oauth;
    o.status = kOAuthConsentRequired;
    o.consent.reset();
    o.grant.reset();
    put("tracker/client", "cs");
    return s;
  }
  // A dynamic-registration server in `status` with the registration as given.
  McpServerRecord dynamic(std::string_view status, bool withClient) {
    McpServerRecord s = samples_.oauth("tracker", "tracker");
    McpOAuthState& o = *s.auth.oauth;
    o.status = status;
    if (withClient) {
      o.registration = {"dynamic_registration", "https://auth.example.com", "client-7", "none", 1, std::nullopt};
    } else {
      o.registration = {"dynamic_registration", std::nullopt, std::nullopt, std::nullopt, 0, std::nullopt};
    }
    o.consent.reset();
    o.grant.reset();
    samples_.approve(s);
    return s;
  }
  std::string begin(std::uint64_t generation) {
    McpAttemptBegin begun = beginAuthorizationAttempt(*management_, generation, "tracker");
    EXPECT_TRUE(begun.started);
    return std::string(begun.description.operationId);
  }
  std::uint64_t generation() const { return management_->registry.document.generation; }
  const McpOAuthState& oauth() const { return *server(0)->auth.oauth; }
  McpConsentRequest consent(std::string_view redirect = "http://127.0.0.1:41000/auth/callback") const {
    return {"tracker", "https://tracker.example.com/mcp", "https://auth.example.com", scopes_, redirect};
  }

  // From a pre-registered server to an open code exchange, the consent recorded twice (two
  // redirects), so that the operation is pinned to epoch 2.
  McpCodeExchangeBegin exchangeAtEpochTwo(std::string& attempt) {
    seed(testing::documentOf(2, {preRegistered()}));
    openManagement();
    attempt = begin(2);
    EXPECT_TRUE(advanceAttemptPhase(*management_, attempt, P::prepared));
    EXPECT_EQ(enterAwaitingTokens(*management_, {5, consent("http://127.0.0.1:41000/auth/callback")}).code, 0);
    EXPECT_EQ(enterAwaitingTokens(*management_, {6, consent("http://127.0.0.1:41001/auth/callback")}).code, 0);
    EXPECT_EQ(oauth().consent->epoch, 2u);
    EXPECT_TRUE(advanceAttemptPhase(*management_, attempt, P::awaitingCallback));
    McpCodeExchangeBegin exchange = beginCodeExchange(*management_, "tracker");
    EXPECT_TRUE(advanceAttemptPhase(*management_, attempt, P::exchanging));
    return exchange;
  }

  std::pmr::vector<std::pmr::string> scopes_ = {"mcp:tools", "read"};
  Samples samples_;
};

TEST_F(McpTransitionGuardTest, TheCodeExchangeAndItsGrantKeepTheConsentEpochTheyWereOpenedUnder) {
  std::string attempt;
  McpCodeExchangeBegin exchange = exchangeAtEpochTwo(attempt);
  ASSERT_EQ(exchange.code, 0);
  EXPECT_EQ(exchange.redirectUri, "http://127.0.0.1:41001/auth/callback");
  EXPECT_EQ(generation(), 4u);  // two consents; the operation alone keeps the generation
  const auto& op = management_->registry.document.oauth_operation;
  ASSERT_TRUE(op);
  EXPECT_EQ(op->consent_epoch, 2u);
  EXPECT_EQ(op->consent_fingerprint, oauth().consent->fingerprint);
  EXPECT_EQ(op->connection_fingerprint, server(0)->connection_approval->fingerprint);
  EXPECT_FALSE(op->token_revision);
  EXPECT_FALSE(op->consent_draft);

  std::string access = "access-token";
  McpIssuedTokens tokens{exchange.operationId, "tracker", std::span<char>(access.data(), access.size()), std::nullopt,
                         0, false};
  ASSERT_EQ(finishCodeExchange(*management_, tokens), McpMutationOutcome::saved);
  EXPECT_EQ(generation(), 5u);
  ASSERT_TRUE(oauth().grant);
  EXPECT_EQ(oauth().grant->consent_epoch, 2u);
  EXPECT_EQ(oauth().grant->token_revision, 1u);
  EXPECT_FALSE(oauth().grant->refresh_token_ref);  // none came
  EXPECT_FALSE(oauth().grant->expires_at_unix_ms);
  EXPECT_TRUE(stored(oauth().grant->access_token_ref));
}

// Tokens are stored only for the consent the exchange was opened under: an operation whose epoch
// or fingerprint no longer agrees with the server's consent answers "unchanged" (the empty
// commit), writes nothing and still wipes the tokens.
TEST_F(McpTransitionGuardTest, TokensForAnOperationThatNoLongerAgreesWithTheConsentAreNotStored) {
  struct Case {
    const char* name;
    bool epoch;  // else the fingerprint
  };
  for (const Case c : {Case{"epoch", true}, Case{"fingerprint", false}}) {
    std::string attempt;
    McpCodeExchangeBegin exchange = exchangeAtEpochTwo(attempt);
    ASSERT_EQ(exchange.code, 0) << c.name;
    McpOAuthOperation& op = *management_->registry.document.oauth_operation;
    if (c.epoch) {
      op.consent_epoch = 1;
    } else {
      op.consent_fingerprint = samples_.keep(std::string(64, 'e'));
    }
    const std::string before = registryText();
    std::string access = "access-token";
    std::string refresh = "refresh-token";
    McpIssuedTokens tokens{exchange.operationId, "tracker", std::span<char>(access.data(), access.size()),
                           std::span<char>(refresh.data(), refresh.size()), 0, false};
    EXPECT_EQ(finishCodeExchange(*management_, tokens), McpMutationOutcome::unchanged) << c.name;
    EXPECT_EQ(access, std::string(12, '\0')) << c.name;
    EXPECT_EQ(refresh, std::string(13, '\0')) << c.name;
    EXPECT_EQ(generation(), 4u) << c.name;
    EXPECT_EQ(oauth().status, kOAuthAwaitingTokens) << c.name;
    EXPECT_FALSE(oauth().grant) << c.name;
    EXPECT_EQ(registryText(), before) << c.name;
    (void)abandonAuthorizationAttempt(*management_, attempt);
    TearDown();
    SetUp();
  }
}

// Which servers may open a dynamic registration: one without a client, needing its registration
// or a new sign-in; never one that already has a client.
TEST_F(McpTransitionGuardTest, ADynamicRegistrationOpensOnlyForAServerWithoutAClient) {
  struct Case {
    std::string_view status;
    bool withClient;
    int code;
  };
  const Case cases[] = {{kOAuthClientRegistrationRequired, false, 0},
                        {kOAuthReauthRequired, false, 0},
                        {kOAuthReauthRequired, true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.status) + (c.withClient ? " with a client" : " without a client"));
    seed(testing::documentOf(3, {dynamic(c.status, c.withClient)}));
    openManagement();
    const std::string attempt = begin(3);
    ASSERT_TRUE(advanceAttemptPhase(*management_, attempt, P::prepared));
    const std::string before = registryText();
    McpOperationAnswer opened = beginDynamicRegistration(*management_, consent());
    EXPECT_EQ(opened.code, c.code) << c.status << " client " << c.withClient;
    EXPECT_EQ(management_->registry.document.oauth_operation.has_value(), c.code == 0) << c.status;
    if (c.code == 0) {
      const McpOAuthOperation& op = *management_->registry.document.oauth_operation;
      EXPECT_EQ(op.consent_epoch, 1u);
      EXPECT_EQ(op.connection_fingerprint, server(0)->connection_approval->fingerprint);
      ASSERT_TRUE(op.consent_draft);
      EXPECT_EQ(op.consent_draft->issuer, "https://auth.example.com");
      EXPECT_EQ(op.consent_fingerprint.size(), 64u);
    } else {
      EXPECT_EQ(registryText(), before) << c.status;
    }
    EXPECT_EQ(generation(), 3u);
    (void)abandonAuthorizationAttempt(*management_, attempt);
    TearDown();
    SetUp();
  }
}

// The registered client answers the dynamic-registration operation alone, and its id is 1 to
// 4096 bytes.
TEST_F(McpTransitionGuardTest, TheRegisteredClientAnswersItsOwnOperationWithAnIdWithinItsBound) {
  struct Case {
    const char* name;
    std::size_t idBytes;
    bool otherKind;
    McpMutationOutcome outcome;
  };
  const Case cases[] = {{"an operation of another kind", 8, true, McpMutationOutcome::unchanged},
                        {"4097 bytes", 4097, false, McpMutationOutcome::unchanged},
                        {"4096 bytes", 4096, false, McpMutationOutcome::saved}};
  for (const Case& c : cases) {
    seed(testing::documentOf(3, {dynamic(kOAuthClientRegistrationRequired, false)}));
    openManagement();
    const std::string attempt = begin(3);
    ASSERT_TRUE(advanceAttemptPhase(*management_, attempt, P::prepared));
    McpOperationAnswer opened = beginDynamicRegistration(*management_, consent());
    ASSERT_EQ(opened.code, 0) << c.name;
    ASSERT_TRUE(advanceAttemptPhase(*management_, attempt, P::registering));
    if (c.otherKind) management_->registry.document.oauth_operation->kind = kOpCodeExchange;
    const std::string clientId(c.idBytes, 'c');
    McpRegisteredClient client{opened.operationId, "tracker", clientId, "none", std::nullopt};
    EXPECT_EQ(applyDynamicRegistration(*management_, client), c.outcome) << c.name;
    if (c.outcome == McpMutationOutcome::saved) {
      EXPECT_EQ(generation(), 4u);
      EXPECT_EQ(oauth().registration.client_id, clientId);
      EXPECT_FALSE(management_->registry.document.oauth_operation);
    } else {
      EXPECT_EQ(generation(), 3u) << c.name;
      EXPECT_FALSE(oauth().registration.client_id) << c.name;
      EXPECT_TRUE(management_->registry.document.oauth_operation) << c.name;
    }
    (void)abandonAuthorizationAttempt(*management_, attempt);
    TearDown();
    SetUp();
  }
}

// No consent is recorded while a runtime job holds the registry at its generation.
TEST_F(McpTransitionGuardTest, NoConsentIsRecordedWhileTheRuntimeIsRebound) {
  seed(testing::documentOf(2, {preRegistered()}));
  openManagement();
  const std::string attempt = begin(2);
  ASSERT_TRUE(advanceAttemptPhase(*management_, attempt, P::prepared));
  const std::string before = registryText();
  management_->runtimeRebindState = 1;
  EXPECT_EQ(enterAwaitingTokens(*management_, {5, consent()}).code, 1);
  EXPECT_EQ(generation(), 2u);
  EXPECT_EQ(registryText(), before);
  management_->runtimeRebindState = 0;
  EXPECT_EQ(enterAwaitingTokens(*management_, {5, consent()}).code, 0);
  EXPECT_EQ(generation(), 3u);
}

}  // namespace
}  // namespace app::mcp
