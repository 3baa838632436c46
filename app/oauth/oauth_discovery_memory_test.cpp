// Discovery's memory: the buffers of its GETs are one block of the exchange context's memory,
// live while each request is answered (a TLS server on 127.0.0.1 looks from its own thread),
// and nothing of that memory is left when a discovery returns, whatever its answer. A refusal
// of the discovery's own block is OutOfMemory with nothing sent; a refusal inside an exchange
// ends the step it came in, and nothing throws. A refusal of the record's arena or one of its
// texts is OutOfMemory too.
#include <algorithm>
#include <atomic>
#include <memory_resource>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/base/state_allocator.h"
#include "app/oauth/exchange_guard.h"
#include "app/oauth/oauth_discovery.h"
#include "tests/support/http_server.h"
#include "tests/support/tls_http_server.h"
#include "tests/support/watched_memory.h"

namespace app::oauth {
namespace {

using testing_support::RecordedRequest;
using testing_support::ScriptedResponse;
using testing_support::WatchedMemory;

constexpr std::uint64_t kSecond = 1'000'000'000;
constexpr std::size_t kBufferBytes = kMetadataBodyBytes + kMetadataHeaderBytes;

// The metadata an authorization server at "/as/other-<tag>" answers at its first candidate: a
// document of another issuer, read and passed over for the next candidate.
constexpr std::string_view kOtherIssuer =
    R"({"issuer":"https://issuer.invalid/other","authorization_endpoint":"https://issuer.invalid/a",)"
    R"("token_endpoint":"https://issuer.invalid/t","response_types_supported":["code"]})";

ScriptedResponse json(std::string body) {
  return {.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

// A resource at "/mcp?round=<tag>" whose probe names its metadata, and an authorization server
// at "/as/<tag>" found at its second candidate; a resource at "/plain" whose probe names only a
// scope and whose metadata is at the root form, the path form answering 404 with a challenge of
// its own. The server notes the largest live block of the memory when each request arrives.
struct Servers {
  testing_support::TlsHttpServer tls;
  WatchedMemory memory;
  std::atomic<std::uint32_t> cancel{0};
  std::mutex lock;
  std::vector<std::pair<std::string, std::size_t>> seen;  // target, largest live block

  Servers() {
    tls.server.setHandler([this](const RecordedRequest& r) { return answer(r); });
  }
  std::string url(const std::string& path) const { return tls.server.url(path); }
  OAuthExchangeContext context() { return {monotonicNowNs() + 30 * kSecond, &cancel, &tls.config, &memory}; }

  ScriptedResponse answer(const RecordedRequest& r) {
    {
      std::lock_guard guard(lock);
      seen.emplace_back(r.target, memory.largestLive());
    }
    const std::string& t = r.target;
    if (t.starts_with("/mcp?round=")) {
      const std::string tag = t.substr(std::string_view("/mcp?round=").size());
      return {.status = 401,
              .headers = {{"WWW-Authenticate", "Bearer resource_metadata=\"" + url("/meta?round=" + tag) +
                                                   "\", scope=\"mcp:write files:read\""}}};
    }
    if (t.starts_with("/meta?round=")) {
      const std::string tag = t.substr(std::string_view("/meta?round=").size());
      return json(R"({"resource":")" + url("/mcp?round=" + tag) + R"(","authorization_servers":[")" +
                  url("/as/" + tag) + R"("],"scopes_supported":["mcp:write","files:read"]})");
    }
    if (t.starts_with("/.well-known/openid-configuration/as/")) {
      const std::string issuer = url(t.substr(std::string_view("/.well-known/openid-configuration").size()));
      return json(R"({"issuer":")" + issuer + R"(","authorization_endpoint":")" + url("/authorize") +
                  R"(","token_endpoint":")" + url("/token") +
                  R"(","response_types_supported":["code"],"code_challenge_methods_supported":["S256"],)"
                  R"("grant_types_supported":["authorization_code","refresh_token"],)"
                  R"("token_endpoint_auth_methods_supported":["private_key_jwt","none","none"],)"
                  R"("scopes_supported":["mcp:write","files:read"]})");
    }
    if (t.starts_with("/.well-known/oauth-authorization-server/as/other-")) return json(std::string(kOtherIssuer));
    if (t == "/plain") {
      return {.status = 401, .headers = {{"WWW-Authenticate", "Bearer realm=\"r\", scope=\"mcp:write files:read\""}}};
    }
    if (t == "/.well-known/oauth-protected-resource") {
      return json(R"({"resource":")" + url("/plain") + R"(","authorization_servers":[")" + url("/as/plain") + "\"]}");
    }
    // Everything else, the path form of "/plain" among them: 404 with a challenge that fills
    // the header buffer where the probe's challenge would be.
    return {.status = 404,
            .headers = {{"Content-Type", "application/json"},
                        {"WWW-Authenticate", "Bearer scope=\"" + std::string(600, 'x') + "\""}},
            .body = "{}"};
  }
  std::vector<std::pair<std::string, std::size_t>> requests() {
    std::lock_guard guard(lock);
    return seen;
  }
  bool reached(std::string_view part) {
    const auto all = requests();
    return std::any_of(all.begin(), all.end(), [&](const auto& s) { return s.first.find(part) != std::string::npos; });
  }
};

