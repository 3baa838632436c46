/*
 * Runs OAuth discovery against local TLS servers and checks what it returns and which URLs it asks
 * for, in what order. A protected resource is probed first, its metadata document names the
 * authorization servers, and one of those is then looked up through its own well-known URLs. Most
 * tests script an Origin by target, run discovery through an Exchange that is given the origin's
 * CA file, and compare the result with the targets the origin logged. One test counts and refuses
 * memory blocks instead, and the last calls the list, method-name and URL helpers without a
 * server.
 */
#include "app/oauth/oauth_discovery.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/base/state_allocator.h"
#include "app/oauth/exchange_guard.h"
#include "app/oauth/oauth_client_fixture_test.h"
#include "tests/support/fake_oauth_server.h"
#include "tests/support/http_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace app::oauth {
namespace {

using testing_support::HttpServer;
using testing_support::ScriptedResponse;

// The authorization servers a protected resource named.
std::vector<std::pmr::string> named(std::initializer_list<std::string_view> issuers) {
  // The strings take the default memory resource, not a test allocator, so lists built here never
  // count among the blocks a test watches or refuses.
  return {issuers.begin(), issuers.end()};
}
// Copies the record's list, in its order, into a plain vector that EXPECT_EQ can compare with a
// literal one.
std::vector<TokenEndpointAuthMethod> methodsOf(const AuthorizationServerMetadata& m) {
  return {m.tokenAuthMethods.begin(), m.tokenAuthMethods.end()};
}

using testing::Exchange;

// An https origin that answers fixed responses by target (404 for any other) and logs targets.
struct Origin {
  testing_support::TempDir dir;
  testing_support::TestCa ca;
  // Members are made in declaration order: the certificate needs the CA above it, and the server
  // below takes the certificate's address. Moving any of the three breaks the setup.
  testing_support::ServerCertificate cert = ca.issueServerCertificate();
  HttpServer server{HttpServer::Options{.tls = &cert}};
  std::string caFile = dir.write("ca.pem", ca.certPem());
  // Guards `routes`, which the server's handler reads while a test may be writing it through
  // route().
  std::mutex lock;
  std::map<std::string, ScriptedResponse> routes;

  Origin() {
    // The handler looks the target up as an exact string, so a query or an extra slash is a
    // different route. The response is copied out while the lock is held.
    server.setHandler([this](const testing_support::RecordedRequest& r) {
      std::lock_guard guard(lock);
      const auto it = routes.find(r.target);
      return it != routes.end() ? it->second : ScriptedResponse{.status = 404, .body = "{}"};
    });
  }
  std::string url(const std::string& path) { return server.url(path); }
  // Replaces the whole entry for the target, including a fault set on it earlier. A test that
  // wants a fault must therefore set it after this call.
  void route(const std::string& target, int status, std::string body,
             testing_support::HeaderList headers = {{"Content-Type", "application/json"}}) {
    std::lock_guard guard(lock);
    routes[target] = ScriptedResponse{.status = status, .headers = std::move(headers), .body = std::move(body)};
  }
  // Lists every request the server recorded, unrouted ones included, so a comparison with a full
  // list also proves that nothing else was asked.
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.target);
    return out;
  }
};

// `servers` is raw JSON, so a caller can pass an array, an empty array or a bare string. `extra`
// goes in before the closing brace and must bring its own leading comma.
std::string prm(const std::string& resource, const std::string& servers, const std::string& extra = "") {
  return "{\"resource\":\"" + resource + "\",\"authorization_servers\":" + servers + extra + "}";
}

