// The HTTP client an exchange builds is made in the request's memory: its shared record (which
// keeps the configuration, a short user agent inline) is a block of that memory while the
// request is at the server, and goes back zeroed with the rest.
#include <atomic>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/oauth/exchange_guard.h"
#include "app/oauth/oauth_exchange.h"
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

constexpr std::uint64_t kSecond = 1'000'000'000;
// Short enough to be kept inside the configuration's string, so it lies in the client's record.
constexpr std::string_view kAgent = "ua-kept-inline";

TEST(OAuthExchangeMemoryReading, TheExchangesHttpClientIsMadeInTheRequestsMemory) {
  testing_support::TlsHttpServer tls{std::string(kAgent)};
  HttpServer& server = tls.server;
  const platform::http::ClientConfig& config = tls.config;
  std::atomic<std::uint32_t> cancel{0};
  WatchedMemory memory;
  std::atomic<std::size_t> recordsWhileRunning{0};
  server.setHandler([&](const RecordedRequest&) {
    recordsWhileRunning = memory.liveBlocksHolding(kAgent);
    return ScriptedResponse{.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = "{}"};
  });
  const std::string url = server.url("/.well-known/oauth-authorization-server");
  std::vector<char> body(65'536), header(16'384);
  const OAuthExchangeContext context{monotonicNowNs() + 30 * kSecond, &cancel, &config};
  const OAuthExchangeRequest request{.url = url, .headers = {}, .body = {}, .post = false, .memory = &memory};
  auto answer = runGuardedOAuthExchange(context, request, body, header);
  ASSERT_THAT(answer, IsOk());
  EXPECT_EQ(answer->body, "{}");
  EXPECT_EQ(recordsWhileRunning.load(), 1u) << "the client's record";
  EXPECT_EQ(memory.liveBlocks(), 0u);
  EXPECT_EQ(memory.givenBackZeroedOfAtLeast(0), memory.allocations());
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_THAT(seen[0].header("User-Agent"), testing::Optional(testing::Eq(std::string(kAgent))));
}

}  // namespace
}  // namespace app::oauth
