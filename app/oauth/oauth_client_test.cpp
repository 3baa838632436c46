/*
 * Drives the OAuth client's registration, code exchange, refresh and answer parsing, and checks
 * both what it returns and what reached the server. The parser tests hand JSON text straight to
 * the functions. The request tests go through an exchanger to a local TLS server, either a fake
 * that plays a whole authorization or a scripted one whose answers are queued before the calls
 * that take them. Memory is checked with resources that record, refuse one size or refuse
 * everything, which separates a shortage before sending from one met while reading an answer.
 * Texts handed over as views and memory resources are declared before the results and clients that
 * point into them, because they must live longer.
 */
#include "app/oauth/oauth_client.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/oauth/exchange_guard.h"
#include "app/oauth/form.h"
#include "app/oauth/oauth_client_fixture_test.h"
#include "app/oauth/pkce.h"
#include "platform/crypto/sha256.h"
#include "platform/codec/base64.h"
#include "tests/support/fake_browser.h"
#include "tests/support/fake_oauth_server.h"
#include "tests/support/http_server.h"
#include "tests/support/tls_http_server.h"

namespace app::oauth {
namespace {

using testing_support::HttpServer;
using testing_support::ScriptedResponse;

constexpr std::uint64_t kSecond = 1'000'000'000;
// A fixed clock in milliseconds, so that expiry times can be compared exactly. It is also what
// pushes the largest expiry that still fits 64 bits as milliseconds over the edge once it is
// added.
constexpr std::uint64_t kNowMs = 1'700'000'000'000;
// 43 characters is the shortest verifier PKCE allows, so dropping a single one gives the verifier
// that is too short in the precondition test.
const std::string kVerifier(43, 'q');
// An http address on the loopback host, the kind of redirect the client accepts; the tests that
// use an https address elsewhere expect nothing to be sent.
const std::string kRedirect = "http://127.0.0.1:41234/auth/callback";

using testing::Exchange;
using testing::endpointsOf;

// Form-encodes a text for a query string. The writer's text lies in the local buffer, so it is
// copied into the returned string; a text whose encoding passes 512 bytes fails the expectation.
std::string encoded(std::string_view text) {
  char buffer[512];
  FixedWriter w(buffer);
  EXPECT_TRUE(formUrlEncode(w, text).has_value());
  return std::string(w.text());
}

// The code the fake's authorization endpoint redirects with, for a PKCE challenge of kVerifier.
std::string authorize(testing_support::FakeOAuthServer& server, const std::string& clientId) {
  // The digest is a temporary that lives until the end of this whole statement, so the view over
  // its 32 bytes holds while it is encoded. Split into two statements, the view would outlast the
  // digest.
  const std::string challenge = platform::codec::encodeBase64Url(
      std::string_view(reinterpret_cast<const char*>(platform::crypto::sha256(kVerifier).data()), 32));
  // Only the first hop's headers are read below, so no listener is needed at the redirect address.
  testing_support::FakeBrowser browser({.caFile = server.caFile(), .maxHops = 1});
  // The client id, the redirect and the resource are encoded because characters such as ":", "/"
  // and "&" would otherwise be read as part of the query. The resource is the same "/mcp" address
  // that the token requests name afterwards.
  browser.open(server.url("/authorize") + "?response_type=code&client_id=" + encoded(clientId) +
               "&redirect_uri=" + encoded(kRedirect) + "&code_challenge=" + challenge +
               "&code_challenge_method=S256&state=s&resource=" + encoded(server.url("/mcp")));
  for (const auto& [name, value] : browser.hops().front().headers) {
    if (name == "Location" || name == "location") {
      // Skips the five characters of "code=". With "callback?code=abc&state=s" the position is
      // that of "a" and the cut ends before "&", giving "abc"; when no "&" follows, the length is
      // far too large and substr stops at the end of the text.
      const std::size_t at = value.find("code=") + 5;
      return value.substr(at, value.find('&', at) - at);
    }
  }
  // ADD_FAILURE does not stop the test, so an empty code is returned and the caller goes on to its
  // own check of the exchange.
  ADD_FAILURE() << "no redirect";
  return {};
}

// Walks the whole path once per authentication method: discovery, registration, the browser's
// authorization, the code exchange, a refresh, and a second use of the same refresh token. Each
// step takes its input from the one before, so the steps that later ones build on are asserted
// rather than expected.
TEST(OAuthClient, RegistersExchangesTheCodeAndRefreshesForEachClientAuthentication) {
  for (const char* method : {"none", "client_secret_basic", "client_secret_post"}) {
    SCOPED_TRACE(method);
    // A new server each turn, so the token forms recorded on it belong to this method alone and
    // can be checked from index 0.
    testing_support::FakeOAuthServer server;
    server.setAuthMethod(method);
    Exchange x(server.caFile());
    auto resource = discoverProtectedResource(x.exchanger, server.url("/mcp"));
    ASSERT_TRUE(resource.has_value());
    auto metadata = discoverAuthorizationServer(x.exchanger, resource->authorizationServers, server.origin());
    ASSERT_TRUE(metadata.has_value());
    RegistrationResult registered = registerOAuthClient(x.exchanger, *metadata, kRedirect);
    ASSERT_EQ(registered.outcome, RegistrationOutcome::registered);
    const ClientRegistration& client = *registered.registration;
    EXPECT_EQ(tokenAuthMethodName(client.method), method);
    // A secret is there exactly when the method needs one; a registration for "none" must not
    // carry any.
    EXPECT_EQ(client.clientSecret.has_value(), std::string_view(method) != "none");
    // Kept in a named string because the token client holds only a view of it. The client id and
    // secret below are views too, into the registration, which therefore has to outlive the token
    // client.
    const std::string mcp = server.url("/mcp");
    TokenClient tc{client.clientId,
                   client.clientSecret ? std::optional<std::string_view>(client.clientSecret->view()) : std::nullopt,
                   client.method, mcp};
    // The code is bound to the digest of kVerifier, so the exchange that follows must send that
    // same verifier and the same redirect.
    const std::string code = authorize(server, std::string(client.clientId));
    TokenRequestResult tokens = exchangeAuthorizationCode(x.exchanger, *metadata, tc, code, kVerifier, kRedirect, kNowMs);
    ASSERT_EQ(tokens.outcome, TokenRequestOutcome::tokens) << errorName(tokens.error);
    EXPECT_EQ(tokens.tokens->accessToken.view(), server.lastAccessToken());
    ASSERT_TRUE(tokens.tokens->refreshToken.has_value());
    EXPECT_TRUE(tokens.tokens->expiryPresent);
    // The fake's tokens last 3,600 seconds, which is 3,600,000 milliseconds: 1,700,000,000,000
    // becomes 1,700,003,600,000.
    EXPECT_EQ(tokens.tokens->expiresAtUnixMs, kNowMs + 3'600'000);
    const std::string first(tokens.tokens->refreshToken->view());
    TokenRequestResult refreshed = refreshOAuthToken(x.exchanger, *metadata, tc, first, kNowMs);
    ASSERT_EQ(refreshed.outcome, TokenRequestOutcome::tokens) << errorName(refreshed.error);
    // The server hands out a new refresh token with each refresh, so the answer must carry the new
    // one and not echo the one sent.
    EXPECT_NE(refreshed.tokens->refreshToken->view(), first);
    // A refresh token works once.
    EXPECT_EQ(refreshOAuthToken(x.exchanger, *metadata, tc, first, kNowMs).outcome, TokenRequestOutcome::invalidGrant);
    // The forms' fields in order; the secret only in the post method's.
    const auto forms = server.tokenFormFields();
    // At least two and not exactly two: the request with the used refresh token may have been
    // recorded as well. Asserted, because the elements are indexed below.
    ASSERT_GE(forms.size(), 2u);
    // The client authenticates with the form only in the post method, where the secret comes last.
    // For basic it travels in the Authorization header, so the form has the same fields as for
    // "none".
    std::vector<std::string> exchange{"grant_type", "client_id", "code", "code_verifier", "redirect_uri", "resource"};
    std::vector<std::string> refresh{"grant_type", "client_id", "refresh_token", "resource"};
    if (std::string_view(method) == "client_secret_post") {
      exchange.push_back("client_secret");
      refresh.push_back("client_secret");
    }
    EXPECT_EQ(forms[0], exchange);
    EXPECT_EQ(forms[1], refresh);
  }
}

// Every refusal is checked twice: by the outcome of the call, and by the server having seen no
// token form at the end.
TEST(OAuthClient, TokenRequestPreconditionsSendNothing) {
  testing_support::FakeOAuthServer server;
  Exchange x(server.caFile());
  const std::string mcp = server.url("/mcp");
  AuthorizationServerMetadata m;
  m.tokenEndpoint = server.url("/token");
  m.tokenAuthMethods = {TokenEndpointAuthMethod::none};
  // The client that passes every check. The rows below start from its values and break one rule
  // each, so a refusal can be put down to that rule.
  const TokenClient ok{"client-1", std::nullopt, TokenEndpointAuthMethod::none, mcp};
  const struct {
    // Names the row in a failure message, since the outcome alone is the same for all of them.
    const char* name;
    TokenClient client;
    std::string verifier, redirect;
  } cases[] = {
      {"a client id with a tab", {"client\t1", std::nullopt, TokenEndpointAuthMethod::none, mcp}, kVerifier, kRedirect},
      {"a resource over http", {"client-1", std::nullopt, TokenEndpointAuthMethod::none, "http://127.0.0.1/mcp"}, kVerifier, kRedirect},
      {"a method the server does not list", {"client-1", "s", TokenEndpointAuthMethod::client_secret_post, mcp}, kVerifier, kRedirect},
      {"a secret with method none", {"client-1", "s", TokenEndpointAuthMethod::none, mcp}, kVerifier, kRedirect},
      {"a short verifier", ok, kVerifier.substr(1), kRedirect},
      {"a redirect that is not loopback", ok, kVerifier, "https://example.org/cb"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exchangeAuthorizationCode(x.exchanger, m, c.client, "code", c.verifier, c.redirect, kNowMs).outcome,
              TokenRequestOutcome::notSent)
        << c.name;
  }
  // A refresh token must hold 1 to 16,384 bytes: the empty one here and the one of 16,385 bytes
  // next lie just outside both ends.
  EXPECT_EQ(refreshOAuthToken(x.exchanger, m, ok, "", kNowMs).outcome, TokenRequestOutcome::notSent);
  EXPECT_EQ(refreshOAuthToken(x.exchanger, m, ok, std::string(16'385, 'r'), kNowMs).outcome,
            TokenRequestOutcome::notSent);
  // Without this the outcomes alone would not show that the calls stopped before the network.
  EXPECT_TRUE(server.tokenFormFields().empty());
  // The exchanger's context points at this word, so setting it reaches the exchanger already
  // built. It comes last because every later request through it would be notSent for this reason
  // and hide the precondition being tested.
  x.cancel = 1;
  TokenRequestResult cancelled = refreshOAuthToken(x.exchanger, m, ok, "r", kNowMs);
  EXPECT_EQ(cancelled.outcome, TokenRequestOutcome::notSent);
  // The outcome is the same as for a failed precondition; only the error tells a cancelled request
  // apart.
  EXPECT_EQ(cancelled.error, Error::CancelledBeforeSend);
}

// The parser is given what was asked (the redirect, the method, whether a refresh grant was
// wanted) next to the body, and accepts an answer only when the two agree. Members the server
// leaves out are taken as agreement, except a client id and, for the methods that need one, a
// secret.
TEST(OAuthClient, RegistrationAnswersAreHeldToTheRequest) {
  using M = TokenEndpointAuthMethod;
  const std::string self = kRedirect;
  // Some rows form pairs that mark a boundary. A tab is accepted in a secret but not in a client
  // id. An expiry of 0.0e3 is zero and passes, while 1e-400 is not zero although a double rounds
  // it to 0, so the written digits have to decide.
  const struct {
    const char* name;
    std::string body;
    M method;
    // Whether the registration asked for the refresh grant. Only then does a grant list without
    // "refresh_token" count against the answer; the code grant is required either way.
    bool refresh;
    bool ok;
  } cases[] = {
      {"the bare minimum", "{\"client_id\":\"c\"}", M::none, false, true},
      {"a secret that never expires", "{\"client_id\":\"c\",\"client_secret\":\"s\\tx\",\"client_secret_expires_at\":0}",
       M::client_secret_basic, false, true},
      {"expiry null", "{\"client_id\":\"c\",\"client_secret\":\"s\",\"client_secret_expires_at\":null}", M::client_secret_post,
       false, true},
      {"a secret that expires", "{\"client_id\":\"c\",\"client_secret\":\"s\",\"client_secret_expires_at\":1}",
       M::client_secret_basic, false, false},
      {"a client id with a tab", "{\"client_id\":\"c\\td\"}", M::none, false, false},
      {"only another redirect", "{\"client_id\":\"c\",\"redirect_uris\":[\"http://127.0.0.1:1/x\"]}", M::none, false, false},
      {"its own redirect", "{\"client_id\":\"c\",\"redirect_uris\":[\"" + self + "\"]}", M::none, false, true},
      {"grants without refresh when asked", "{\"client_id\":\"c\",\"grant_types\":[\"authorization_code\"]}", M::none, true,
       false},
      {"grants without the code grant", "{\"client_id\":\"c\",\"grant_types\":[\"refresh_token\"]}", M::none, false,
       false},
      {"response types without code", "{\"client_id\":\"c\",\"response_types\":[\"token\"]}", M::none, false, false},
      {"a method in upper case", "{\"client_id\":\"c\",\"token_endpoint_auth_method\":\"NONE\"}", M::none, false, false},
      {"another method", "{\"client_id\":\"c\",\"token_endpoint_auth_method\":\"client_secret_post\",\"client_secret\":\"s\"}",
       M::client_secret_basic, false, false},
      {"none with a secret", "{\"client_id\":\"c\",\"client_secret\":\"s\"}", M::none, false, false},
      {"basic without a secret", "{\"client_id\":\"c\",\"client_secret\":\"\"}", M::client_secret_basic, false, false},
      {"client_id twice", "{\"client_id\":\"c\",\"client_id\":\"d\"}", M::none, false, false},
      {"an expiry that is not a number", "{\"client_id\":\"c\",\"client_secret_expires_at\":\"0\"}", M::none, false, false},
      {"an expiry of 0 written as a fraction", "{\"client_id\":\"c\",\"client_secret_expires_at\":0.0e3}", M::none, false,
       true},
      {"an expiry a double rounds to 0", "{\"client_id\":\"c\",\"client_secret_expires_at\":1e-400}", M::none, false,
       false},
  };
  for (const auto& c : cases) {
    auto r = parseClientRegistration(c.body, self, c.method, c.refresh);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    // Accepted rows all use the client id "c"; refused ones all answer the same error, so a caller
    // cannot tell from it which rule failed.
    if (r) {
      EXPECT_EQ(r->clientId, "c") << c.name;
    } else {
      EXPECT_EQ(r.error(), Error::InvalidRegistrationResponse) << c.name;
    }
  }
  // The server's order is no preference: "none" is chosen although it is listed second, and below
  // basic wins over post although post comes first.
  AuthorizationServerMetadata postFirst;
  postFirst.tokenAuthMethods = {M::client_secret_post, M::none};
  EXPECT_EQ(chooseRegistrationAuthMethod(postFirst), M::none);
  postFirst.tokenAuthMethods = {M::client_secret_post, M::client_secret_basic};
  EXPECT_EQ(chooseRegistrationAuthMethod(postFirst), M::client_secret_basic);
  // Compared as exact text, so the order of the members and the lack of spaces are part of the
  // check. Asking for the refresh grant is what adds "refresh_token" to the grants.
  EXPECT_EQ(registrationDocument(self, true, M::none),
            "{\"client_name\":\"Orvane\",\"redirect_uris\":[\"" + self +
                "\"],\"grant_types\":[\"authorization_code\",\"refresh_token\"],\"response_types\":[\"code\"],"
                "\"token_endpoint_auth_method\":\"none\",\"application_type\":\"native\"}");
}

// Maps each kind of server answer to an outcome. The line that matters is between rejected, where
// the server said no with a known code, and indeterminate, where a client may exist on the server
// although the caller has no usable registration.
TEST(OAuthClient, RegistrationOutcomesOfTheServersAnswers) {
  testing_support::TlsHttpServer tls;
  HttpServer& server = tls.server;
  Exchange x(tls.config.caFile);
  AuthorizationServerMetadata m;
  m.tokenAuthMethods = {TokenEndpointAuthMethod::none};
  m.registrationEndpoint = server.url("/register");
  const testing_support::HeaderList json = {{"Content-Type", "application/json"}};
  const struct {
    int status;
    // A 201 whose body breaks the rules, such as a secret for method "none", is indeterminate and
    // not rejected: the status says that a client was created.
    std::string body;
    RegistrationOutcome outcome;
    // Rows that leave the type out are answered as JSON; the last row gives its own.
    std::string type = "application/json";
  } cases[] = {
      {201, "{\"client_id\":\"c\"}", RegistrationOutcome::registered},
      {200, "{\"client_id\":\"c\"}", RegistrationOutcome::registered},
      {202, "{\"client_id\":\"c\"}", RegistrationOutcome::indeterminate},
      {400, "{\"error\":\"invalid_client_metadata\"}", RegistrationOutcome::rejected},
      {400, "{\"error\":\"invalid_redirect_uri\",\"error_description\":\"x\"}", RegistrationOutcome::rejected},
      {400, "{\"error\":\"access_denied\"}", RegistrationOutcome::indeterminate},
      {500, "{}", RegistrationOutcome::indeterminate},
      {201, "{\"client_id\":\"c\",\"client_secret\":\"s\"}", RegistrationOutcome::indeterminate},
      // A rejection code in an answer that is not JSON is not read.
      {400, "{\"error\":\"invalid_client_metadata\"}", RegistrationOutcome::indeterminate, "text/plain"},
  };
  for (const auto& c : cases) {
    // One answer is queued for each call, so a call that sent its request twice would upset the
    // rows after it and the count below.
    server.enqueue({.status = c.status, .headers = {{"Content-Type", c.type}}, .body = c.body});
    EXPECT_EQ(registerOAuthClient(x.exchanger, m, kRedirect).outcome, c.outcome) << c.status << " " << c.body;
  }
  const auto requests = server.requests();
  // One request per row, the 500 included: a registration is not tried again, since a second
  // request could create a second client. Asserted before the first element is read.
  ASSERT_EQ(requests.size(), std::size(cases));
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  // The metadata does not announce a refresh grant, so the document that was sent does not ask for
  // one.
  EXPECT_EQ(requests[0].body, registrationDocument(kRedirect, false, TokenEndpointAuthMethod::none));
  // No endpoint, or a redirect that is not loopback: nothing is sent.
  EXPECT_EQ(registerOAuthClient(x.exchanger, m, "https://example.org/cb").outcome, RegistrationOutcome::notSent);
  // Removed only now, so that the call above was refused for its redirect while an endpoint was
  // still there.
  m.registrationEndpoint.reset();
  EXPECT_EQ(registerOAuthClient(x.exchanger, m, kRedirect).outcome, RegistrationOutcome::notSent);
  EXPECT_EQ(server.requests().size(), std::size(cases));
}

// What a refresh makes of the token endpoint's answers: tokens only from a JSON 200, an
// invalid grant only from a 400 whose body says exactly invalid_grant, whatever its type.
TEST(OAuthClient, TokenRequestOutcomesOfTheServersAnswers) {
  testing_support::TlsHttpServer tls;
  HttpServer& server = tls.server;
  Exchange x(tls.config.caFile);
  // The endpoints and the method listed match the client below, so every row passes the
  // preconditions and its outcome comes from the answer.
  const AuthorizationServerMetadata m = endpointsOf(server, TokenEndpointAuthMethod::none);
  const std::string resource = server.url("/mcp");
  const TokenClient client{"client", std::nullopt, TokenEndpointAuthMethod::none, resource};
  // The least a token answer may hold: a type and an access token, with neither expiry nor refresh
  // token.
  const std::string tokens = "{\"token_type\":\"bearer\",\"access_token\":\"a\"}";
  const std::string invalidGrant = "{\"error\":\"invalid_grant\",\"error_description\":\"used\"}";
  const struct {
    const char* name;
    int status;
    std::string type;
    std::string body;
    TokenRequestOutcome outcome;
  } cases[] = {
      {"tokens", 200, "application/json", tokens, TokenRequestOutcome::tokens},
      {"tokens not as JSON", 200, "text/plain", tokens, TokenRequestOutcome::failed},
      {"tokens with 201", 201, "application/json", tokens, TokenRequestOutcome::failed},
      {"invalid grant", 400, "application/json", invalidGrant, TokenRequestOutcome::invalidGrant},
      {"invalid grant as text", 400, "text/plain", invalidGrant, TokenRequestOutcome::invalidGrant},
      {"invalid grant with 401", 401, "application/json", invalidGrant, TokenRequestOutcome::failed},
      {"invalid grant in upper case", 400, "application/json", "{\"error\":\"INVALID_GRANT\"}",
       TokenRequestOutcome::failed},
      {"an empty 400", 400, "application/json", "", TokenRequestOutcome::failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.enqueue({.status = c.status, .headers = {{"Content-Type", c.type}}, .body = c.body});
    const TokenRequestResult r = refreshOAuthToken(x.exchanger, m, client, "refresh", kNowMs);
    EXPECT_EQ(r.outcome, c.outcome);
    // The optional is filled exactly when the outcome is tokens, so a caller can rely on either
    // one to know that there are tokens.
    EXPECT_EQ(r.tokens.has_value(), c.outcome == TokenRequestOutcome::tokens);
  }
  // Failures and server refusals are not sent again either: one request for each row.
  EXPECT_EQ(server.requests().size(), std::size(cases));
  // A refresh token of the longest length is sent.
  server.enqueue({.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = tokens});
  // The upper limit itself, 16,384 bytes; the precondition test refuses one more. The letter "r"
  // is not escaped in a form, so the text takes 16,384 of the 32,768 bytes of the request body and
  // leaves room for the other fields.
  EXPECT_EQ(refreshOAuthToken(x.exchanger, m, client, std::string(kMaxCredentialTextBytes, 'r'), kNowMs).outcome,
            TokenRequestOutcome::tokens);
  EXPECT_EQ(server.requests().size(), std::size(cases) + 1);
}

// The expiry is the subtle part: it must be a whole, positive number of seconds, judged by its
// digits as written, and now plus its milliseconds must fit 64 bits. A value that breaks the first
// rule is InvalidTokenResponse; one that is a valid number but too far ahead is ExpiryOverflow.
TEST(OAuthClient, TokenResponsesAndErrorBodies) {
  const struct {
    const char* name;
    std::string body;
    // Empty when the body must be accepted, else the exact error expected.
    std::optional<Error> error;
  } cases[] = {
      {"Bearer in any case", "{\"token_type\":\"BeArEr\",\"access_token\":\"a\",\"expires_in\":60}", std::nullopt},
      {"no expiry", "{\"token_type\":\"bearer\",\"access_token\":\"a\",\"expires_in\":null,\"scope\":\"x\"}", std::nullopt},
      {"an integral exponent", "{\"token_type\":\"bearer\",\"access_token\":\"a\",\"expires_in\":3.6e3}", std::nullopt},
      {"another type", "{\"token_type\":\"mac\",\"access_token\":\"a\"}", Error::InvalidTokenResponse},
      {"a type that only begins with bearer", "{\"token_type\":\"Bearers\",\"access_token\":\"a\"}",
       Error::InvalidTokenResponse},
      {"expires_in 0", "{\"token_type\":\"bearer\",\"access_token\":\"a\",\"expires_in\":0}", Error::InvalidTokenResponse},
      {"a fractional expiry", "{\"token_type\":\"bearer\",\"access_token\":\"a\",\"expires_in\":1.5}", Error::InvalidTokenResponse},
      {"a negative expiry", "{\"token_type\":\"bearer\",\"access_token\":\"a\",\"expires_in\":-1}", Error::InvalidTokenResponse},
      {"an expiry past 64 bits of milliseconds",
       "{\"token_type\":\"bearer\",\"access_token\":\"a\",\"expires_in\":18446744073709551}", Error::ExpiryOverflow},
      // The milliseconds themselves pass 64 bits (wrapped, they would be a time a few seconds on).
      {"an expiry whose milliseconds pass 64 bits",
       "{\"token_type\":\"bearer\",\"access_token\":\"a\",\"expires_in\":18446744073709552}", Error::ExpiryOverflow},
      {"an expiry of 2^64 seconds", "{\"token_type\":\"bearer\",\"access_token\":\"a\",\"expires_in\":18446744073709551616}",
       Error::InvalidTokenResponse},
      // Whole or not is read from the text as written: a fraction finer than a double holds, or a
      // value a double rounds to zero, is still a fraction.
      {"a fraction past a double's precision",
       "{\"token_type\":\"bearer\",\"access_token\":\"a\",\"expires_in\":3600.0000000000000001}",
       Error::InvalidTokenResponse},
      {"an expiry a double rounds to zero", "{\"token_type\":\"bearer\",\"access_token\":\"a\",\"expires_in\":1e-400}",
       Error::InvalidTokenResponse},
      {"2^64 seconds written with an exponent",
       "{\"token_type\":\"bearer\",\"access_token\":\"a\",\"expires_in\":1.8446744073709551616e19}",
       Error::InvalidTokenResponse},
      {"a negative fraction", "{\"token_type\":\"bearer\",\"access_token\":\"a\",\"expires_in\":-3.6e3}",
       Error::InvalidTokenResponse},
      // The largest whole number is still read (its milliseconds then overflow); an exponent past
      // what a signed 64-bit integer holds (the longest the reader accepts) leaves a fraction, it
      // does not wrap.
      {"2^64-1 seconds written with a fraction",
       "{\"token_type\":\"bearer\",\"access_token\":\"a\",\"expires_in\":18446744073709551615.0}",
       Error::ExpiryOverflow},
      {"an exponent of 19 digits",
       "{\"token_type\":\"bearer\",\"access_token\":\"a\",\"expires_in\":1e-9999999999999999999}",
       Error::InvalidTokenResponse},
      {"an empty access token", "{\"token_type\":\"bearer\",\"access_token\":\"\"}", Error::InvalidTokenResponse},
      {"a control byte in the refresh token",
       "{\"token_type\":\"bearer\",\"access_token\":\"a\",\"refresh_token\":\"r\\u0001\"}", Error::InvalidTokenResponse},
      {"access_token twice", "{\"token_type\":\"bearer\",\"access_token\":\"a\",\"access_token\":\"b\"}",
       Error::InvalidTokenResponse},
  };
  // Two rows lie on either side of the 64-bit limit of 18,446,744,073,709,551,615.
  // 18446744073709551 seconds give milliseconds 615 below it, so only adding kNowMs overflows;
  // 18446744073709552 seconds already pass it by 385 in the multiplication. Both steps therefore
  // need their own check.
  for (const auto& c : cases) {
    auto r = parseOAuthTokenResponse(c.body, kNowMs);
    EXPECT_EQ(r.has_value(), !c.error.has_value()) << c.name;
    // Both sides are tested so that neither a missing error nor a missing expectation is read when
    // the row has already failed above.
    if (!r && c.error) {
      EXPECT_EQ(r.error(), *c.error) << c.name;
    }
  }
  // A null expiry reads like an absent one: the answer is valid and says that no expiry is known,
  // so the time beside the flag must not be used.
  EXPECT_FALSE(parseOAuthTokenResponse("{\"token_type\":\"bearer\",\"access_token\":\"a\",\"expires_in\":null}", kNowMs)
                   ->expiryPresent);
  // Integral values written with a fraction or an exponent keep their exact value, also past the
  // 2^53 a double holds exactly.
  const struct {
    // The number exactly as it stands in the JSON, spliced in without quotes. 9007199254740993 is
    // 2^53 + 1, which a double would turn into 9007199254740992, so reading it through a double
    // would show up here.
    const char* written;
    std::uint64_t seconds;
  } whole[] = {{"3600.000", 3600},          {"36e2", 3600},       {"360000e-2", 3600},
               {"0.36E+4", 3600},           {"9007199254740993.0", 9'007'199'254'740'993},
               {"18014398509481.98e3", 18'014'398'509'481'980}};
  // The clock is 0 in these calls, so the expiry time is the seconds times 1,000 and nothing else.
  // For "18014398509481.98e3" the point moves three places to 18014398509481980 seconds, and its
  // milliseconds still fit 64 bits.
  for (const auto& w : whole) {
    SCOPED_TRACE(w.written);
    auto r = parseOAuthTokenResponse(
        std::string("{\"token_type\":\"bearer\",\"access_token\":\"a\",\"expires_in\":") + w.written + "}", 0);
    ASSERT_TRUE(r.has_value()) << errorName(r.error());
    EXPECT_EQ(r->expiresAtUnixMs, w.seconds * 1000);
  }
  EXPECT_TRUE(isInvalidGrantError("{\"error\":\"invalid_grant\",\"error_description\":\"gone\"}"));
  EXPECT_FALSE(isInvalidGrantError("{\"error\":\"INVALID_GRANT\"}"));
  EXPECT_FALSE(isInvalidGrantError(""));
  // A body of the longest length is read; one byte more is not.
  const std::string grant = "{\"error\":\"invalid_grant\"}";
  // Blanks after the object are valid JSON, so padding changes the length and not the meaning. The
  // object has 25 bytes, so 32,743 blanks bring it to 32,768; the next line adds one more and is
  // refused for its length alone.
  EXPECT_TRUE(isInvalidGrantError(grant + std::string(kOAuthResponseBodyBytes - grant.size(), ' ')));
  EXPECT_FALSE(isInvalidGrantError(grant + std::string(kOAuthResponseBodyBytes + 1 - grant.size(), ' ')));
  // The three errors tell a body that is no object from a repeated member and a missing one. The
  // repeated "error" is refused rather than settled by taking the first or the last.
  EXPECT_EQ(parseOAuthErrorBody("[]").error(), Error::UnexpectedToken);
  EXPECT_EQ(parseOAuthErrorBody("{\"error\":\"a\",\"error\":\"b\"}").error(), Error::DuplicateField);
  EXPECT_EQ(parseOAuthErrorBody("{\"x\":1}").error(), Error::MissingField);
}

// The answers' texts and secrets are made in the memory the caller gives; one that refuses is
// the parse's OutOfMemory. An answer memory takes what a full body can carry and no more.
TEST(OAuthClient, AnswersAreMadeInTheCallersMemory) {
  using M = TokenEndpointAuthMethod;
  // Two credentials of the longest length take 32,768 bytes, which leaves 64 of the answer
  // memory's 32,832. The body around them is longer than the response buffer, which is no obstacle
  // here because it goes straight to the parser.
  const std::string access(kMaxCredentialTextBytes, 'a'), refresh(kMaxCredentialTextBytes, 'r');
  const std::string tokenBody = "{\"token_type\":\"bearer\",\"access_token\":\"" + access +
                                "\",\"refresh_token\":\"" + refresh + "\",\"expires_in\":60}";
  const std::string id(40, 'c');  // longer than a string's own buffer
  const std::string registrationBody = "{\"client_id\":\"" + id + "\",\"client_secret\":\"s3cret\"}";
  {
    // Declared before the tokens and the result made from them, so it is destroyed after them;
    // they give their blocks back to it.
    OAuthAnswerMemory memory;
    auto tokens = parseOAuthTokenResponse(tokenBody, kNowMs, &memory);
    ASSERT_TRUE(tokens.has_value()) << errorName(tokens.error());
    EXPECT_EQ(tokens->accessToken.view(), access);
    EXPECT_EQ(tokens->accessToken.memory(), &memory);
    EXPECT_TRUE(memory.holds(tokens->accessToken.view().data()));
    ASSERT_TRUE(tokens->refreshToken.has_value());
    EXPECT_TRUE(memory.holds(tokens->refreshToken->view().data()));
    // Moved out of the answer, the tokens keep their memory.
    TokenRequestResult result;
    // The move has to hand over the blocks and not copy them elsewhere: a copy into another
    // resource could run short after the server has already spent the grant.
    result.tokens = std::move(*tokens);
    EXPECT_TRUE(memory.holds(result.tokens->accessToken.view().data()));
  }
  {
    OAuthAnswerMemory memory;
    auto client = parseClientRegistration(registrationBody, kRedirect, M::client_secret_basic, false, &memory);
    ASSERT_TRUE(client.has_value()) << errorName(client.error());
    EXPECT_EQ(std::string_view(client->clientId), id);
    // Holds only because the id is 40 characters long; a short one would be stored inside the
    // string object and never reach the memory.
    EXPECT_TRUE(memory.holds(client->clientId.data()));
    ASSERT_TRUE(client->clientSecret.has_value());
    EXPECT_TRUE(memory.holds(client->clientSecret->view().data()));
    // What is left is refused past its end; the last block given back is taken again.
    void* block = memory.allocate(64, 1);
    // Blocks are already taken, so asking for the full size must fail, and by the exception a
    // memory resource is expected to throw. The cast to void keeps the unused result from being
    // reported.
    EXPECT_THROW((void)memory.allocate(kOAuthAnswerMemoryBytes, 1), std::bad_alloc);
    memory.deallocate(block, 64, 1);
    // The same address comes back, which shows that giving back the last block really frees its
    // room.
    EXPECT_EQ(memory.allocate(64, 1), block);
  }
  // The standard resource that throws bad_alloc for every allocation; the parsers must turn that
  // into an error value and let nothing escape.
  std::pmr::memory_resource* refusing = std::pmr::null_memory_resource();
  EXPECT_EQ(parseOAuthTokenResponse(tokenBody, kNowMs, refusing).error(), Error::OutOfMemory);
  EXPECT_EQ(parseClientRegistration(registrationBody, kRedirect, M::client_secret_basic, false, refusing).error(),
            Error::OutOfMemory);
  // Without memory given, the default resource's.
  auto tokens = parseOAuthTokenResponse(tokenBody, kNowMs);
  ASSERT_TRUE(tokens.has_value());
  // Without a memory argument the tokens must come from the default resource as it is at the time
  // of the call.
  EXPECT_EQ(tokens->accessToken.memory(), std::pmr::get_default_resource());
}

// Hands out blocks of the default resource, keeps the size of each, and notes whether each
// came back overwritten with zeros.
class WatchedMemory final : public std::pmr::memory_resource {
 public:
  std::vector<std::size_t> sizes;  // of every block handed out, in order
  // Equal to the number of sizes when every block has come back, which is how the tests see that
  // nothing is still held.
  int returned = 0;
  // Counts blocks with at least one byte that is not zero, so a block must be wiped over its full
  // size, unused parts included.
  int returnedDirty = 0;

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    sizes.push_back(bytes);
    return std::pmr::new_delete_resource()->allocate(bytes, alignment);
  }
  void do_deallocate(void* block, std::size_t bytes, std::size_t alignment) override {
    ++returned;
    const auto* p = static_cast<const unsigned char*>(block);
    // Looked at before the block is released below; reading it afterwards would be undefined.
    if (std::any_of(p, p + bytes, [](unsigned char c) { return c != 0; })) ++returnedDirty;
    std::pmr::new_delete_resource()->deallocate(block, bytes, alignment);
  }
  // Equal only to itself, so that a block taken here is not given back through another resource,
  // where it would escape the counts.
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};

// The registration's and the token request's fixed buffers (and the Basic credential's) are
// blocks of the buffer memory the caller gives, taken before the request is sent and zeroed
// when they go back; a buffer memory that refuses sends nothing and answers OutOfMemory.
TEST(OAuthClient, TheRequestsBuffersAreTheCallersMemoryTakenBeforeSending) {
  testing_support::TlsHttpServer tls;
  HttpServer& server = tls.server;
  Exchange x(tls.config.caFile);
  AuthorizationServerMetadata m = endpointsOf(server, TokenEndpointAuthMethod::client_secret_basic);
  // Makes the registration ask for the refresh grant; the body checked at the end is built with
  // the same flag.
  m.refreshTokenGrant = true;
  const std::string resource = server.url("/mcp");
  const TokenClient client{"client", "s3cret", TokenEndpointAuthMethod::client_secret_basic, resource};
  const testing_support::HeaderList json = {{"Content-Type", "application/json"}};
  // The answers are queued in the order of the calls: the registration takes the 201, the refresh
  // the 200. The registration's answer has a secret because method basic requires one.
  server.enqueue({.status = 201, .headers = json, .body = "{\"client_id\":\"c\",\"client_secret\":\"s\"}"});
  server.enqueue({.status = 200, .headers = json, .body = "{\"token_type\":\"bearer\",\"access_token\":\"a\"}"});

  WatchedMemory buffers;
  const RegistrationResult registered =
      registerOAuthClient(x.exchanger, m, kRedirect, std::pmr::get_default_resource(), &buffers);
  EXPECT_EQ(registered.outcome, RegistrationOutcome::registered);
  // The fixed buffers come first; the exchange's HTTP request follows in the same memory.
  ASSERT_GE(buffers.sizes.size(), 2u);
  EXPECT_EQ(buffers.sizes[0], sizeof(OAuthRequestBuffers));
  // The same memory serves both requests, so this count is also the index at which the refresh's
  // blocks begin.
  const std::size_t registration = buffers.sizes.size();
  // Everything is back although the result is still in use: the registration lives in the answer
  // memory and holds nothing of the buffers.
  EXPECT_EQ(buffers.returned, static_cast<int>(registration));
  const TokenRequestResult refreshed =
      refreshOAuthToken(x.exchanger, m, client, "refresh", kNowMs, std::pmr::get_default_resource(), &buffers);
  EXPECT_EQ(refreshed.outcome, TokenRequestOutcome::tokens);
  // The refresh takes at least three blocks: the fixed buffers, the basic credential's buffers,
  // and what its HTTP request needs.
  ASSERT_GE(buffers.sizes.size(), registration + 3);
  EXPECT_EQ(buffers.sizes[registration], sizeof(OAuthRequestBuffers));
  // 81,936 bytes for the value and 61,440 for the scratch make one block of 143,376, so both are
  // had before sending or neither is.
  EXPECT_EQ(buffers.sizes[registration + 1], kBasicCredentialBytes + kBasicScratchBytes);  // the Basic credential's
  EXPECT_EQ(buffers.returned, static_cast<int>(buffers.sizes.size()));
  EXPECT_EQ(buffers.returnedDirty, 0);
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[0].body, registrationDocument(kRedirect, true, TokenEndpointAuthMethod::client_secret_basic));
  // Form encoding leaves "client" and "s3cret" as they are, so the plain pair can be encoded here
  // for comparison.
  EXPECT_EQ(server.requests()[1].header("Authorization"),
            "Basic " + platform::codec::encodeBase64("client:s3cret"));

  std::pmr::memory_resource* refusing = std::pmr::null_memory_resource();
  // Only the buffer memory refuses; the memory for the answer is in order, so the shortage can
  // come only from preparing the request.
  const RegistrationResult unsent = registerOAuthClient(x.exchanger, m, kRedirect, std::pmr::get_default_resource(), refusing);
  EXPECT_EQ(unsent.outcome, RegistrationOutcome::notSent);
  EXPECT_EQ(unsent.error, Error::OutOfMemory);
  const TokenRequestResult notRefreshed =
      refreshOAuthToken(x.exchanger, m, client, "refresh", kNowMs, std::pmr::get_default_resource(), refusing);
  EXPECT_EQ(notRefreshed.outcome, TokenRequestOutcome::notSent);
  EXPECT_EQ(notRefreshed.error, Error::OutOfMemory);
  // Still the two requests from before, so a caller may try again after this OutOfMemory without
  // risking a second registration or a spent token.
  EXPECT_EQ(server.requests().size(), 2u);
}

// With the caller's own fixed buffers, the request body, the answer's body and header texts and
// the Basic value lie in them, the buffer memory makes only the HTTP request (and an answer's
// document), and what the request used is zeros when it returns. A buffer memory that refuses
// still sends nothing and answers OutOfMemory.
TEST(OAuthClient, TheCallersOwnBuffersCarryTheRequestAndAreZeroedAfter) {
  // What the exchange saw, noted while the request was running. The buffers are wiped before the
  // call returns, so where its texts lay can only be learnt from inside.
  struct Seen {
    const OAuthCallBuffers* fixed = nullptr;
    bool formInside = false, bodyInside = false, headerInside = false, basicInside = false, basicSent = false;
  };
  // Static because the exchanger takes a plain function, which can carry no captures, and a member
  // function of a local class cannot use the test's automatic variables.
  static Seen seen;
  struct Watching {
    static bool inside(const void* from, std::size_t size, const void* block, std::size_t blockSize) {
      const auto* p = static_cast<const char*>(from);
      const auto* b = static_cast<const char*>(block);
      // Both ends count as half-open, so a range that ends exactly at the block's end is inside.
      return p >= b && p + size <= b + blockSize;
    }
    static OAuthExchangeResult exchange(const OAuthExchangeContext& context, const OAuthExchangeRequest& request,
                                        std::span<char> body, std::span<char> header) {
      const OAuthRequestBuffers& r = seen.fixed->request;
      seen.formInside = inside(request.body.data(), request.body.size(), r.form, sizeof r.form);
      // Both the address and the size must match: the exchange is offered the whole buffer, not a
      // part of it. The form is different, since a request uses only as much as it wrote.
      seen.bodyInside = body.data() == r.body && body.size() == sizeof r.body;
      seen.headerInside = header.data() == r.header && header.size() == sizeof r.header;
      for (const auto& [name, value] : request.headers) {
        if (name != "Authorization") continue;
        // Noted apart from where the value lies, so that a header that is missing can be told from
        // one built in other memory.
        seen.basicSent = true;
        seen.basicInside = inside(value.data(), value.size(), seen.fixed->basic.value, sizeof seen.fixed->basic.value);
      }
      // Hands the request on unchanged, so it is really sent and answered and the checks cover a
      // complete request.
      return runGuardedOAuthExchange(context, request, body, header);
    }
  };
  testing_support::TlsHttpServer tls;
  HttpServer& server = tls.server;
  Exchange x(tls.config.caFile);
  // Keeps the context, and with it the deadline, the cancel word and the configuration, and puts
  // the watching function in place of the guarded one.
  const OAuthExchanger watching{x.exchanger.context, &Watching::exchange};
  const std::string resource = server.url("/mcp");
  const testing_support::HeaderList json = {{"Content-Type", "application/json"}};
  const std::string tokens = "{\"token_type\":\"bearer\",\"access_token\":\"a\",\"refresh_token\":\"r\"}";
  const std::string verifier(kPkceFieldBytes, 'v');
  enum class Call { registration, codeExchange, refresh };
  struct Case {
    const char* what;
    Call call;
    TokenEndpointAuthMethod method;
  };
  const Case cases[] = {
      {"a registration", Call::registration, TokenEndpointAuthMethod::none},
      {"a code exchange with client_secret_post", Call::codeExchange, TokenEndpointAuthMethod::client_secret_post},
      {"a code exchange with client_secret_basic", Call::codeExchange, TokenEndpointAuthMethod::client_secret_basic},
      {"a refresh with client_secret_basic", Call::refresh, TokenEndpointAuthMethod::client_secret_basic},
      {"a refresh with none", Call::refresh, TokenEndpointAuthMethod::none},
  };
  // Shared check that a block is zero in every byte, including parts the request never wrote to.
  const auto zeros = [](const void* block, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(block);
    return std::all_of(p, p + size, [](unsigned char c) { return c == 0; });
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool basic = c.method == TokenEndpointAuthMethod::client_secret_basic;
    const AuthorizationServerMetadata m = endpointsOf(server, c.method);
    TokenClient client{"client", std::nullopt, c.method, resource};
    // The secret is a literal, so the view kept in the client stays valid for the whole turn.
    // Method "none" must have no secret, or the request would be refused before sending.
    if (c.method != TokenEndpointAuthMethod::none) client.clientSecret = "s3cret";
    // Whatever the request used is found zeroed, not merely left as the caller gave it.
    auto fixed = std::make_unique<OAuthCallBuffers>();
    // The filler makes an untouched byte visible: without it, fresh zeros could pass for wiped
    // ones. It covers both blocks, 225,296 bytes in all.
    std::memset(fixed.get(), 0x5A, sizeof *fixed);
    // Clears the notes of the turn before, so that a header seen in a basic case cannot count for
    // a case that sends none.
    seen = Seen{};
    seen.fixed = fixed.get();
    WatchedMemory buffers;
    // The server is shared by all cases, so each one measures its requests from here.
    const std::size_t sentBefore = server.requests().size();
    bool answered = false;
    if (c.call == Call::registration) {
      // The one registration case uses method "none", so the answer needs no secret.
      server.enqueue({.status = 201, .headers = json, .body = "{\"client_id\":\"c\"}"});
      answered = registerOAuthClient(watching, m, kRedirect, *fixed, std::pmr::get_default_resource(), &buffers)
                     .outcome == RegistrationOutcome::registered;
    } else {
      server.enqueue({.status = 200, .headers = json, .body = tokens});
      const TokenRequestResult r =
          c.call == Call::codeExchange
              ? exchangeAuthorizationCode(watching, m, client, "code", verifier, kRedirect, kNowMs, *fixed,
                                          std::pmr::get_default_resource(), &buffers)
              : refreshOAuthToken(watching, m, client, "refresh", kNowMs, *fixed, std::pmr::get_default_resource(),
                                  &buffers);
      answered = r.outcome == TokenRequestOutcome::tokens;
    }
    EXPECT_TRUE(answered);
    EXPECT_EQ(server.requests().size(), sentBefore + 1);
    EXPECT_TRUE(seen.formInside);
    EXPECT_TRUE(seen.bodyInside);
    EXPECT_TRUE(seen.headerInside);
    EXPECT_EQ(seen.basicSent, basic);
    // Both flags must follow the method: set for basic, and unset otherwise because no such header
    // was sent.
    EXPECT_EQ(seen.basicInside, basic);
    // The whole request block, not just the bytes written, no longer holds the 0x5A filler.
    EXPECT_TRUE(zeros(&fixed->request, sizeof fixed->request));
    // Checked only for basic: the other methods do not use these buffers, so nothing is promised
    // about what they hold.
    if (basic) {
      EXPECT_TRUE(zeros(&fixed->basic, sizeof fixed->basic));
    }
    // The buffer memory made the exchange's blocks, none of the fixed ones, and got all back clean.
    EXPECT_FALSE(buffers.sizes.empty());
    // Neither size may appear, 81,920 or 143,376 bytes: either would mean that a block the caller
    // already supplied was allocated a second time.
    for (std::size_t size : buffers.sizes) {
      EXPECT_NE(size, sizeof(OAuthRequestBuffers));
      EXPECT_NE(size, sizeof(BasicCredentialBuffers));
    }
    EXPECT_EQ(buffers.returned, static_cast<int>(buffers.sizes.size()));
    EXPECT_EQ(buffers.returnedDirty, 0);

    // Refused there, the exchange's own request sends nothing.
    std::pmr::memory_resource* refusing = std::pmr::null_memory_resource();
    // The same call once more on the same fixed buffers. They cannot fail to be there, so the
    // refusal hits the exchange's own HTTP request, which also has to be made before anything is
    // sent.
    if (c.call == Call::registration) {
      const RegistrationResult unsent =
          registerOAuthClient(watching, m, kRedirect, *fixed, std::pmr::get_default_resource(), refusing);
      EXPECT_EQ(unsent.outcome, RegistrationOutcome::notSent);
      EXPECT_EQ(unsent.error, Error::OutOfMemory);
    } else {
      const TokenRequestResult unsent =
          c.call == Call::codeExchange
              ? exchangeAuthorizationCode(watching, m, client, "code", verifier, kRedirect, kNowMs, *fixed,
                                          std::pmr::get_default_resource(), refusing)
              : refreshOAuthToken(watching, m, client, "refresh", kNowMs, *fixed, std::pmr::get_default_resource(),
                                  refusing);
      EXPECT_EQ(unsent.outcome, TokenRequestOutcome::notSent);
      EXPECT_EQ(unsent.error, Error::OutOfMemory);
    }
    EXPECT_EQ(server.requests().size(), sentBefore + 1);
    // A request that ends before sending wipes its buffers too: by then the form had been written
    // into them.
    EXPECT_TRUE(zeros(&fixed->request, sizeof fixed->request));
  }
}

// The registration's and the token answer's documents are read in the request's buffer memory
// (their copies of the body zeroed before they go back), and a block of a document refused
// there answers OutOfMemory, after which nothing more is sent.
TEST(OAuthClient, TheAnswersDocumentsAreBlocksOfTheBufferMemory) {
  testing_support::TlsHttpServer tls;
  HttpServer& server = tls.server;
  Exchange x(tls.config.caFile);
  AuthorizationServerMetadata m = endpointsOf(server, TokenEndpointAuthMethod::none);
  const std::string resource = server.url("/mcp");
  const TokenClient client{"client", std::nullopt, TokenEndpointAuthMethod::none, resource};
  const testing_support::HeaderList json = {{"Content-Type", "application/json"}};
  const std::string tokenBody = "{\"token_type\":\"bearer\",\"access_token\":\"tok-" + std::string(200, 't') +
                                "\",\"refresh_token\":\"ref\",\"expires_in\":60,\"scope\":\"a b\"}";
  const std::string registrationBody = "{\"client_id\":\"cid-" + std::string(100, 'c') + "\"}";
  // A document's copy of a body: the body and simdjson's zeroed padding.
  const auto copyOf = [](const std::string& body) { return body.size() + 64; };
  // Counts blocks by exact size, which works as long as no other block has the size of a
  // document's copy. The long ids and tokens give 120 + 64 = 184 bytes for the registration and
  // 297 + 64 = 361 for the tokens.
  const auto taken = [](const WatchedMemory& w, std::size_t bytes) {
    return std::count(w.sizes.begin(), w.sizes.end(), bytes);
  };

  server.enqueue({.status = 201, .headers = json, .body = registrationBody});
  server.enqueue({.status = 200, .headers = json, .body = tokenBody});
  WatchedMemory buffers;
  OAuthAnswerMemory answers;
  const RegistrationResult registered = registerOAuthClient(x.exchanger, m, kRedirect, &answers, &buffers);
  ASSERT_EQ(registered.outcome, RegistrationOutcome::registered);
  EXPECT_TRUE(answers.holds(registered.registration->clientId.data()));
  EXPECT_EQ(taken(buffers, copyOf(registrationBody)), 1);
  // A memory of its own, so that finding the token in it cannot be confused with the
  // registration's answer.
  OAuthAnswerMemory tokenMemory;
  const TokenRequestResult refreshed = refreshOAuthToken(x.exchanger, m, client, "refresh", kNowMs, &tokenMemory, &buffers);
  ASSERT_EQ(refreshed.outcome, TokenRequestOutcome::tokens);
  EXPECT_TRUE(tokenMemory.holds(refreshed.tokens->accessToken.view().data()));
  EXPECT_EQ(taken(buffers, copyOf(tokenBody)), 1);
  // All blocks of both requests are back and wiped, the copies of the bodies among them, while the
  // answers are still alive in their own memories.
  EXPECT_EQ(buffers.returned, static_cast<int>(buffers.sizes.size()));
  EXPECT_EQ(buffers.returnedDirty, 0);

  // Refused at the document's copy of the body: the answer was sent for, its reading is short.
  class RefusingAt final : public std::pmr::memory_resource {
   public:
    // Refuses blocks of exactly this size and serves the rest. The request can thus be built and
    // sent, and the shortage comes only when the answer is read.
    explicit RefusingAt(std::size_t bytes) : bytes_(bytes) {}
    int refused = 0;

   private:
    void* do_allocate(std::size_t bytes, std::size_t alignment) override {
      if (bytes == bytes_) {
        // Counted before the throw, so a test can show that the refusal really happened at this
        // block and happened once.
        ++refused;
        throw std::bad_alloc();
      }
      return std::pmr::new_delete_resource()->allocate(bytes, alignment);
    }
    void do_deallocate(void* block, std::size_t bytes, std::size_t alignment) override {
      std::pmr::new_delete_resource()->deallocate(block, bytes, alignment);
    }
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
    std::size_t bytes_;
  };
  server.enqueue({.status = 201, .headers = json, .body = registrationBody});
  server.enqueue({.status = 200, .headers = json, .body = tokenBody});
  RefusingAt registrationShort(copyOf(registrationBody));
  OAuthAnswerMemory more;
  const RegistrationResult unread = registerOAuthClient(x.exchanger, m, kRedirect, &more, &registrationShort);
  EXPECT_EQ(registrationShort.refused, 1);
  // The same error as for a request never sent, but another outcome: the server has answered 201,
  // so a client may exist, and the caller must not take this for notSent.
  EXPECT_EQ(unread.outcome, RegistrationOutcome::indeterminate);
  EXPECT_EQ(unread.error, Error::OutOfMemory);
  EXPECT_FALSE(unread.registration.has_value());
  RefusingAt tokenShort(copyOf(tokenBody));
  const TokenRequestResult unreadTokens = refreshOAuthToken(x.exchanger, m, client, "refresh", kNowMs, &more, &tokenShort);
  EXPECT_EQ(tokenShort.refused, 1);
  // Failed and not notSent: the server has answered and may have replaced the refresh token, so
  // the old one may no longer work.
  EXPECT_EQ(unreadTokens.outcome, TokenRequestOutcome::failed);
  EXPECT_EQ(unreadTokens.error, Error::OutOfMemory);
  EXPECT_FALSE(unreadTokens.tokens.has_value());
  // Two answers read and two not: a shortage while reading does not lead to a second request.
  EXPECT_EQ(server.requests().size(), 4u);
}

TEST(OAuthClient, TheBasicCredentialEncodesBeforeItsBase64) {
  char out[256];
  auto value = basicClientAuthorization(out, "client id", "sec ret:x");
  ASSERT_TRUE(value.has_value());
  // Each part is encoded before they are joined, so the colon inside the secret becomes "%3A" and
  // the only plain colon left is the separator. A space becomes "%20" and not "+".
  EXPECT_EQ(*value, "Basic " + platform::codec::encodeBase64("client%20id:sec%20ret%3Ax"));
  // "Basic " takes 6 of the 10 bytes and leaves 4, while the 13 bytes of "client:secret" need 20
  // in base64.
  EXPECT_EQ(basicClientAuthorization(std::span<char>(out, 10), "client", "secret").error(), Error::WriteFailed);
  // The scratch the text is encoded in goes back zeroed, whether the value fitted or not.
  WatchedMemory scratch;
  EXPECT_TRUE(basicClientAuthorization(out, "client id", "sec ret:x", &scratch).has_value());
  EXPECT_EQ(basicClientAuthorization(std::span<char>(out, 10), "client", "secret", &scratch).error(),
            Error::WriteFailed);
  // One scratch block for each call, always of the full size however short the text is.
  EXPECT_EQ(scratch.sizes, (std::vector<std::size_t>{kBasicScratchBytes, kBasicScratchBytes}));
  EXPECT_EQ(scratch.returned, 2);
  EXPECT_EQ(scratch.returnedDirty, 0);
  EXPECT_EQ(copyCredentialText("a\tb")->view(), "a\tb");
  // The byte 0x7F is the one refused above the control range; the tab in the line before is the
  // one accepted within it.
  EXPECT_EQ(copyCredentialText("a\x7f").error(), Error::InvalidTokenResponse);
}

// A memory that refuses the copy or the scratch is an answer, not an exception.
TEST(OAuthClient, TheCredentialHelpersShortOfMemoryAnswerOutOfMemory) {
  char out[256];
  std::pmr::memory_resource* refusing = std::pmr::null_memory_resource();
  // Starts with an error the helper is not expected to give, so the check below can pass only if
  // the call returned and was assigned.
  std::expected<SecretBytes, Error> copied = std::unexpected(Error::InvalidArgument);
  EXPECT_NO_THROW(copied = copyCredentialText("secret", refusing));
  EXPECT_EQ(copied.error(), Error::OutOfMemory);
  // The text is checked before memory is asked for, so a bad text is reported as such even when no
  // copy could have been made.
  EXPECT_EQ(copyCredentialText("a\x7f", refusing).error(), Error::InvalidTokenResponse);
  // A registration whose client secret cannot be copied ran short; its answer was not invalid.
  // (The one-byte client id takes no block of its own.)
  EXPECT_EQ(parseClientRegistration("{\"client_id\":\"c\",\"client_secret\":\"s\"}", kRedirect,
                                    TokenEndpointAuthMethod::client_secret_basic, false, refusing)
                .error(),
            Error::OutOfMemory);
  std::expected<std::string_view, Error> basic = std::unexpected(Error::InvalidArgument);
  // The output buffer is large enough, so the refused scratch is the only reason left for the call
  // to fail.
  EXPECT_NO_THROW(basic = basicClientAuthorization(out, "client", "secret", refusing));
  EXPECT_EQ(basic.error(), Error::OutOfMemory);
}

}  // namespace
}  // namespace app::oauth