TEST(OAuthDiscovery, TheFakeServersChallengeLeadsToItsMetadataAndItsAuthorizationServer) {
  testing_support::FakeOAuthServer server;
  Exchange x(server.caFile());
  auto resource = discoverProtectedResource(x.exchanger, server.url("/mcp"));
  ASSERT_TRUE(resource.has_value()) << errorName(resource.error());
  EXPECT_EQ(std::string_view(resource->resource), server.url("/mcp"));
  ASSERT_EQ(resource->authorizationServers.size(), 1u);
  EXPECT_EQ(std::string_view(resource->authorizationServers[0]), server.origin());
  EXPECT_THAT(resource->scopesSupported, ::testing::ElementsAre("mcp:read", "mcp:write"));
  // The resource's own list is passed on together with the issuer picked from it. The issuer must
  // be in that list, as the last check of this test shows.
  auto metadata = discoverAuthorizationServer(x.exchanger, resource->authorizationServers, server.origin());
  ASSERT_TRUE(metadata.has_value()) << errorName(metadata.error());
  EXPECT_EQ(std::string_view(metadata->tokenEndpoint), server.url("/token"));
  EXPECT_EQ(std::string_view(metadata->authorizationEndpoint), server.url("/authorize"));
  ASSERT_TRUE(metadata->registrationEndpoint.has_value());
  EXPECT_EQ(std::string_view(*metadata->registrationEndpoint), server.url("/register"));
  EXPECT_FALSE(metadata->tokenAuthMethods.empty());
  // The server is up and its metadata is valid, yet an issuer that the resource's list does not
  // name is turned down.
  EXPECT_EQ(discoverAuthorizationServer(x.exchanger, named({"https://other.example"}), server.origin()).error(),
            Error::UnsupportedAuthorizationServer);
}

