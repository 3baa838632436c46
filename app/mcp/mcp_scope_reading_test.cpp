// Where the scope lists of a sign-in and of a rejected token are made: the discovery records'
// lists in their own arenas and a sign-in's requested scopes in the protected resource's, with
// nothing taken from the process's default memory resource; and a rejection that runs short
// while it reads its challenge's scopes for a held demand's merge, which leaves a demand without
// a list rather than the held list alone.
#include <atomic>
#include <memory_resource>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/base/state_allocator.h"
#include "app/mcp/mcp_http_transport.h"
#include "app/mcp/mcp_oauth_worker.h"
#include "app/mcp/mcp_refresh_fixture_test.h"
#include "app/mcp/secret_lease.h"
#include "app/oauth/exchange_guard.h"
#include "app/oauth/oauth_discovery.h"
#include "tests/support/fake_oauth_server.h"
#include "tests/support/http_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace app::mcp {
namespace {

using testing_support::HttpServer;
using testing_support::ScriptedResponse;

// Counts the blocks asked of the process's default memory resource while it is installed: a
// pmr list made without a resource lands there, outside the caller's allocator. The counter
// lives as long as the process, since an empty list made while it was installed keeps its
// address; each guard installs it with a count of zero and puts the previous resource back.
class CountingDefaultResource final : public std::pmr::memory_resource {
 public:
  static CountingDefaultResource& instance() {
    static CountingDefaultResource* const counter = new CountingDefaultResource;
    return *counter;
  }
  [[nodiscard]] int blocks() const { return blocks_.load(); }
  void reset() { blocks_ = 0; }

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    ++blocks_;
    return std::pmr::new_delete_resource()->allocate(bytes, alignment);
  }
  void do_deallocate(void* block, std::size_t bytes, std::size_t alignment) override {
    std::pmr::new_delete_resource()->deallocate(block, bytes, alignment);
  }
  [[nodiscard]] bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }

  std::atomic<int> blocks_{0};
};

class DefaultMemoryWatch {
 public:
  DefaultMemoryWatch() : previous_(std::pmr::set_default_resource(&CountingDefaultResource::instance())) {
    CountingDefaultResource::instance().reset();
  }
  ~DefaultMemoryWatch() { std::pmr::set_default_resource(previous_); }
  DefaultMemoryWatch(const DefaultMemoryWatch&) = delete;
  DefaultMemoryWatch& operator=(const DefaultMemoryWatch&) = delete;
  [[nodiscard]] int blocks() const { return CountingDefaultResource::instance().blocks(); }

 private:
  std::pmr::memory_resource* previous_;
};

constexpr std::uint64_t kSecond = 1'000'000'000;
const std::string kRead = "https://tracker.example.com/scopes/files.read";
const std::string kWrite = "https://tracker.example.com/scopes/files.write";

// Both discoveries against the fake server, whose challenge names its scopes: every scope list
// and its texts are made in the records' arenas of the caller's allocator, none in the default
// memory, and all of it goes back with the records.
TEST(McpScopeReading, TheDiscoveryRecordsMakeTheirScopeListsOnlyInTheirArenas) {
  testing_support::FakeOAuthServer server;
  server.setScopes({kRead, kWrite});
  platform::http::ClientConfig config;
  config.caFile = server.caFile();
  std::atomic<std::uint32_t> cancel{0};
  const oauth::OAuthExchangeContext context{oauth::monotonicNowNs() + 30 * kSecond, &cancel, &config};
  const oauth::OAuthExchanger exchanger = oauth::guardedOAuthExchanger(context);
  TestStateAllocator memory;
  {
    DefaultMemoryWatch defaults;
    auto resource = oauth::discoverProtectedResource(exchanger, server.url("/mcp"), memory.allocator());
    ASSERT_TRUE(resource.has_value()) << errorName(resource.error());
    auto metadata = oauth::discoverAuthorizationServer(exchanger, resource->authorizationServers, server.origin(),
                                                       memory.allocator());
    ASSERT_TRUE(metadata.has_value()) << errorName(metadata.error());
    for (const auto* scopes : {&resource->scopesSupported, &resource->challengeScopes, &metadata->scopesSupported}) {
      EXPECT_THAT(*scopes, ::testing::ElementsAre(std::string_view(kRead), std::string_view(kWrite)));
    }
    EXPECT_EQ(defaults.blocks(), 0);
  }
  EXPECT_EQ(memory.liveBlocks(), 0u);
}

