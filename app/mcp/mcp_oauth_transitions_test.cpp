// The OAuth transitions over real registry files and the file credential store: the dynamic
// registration road from the operation to the grant, the consent recorded for a pre-registered
// client, and the guards that refuse without writing.
#include "app/mcp/mcp_oauth_transitions.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "app/mcp/mcp_authorization_callbacks.h"
#include "app/mcp/mcp_command_fixture_test.h"

namespace app::mcp {
namespace {

using testing::McpCommandTest;
using testing::Samples;
using P = McpAuthorizationPhase;

// The text is written straight into the operation held in memory by a later test, which replaces
// the fingerprint of the consent the exchange was opened under, so that only the comparison with
// the server's consent can notice it.
constexpr std::string_view kOtherFingerprint = "abababababababababababababababababababababababababababababababab";

// Each helper builds a record or request for the server "tracker"; the tests seed a document, open
// the management state, begin an attempt and then advance its phase by hand before each
// transition. The fixture also owns what the requests and the notifier point into: scopes_ and
// wakes_ have to live as long as anything made from them is in use.
class McpOAuthTransitionTest : public McpCommandTest {
 protected:
  // A server with a dynamic registration still to be made.
  McpServerRecord unregistered() {
    // The sample is a complete "ready" server; the lines below take away what a server without a
    // client cannot have yet, its client data, its consent and its grant. The approval is given
    // last, once the record has the shape that is seeded.
    McpServerRecord s = samples_.oauth("tracker", "tracker");
    McpOAuthState& o = *s.auth.oauth;
    o.status = kOAuthClientRegistrationRequired;
    // After the kind come the issuer, the client id, the authentication method, the credential
    // revision and the secret's locator. No client id and revision 0 say that no registration has
    // happened; beginDynamicRegistration refuses a server that already has its client.
    o.registration = {"dynamic_registration", std::nullopt, std::nullopt, std::nullopt, 0, std::nullopt};
    o.consent.reset();
    o.grant.reset();
    samples_.approve(s);
    return s;
  }
  // A pre-registered confidential client whose secret is stored, waiting for its consent.
  McpServerRecord preRegistered() {
    McpServerRecord s = samples_.oauth("tracker", "tracker");
    McpOAuthState& o = *s.auth.oauth;
    o.status = kOAuthConsentRequired;
    o.consent.reset();
    o.grant.reset();
    // The credential goes under the locator that the sample's registration names, so the seeded
    // record does not refer to a secret the store lacks.
    put("tracker/client", "cs");
    return s;
  }
  // Begins an attempt for "tracker" against the given generation, which has to be the seeded one,
  // and copies the attempt's id out of the answer for the advanceAttemptPhase calls. A function
  // that returns a value cannot use ASSERT, so a failed start is reported here and stops the test
  // at its first ASSERT on a phase.
  std::string begin(std::uint64_t generation) {
    McpAttemptBegin begun = beginAuthorizationAttempt(*management_, generation, "tracker");
    EXPECT_TRUE(begun.started);
    return std::string(begun.description.operationId);
  }
  std::uint64_t generation() const { return management_->registry.document.generation; }
  // Reads the first server of the document, "tracker" in every test here, also where "board" is
  // stored beside it. Called afresh after each transition, because a commit replaces the state
  // that an earlier reference was taken from.
  const McpOAuthState& oauth() const { return *server(0)->auth.oauth; }

  // The request only borrows: its texts are literals and its scopes a span over scopes_. A test
  // that wants other scopes must keep its own vector alive for as long as the request is used.
  McpConsentRequest consent() const {
    return {"tracker", "https://tracker.example.com/mcp", "https://auth.example.com", scopes_,
            "http://127.0.0.1:41000/auth/callback"};
  }

  // A wake owed to a deferred reauthorization demand, with a notifier that counts what it sends.
  void oweWake() {
    // The notifier gets the address of wakes_ as its context, which countWake casts back to int;
    // the two have to agree on that type. Called directly before a commit, so that the wake seen
    // going out belongs to that commit.
    management_->authority.notifier = McpCompletionNotifier{&wakes_, &countWake};
    management_->wakePending = true;
  }
  static bool countWake(void* c) noexcept {
    ++*static_cast<int*>(c);
    return true;
  }