// The records keep their texts and lists in an arena of the caller's allocator; moved, also by
// assignment over a record of another arena, the texts go with their arena; a refused block ends
// the discovery short of memory; and nothing is left once the records are gone.
TEST(OAuthDiscovery, TheRecordsKeepTheirTextsInAnArenaOfTheCallersAllocator) {
  testing_support::FakeOAuthServer server;
  Exchange x(server.caFile());
  // Declared outside the block that holds the records, so that it outlives them and can be asked
  // for its live blocks afterwards.
  TestStateAllocator memory;
  // A scope longer than a string's own small buffer has a block of its own.
  const std::string longScope = "https://mcp.example.test/scopes/files.read";
  // The long scope comes first in the list, and "https..." also sorts before "mcp:write", so index
  // 0 is the long one whether or not a list is sorted.
  server.setScopes({longScope, "mcp:write"});
  {
    auto resource = discoverProtectedResource(x.exchanger, server.url("/mcp"), memory.allocator());
    ASSERT_TRUE(resource.has_value()) << errorName(resource.error());
    auto metadata = discoverAuthorizationServer(x.exchanger, resource->authorizationServers, server.origin(),
                                                memory.allocator());
    ASSERT_TRUE(metadata.has_value()) << errorName(metadata.error());
    ASSERT_TRUE(metadata->registrationEndpoint.has_value());
    // The scope lists: the resource's, the challenge's and the authorization server's.
    for (const auto* scopes : {&resource->scopesSupported, &resource->challengeScopes, &metadata->scopesSupported}) {
      // An ASSERT, because the checks below index the first element, which must exist.
      ASSERT_THAT(*scopes, ::testing::ElementsAre(std::string_view(longScope), "mcp:write"));
      // The list's array and the text of its first scope are checked apart: a list in the right
      // memory could still hold strings that took their blocks elsewhere.
      EXPECT_TRUE(memory.holds(scopes->data()));
      EXPECT_TRUE(memory.holds((*scopes)[0].data()));
    }
    // Being held by the caller's allocator is not enough: the list must draw on the record's own
    // arena, or it would not travel with the record when that is moved.
    EXPECT_EQ(resource->challengeScopes.get_allocator().resource(), resource->memory.get());
    EXPECT_EQ(metadata->scopesSupported[0].get_allocator().resource(), metadata->memory.get());
    for (const void* block : {static_cast<const void*>(resource->memory.get()),
                              static_cast<const void*>(resource->resource.data()),
                              static_cast<const void*>(resource->authorizationServers.data()),
                              static_cast<const void*>(resource->authorizationServers[0].data()),
                              static_cast<const void*>(metadata->memory.get()),
                              static_cast<const void*>(metadata->issuer.data()),
                              static_cast<const void*>(metadata->authorizationEndpoint.data()),
                              static_cast<const void*>(metadata->tokenEndpoint.data()),
                              static_cast<const void*>(metadata->registrationEndpoint->data()),
                              static_cast<const void*>(metadata->tokenAuthMethods.data())}) {
      EXPECT_TRUE(memory.holds(block));
    }
    // A second full record, with an arena of its own, so that the assignment below has live
    // contents to replace.
    auto again = discoverProtectedResource(x.exchanger, server.url("/mcp"), memory.allocator());
    ASSERT_TRUE(again.has_value());
    // Both addresses are noted before the move, since `resource` can't be asked for them
    // afterwards. Equal addresses later prove that the blocks changed hands and the text was not
    // copied.
    const void* arena = resource->memory.get();
    const char* text = resource->resource.data();
    *again = std::move(*resource);
    EXPECT_EQ(again->memory.get(), arena);
    EXPECT_EQ(again->resource.data(), text);
    // A pmr container keeps its old allocator on plain move assignment and would copy the texts
    // into the arena being replaced. These checks prove that the lists and strings use the arena
    // that came with the moved record.
    EXPECT_EQ(again->resource.get_allocator().resource(), again->memory.get());
    EXPECT_EQ(again->authorizationServers.get_allocator().resource(), again->memory.get());
    EXPECT_EQ(again->scopesSupported.get_allocator().resource(), again->memory.get());
    EXPECT_EQ(again->challengeScopes[0].get_allocator().resource(), again->memory.get());
    EXPECT_EQ(std::string_view(again->resource), server.url("/mcp"));
    EXPECT_EQ(std::string_view(again->authorizationServers[0]), server.origin());
    // The other case of move assignment: the target has no arena to give up and must still take
    // over the source's arena with its texts.
    AuthorizationServerMetadata held;  // made empty: no arena until one is moved in
    const void* serverArena = metadata->memory.get();
    held = std::move(*metadata);
    EXPECT_EQ(held.memory.get(), serverArena);
    EXPECT_EQ(held.tokenEndpoint.get_allocator().resource(), held.memory.get());
    EXPECT_EQ(held.scopesSupported[0].get_allocator().resource(), held.memory.get());
    EXPECT_EQ(std::string_view(held.tokenEndpoint), server.url("/token"));
  }
  // The records are gone here, so zero also covers the arena that `again` had before it was
  // assigned over.
  EXPECT_EQ(memory.liveBlocks(), 0u);

  // Built once outside the loop and independent of the resource record, so the second discovery
  // can run even in rounds where the first one failed.
  const std::vector<std::pmr::string> servers = named({server.origin()});
  int refused = 0;
  // Round n has the nth block request refused, until a round makes fewer than n requests. If both
  // discoveries together made 20 requests, rounds 1 to 20 would meet a refusal and round 21 would
  // run through and end the loop.
  for (std::uint64_t n = 1;; ++n) {
    // Stops a loop that would otherwise never end, should every round go on reaching its refusal.
    ASSERT_LT(n, 100u);
    memory.resetCounts();
    memory.refuseRequest(n);
    bool shortOfMemory = false, found = false;
    try {
      auto resource = discoverProtectedResource(x.exchanger, server.url("/mcp"), memory.allocator());
      auto metadata = discoverAuthorizationServer(x.exchanger, servers, server.origin(), memory.allocator());
      // The refusal may fall in either discovery, so one OutOfMemory among the two results is
      // enough; a different error alone does not count.
      shortOfMemory = (!resource && resource.error() == Error::OutOfMemory) ||
                      (!metadata && metadata.error() == Error::OutOfMemory);
      found = resource.has_value() && metadata.has_value();
    } catch (const std::bad_alloc&) {
      // A refusal may also surface as an exception instead of a result, and both count as short of
      // memory.
      shortOfMemory = true;
    }
    // With fewer than n requests nothing was refused in this round, so it must have found both
    // records.
    const bool reached = memory.requests() >= n;
    memory.refuseRequest(0);
    // The records were local to the try block, so whatever is still live here was leaked on a
    // failure path.
    EXPECT_EQ(memory.liveBlocks(), 0u) << n;
    if (!reached) {
      EXPECT_TRUE(found);
      break;
    }
    EXPECT_TRUE(shortOfMemory) << n;
    ++refused;
  }
  // Keeps the loop from passing emptily: if the discoveries hardly used the given allocator, the
  // first rounds would already run through.
  EXPECT_GE(refused, 8);
}

