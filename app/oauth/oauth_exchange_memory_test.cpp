// The exchange's HTTP request in the memory the caller gives: while the exchange runs its
// options and the HTTP client's request are that memory's blocks (a TLS server on 127.0.0.1
// looks at them from its own thread when the request arrives), none is left when it returns,
// every block (the Authorization line's among them) goes back zeroed, and each block refused in turn is OutOfMemory with
// nothing sent, or the failure of the step it came in once the request went out. A token
// refresh through the OAuth client puts its request in the request-buffer memory it is given.
#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/oauth/exchange_guard.h"
#include "app/oauth/oauth_client.h"
#include "app/oauth/oauth_exchange.h"
#include "tests/support/fake_oauth_server.h"
#include "tests/support/http_server.h"
#include "tests/support/matchers.h"
#include "tests/support/tls_http_server.h"
#include "tests/support/watched_memory.h"

namespace app::oauth {
namespace {

using testing_support::HttpServer;
using testing_support::RecordedRequest;
using testing_support::ScriptedResponse;
using testing_support::WatchedMemory;
using Header = std::pair<std::string_view, std::string_view>;

constexpr std::string_view kAuthorization = "Basic Y2xpZW50OnMzY3JldC1vZi10aGUtY2xpZW50";
constexpr std::uint64_t kSecond = 1'000'000'000;

struct TlsServer : testing_support::TlsHttpServer {
  std::atomic<std::uint32_t> cancel{0};