  // Kept sorted and without repeats, as McpConsentRequest demands of its scopes; "mcp:tools" sorts
  // before "read".
  std::pmr::vector<std::pmr::string> scopes_ = {"mcp:tools", "read"};
  Samples samples_;
  int wakes_ = 0;
};

// One attempt walks through prepared, registering, awaitingCallback and exchanging. The generation
// starts at 3, becomes 4 with the registered client and 5 with the tokens; the two operations
// opened on the way leave it alone. Refused calls are placed between the steps to show that they
// do not use up the open operation.
TEST_F(McpOAuthTransitionTest, DynamicRegistrationFromTheOperationToTheGrant) {
  seed(testing::documentOf(3, {unregistered()}));
  openManagement();
  const std::string attempt = begin(3);

  // Outside its phase nothing is opened.
  McpOperationAnswer early = beginDynamicRegistration(*management_, consent());
  EXPECT_EQ(early.code, 1);
  ASSERT_TRUE(advanceAttemptPhase(*management_, attempt, P::prepared));
  McpConsentRequest badScope = consent();
  // OAuth joins scopes with spaces, so a single entry "read write" would turn into two scopes once
  // sent. The vector is named because badScope only holds a span over it.
  const std::pmr::vector<std::pmr::string> spaced = {"read write"};
  badScope.scopes = spaced;
  EXPECT_EQ(beginDynamicRegistration(*management_, badScope).code, 1);
  EXPECT_FALSE(management_->registry.document.oauth_operation);

  McpOperationAnswer opened = beginDynamicRegistration(*management_, consent());
  ASSERT_EQ(opened.code, 0);
  EXPECT_FALSE(opened.error);
  // 26 is the 6 characters of "oauth-" and the 20 hexadecimal digits after it.
  EXPECT_EQ(opened.operationId.view().size(), 26u);
  EXPECT_EQ(opened.operationId.view().substr(0, 6), "oauth-");
  EXPECT_EQ(opened.serverId, "tracker");
  EXPECT_EQ(generation(), 3u);  // an operation alone keeps the generation
  // The search runs over the raw file text, so it also needs the two members to stand next to each
  // other, in this order and without spaces. It shows that the operation reached the file and not
  // just the document in memory.
  EXPECT_NE(registryText().find(R"("kind":"dynamic_registration","server_id":"tracker")"), std::string::npos)
      << registryText();
  // One operation at a time.
  EXPECT_EQ(beginDynamicRegistration(*management_, consent()).code, 1);

  ASSERT_TRUE(advanceAttemptPhase(*management_, attempt, P::registering));
  struct Refused {
    std::string_view method;
    bool withSecret;
    std::string secret;
  };
  // Every row breaks one rule: a public client with a secret, a confidential one without, a method
  // outside the three accepted, a secret with a line feed, and a secret one byte over the limit of
  // 16,384.
  const Refused refused[] = {{"none", true, "s"},
                             {"client_secret_post", false, ""},
                             {"client_secret_jwt", true, "s"},
                             {"client_secret_basic", true, "line\nbreak"},
                             {"client_secret_basic", true, std::string(16'385, 'x')}};
  for (const Refused& c : refused) {
    // A copy, because the callback zeroes the buffer it is handed, while the row's own text is
    // still needed for its length.
    std::string secret = c.secret;
    McpRegisteredClient client{opened.operationId, "tracker", "client-9", c.method, std::nullopt};
    if (c.withSecret) client.clientSecret = std::span<char>(secret.data(), secret.size());
    // The phase is right and the content is not, which gives "unchanged"; a call in the wrong
    // phase gives "rejected". An answer that holds an Error compares unequal to any outcome, so it
    // would fail here too.
    EXPECT_EQ(applyDynamicRegistration(*management_, client), McpMutationOutcome::unchanged) << c.method;
    if (c.withSecret) {
      // The expected string is as long as the secret and made of zero bytes; std::string compares
      // by length and not up to the first zero, so each byte of the secret counts.
      EXPECT_EQ(secret, std::string(c.secret.size(), '\0')) << "wiped";
    }
  }
  // The refused clients leave the operation open, which lets the valid client below end it under
  // the same operation id.
  EXPECT_TRUE(management_->registry.document.oauth_operation);

  // The longest secret accepted, one byte shorter than the one refused above.
  std::string secret = std::string(16'384, 's');
  McpRegisteredClient client{opened.operationId, "tracker", "client-9", "client_secret_basic",
                             std::span<char>(secret.data(), secret.size())};
  oweWake();
  ASSERT_EQ(applyDynamicRegistration(*management_, client), McpMutationOutcome::saved);
  EXPECT_FALSE(management_->wakePending);  // the owed wake went out with the commit
  // At least one wake, not exactly one: the commit is free to send others besides the one owed.
  EXPECT_GT(wakes_, 0);
  EXPECT_EQ(secret, std::string(16'384, '\0'));
  EXPECT_EQ(generation(), 4u);
  EXPECT_FALSE(management_->registry.document.oauth_operation);
  EXPECT_EQ(oauth().status, kOAuthAwaitingTokens);
  ASSERT_TRUE(oauth().registration.client_secret_ref);
  // Copied out of the record, since later commits replace it; the code exchange must answer this
  // same locator further down.
  const std::string secretRef(*oauth().registration.client_secret_ref);
  EXPECT_TRUE(stored(secretRef));
  EXPECT_EQ(oauth().registration.client_id, "client-9");
  // McpRegisteredClient carries neither issuer nor redirect address. Both, like the scopes, come
  // from the draft that the operation kept since beginDynamicRegistration.
  EXPECT_EQ(oauth().registration.issuer, "https://auth.example.com");
  ASSERT_TRUE(oauth().consent);
  // The server had no consent before, so numbering starts at 1.
  EXPECT_EQ(oauth().consent->epoch, 1u);
  EXPECT_EQ(oauth().consent->redirect_uri, "http://127.0.0.1:41000/auth/callback");
  // A run of 64 is long enough not to turn up in ordinary registry text, while a leaked secret of
  // 16,384 times "s" would contain it. The registry may hold the locator, never the secret.
  EXPECT_EQ(registryText().find(std::string(64, 's')), std::string::npos);

  // The same consent again writes nothing and answers the stored record.
  McpAwaitingTokensAnswer same = enterAwaitingTokens(*management_, {77, consent()});
  ASSERT_EQ(same.code, 0);
  // The tag is the caller's and is handed back even where nothing is written; it takes no part in
  // deciding whether the consent is the stored one.
  EXPECT_EQ(same.listenerTag, 77u);
  EXPECT_EQ(same.clientId, "client-9");
  // The answer's scopes are pmr strings, a type of their own that does not compare with
  // std::string, so they are copied into plain strings first.
  EXPECT_EQ(std::vector<std::string>(same.scopes.begin(), same.scopes.end()),
            (std::vector<std::string>{"mcp:tools", "read"}));
  EXPECT_EQ(generation(), 4u);

  ASSERT_TRUE(advanceAttemptPhase(*management_, attempt, P::awaitingCallback));
  McpCodeExchangeBegin exchange = beginCodeExchange(*management_, "tracker");
  ASSERT_EQ(exchange.code, 0);
  EXPECT_EQ(exchange.issuer, "https://auth.example.com");
  EXPECT_EQ(exchange.clientId, "client-9");
  // Client id, method and secret locator are read back from the stored registration. The exchange
  // is told the locator and not the secret itself.
  EXPECT_EQ(exchange.authMethod, "client_secret_basic");
  ASSERT_TRUE(exchange.clientSecretRef);
  EXPECT_EQ(std::string_view(*exchange.clientSecretRef), secretRef);
  EXPECT_EQ(exchange.resource, "https://tracker.example.com/mcp");
  EXPECT_EQ(exchange.redirectUri, "http://127.0.0.1:41000/auth/callback");
  EXPECT_EQ(generation(), 4u);
  // The earlier registration operation was ended by applyDynamicRegistration; without that this
  // one could not open, since the document holds one operation at a time.
  EXPECT_NE(registryText().find(R"("kind":"code_exchange")"), std::string::npos);

  ASSERT_TRUE(advanceAttemptPhase(*management_, attempt, P::exchanging));
  struct BadTokens {
    std::string access;
    std::optional<std::string> refresh;
    bool expiryPresent;
    std::uint64_t expiry;
    // Borrowed from exchange, which carries the id in its own bytes and stays alive through the
    // loop.
    std::string_view operation;
  };
  // The rows are refused in turn for a line feed, a DEL, an empty token, one byte too many, an
  // expiry declared present but zero, a bad refresh token beside a good access token, and an
  // operation id of the right form that is not the open one.
  const BadTokens bad[] = {{"line\nbreak", std::nullopt, false, 0, exchange.operationId},
                           {"del\x7f", std::nullopt, false, 0, exchange.operationId},
                           {"", std::nullopt, false, 0, exchange.operationId},
                           {std::string(16'385, 'a'), std::nullopt, false, 0, exchange.operationId},
                           {"at", std::nullopt, true, 0, exchange.operationId},
                           {"at", std::string("r\r"), false, 0, exchange.operationId},
                           {"at", std::nullopt, false, 0, "oauth-00000000000000000000"}};
  for (const BadTokens& c : bad) {
    std::string access = c.access;
    std::optional<std::string> refresh = c.refresh;
    McpIssuedTokens t{c.operation, "tracker", std::span<char>(access.data(), access.size()), std::nullopt,
                      c.expiry, c.expiryPresent};
    // Set after construction, so that the span covers this round's copy and not the row's own
    // text.
    if (refresh) t.refreshToken = std::span<char>(refresh->data(), refresh->size());
    EXPECT_EQ(finishCodeExchange(*management_, t), McpMutationOutcome::unchanged) << c.access.size();
    // The access token is wiped also where it was valid and the refusal came from the expiry, the
    // refresh token or the operation id.
    EXPECT_EQ(access, std::string(c.access.size(), '\0'));
  }
  EXPECT_TRUE(management_->registry.document.oauth_operation);

  std::string access = std::string(16'384, 'A');
  // Tab is the one control byte a secret may contain, and the length is at its maximum, so this
  // token touches both limits at once.
  access[5] = '\t';
  std::string refresh = "refresh-one";
  McpIssuedTokens tokens{exchange.operationId, "tracker", std::span<char>(access.data(), access.size()),
                         std::span<char>(refresh.data(), refresh.size()), 1'800'000'000'000, true};
  oweWake();
  ASSERT_EQ(finishCodeExchange(*management_, tokens), McpMutationOutcome::saved);
  EXPECT_FALSE(management_->wakePending);  // the owed wake went out with the commit
  EXPECT_EQ(access, std::string(16'384, '\0'));
  EXPECT_EQ(refresh, std::string(11, '\0'));
  EXPECT_EQ(generation(), 5u);
  EXPECT_FALSE(management_->registry.document.oauth_operation);
  EXPECT_EQ(oauth().status, kOAuthReady);
  ASSERT_TRUE(oauth().grant);
  const McpOAuthGrant& g = *oauth().grant;
  // Token revision 1 marks the first tokens of this grant; the consent epoch ties it to the
  // consent recorded with the registration.
  EXPECT_EQ(g.token_revision, 1u);
  EXPECT_EQ(g.consent_epoch, 1u);
  EXPECT_EQ(g.expires_at_unix_ms, 1'800'000'000'000u);
  // 35 is the 3 characters of "v1/" and 32 more that make the locator unique.
  EXPECT_EQ(g.access_token_ref.size(), 35u);
  EXPECT_EQ(g.access_token_ref.substr(0, 3), "v1/");
  ASSERT_TRUE(g.refresh_token_ref);
  // Two tokens under one locator would leave only one of them in the store.
  EXPECT_NE(*g.refresh_token_ref, g.access_token_ref);
  EXPECT_TRUE(stored(g.access_token_ref));
  EXPECT_TRUE(stored(*g.refresh_token_ref));
  const std::string text = registryText();
  EXPECT_EQ(text.find("refresh-one"), std::string::npos);
  // The tab at index 5 cuts the token into runs of 5 and 16,378 letters, so a leak would still
  // show a run of eight.
  EXPECT_EQ(text.find("AAAAAAAA"), std::string::npos);
}

// The generation counts the commits: the two refusals leave it at 2, the first consent makes it 3,
// the repeated one adds nothing, the new redirect makes it 4 and the new scopes 5. The epoch
// follows the same commits as 1, 2 and 3.
TEST_F(McpOAuthTransitionTest, TheConsentOfAPreRegisteredClientIsRecordedOnce) {
  seed(testing::documentOf(2, {preRegistered()}));
  openManagement();
  const std::string attempt = begin(2);
  ASSERT_TRUE(advanceAttemptPhase(*management_, attempt, P::prepared));

  EXPECT_EQ(enterAwaitingTokens(*management_, {0, consent()}).code, 1);  // no listener tag
  McpAwaitingTokensRequest otherIssuer{5, consent()};
  otherIssuer.consent.issuer = "https://other.example.com";
  EXPECT_EQ(enterAwaitingTokens(*management_, otherIssuer).code, 1);
  EXPECT_EQ(generation(), 2u);

  McpAwaitingTokensAnswer first = enterAwaitingTokens(*management_, {5, consent()});
  ASSERT_EQ(first.code, 0);
  // The request does not name a client; the answer takes it from the stored registration.
  EXPECT_EQ(first.clientId, "client-1");
  EXPECT_EQ(first.redirectUri, "http://127.0.0.1:41000/auth/callback");
  EXPECT_EQ(generation(), 3u);
  EXPECT_EQ(oauth().status, kOAuthAwaitingTokens);
  EXPECT_EQ(oauth().consent->epoch, 1u);
  McpAwaitingTokensAnswer second = enterAwaitingTokens(*management_, {6, consent()});
  EXPECT_EQ(second.code, 0);
  EXPECT_EQ(second.listenerTag, 6u);
  EXPECT_EQ(generation(), 3u);  // committed once

  // Another redirect is a new consent, under the next epoch.
  McpAwaitingTokensRequest moved{7, consent()};
  // The port alone differs, 41001 for 41000, and that is enough: the redirect address is compared
  // whole.
  moved.consent.redirectUri = "http://127.0.0.1:41001/auth/callback";
  ASSERT_EQ(enterAwaitingTokens(*management_, moved).code, 0);
  EXPECT_EQ(generation(), 4u);
  EXPECT_EQ(oauth().consent->epoch, 2u);

  // So are other scopes, also as many as before.
  const std::pmr::vector<std::pmr::string> wider = {"mcp:tools", "write"};
  // Copied from moved and not from consent(), so the redirect equals the stored one and the scopes
  // are the only difference left. Two scopes replace two, so a comparison of their number would
  // miss the change.
  McpAwaitingTokensRequest rescoped = moved;
  rescoped.consent.scopes = wider;
  ASSERT_EQ(enterAwaitingTokens(*management_, rescoped).code, 0);
  EXPECT_EQ(generation(), 5u);
  EXPECT_EQ(oauth().consent->epoch, 3u);
  ASSERT_EQ(oauth().consent->scopes.size(), 2u);
  EXPECT_EQ(oauth().consent->scopes[1], "write");

  // A pre-registered client opens no registration.
  EXPECT_EQ(beginDynamicRegistration(*management_, consent()).code, 1);
}

// Recording the consent changes nothing the running configuration serves (the server is not
// ready before or after), so it leaves the MCP authority alone: no catalog wake is posted. The
// tokens that make the server ready pump the authority, which posts one.
TEST_F(McpOAuthTransitionTest, OnlyTheCommittedTokensPumpTheAuthorityNotTheRecordedConsent) {
  seed(testing::documentOf(2, {preRegistered()}));
  openManagement();
  int posts = 0;
  // A reference to the live wake set, with a copy beside it to put back at the end.
  McpWakeSet& wake = management_->authority.wake;
  const McpWakeSet kept = wake;
  // The lambda captures nothing, so it converts to a plain function pointer; the counter reaches
  // it through the context pointer.
  wake = McpWakeSet{&posts, nullptr, nullptr, [](void* c) noexcept { ++*static_cast<int*>(c); }, true};
  const std::string attempt = begin(2);
  ASSERT_TRUE(advanceAttemptPhase(*management_, attempt, P::prepared));
  // Cleared here and again before the tokens, so that posts made by beginning the attempt,
  // advancing phases or opening the exchange are not counted for the step under test.
  posts = 0;

  ASSERT_EQ(enterAwaitingTokens(*management_, {5, consent()}).code, 0);
  EXPECT_EQ(generation(), 3u);  // committed
  EXPECT_EQ(posts, 0);

  ASSERT_TRUE(advanceAttemptPhase(*management_, attempt, P::awaitingCallback));
  McpCodeExchangeBegin exchange = beginCodeExchange(*management_, "tracker");
  ASSERT_EQ(exchange.code, 0);
  ASSERT_TRUE(advanceAttemptPhase(*management_, attempt, P::exchanging));
  posts = 0;
  std::string access = "access-one";
  McpIssuedTokens tokens{exchange.operationId, "tracker", std::span<char>(access.data(), access.size()),
                         std::nullopt, 0, false};
  ASSERT_EQ(finishCodeExchange(*management_, tokens), McpMutationOutcome::saved);
  EXPECT_GT(posts, 0);
  // Put back before posts goes out of scope: the wake set holds its address, and management_
  // belongs to the fixture, which outlives the test body.
  wake = kept;
}

// A pre-registered client stored without an issuer is bound to the issuer of its first consent:
// a later consent at another authorization server is refused, so its client secret never goes
// to a server the first sign-in did not use.
TEST_F(McpOAuthTransitionTest, APreRegisteredClientWithoutAnIssuerKeepsTheIssuerOfItsFirstConsent) {
  McpServerRecord s = preRegistered();
  // The only difference from the usual pre-registered client. The refusal at the end therefore
  // rests on the issuer that the first consent wrote into the registration.
  s.auth.oauth->registration.issuer.reset();
  seed(testing::documentOf(2, {s}));
  openManagement();
  const std::string attempt = begin(2);
  ASSERT_TRUE(advanceAttemptPhase(*management_, attempt, P::prepared));
  ASSERT_EQ(enterAwaitingTokens(*management_, {5, consent()}).code, 0);
  ASSERT_TRUE(oauth().registration.issuer);
  EXPECT_EQ(*oauth().registration.issuer, "https://auth.example.com");

  McpAwaitingTokensRequest otherIssuer{6, consent()};
  otherIssuer.consent.issuer = "https://other.example.com";
  EXPECT_EQ(enterAwaitingTokens(*management_, otherIssuer).code, 1);
  // 2 for the seeded document and 1 for the first consent; the refused one added nothing.
  EXPECT_EQ(generation(), 3u);
  EXPECT_EQ(oauth().consent->issuer, "https://auth.example.com");
}

TEST_F(McpOAuthTransitionTest, ACodeExchangeNeedsAServerAwaitingTokens) {
  seed(testing::documentOf(1, {samples_.oauth("tracker", "tracker")}));  // "ready"
  openManagement();
  // Set by hand, without an attempt, so that server and phase are those beginCodeExchange wants
  // and the status "ready" is what refuses it.
  management_->activeAuthorization = {"tracker", "mcp-auth-0000000000000001", P::awaitingCallback, true};
  EXPECT_EQ(beginCodeExchange(*management_, "tracker").code, 1);
  EXPECT_FALSE(management_->registry.document.oauth_operation);
  // Nor while the MCP Runtime is being rebound.
  management_->runtimeRebindState = 1;
  EXPECT_EQ(beginCodeExchange(*management_, "tracker").code, 1);
}

// A client secret is captured only against the current generation, and not while any OAuth
// operation is open: a stale generation says so, an open operation leaves the record as it is.
TEST_F(McpOAuthTransitionTest, AClientSecretNeedsTheCurrentGenerationAndNoOpenOperation) {
  // A second server is needed because the open operation belongs to "board" while the secret is
  // meant for "tracker": an operation blocks the capture whichever server it is for.
  McpServerRecord board = samples_.oauth("board", "board");
  board.transport.url = "https://board.example.com/mcp";
  McpOAuthState& o = *board.auth.oauth;
  o.status = kOAuthClientRegistrationRequired;
  o.registration = {"dynamic_registration", std::nullopt, std::nullopt, std::nullopt, 0, std::nullopt};
  o.consent.reset();
  o.grant.reset();
  samples_.approve(board);
  seed(testing::documentOf(2, {preRegistered(), board}));
  openManagement();
  ASSERT_TRUE(management_->registry.loaded);

  std::string secret = "new-secret";
  // The document is at generation 2, so a caller that read it at 1 decided on an older state. It
  // learns this from its own outcome instead of "unchanged", and the secret is wiped all the same.
  auto outcome = captureClientSecret(*management_, 1, "tracker", std::span<char>(secret.data(), secret.size()));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, McpMutationOutcome::staleGeneration);
  EXPECT_EQ(secret, std::string(10, '\0'));

  // Called directly because begin() is tied to "tracker".
  McpAttemptBegin begun = beginAuthorizationAttempt(*management_, 2, "board");
  ASSERT_TRUE(begun.started);
  ASSERT_TRUE(advanceAttemptPhase(*management_, std::string(begun.description.operationId), P::prepared));
  McpConsentRequest q = consent();
  q.serverId = "board";
  q.resource = "https://board.example.com/mcp";
  ASSERT_EQ(beginDynamicRegistration(*management_, q).code, 0);
  ASSERT_TRUE(management_->registry.document.oauth_operation);
  // Taken after the operation was opened, since opening it rewrote the file.
  const std::string before = registryText();
  secret = "new-secret";
  // Generation 2 is still current, because an operation does not raise it. The refusal can
  // therefore come only from the open operation and not from a stale generation.
  outcome = captureClientSecret(*management_, 2, "tracker", std::span<char>(secret.data(), secret.size()));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, McpMutationOutcome::unchanged);
  EXPECT_EQ(secret, std::string(10, '\0'));
  EXPECT_EQ(registryText(), before);
  EXPECT_EQ(oauth().status, kOAuthConsentRequired);
  EXPECT_EQ(oauth().registration.client_credential_revision, 1u);
}

// An operation written alone whose write fails with the old file intact is refused (code 1) and
// leaves the authority as it was; a write of unknown outcome is code 2 and marks the authority so.
TEST_F(McpOAuthTransitionTest, AnOperationWhoseWriteFailsIsRefusedAndOneOfUnknownOutcomeSaysSo) {
  struct Case {
    const char* name;
    int written;
    std::uint8_t code;
    bool unknown;
  };
  // The two rows differ in what the replaced write reports: 1 for a failure that left the old
  // file, 2 for an outcome nobody knows. Each round seeds and opens again, so the second does not
  // start from the authority the first one left.
  for (const Case& c : {Case{"failed, old file intact", 1, 1, false}, Case{"outcome unknown", 2, 2, true}}) {
    SCOPED_TRACE(c.name);
    seed(testing::documentOf(3, {unregistered()}));
    openManagement();
    const std::string attempt = begin(3);
    ASSERT_TRUE(advanceAttemptPhase(*management_, attempt, P::prepared));
    const McpAuthorityClass before = management_->authority.selection.authorityClass;
    const std::uint8_t tagBefore = management_->authority.selection.tag;
    McpStoreFileCallbacks& files = management_->registry.files;
    const McpStoreFileCallbacks kept = files;
    // Static, so the lambda below can read it without capturing; a lambda with captures would not
    // convert to the function pointer writeRegistry holds. Being static it keeps its value between
    // rounds, hence the separate assignment.
    static int outcome = 0;
    outcome = c.written;
    files.writeRegistry = [](void*, std::string_view) { return outcome; };
    const McpOperationAnswer answer = beginDynamicRegistration(*management_, consent());
    // The real callbacks return before the checks, so nothing after this point, including the next
    // round, writes through the replaced one.
    files = kept;
    // A write that failed or cannot be judged is told through the code; error stays empty, since
    // an error would make the code meaningless.
    EXPECT_FALSE(answer.error);
    EXPECT_EQ(answer.code, c.code);
    // Even with the outcome unknown the document in memory does not take the operation over; what
    // marks the doubt is the authority's selection below.
    EXPECT_FALSE(management_->registry.document.oauth_operation);
    EXPECT_EQ(generation(), 3u);
    if (c.unknown) {
      EXPECT_EQ(management_->authority.selection.tag, 1);
      EXPECT_EQ(management_->authority.selection.authorityClass, McpAuthorityClass::writeOutcomeUnknown);
    } else {
      EXPECT_EQ(management_->authority.selection.tag, tagBefore);
      EXPECT_EQ(management_->authority.selection.authorityClass, before);
    }
  }
}

// The code exchange is not opened while the MCP Runtime is being rebound, even for a server
// that awaits its tokens; once the rebind is over it opens.
TEST_F(McpOAuthTransitionTest, NoCodeExchangeOpensWhileTheRuntimeIsRebound) {
  seed(testing::documentOf(2, {preRegistered()}));
  openManagement();
  const std::string attempt = begin(2);
  ASSERT_TRUE(advanceAttemptPhase(*management_, attempt, P::prepared));
  ASSERT_EQ(enterAwaitingTokens(*management_, {5, consent()}).code, 0);
  ASSERT_TRUE(advanceAttemptPhase(*management_, attempt, P::awaitingCallback));
  management_->runtimeRebindState = 1;
  EXPECT_EQ(beginCodeExchange(*management_, "tracker").code, 1);
  EXPECT_FALSE(management_->registry.document.oauth_operation);
  management_->runtimeRebindState = 0;
  // The refused call left phase and status as they were, so the same call goes through without the
  // attempt being started again.
  EXPECT_EQ(beginCodeExchange(*management_, "tracker").code, 0);
  EXPECT_TRUE(management_->registry.document.oauth_operation);
}

// A consent epoch or a client credential revision at its last value refuses the transition that
// would advance it, rather than wrapping around to a value an older consent already had.
TEST_F(McpOAuthTransitionTest, AnEpochOrRevisionAtItsLastValueRefusesTheTransition) {
  // The largest 64-bit value: adding 1 would give 0 and start the numbering over.
  constexpr std::uint64_t kLast = ~std::uint64_t{0};
  {
    SCOPED_TRACE("consent epoch");
    McpServerRecord s = preRegistered();
    McpOAuthState& o = *s.auth.oauth;
    o.status = kOAuthAwaitingTokens;
    // o and c refer into s, so filling c completes the record that is seeded below.
    McpOAuthConsent& c = o.consent.emplace();
    c.epoch = kLast;
    c.fingerprint = samples_.keep(std::string(64, '0'));
    c.resource = "https://tracker.example.com/mcp";
    c.issuer = "https://auth.example.com";
    // One scope, where the request asks for two. With equal scopes the stored consent would
    // already say what is asked, no new epoch would be needed and the call would answer 0.
    c.scopes = {"read"};
    c.redirect_uri = "http://127.0.0.1:41000/auth/callback";
    c.client_credential_revision = 1;
    // Computed last, from the server and the finished consent. Changing a field after this line
    // would leave a fingerprint that does not belong to the stored consent.
    c.fingerprint = samples_.keep(*mcpOAuthConsentFingerprint(s, c));
    seed(testing::documentOf(2, {s}));
    openManagement();
    // Makes sure the record was accepted with its extreme value; otherwise the refusal below could
    // come from a registry that did not load.
    ASSERT_TRUE(management_->registry.loaded);
    ASSERT_EQ(oauth().consent->epoch, kLast);
    const std::string attempt = begin(2);
    ASSERT_TRUE(advanceAttemptPhase(*management_, attempt, P::prepared));
    const std::string before = registryText();
    EXPECT_EQ(enterAwaitingTokens(*management_, {5, consent()}).code, 1);
    EXPECT_EQ(registryText(), before);
    EXPECT_EQ(oauth().consent->epoch, kLast);
  }
  {
    SCOPED_TRACE("client credential revision");
    McpServerRecord s = preRegistered();
    s.auth.oauth->registration.client_credential_revision = kLast;
    seed(testing::documentOf(2, {s}));
    openManagement();
    ASSERT_TRUE(management_->registry.loaded);
    const std::string before = registryText();
    std::string secret = "new-secret";
    // The generation passed is the current one and the client is of the right kind, so the
    // revision that cannot grow is the reason left for the refusal.
    EXPECT_EQ(captureClientSecret(*management_, 2, "tracker", std::span<char>(secret.data(), secret.size())),
              McpMutationOutcome::unchanged);
    EXPECT_EQ(secret, std::string(10, '\0'));
    EXPECT_EQ(registryText(), before);
    EXPECT_EQ(oauth().registration.client_credential_revision, kLast);
  }
}

// Only a pre-registered confidential client takes a client secret.
TEST_F(McpOAuthTransitionTest, AClientSecretIsCapturedOnlyForAPreRegisteredConfidentialClient) {
  struct Case {
    const char* name;
    std::optional<McpOAuthRegistration> registration;  // none: the confidential client's own
    bool approved = true;
  };
  // Each row spoils one thing in a record that would otherwise take the secret, as the last part
  // of the test shows. The last row even has a method and a locator for a secret, but its client
  // came from a registration and not from the user's settings. The outer braces are those of the
  // optional, the inner ones those of the registration.
  const Case cases[] = {
      {"no connection approval", std::nullopt, false},
      {"a public client", {{"pre_registered", "https://auth.example.com", "client-1", "none", 1, std::nullopt}}},
      {"no auth method", {{"pre_registered", "https://auth.example.com", "client-1", std::nullopt, 1, std::nullopt}}},
      {"a registered client",
       {{"dynamic_registration", "https://auth.example.com", "client-1", "client_secret_post", 1, "tracker/client"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    McpServerRecord s = preRegistered();
    if (c.registration) s.auth.oauth->registration = *c.registration;
    if (!c.approved) s.connection_approval.reset();
    seed(testing::documentOf(2, {s}));
    openManagement();
    ASSERT_TRUE(management_->registry.loaded);
    const std::string before = registryText();
    std::string secret = "new-secret";
    EXPECT_EQ(captureClientSecret(*management_, 2, "tracker", std::span<char>(secret.data(), secret.size())),
              McpMutationOutcome::unchanged);
    EXPECT_EQ(secret, std::string(10, '\0'));
    EXPECT_EQ(registryText(), before);
    EXPECT_EQ(oauth().status, kOAuthConsentRequired);
  }
  // The confidential pre-registered client itself: a new secret, the consent to be given again.
  seed(testing::documentOf(2, {preRegistered()}));
  openManagement();
  std::string secret = "new-secret";
  EXPECT_EQ(captureClientSecret(*management_, 2, "tracker", std::span<char>(secret.data(), secret.size())),
            McpMutationOutcome::saved);
  // From revision 1 to 2, and the secret lies under a locator of its own instead of replacing the
  // text under the old one.
  EXPECT_EQ(oauth().registration.client_credential_revision, 2u);
  EXPECT_NE(oauth().registration.client_secret_ref, "tracker/client");
}

// A server registered dynamically that has its client id goes on with that client: it opens no
// second registration, and its consent is recorded directly.
TEST_F(McpOAuthTransitionTest, ARegisteredClientOpensNoSecondRegistration) {
  McpServerRecord s = unregistered();
  McpOAuthState& o = *s.auth.oauth;
  o.status = kOAuthReauthRequired;
  // A public client, with method "none" and no locator. The client id is what decides: with it
  // beginDynamicRegistration refuses, and enterAwaitingTokens can record a consent without a
  // registration phase.
  o.registration = {"dynamic_registration", "https://auth.example.com", "client-9", "none", 1, std::nullopt};
  seed(testing::documentOf(2, {s}));
  openManagement();
  const std::string attempt = begin(2);
  ASSERT_TRUE(advanceAttemptPhase(*management_, attempt, P::prepared));
  EXPECT_EQ(beginDynamicRegistration(*management_, consent()).code, 1);
  EXPECT_FALSE(management_->registry.document.oauth_operation);
  EXPECT_EQ(enterAwaitingTokens(*management_, {5, consent()}).code, 0);
  EXPECT_EQ(oauth().registration.client_id, "client-9");
}

// The tokens are taken only under the consent the exchange was opened for: an operation whose
// epoch or fingerprint no longer matches the server's consent is left unchanged.
TEST_F(McpOAuthTransitionTest, TheTokensNeedTheConsentTheExchangeWasOpenedFor) {
  seed(testing::documentOf(2, {preRegistered()}));
  openManagement();
  const std::string attempt = begin(2);
  ASSERT_TRUE(advanceAttemptPhase(*management_, attempt, P::prepared));
  ASSERT_EQ(enterAwaitingTokens(*management_, {5, consent()}).code, 0);
  ASSERT_TRUE(advanceAttemptPhase(*management_, attempt, P::awaitingCallback));
  McpCodeExchangeBegin exchange = beginCodeExchange(*management_, "tracker");
  ASSERT_EQ(exchange.code, 0);
  ASSERT_TRUE(advanceAttemptPhase(*management_, attempt, P::exchanging));
  // The comparison values are taken with the exchange open, so each refused round must leave the
  // operation in the file as well.
  const std::string text = registryText();
  const std::uint64_t at = generation();
  struct Case {
    const char* name;
    void (*change)(McpOAuthOperation&);
  };
  const Case cases[] = {
      {"another epoch", [](McpOAuthOperation& op) { ++op.consent_epoch; }},
      {"another fingerprint", [](McpOAuthOperation& op) { op.consent_fingerprint = kOtherFingerprint; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The change is made only to the operation in memory and undone at the end of each round from
    // this copy. The file keeps the original text, and the next row starts from a matching
    // operation.
    const McpOAuthOperation held = *management_->registry.document.oauth_operation;
    c.change(*management_->registry.document.oauth_operation);
    std::string access = "at";
    const McpIssuedTokens t{exchange.operationId, "tracker", std::span<char>(access.data(), access.size()),
                            std::nullopt, 0, false};
    EXPECT_EQ(finishCodeExchange(*management_, t), McpMutationOutcome::unchanged);
    EXPECT_EQ(access, std::string(2, '\0'));
    EXPECT_EQ(registryText(), text);
    EXPECT_EQ(generation(), at);
    EXPECT_EQ(oauth().status, kOAuthAwaitingTokens);
    *management_->registry.document.oauth_operation = held;
  }
  std::string access = "at";
  const McpIssuedTokens t{exchange.operationId, "tracker", std::span<char>(access.data(), access.size()),
                          std::nullopt, 0, false};
  // The same id and token that were refused twice are accepted once the operation matches again,
  // which leaves the altered epoch and fingerprint as the cause of the refusals.
  EXPECT_EQ(finishCodeExchange(*management_, t), McpMutationOutcome::saved);
  EXPECT_EQ(generation(), at + 1);
}

// The registered client and the tokens are taken only while the attempt is in the phase that
// waits for them: one phase early each is rejected, its secrets wiped and nothing written.
TEST_F(McpOAuthTransitionTest, TheClientAndTheTokensAreTakenOnlyInTheirOwnPhase) {
  seed(testing::documentOf(3, {unregistered()}));
  openManagement();
  const std::string attempt = begin(3);
  ASSERT_TRUE(advanceAttemptPhase(*management_, attempt, P::prepared));
  McpOperationAnswer opened = beginDynamicRegistration(*management_, consent());
  ASSERT_EQ(opened.code, 0);
  std::string text = registryText();
  std::string secret = "cs";
  McpRegisteredClient client{opened.operationId, "tracker", "client-9", "client_secret_basic",
                             std::span<char>(secret.data(), secret.size())};
  // "rejected" and not "unchanged": the phase is checked before the client's data matters, and the
  // operation stays open for the call in the right phase.
  EXPECT_EQ(applyDynamicRegistration(*management_, client), McpMutationOutcome::rejected);
  EXPECT_EQ(secret, std::string(2, '\0'));
  EXPECT_EQ(registryText(), text);
  ASSERT_TRUE(advanceAttemptPhase(*management_, attempt, P::registering));
  // client still holds the span made above. The new text has the same length as the wiped one and
  // lands in the same bytes, so the span stays usable; a longer text could move the string's
  // storage.
  secret = "cs";
  ASSERT_EQ(applyDynamicRegistration(*management_, client), McpMutationOutcome::saved);

  ASSERT_TRUE(advanceAttemptPhase(*management_, attempt, P::awaitingCallback));
  McpCodeExchangeBegin exchange = beginCodeExchange(*management_, "tracker");
  ASSERT_EQ(exchange.code, 0);
  text = registryText();
  const std::uint64_t at = generation();
  std::string access = "at";
  std::string refresh = "rt";
  const McpIssuedTokens tokens{exchange.operationId, "tracker", std::span<char>(access.data(), access.size()),
                               std::span<char>(refresh.data(), refresh.size()), 0, false};
  EXPECT_EQ(finishCodeExchange(*management_, tokens), McpMutationOutcome::rejected);
  EXPECT_EQ(access, std::string(2, '\0'));
  EXPECT_EQ(refresh, std::string(2, '\0'));
  EXPECT_EQ(registryText(), text);
  EXPECT_EQ(generation(), at);
  ASSERT_TRUE(advanceAttemptPhase(*management_, attempt, P::exchanging));
  // Refilled in place like the client secret before, two bytes for two, since tokens keeps its
  // spans over both strings.
  access = "at";
  refresh = "rt";
  EXPECT_EQ(finishCodeExchange(*management_, tokens), McpMutationOutcome::saved);
  EXPECT_EQ(oauth().status, kOAuthReady);
}

// No transition runs while a registry commit is in flight or the application is stopping: each
// refuses without writing (the secrets it was handed wiped) or raising the workbench revision,
// and runs once the flag is down; every step that writes raises the revision once.
TEST_F(McpOAuthTransitionTest, NoTransitionRunsWhileACommitIsPendingOrTheApplicationStops) {
  seed(testing::documentOf(3, {unregistered()}));
  openManagement();
  const std::string attempt = begin(3);
  // Runs one step twice, once under each flag, and expects it to be refused with file and revision
  // untouched. The step must therefore be repeatable and supply fresh secrets at each call. Both
  // flags are down again on return, so the real step can follow at once.
  const auto blocked = [&](const char* step, const std::function<bool()>& refused) {
    for (const bool stopping : {false, true}) {
      SCOPED_TRACE(std::string(step) + (stopping ? ", shutting down" : ", commit pending"));
      const std::string text = registryText();
      // Read inside the loop, so each flag is measured against the state right before its own
      // call.
      const std::uint64_t revision = revision_;
      if (stopping) {
        management_->shuttingDown = true;
      } else {
        management_->commitPending = 1;
      }
      EXPECT_TRUE(refused());
      management_->commitPending = 0;
      management_->shuttingDown = false;
      EXPECT_EQ(registryText(), text);
      EXPECT_EQ(revision_, revision);
    }
  };
  std::uint64_t revision = 0;
  ASSERT_TRUE(advanceAttemptPhase(*management_, attempt, P::prepared));
  blocked("registration", [&] { return beginDynamicRegistration(*management_, consent()).code == 1; });
  // Read again before each step that should write, so that a phase advance in between is not
  // counted as the step's own raise.
  revision = revision_;
  const McpOperationAnswer opened = beginDynamicRegistration(*management_, consent());
  ASSERT_EQ(opened.code, 0);
  // The increment moves the expected value up by exactly one; a step that raised the revision
  // twice would fail as well as one that did not raise it.
  EXPECT_EQ(revision_, ++revision);

  ASSERT_TRUE(advanceAttemptPhase(*management_, attempt, P::registering));
  std::string secret;
  McpRegisteredClient client{opened.operationId, "tracker", "client-9", "client_secret_basic", std::nullopt};
  // Fills the secret and renews the span at each call, because each call, refused or not, wipes
  // the buffer.
  const auto registered = [&] {
    secret = "cs";
    client.clientSecret = std::span<char>(secret.data(), secret.size());
    return applyDynamicRegistration(*management_, client);
  };
  // The outcome is evaluated first, so the comparison after it sees the buffer as the callback
  // left it.
  blocked("registered client",
          [&] { return registered() == McpMutationOutcome::rejected && secret == std::string(2, '\0'); });
  revision = revision_;
  ASSERT_EQ(registered(), McpMutationOutcome::saved);
  EXPECT_EQ(revision_, ++revision);
  blocked("consent", [&] { return enterAwaitingTokens(*management_, {5, consent()}).code == 1; });
  revision = revision_;
  ASSERT_EQ(enterAwaitingTokens(*management_, {5, consent()}).code, 0);
  EXPECT_EQ(revision_, revision);  // the registered client's consent stands: nothing written

  ASSERT_TRUE(advanceAttemptPhase(*management_, attempt, P::awaitingCallback));
  blocked("code exchange", [&] { return beginCodeExchange(*management_, "tracker").code == 1; });
  revision = revision_;
  // Kept until the end of the test: finished() captures it by reference and passes its operation
  // id with the tokens.
  const McpCodeExchangeBegin exchange = beginCodeExchange(*management_, "tracker");
  ASSERT_EQ(exchange.code, 0);
  EXPECT_EQ(revision_, ++revision);

  ASSERT_TRUE(advanceAttemptPhase(*management_, attempt, P::exchanging));
  std::string access;
  const auto finished = [&] {
    access = "at";
    return finishCodeExchange(*management_, {exchange.operationId, "tracker",
                                             std::span<char>(access.data(), access.size()), std::nullopt, 0, false});
  };
  blocked("tokens", [&] { return finished() == McpMutationOutcome::rejected && access == std::string(2, '\0'); });
  revision = revision_;
  ASSERT_EQ(finished(), McpMutationOutcome::saved);
  EXPECT_EQ(revision_, ++revision);
  EXPECT_EQ(oauth().status, kOAuthReady);
}

TEST(McpOAuthSecrets, TheStoredSecretRule) {
  EXPECT_TRUE(isStorableOAuthSecret("a\tb"));
  // The two bytes of "é" in UTF-8. Bytes from 0x80 up are accepted, so the test for control bytes
  // must not take them for negative, and thus small, values where char is signed.
  EXPECT_TRUE(isStorableOAuthSecret("\xc3\xa9"));
  EXPECT_TRUE(isStorableOAuthSecret(std::string(16'384, 'x')));
  EXPECT_FALSE(isStorableOAuthSecret(std::string(16'385, 'x')));
  EXPECT_FALSE(isStorableOAuthSecret(""));
  EXPECT_FALSE(isStorableOAuthSecret("a\nb"));
  // The length is given because a view made from the literal alone would end at the zero byte and
  // hold just "a", which is storable.
  EXPECT_FALSE(isStorableOAuthSecret(std::string_view("a\0b", 3)));
  EXPECT_FALSE(isStorableOAuthSecret("a\x7f"));
}

}  // namespace
}  // namespace app::mcp