TEST(OAuthDiscovery, TheProbesChallengeDecidesWhereTheMetadataIsSought) {
  {
    // A challenge naming resource_metadata: only that URL, and its failure is the answer.
    Origin o;
    // The URL in the challenge is absolute and points back at this origin, so the log shows both
    // the probe and the fetch.
    o.route("/mcp", 401, "", {{"WWW-Authenticate", "Bearer resource_metadata=\"" + o.url("/meta") + "\""}});
    o.route("/meta", 500, "{}");
    Exchange x(o.caFile);
    EXPECT_EQ(discoverProtectedResource(x.exchanger, o.url("/mcp")).error(), Error::InvalidMetadata);
    EXPECT_EQ(o.targets(), (std::vector<std::string>{"/mcp", "/meta"}));
  }
  {
    // A challenge with only a scope: the path form, then the root form; the scopes sorted.
    Origin o;
    o.route("/mcp", 401, "", {{"WWW-Authenticate", "Bearer realm=\"x\", scope=\"b:write a:read\""}});
    // Only the root form is routed. The path form gets the handler's 404, which must lead on to
    // the root form and not end the discovery.
    o.route("/.well-known/oauth-protected-resource", 200, prm(o.url("/mcp"), "[\"" + o.url("") + "\"]"));
    Exchange x(o.caFile);
    auto found = discoverProtectedResource(x.exchanger, o.url("/mcp"));
    ASSERT_TRUE(found.has_value()) << errorName(found.error());
    EXPECT_THAT(found->challengeScopes, ::testing::ElementsAre("a:read", "b:write"));
    EXPECT_EQ(o.targets(), (std::vector<std::string>{"/mcp", "/.well-known/oauth-protected-resource/mcp",
                                                     "/.well-known/oauth-protected-resource"}));
  }
  {
    // No challenge (200): the well-known forms; a server URL without a path asks the one URL twice.
    Origin o;
    o.route("/", 200, "{}");
    Exchange x(o.caFile);
    // Both requests get a 404, and the caller sees that as InvalidMetadata, not as a network
    // error.
    EXPECT_EQ(discoverProtectedResource(x.exchanger, o.url("/")).error(), Error::InvalidMetadata);
    EXPECT_EQ(o.targets(), (std::vector<std::string>{"/", "/.well-known/oauth-protected-resource",
                                                     "/.well-known/oauth-protected-resource"}));
  }
  {
    // A challenge on an answer other than 401 (403), or a probe that fails, is no challenge:
    // the metadata URL it names is never asked for, the well-known forms are.
    Origin o;
    o.route("/mcp", 403, "", {{"WWW-Authenticate", "Bearer resource_metadata=\"" + o.url("/meta") + "\""}});
    // This document would be accepted if it were fetched, so the failure below also shows that the
    // 403's challenge was not followed.
    o.route("/meta", 200, prm(o.url("/mcp"), "[\"" + o.url("") + "\"]"));
    o.route("/closed", 200, "");
    // Set after route(), which would have cleared it. The map is touched without the lock, before
    // this origin has been sent a request.
    o.routes["/closed"].fault = ScriptedResponse::Fault::CloseBeforeHead;
    Exchange x(o.caFile);
    EXPECT_EQ(discoverProtectedResource(x.exchanger, o.url("/mcp")).error(), Error::InvalidMetadata);
    EXPECT_EQ(discoverProtectedResource(x.exchanger, o.url("/closed")).error(), Error::InvalidMetadata);
    // The log runs on over both discoveries, three targets for each. The broken probe is listed
    // too, as the server received it before closing.
    EXPECT_EQ(o.targets(), (std::vector<std::string>{"/mcp", "/.well-known/oauth-protected-resource/mcp",
                                                     "/.well-known/oauth-protected-resource", "/closed",
                                                     "/.well-known/oauth-protected-resource/closed",
                                                     "/.well-known/oauth-protected-resource"}));
  }
  // A 401 whose Bearer challenge can't be accepted is an error of its own; it does not fall back
  // to the well-known forms as a missing challenge does.
  const struct {
    const char* name;
    std::string challenge;
  } bad[] = {{"an unquoted value", "Bearer error=invalid_token"},
             {"two spaces in the scope", "Bearer scope=\"a  b\""},
             {"a metadata URL that is not https", "Bearer resource_metadata=\"http://127.0.0.1/x\""}};
  for (const auto& c : bad) {
    Origin o;
    o.route("/mcp", 401, "", {{"WWW-Authenticate", c.challenge}});
    // Both well-known forms would answer with a valid document, so a discovery that wrongly fell
    // back would succeed and fail the check below.
    for (const char* form : {"/.well-known/oauth-protected-resource/mcp", "/.well-known/oauth-protected-resource"}) {
      o.route(form, 200, prm(o.url("/mcp"), "[\"" + o.url("") + "\"]"));
    }
    Exchange x(o.caFile);
    EXPECT_EQ(discoverProtectedResource(x.exchanger, o.url("/mcp")).error(), Error::InvalidChallenge) << c.name;
  }
  Exchange none("");
  // A server URL that is not https is refused as InvalidEndpoint; no origin is set up for it.
  EXPECT_EQ(discoverProtectedResource(none.exchanger, "http://127.0.0.1/mcp").error(), Error::InvalidEndpoint);
}