class McpSignInScopes : public testing::McpRefreshSchedulerTest {};

// A sign-in's requested scopes, the challenge's (none configured) or the supported ones it falls
// back to, are made in the protected resource's arena from the runtime's allocator: from the
// sign-in's start to the browser, nothing of them is made in the default memory.
TEST_F(McpSignInScopes, ASignInsRequestedScopesTakeNothingFromTheDefaultMemory) {
  for (const bool challengeNamesScopes : {true, false}) {
    SCOPED_TRACE(challengeNamesScopes ? "the challenge's scopes" : "the supported scopes");
    fake_.setScopes({kRead, kWrite});
    fake_.setChallengeScope(challengeNamesScopes);
    if (challengeNamesScopes) createOAuthServer();
    ASSERT_FALSE(HasFatalFailure());
    opened_.clear();
    int defaultBlocks = 0;
    {
      DefaultMemoryWatch defaults;
      ASSERT_EQ(authorizeMcpServer(runtime(), management_->registry.document.generation, server(0)->id).code, 0);
      ASSERT_TRUE(stepUntil([&] { return !opened_.empty(); }));
      defaultBlocks = defaults.blocks();
    }
    EXPECT_EQ(defaultBlocks, 0);
    ASSERT_NE(runtime().currentAttempt, nullptr);
    ASSERT_NE(runtime().currentAttempt->discovery, nullptr);
    const oauth::ProtectedResourceMetadata& resource = runtime().currentAttempt->discovery->resource;
    EXPECT_THAT(resource.challengeScopes, ::testing::ElementsAre(std::string_view(kRead), std::string_view(kWrite)));
    EXPECT_NE(opened_.find("scope=https%3A%2F%2Ftracker.example.com%2Fscopes%2Ffiles.read"), std::string::npos)
        << opened_;
    const std::string operationId(runtime().currentAttempt->operationId);
    EXPECT_EQ(cancelMcpAuthorization(runtime(), operationId), 5);
    ASSERT_EQ(runtime().currentAttempt, nullptr);
  }
}

// A sign-in after a refused refresh asks for the scopes of the first one's consent, merged with
// the challenge's in the protected resource's arena: from its start to the browser nothing of
// them is made in the default memory.
TEST_F(McpSignInScopes, TheMergedScopesOfASignInAgainTakeNothingFromTheDefaultMemory) {
  fake_.setScopes({kRead, kWrite});
  authorized();
  ASSERT_FALSE(HasFatalFailure());
  fake_.setKnob("token", {.status = 400, .error = "invalid_grant"});
  now_ = *oauth().grant->expires_at_unix_ms + 1;
  ASSERT_TRUE(refreshNow());
  ASSERT_EQ(oauth().status, kOAuthReauthRequired);
  fake_.setKnob("token", {});
  opened_.clear();
  int defaultBlocks = 0;
  {
    DefaultMemoryWatch defaults;
    ASSERT_EQ(authorizeMcpServer(runtime(), management_->registry.document.generation, server(0)->id).code, 0);
    ASSERT_EQ(runtime().currentAttempt->configuredScopes.size(), 2u);
    ASSERT_TRUE(stepUntil([&] { return !opened_.empty(); }));
    defaultBlocks = defaults.blocks();
  }
  EXPECT_EQ(defaultBlocks, 0);
  ASSERT_NE(runtime().currentAttempt, nullptr);
  ASSERT_NE(runtime().currentAttempt->discovery, nullptr);
  EXPECT_THAT(runtime().currentAttempt->discovery->resource.challengeScopes,
              ::testing::ElementsAre(std::string_view(kRead), std::string_view(kWrite)));
  const std::string operationId(runtime().currentAttempt->operationId);
  EXPECT_EQ(cancelMcpAuthorization(runtime(), operationId), 5);
}