  OAuthExchangeContext context() { return {monotonicNowNs() + 30 * kSecond, &cancel, &config}; }
};

ScriptedResponse tokenAnswer() {
  return {.status = 200,
          .headers = {{"Content-Type", "application/json"},
                      {"WWW-Authenticate", "Bearer realm=\"a realm long enough to leave the inline buffer\""}},
          .body = R"({"access_token":"a-token-that-is-not-short","token_type":"Bearer","expires_in":60})"};
}

const Header kPostHeaders[] = {{"Accept", "application/json"},
                               {"authorization", kAuthorization},
                               {"Content-Type", "application/x-www-form-urlencoded"}};
constexpr std::string_view kForm = "grant_type=refresh_token&client_id=c&refresh_token=r";

TEST(OAuthExchangeMemory, TheRequestLivesInTheGivenMemoryWhileItRunsAndAllOfItComesBack) {
  TlsServer s;
  WatchedMemory memory;
  memory.watch(std::string(kAuthorization));
  const std::string url = s.server.url("/token/in/a/path/long/enough?with=a-query");
  // Seen from the server's thread while the exchange waits for the answer.
  std::atomic<std::size_t> liveWhileRunning{0}, urlBlocksWhileRunning{0};
  s.server.setHandler([&](const RecordedRequest&) {
    liveWhileRunning = memory.liveBlocks();
    urlBlocksWhileRunning = memory.liveBlocksHolding("/token/in/a/path/long/enough?with=a-query");
    return tokenAnswer();
  });
  std::vector<char> body(32'768), header(16'384);
  OAuthExchangeRequest request{url, kPostHeaders, kForm, true, &memory};
  auto answer = runGuardedOAuthExchange(s.context(), request, body, header);
  ASSERT_THAT(answer, IsOk());
  EXPECT_EQ(answer->status, 200);
  EXPECT_THAT(answer->bearerChallenge,
              testing::Optional(testing::Eq("Bearer realm=\"a realm long enough to leave the inline buffer\"")));
  EXPECT_THAT(answer->body, testing::HasSubstr("a-token-that-is-not-short"));
  // The client record, the request record and state, the URL (the options' and the client's
  // normalised copy) were the given memory's.
  EXPECT_GE(liveWhileRunning.load(), 4u);
  EXPECT_GE(urlBlocksWhileRunning.load(), 1u);
  EXPECT_EQ(memory.liveBlocks(), 0u);
  EXPECT_EQ(memory.givenBackHoldingWatched(), 0u);
  EXPECT_EQ(memory.givenBackZeroedOfAtLeast(0), memory.allocations());  // every block went back zeroed
  EXPECT_GE(memory.givenBackZeroedOfAtLeast(std::string_view("Authorization: ").size() + kAuthorization.size()), 1u);
  const auto seen = s.server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_THAT(seen[0].header("Authorization"), testing::Optional(testing::Eq(kAuthorization)));
}

// Each round asks with its own query; the rounds that reached the server are read at the end,
// since the server logs a request on its own thread.
bool reached(const HttpServer& server, const std::string& target) {
  const auto seen = server.requests();
  return std::any_of(seen.begin(), seen.end(), [&](const RecordedRequest& r) { return r.target == target; });
}

TEST(OAuthExchangeMemory, EachRefusedBlockIsOutOfMemoryBeforeSendingOrTheFailureOfItsStep) {
  TlsServer s;
  s.server.setHandler([](const RecordedRequest&) { return tokenAnswer(); });
  std::vector<std::string> unsent, failed;
  for (long n = 0;; ++n) {
    SCOPED_TRACE("block " + std::to_string(n));
    WatchedMemory memory;
    memory.watch(std::string(kAuthorization));
    const std::string target = "/token?round=" + std::to_string(n);
    const std::string url = s.server.url(target);
    std::vector<char> body(32'768), header(16'384);
    memory.refuseAt(n);
    OAuthExchangeRequest request{url, kPostHeaders, kForm, true, &memory};
    auto answer = runGuardedOAuthExchange(s.context(), request, body, header);
    EXPECT_EQ(memory.liveBlocks(), 0u);
    EXPECT_EQ(memory.givenBackHoldingWatched(), 0u);
    EXPECT_EQ(memory.givenBackZeroedOfAtLeast(0), memory.allocations());
    if (memory.refused() == 0) {
      ASSERT_THAT(answer, IsOk());
      EXPECT_EQ(answer->status, 200);
      break;
    }
    ASSERT_FALSE(answer.has_value());
    (answer.error() == Error::OutOfMemory ? unsent : failed).push_back(target);
    ASSERT_LT(n, 10'000) << "the rounds never ran without a refusal";
  }
  EXPECT_FALSE(unsent.empty());
  EXPECT_FALSE(failed.empty());
  ASSERT_TRUE(s.server.waitForRequests(failed.size() + 1, std::chrono::seconds(10)));
  for (const std::string& t : unsent) EXPECT_FALSE(reached(s.server, t)) << t;
  for (const std::string& t : failed) EXPECT_TRUE(reached(s.server, t)) << t;
}

// The same refusals with the cancel word set as each comes (stored without a wake): the answer
// is Cancelled, or OutOfMemory for a refusal before sending that the exchange saw before its
// guard saw the word (the two race), never the failure of the step the refusal came in.
TEST(OAuthExchangeMemory, ARefusedBlockWithTheWordSetIsCancelledOrOutOfMemoryBeforeSending) {
  TlsServer s;
  s.server.setHandler([](const RecordedRequest&) { return tokenAnswer(); });
  // Raises the word when the memory it is over refuses a block.
  class CancellingMemory final : public std::pmr::memory_resource {
   public:
    CancellingMemory(std::pmr::memory_resource& upstream, std::atomic<std::uint32_t>& word)
        : upstream_(upstream), word_(word) {}

   private:
    void* do_allocate(std::size_t bytes, std::size_t alignment) override {
      try {
        return upstream_.allocate(bytes, alignment);
      } catch (const std::bad_alloc&) {
        word_.store(1, std::memory_order_release);
        throw;
      }
    }
    void do_deallocate(void* block, std::size_t bytes, std::size_t alignment) override {
      upstream_.deallocate(block, bytes, alignment);
    }
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
    std::pmr::memory_resource& upstream_;
    std::atomic<std::uint32_t>& word_;
  };
  std::vector<std::string> unsent;
  std::size_t cancelled = 0;
  for (long n = 0;; ++n) {
    SCOPED_TRACE("block " + std::to_string(n));
    WatchedMemory watched;
    CancellingMemory memory(watched, s.cancel);
    s.cancel.store(0);
    const std::string target = "/token?cancelled=" + std::to_string(n);
    const std::string url = s.server.url(target);
    std::vector<char> body(32'768), header(16'384);
    watched.refuseAt(n);
    OAuthExchangeRequest request{url, kPostHeaders, kForm, true, &memory};
    auto answer = runGuardedOAuthExchange(s.context(), request, body, header);
    EXPECT_EQ(watched.liveBlocks(), 0u);
    if (watched.refused() == 0) {
      ASSERT_THAT(answer, IsOk());
      break;
    }
    ASSERT_FALSE(answer.has_value());
    if (answer.error() == Error::OutOfMemory) {
      unsent.push_back(target);
    } else {
      EXPECT_EQ(answer.error(), Error::Cancelled) << errorName(answer.error());
      ++cancelled;
    }
    ASSERT_LT(n, 10'000) << "the rounds never ran without a refusal";
  }
  EXPECT_GT(cancelled, 0u);
  ASSERT_TRUE(s.server.waitForRequests(1, std::chrono::seconds(10)));
  for (const std::string& t : unsent) EXPECT_FALSE(reached(s.server, t)) << t;
}

// A refresh with client_secret_basic: its fixed buffers, the Basic credential and the HTTP
// request all come from the request-buffer memory, which holds nothing once it returns; a
// refusal there before the request went out is notSent with OutOfMemory.
TEST(OAuthExchangeMemory, ATokenRefreshMakesItsHttpRequestInItsBufferMemory) {
  testing_support::FakeOAuthServer fake;
  platform::http::ClientConfig config{.caFile = fake.caFile()};
  std::atomic<std::uint32_t> cancel{0};
  AuthorizationServerMetadata server;
  server.issuer = fake.origin();
  server.authorizationEndpoint = fake.url("/authorize");
  server.tokenAuthMethods = {TokenEndpointAuthMethod::client_secret_basic};
  const std::string resource = fake.url("/mcp");
  const TokenClient client{"client", std::string_view("s3cret-of-the-client"), TokenEndpointAuthMethod::client_secret_basic,
                           resource};
  std::vector<std::string> unsent;
  for (long n = 0;; ++n) {
    SCOPED_TRACE("block " + std::to_string(n));
    const std::string target = "/token?round=" + std::to_string(n);
    server.tokenEndpoint = fake.url(target);
    WatchedMemory buffers;
    buffers.watch(std::string(kAuthorization));
    const OAuthExchangeContext context{monotonicNowNs() + 30 * kSecond, &cancel, &config};
    buffers.refuseAt(n);
    std::pmr::memory_resource* answers = std::pmr::new_delete_resource();
    TokenRequestResult result =
        refreshOAuthToken(guardedOAuthExchanger(context), server, client, "refresh-token", 0, answers, &buffers);
    EXPECT_EQ(buffers.liveBlocks(), 0u);
    EXPECT_EQ(buffers.givenBackHoldingWatched(), 0u);
    if (buffers.refused() == 0) {
      // Answered (the fake knows no such refresh token), so the request went out whole.
      EXPECT_NE(result.outcome, TokenRequestOutcome::notSent);
      EXPECT_GE(buffers.allocations(), 4u);
      break;
    }
    if (result.outcome == TokenRequestOutcome::notSent) {
      EXPECT_EQ(result.error, Error::OutOfMemory);
      unsent.push_back(target);
    }
    ASSERT_LT(n, 10'000) << "the rounds never ran without a refusal";
  }
  EXPECT_GE(unsent.size(), 3u);  // the buffers, the Basic credential, and blocks of the HTTP request
  for (const std::string& t : unsent) EXPECT_FALSE(reached(fake.http(), t)) << t;
}

}  // namespace
}  // namespace app::oauth