// Calls the metadata fetch directly, without a probe, so that each row differs only in the
// document served at "/meta".
TEST(OAuthDiscovery, ProtectedResourceDocumentsAreHeldToTheResourceAndTheirLists) {
  Origin o;
  Exchange x(o.caFile);
  const std::string self = o.url("/mcp");
  const std::string issuer = "\"" + o.url("") + "\"";
  std::string nine = "[";
  // The nine URLs, "/i0" to "/i8", all differ, so the row is refused for its length and not for a
  // repeat. The scopes below, "s0" to "s128", are distinct for the same reason.
  for (int i = 0; i < 9; ++i) nine += (i ? ",\"" : "\"") + o.url("/i" + std::to_string(i)) + "\"";
  nine += "]";
  std::string scopes129 = ",\"scopes_supported\":[";
  for (int i = 0; i < 129; ++i) scopes129 += (i ? ",\"s" : "\"s") + std::to_string(i) + "\"";
  scopes129 += "]";
  const struct {
    const char* name;
    std::string body;
    bool ok;
  } cases[] = {
      {"the resource itself", prm(self, "[" + issuer + "]"), true},
      {"a trailing slash on the resource", prm(self + "/", "[" + issuer + "]"), false},
      {"nine servers", prm(self, nine), false},
      {"two equal servers", prm(self, "[" + issuer + "," + issuer + "]"), false},
      {"a server with a query", prm(self, "[\"" + o.url("/?x=1") + "\"]"), false},
      {"no servers", prm(self, "[]"), false},
      {"scopes repeated", prm(self, "[" + issuer + "]", ",\"scopes_supported\":[\"a\",\"a\"]"), false},
      {"129 scopes", prm(self, "[" + issuer + "]", scopes129), false},
      {"resource twice", prm(self, "[" + issuer + "]", ",\"resource\":\"" + self + "\""), false},
      {"servers not an array", prm(self, issuer), false},
  };
  for (const auto& c : cases) {
    // Each row overwrites the same route, so one origin and one Exchange serve the whole table.
    o.route("/meta", 200, c.body);
    auto r = fetchProtectedResourceMetadata(x.exchanger, self, o.url("/meta"), std::nullopt);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    // The second half of the condition matters when a bad document is accepted: the check above
    // has then already failed, and there is no error to read.
    if (!c.ok && !r) {
      EXPECT_EQ(r.error(), Error::InvalidMetadata) << c.name;
    }
  }
  // The body is the one the first row accepted, so the content type alone causes the refusal.
  o.route("/meta", 200, prm(self, "[" + issuer + "]"), {{"Content-Type", "text/html"}});
  EXPECT_EQ(fetchProtectedResourceMetadata(x.exchanger, self, o.url("/meta"), std::nullopt).error(),
            Error::InvalidMetadata);
}