std::vector<std::pmr::string> named(const std::string& issuer) { return {std::pmr::string(issuer)}; }

TEST(OAuthDiscoveryMemory, TheBuffersAreOneBlockOfTheContextsMemoryWhileItRunsAndNothingIsLeft) {
  Servers s;
  const OAuthExchangeContext context = s.context();
  const OAuthExchanger x = guardedOAuthExchanger(context);
  {
    auto resource = discoverProtectedResource(x, s.url("/mcp?round=a"));
    ASSERT_TRUE(resource.has_value()) << errorName(resource.error());
    EXPECT_THAT(resource->challengeScopes, testing::ElementsAre("files:read", "mcp:write"));
    EXPECT_EQ(s.memory.liveBlocks(), 0u);  // the record lives in its own arena
    EXPECT_EQ(s.memory.allocationsOfAtLeast(kBufferBytes), 1u);
    auto server = discoverAuthorizationServer(x, resource->authorizationServers, s.url("/as/a"));
    ASSERT_TRUE(server.has_value()) << errorName(server.error());
    EXPECT_EQ(std::string_view(server->tokenEndpoint), s.url("/token"));
    EXPECT_THAT(std::vector<TokenEndpointAuthMethod>(server->tokenAuthMethods.begin(), server->tokenAuthMethods.end()),
                testing::ElementsAre(TokenEndpointAuthMethod::none));
    EXPECT_TRUE(server->refreshTokenGrant);
    EXPECT_THAT(server->scopesSupported, testing::ElementsAre("files:read", "mcp:write"));
    EXPECT_EQ(s.memory.liveBlocks(), 0u);
    EXPECT_EQ(s.memory.allocationsOfAtLeast(kBufferBytes), 2u);
  }
  {
    // The probe's scope is read after two more answers came into the buffers.
    auto resource = discoverProtectedResource(x, s.url("/plain"));
    ASSERT_TRUE(resource.has_value()) << errorName(resource.error());
    EXPECT_THAT(resource->challengeScopes, testing::ElementsAre("files:read", "mcp:write"));
    EXPECT_EQ(s.memory.liveBlocks(), 0u);
  }
  // Fetched alone, a metadata document takes its buffers the same way.
  auto fetched = fetchProtectedResourceMetadata(x, s.url("/mcp?round=b"), s.url("/meta?round=b"), std::nullopt);
  ASSERT_TRUE(fetched.has_value()) << errorName(fetched.error());
  EXPECT_EQ(s.memory.liveBlocks(), 0u);
  EXPECT_EQ(s.memory.allocationsOfAtLeast(kBufferBytes), 4u);
  const auto seen = s.requests();
  ASSERT_EQ(seen.size(), 8u);
  for (const auto& [target, largest] : seen) EXPECT_GE(largest, kBufferBytes) << target;
}