// A TLS server of a throw-away CA, and the CA file the transport trusts.
struct TlsServer {
  testing_support::TempDir dir;
  testing_support::TestCa ca;
  testing_support::ServerCertificate certificate = ca.issueServerCertificate();
  HttpServer server{HttpServer::Options{.tls = &certificate}};
  std::string caFile = dir.write("ca.pem", ca.certPem());
};

ScriptedResponse challenge(const std::string& scopes) {
  return {.status = 401, .headers = {{"WWW-Authenticate", "Bearer scope=\"" + scopes + "\""}}};
}

// One request through a new connection of the context; the answer's status.
int requestThrough(McpHttpContext& context) {
  const McpTransportOperations& ops = mcpHttpOperations();
  auto connection = ops.open(&context, 2, 2, 1);
  if (!connection) return -1;
  auto reply = ops.request(*connection, R"({"id":1})", 30000, nullptr);
  ops.close(*connection);
  return reply ? reply->httpStatus : -1;
}

// A held demand's list and a second rejection of the same consent whose scopes cannot be read
// for the merge: each block of the lease's memory refused in turn (the parsed list, its texts,
// their views, then the merge's) leaves the demand pending with its scopes given and no list,
// the lock free, and nothing behind once the lease is gone. Past the last block the merge is
// the union of both lists.
TEST(McpScopeReading, ARejectionShortOfMemoryForAHeldDemandsMergeLeavesADemandWithoutAList) {
  const std::string admin = "https://tracker.example.com/scopes/admin";
  TlsServer tls;
  int refused = 0;
  for (std::uint64_t n = 1;; ++n) {
    ASSERT_LT(n, 40u);
    SCOPED_TRACE(n);
    TestStateAllocator memory;
    tls.server.enqueue(challenge(kWrite + " " + kRead));
    tls.server.enqueue(challenge(admin + " " + kRead));
    auto* context = makeMcpHttpContext(systemStateAllocator());
    context->url = tls.server.url("/mcp");
    context->caFile = tls.caFile;
    McpSecretLease* lease = createSecretLease(posixStoreIo(), "srv", "tok-123", 4, 9, memory.allocator());
    ASSERT_NE(lease, nullptr);
    context->lease = lease;  // the context's reference
    retainSecretLease(*lease);  // the test's, to look at the demand after
    ASSERT_EQ(requestThrough(*context), 401);
    ASSERT_EQ(lease->demand.pending, 1);
    ASSERT_EQ(lease->demand.listPresent, 1);
    memory.resetCounts();
    memory.refuseRequest(n);
    const int status = requestThrough(*context);
    const bool reached = memory.requests() >= n;
    memory.refuseRequest(0);
    EXPECT_EQ(status, 401);
    EXPECT_EQ(lease->lockWord.load(), 0u);
    const McpReauthorizationDemand& d = lease->demand;
    EXPECT_EQ(d.pending, 1);
    EXPECT_EQ(d.consentEpoch, 4u);
    EXPECT_EQ(d.scopesGiven, 1);
    const bool done = !reached;
    if (done) {
      EXPECT_EQ(d.listPresent, 1);
      EXPECT_THAT(d.scopes, ::testing::ElementsAre(std::string_view(admin), std::string_view(kRead),
                                                 std::string_view(kWrite)));
    } else {
      EXPECT_EQ(d.listPresent, 0);
      EXPECT_TRUE(d.scopes.empty());
      ++refused;
    }
    mcpHttpOperations().destroy(context);
    releaseSecretLease(lease);
    EXPECT_EQ(memory.liveBlocks(), 0u);
    if (done) break;
  }
  // The parsed list, its two long texts and their views outside the lock; under it the held
  // list's views, the merged list and its three long texts.
  EXPECT_GE(refused, 8);
}

}  // namespace
}  // namespace app::mcp