// An authorization-server document for `issuer` with `extra` members; the usual ones unless
// `omit` names one to leave out.
std::string asm_(const std::string& issuer, const std::string& extra = "", const std::string& omit = "") {
  // The endpoints are formed by plain appending, so an issuer ending in "/" gives "//authorize"
  // and "//token".
  std::string body = "{\"issuer\":\"" + issuer + "\",\"authorization_endpoint\":\"" + issuer +
                     "/authorize\",\"token_endpoint\":\"" + issuer + "/token\"";
  // `omit` works only for the two members tested here; any other name leaves the document
  // complete. `extra` comes last and must begin with a comma.
  if (omit != "response_types_supported") body += ",\"response_types_supported\":[\"code\"]";
  if (omit != "code_challenge_methods_supported") body += ",\"code_challenge_methods_supported\":[\"S256\"]";
  return body + extra + "}";
}

TEST(OAuthDiscovery, AuthorizationServerCandidatesAndTheirFeatureTests) {
  {
    // The first candidate 404, the second valid; the defaults of absent members.
    Origin o;
    const std::string issuer = o.url("");
    // A null registration endpoint counts as absent. The booleans are stricter: a null there is
    // refused in the table further down.
    o.route("/.well-known/openid-configuration", 200, asm_(issuer, ",\"registration_endpoint\":null"));
    Exchange x(o.caFile);
    auto m = discoverAuthorizationServer(x.exchanger, named({issuer}), issuer);
    ASSERT_TRUE(m.has_value()) << errorName(m.error());
    // Without a method list in the document, client_secret_basic is the one method assumed.
    EXPECT_EQ(methodsOf(*m), (std::vector<TokenEndpointAuthMethod>{TokenEndpointAuthMethod::client_secret_basic}));
    EXPECT_FALSE(m->refreshTokenGrant);
    EXPECT_FALSE(m->registrationEndpoint.has_value());
    EXPECT_FALSE(m->issParameterSupported);
    EXPECT_FALSE(m->clientIdMetadataDocumentSupported);
    EXPECT_EQ(o.targets(), (std::vector<std::string>{"/.well-known/oauth-authorization-server",
                                                     "/.well-known/openid-configuration"}));
  }
  {
    // No candidate answers: the failure of the last one tried is the answer, here the second's
    // network failure after the first's refused document.
    Origin o;
    const std::string issuer = o.url("");
    o.route("/.well-known/openid-configuration", 200, "");
    // The two candidates fail differently, a 404 and then a closed connection, so the error
    // returned tells which of them was reported.
    o.routes["/.well-known/openid-configuration"].fault = ScriptedResponse::Fault::CloseBeforeHead;
    Exchange x(o.caFile);
    EXPECT_EQ(discoverAuthorizationServer(x.exchanger, named({issuer}), issuer).error(), Error::Network);
    EXPECT_EQ(o.targets(), (std::vector<std::string>{"/.well-known/oauth-authorization-server",
                                                     "/.well-known/openid-configuration"}));
  }
  {
    // An issuer with a path has three candidates, the third after the unchanged issuer text.
    Origin o;
    // The first two candidates put the well-known part between the origin and the path. The third
    // appends it to the issuer as written, so the trailing slash gives "/tenant//.well-known/...".
    const std::string issuer = o.url("/tenant/");
    Exchange x(o.caFile);
    EXPECT_EQ(discoverAuthorizationServer(x.exchanger, named({issuer}), issuer).error(), Error::InvalidMetadata);
    EXPECT_EQ(o.targets(), (std::vector<std::string>{"/.well-known/oauth-authorization-server/tenant/",
                                                     "/.well-known/openid-configuration/tenant/",
                                                     "/tenant//.well-known/openid-configuration"}));
  }
  {
    // An issuer whose path is "/" counts as one without a path: the two origin candidates only.
    Origin o;
    const std::string issuer = o.url("/");
    Exchange x(o.caFile);
    EXPECT_EQ(discoverAuthorizationServer(x.exchanger, named({issuer}), issuer).error(), Error::InvalidMetadata);
    EXPECT_EQ(o.targets(), (std::vector<std::string>{"/.well-known/oauth-authorization-server",
                                                     "/.well-known/openid-configuration"}));
  }
  std::string scopes129 = ",\"scopes_supported\":[";
  for (int i = 0; i < 129; ++i) scopes129 += (i ? ",\"s" : "\"s") + std::to_string(i) + "\"";
  scopes129 += "]";
  // Each row spoils one thing in an otherwise valid document. Auth methods that are all unknown
  // give UnsupportedAuthorizationServer, as the document is well formed but offers no method this
  // client can use; the other rows give InvalidMetadata. "NONE" is unknown because method names
  // are case-sensitive.
  const struct {
    const char* name;
    std::string extra, omit;
    Error error;
  } refused[] = {
      {"no code challenge methods", "", "code_challenge_methods_supported", Error::InvalidMetadata},
      {"no response types", "", "response_types_supported", Error::InvalidMetadata},
      {"only unrecognised auth methods", ",\"token_endpoint_auth_methods_supported\":[\"private_key_jwt\",\"NONE\"]", "",
       Error::UnsupportedAuthorizationServer},
      {"129 scopes", scopes129, "", Error::InvalidMetadata},
      {"a grant list without authorization_code", ",\"grant_types_supported\":[\"refresh_token\"]", "",
       Error::InvalidMetadata},
      {"a boolean given as a string", ",\"authorization_response_iss_parameter_supported\":\"true\"", "",
       Error::InvalidMetadata},
      {"a boolean given as null", ",\"client_id_metadata_document_supported\":null", "", Error::InvalidMetadata},
      {"a registration endpoint over http", ",\"registration_endpoint\":\"http://127.0.0.1/r\"", "",
       Error::InvalidMetadata},
  };
  for (const auto& c : refused) {
    Origin o;
    const std::string issuer = o.url("");
    // Both candidates answer the same document, so the last one's failure is this one's.
    o.route("/.well-known/oauth-authorization-server", 200, asm_(issuer, c.extra, c.omit));
    o.route("/.well-known/openid-configuration", 200, asm_(issuer, c.extra, c.omit));
    Exchange x(o.caFile);
    auto m = discoverAuthorizationServer(x.exchanger, named({issuer}), issuer);
    ASSERT_FALSE(m.has_value()) << c.name;
    EXPECT_EQ(m.error(), c.error) << c.name;
    // A refused document does not end the search: the second candidate is asked even though the
    // first one answered 200.
    EXPECT_EQ(o.targets().size(), 2u) << c.name << ": the next candidate was tried";
  }
  {
    // The methods in the server's order without repeats; the refresh grant and the booleans.
    Origin o;
    const std::string issuer = o.url("");
    o.route("/.well-known/oauth-authorization-server", 200,
            asm_(issuer, ",\"token_endpoint_auth_methods_supported\":[\"client_secret_post\",\"x\",\"none\","
                         "\"client_secret_post\"],\"grant_types_supported\":[\"authorization_code\",\"refresh_token\"],"
                         "\"authorization_response_iss_parameter_supported\":true,\"client_id_metadata_document_supported\":true"));
    Exchange x(o.caFile);
    auto m = discoverAuthorizationServer(x.exchanger, named({issuer}), issuer);
    ASSERT_TRUE(m.has_value());
    // From post, "x", none, post there remain post and none: the unknown name is skipped without
    // an error, and the repeat is dropped, keeping its first place.
    EXPECT_EQ(methodsOf(*m), (std::vector<TokenEndpointAuthMethod>{TokenEndpointAuthMethod::client_secret_post,
                                                                         TokenEndpointAuthMethod::none}));
    EXPECT_TRUE(m->refreshTokenGrant);
    EXPECT_TRUE(m->issParameterSupported);
    EXPECT_TRUE(m->clientIdMetadataDocumentSupported);
  }
  {
    // A document naming another issuer is refused.
    Origin o;
    const std::string issuer = o.url("");
    // Issuers are compared as exact text, so one added slash makes it another issuer. The second
    // candidate has no route and can't rescue the lookup.
    o.route("/.well-known/oauth-authorization-server", 200, asm_(issuer + "/"));
    Exchange x(o.caFile);
    EXPECT_EQ(discoverAuthorizationServer(x.exchanger, named({issuer}), issuer).error(), Error::InvalidMetadata);
  }
}