// Each block of the context's memory refused in turn, over a discovery of each kind.
TEST(OAuthDiscoveryMemory, EachRefusedBlockAnswersOnItsRoadAndLeavesNothing) {
  Servers s;
  const OAuthExchangeContext context = s.context();
  const OAuthExchanger x = guardedOAuthExchanger(context);
  std::size_t exchangeRefusals = 0;
  for (long n = 0;; ++n) {
    ASSERT_LT(n, 10'000) << "the rounds never ran without a refusal";
    SCOPED_TRACE("block " + std::to_string(n));
    const std::string tag = "r" + std::to_string(n);
    s.memory.refuseAt(n);
    std::optional<std::expected<ProtectedResourceMetadata, Error>> resource;
    std::optional<std::expected<AuthorizationServerMetadata, Error>> server;
    EXPECT_NO_THROW(resource.emplace(discoverProtectedResource(x, s.url("/mcp?round=" + tag))));
    const bool refusedInResource = s.memory.refused() != 0;
    EXPECT_NO_THROW(server.emplace(discoverAuthorizationServer(x, named(s.url("/as/" + tag)), s.url("/as/" + tag))));
    EXPECT_EQ(s.memory.liveBlocks(), 0u);
    ASSERT_TRUE(resource && server);
    if (s.memory.refused() == 0) {
      EXPECT_TRUE(resource->has_value());
      EXPECT_TRUE(server->has_value());
      break;
    }
    const bool ownBlock = s.memory.refusedBytes() >= kBufferBytes;
    if (refusedInResource) {
      EXPECT_TRUE(server->has_value());
      if (ownBlock) {
        ASSERT_FALSE(resource->has_value());
        EXPECT_EQ(resource->error(), Error::OutOfMemory);
      }
    } else {
      EXPECT_TRUE(resource->has_value());
      if (ownBlock) {
        ASSERT_FALSE(server->has_value());
        EXPECT_EQ(server->error(), Error::OutOfMemory);
      }
    }
    if (!ownBlock) ++exchangeRefusals;
  }
  EXPECT_GE(exchangeRefusals, 4u);
  // Each discovery's own buffers, refused by their size (how many blocks come before them varies
  // by one from run to run, so a refusal by number may miss them): OutOfMemory with nothing sent.
  {
    s.memory.refuseFirstOfSize(kBufferBytes);
    const auto resource = discoverProtectedResource(x, s.url("/mcp?round=buffers"));
    ASSERT_EQ(s.memory.refused(), 1u);
    ASSERT_FALSE(resource.has_value());
    EXPECT_EQ(resource.error(), Error::OutOfMemory);
    EXPECT_FALSE(s.reached("round=buffers"));
  }
  {
    s.memory.refuseFirstOfSize(kBufferBytes);
    const auto server = discoverAuthorizationServer(x, named(s.url("/as/buffers")), s.url("/as/buffers"));
    ASSERT_EQ(s.memory.refused(), 1u);
    ASSERT_FALSE(server.has_value());
    EXPECT_EQ(server.error(), Error::OutOfMemory);
    EXPECT_FALSE(s.reached("/as/buffers"));
  }
  s.memory.refuseAt(-1);
  EXPECT_EQ(s.memory.liveBlocks(), 0u);
}

// A refusal of the record's arena or of one of its texts or lists answers OutOfMemory, for each
// block in turn, and leaves nothing of the allocator.
TEST(OAuthDiscoveryMemory, ARefusedBlockOfTheRecordIsOutOfMemory) {
  Servers s;
  const OAuthExchangeContext context = s.context();
  const OAuthExchanger x = guardedOAuthExchanger(context);
  TestStateAllocator records;
  int refused = 0;
  for (std::uint64_t n = 1;; ++n) {
    ASSERT_LT(n, 100u);
    SCOPED_TRACE("record block " + std::to_string(n));
    const std::string tag = "q" + std::to_string(n);
    records.resetCounts();
    records.refuseRequest(n);
    std::optional<std::expected<ProtectedResourceMetadata, Error>> resource;
    std::optional<std::expected<AuthorizationServerMetadata, Error>> server;
    EXPECT_NO_THROW(resource.emplace(discoverProtectedResource(x, s.url("/mcp?round=" + tag), records.allocator())));
    EXPECT_NO_THROW(server.emplace(
        discoverAuthorizationServer(x, named(s.url("/as/" + tag)), s.url("/as/" + tag), records.allocator())));
    ASSERT_TRUE(resource && server);
    const bool reached = records.requests() >= n;
    records.refuseRequest(0);
    if (!reached) {
      EXPECT_TRUE(resource->has_value());
      EXPECT_TRUE(server->has_value());
      break;
    }
    const bool resourceShort = !resource->has_value() && resource->error() == Error::OutOfMemory;
    const bool serverShort = !server->has_value() && server->error() == Error::OutOfMemory;
    EXPECT_TRUE(resourceShort != serverShort) << "exactly one of the two answers OutOfMemory";
    resource.reset();
    server.reset();
    EXPECT_EQ(records.liveBlocks(), 0u);
    ++refused;
  }
  EXPECT_GE(refused, 8);
  EXPECT_EQ(s.memory.liveBlocks(), 0u);
}

// A metadata document is read in the discovery's memory: refused at its copy of the body or at
// its nodes, the discovery answers OutOfMemory and asks no further candidate.
TEST(OAuthDiscoveryMemory, AMetadataDocumentsBlocksAreOfTheContextsMemory) {
  Servers s;
  const OAuthExchangeContext context = s.context();
  const OAuthExchanger x = guardedOAuthExchanger(context);
  // The document's copy of the text (with simdjson's padding) and its room for nodes.
  const std::size_t copyBytes = kOtherIssuer.size() + 64, nodeBytes = (kOtherIssuer.size() / 2 + 1) * 16;
  for (long n = 0;; ++n) {
    ASSERT_LT(n, 10'000) << "the rounds never ran without a refusal";
    SCOPED_TRACE("block " + std::to_string(n));
    const std::string issuer = s.url("/as/other-" + std::to_string(n));
    s.memory.refuseAt(n);
    std::optional<std::expected<AuthorizationServerMetadata, Error>> server;
    EXPECT_NO_THROW(server.emplace(discoverAuthorizationServer(x, named(issuer), issuer)));
    EXPECT_EQ(s.memory.liveBlocks(), 0u);
    ASSERT_TRUE(server);
    if (s.memory.refused() == 0) {
      EXPECT_TRUE(server->has_value());
      break;
    }
    const std::size_t bytes = s.memory.refusedBytes();
    if (bytes != copyBytes && bytes != nodeBytes) continue;
    ASSERT_FALSE(server->has_value());
    EXPECT_EQ(server->error(), Error::OutOfMemory);
    EXPECT_TRUE(s.reached("/.well-known/oauth-authorization-server/as/other-" + std::to_string(n)));
    EXPECT_FALSE(s.reached("/.well-known/openid-configuration/as/other-" + std::to_string(n)));
  }
  // The document's two blocks refused by their size (how many blocks come before them varies by
  // one from run to run, so a refusal by number may miss one): OutOfMemory, no further candidate.
  for (const std::size_t size : {copyBytes, nodeBytes}) {
    SCOPED_TRACE(size == copyBytes ? "the text's copy" : "the nodes");
    const std::string name = size == copyBytes ? "copy" : "nodes";
    const std::string issuer = s.url("/as/other-" + name);
    s.memory.refuseFirstOfSize(size, size);
    const auto server = discoverAuthorizationServer(x, named(issuer), issuer);
    ASSERT_EQ(s.memory.refused(), 1u);
    ASSERT_FALSE(server.has_value());
    EXPECT_EQ(server.error(), Error::OutOfMemory);
    EXPECT_EQ(s.memory.liveBlocks(), 0u);
    EXPECT_TRUE(s.reached("/.well-known/oauth-authorization-server/as/other-" + name));
    EXPECT_FALSE(s.reached("/.well-known/openid-configuration/as/other-" + name));
  }
  s.memory.refuseAt(-1);
}

}  // namespace
}  // namespace app::oauth