TEST(OAuthDiscovery, ListsAndMethodNames) {
  EXPECT_EQ(parseTokenAuthMethod("none"), TokenEndpointAuthMethod::none);
  EXPECT_EQ(parseTokenAuthMethod("client_secret_post"), TokenEndpointAuthMethod::client_secret_post);
  // The names must match in full and in case; even a trailing space makes a name unknown.
  for (const char* other : {"Client_Secret_Basic", "None", "NONE", "client_secret_POST", "none ", "private_key_jwt"}) {
    EXPECT_EQ(parseTokenAuthMethod(other), std::nullopt) << other;
  }
  auto sorted = copyScopeList({"b", "a", "ab", "B"});
  ASSERT_TRUE(sorted.has_value());
  // The order is by byte value: "B" (0x42) comes before "a" (0x61), and "a" before "ab" because a
  // prefix sorts first.
  EXPECT_THAT(*sorted, ::testing::ElementsAre("B", "a", "ab", "b"));
  // The copies are made in the memory given: the list and each text of its own block.
  {
    // The allocator, the resource over it and the list are declared in this order so that they go
    // in reverse, the list giving back its blocks while both still exist.
    TestStateAllocator allocator;
    StateMemoryResource memory(allocator.allocator());
    // Forty characters are too many for a string's small buffer; a short text would lie inside the
    // list's own block and prove nothing about a second one.
    const std::string longScope(40, 's');
    auto copied = copyScopeList({longScope, "a"}, &memory);
    ASSERT_TRUE(copied.has_value());
    EXPECT_THAT(*copied, ::testing::ElementsAre("a", std::string_view(longScope)));
    EXPECT_TRUE(allocator.holds(copied->data()));
    // The long scope was given first but stands at index 1, since "a" sorts before "s".
    EXPECT_TRUE(allocator.holds((*copied)[1].data()));
    // Clears the requests of the copy above, so that the zero below speaks for the refused call
    // alone.
    allocator.resetCounts();
    // The first scope is valid and only the second, with a space inside, is not. The whole list
    // must therefore be checked before the first copy is made.
    EXPECT_EQ(copyScopeList({"a", "a b"}, &memory).error(), Error::InvalidMetadata);
    EXPECT_EQ(allocator.requests(), 0u);  // refused before anything is copied
  }
  // A double quote is not allowed in a scope, and the next line shows that a scope of 257
  // characters is refused for its length.
  EXPECT_EQ(copyScopeList({"a\"b"}).error(), Error::InvalidMetadata);
  EXPECT_EQ(copyScopeList({std::string(257, 'a')}).error(), Error::InvalidMetadata);
  EXPECT_EQ(copyTextList({"", "x"}, 8, 10).error(), Error::InvalidMetadata);
  // The byte 0xFF never occurs in valid UTF-8, so the text is refused although it is neither empty
  // nor long.
  EXPECT_EQ(copyTextList({"\xff"}, 8, 10).error(), Error::InvalidMetadata);
  // The query is dropped and the path goes after the well-known part. For a path of just "/", the
  // next check gets the root URL without a trailing slash, which is why such a server is asked for
  // the same URL twice.
  EXPECT_EQ(buildProtectedResourceMetadataUrl("https://a.example/mcp?x=1", true).value(),
            "https://a.example/.well-known/oauth-protected-resource/mcp");
  EXPECT_EQ(buildProtectedResourceMetadataUrl("https://a.example/", true).value(),
            "https://a.example/.well-known/oauth-protected-resource");
}

}  // namespace
}  // namespace app::oauth
