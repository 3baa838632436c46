// The error bodies a token request and a registration read (an invalid grant, a rejected
// registration) are read like their successful answers: in the request's buffer memory, the
// document's copy of the body given back zeroed, and nothing of the heap's.
#include <algorithm>
#include <memory_resource>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/oauth/exchange_guard.h"
#include "app/oauth/oauth_client.h"
#include "app/oauth/oauth_client_fixture_test.h"
#include "tests/support/http_server.h"
#include "tests/support/tls_http_server.h"
#include "tests/support/watched_memory.h"

namespace app::oauth {
namespace {

constexpr std::uint64_t kNowMs = 1'700'000'000'000;
const std::string kRedirect = "http://127.0.0.1:41234/auth/callback";

TEST(OAuthClientReading, AnErrorBodyIsReadInTheBufferMemoryAndGoesBackZeroed) {
  testing_support::TlsHttpServer tls;
  testing_support::HttpServer& server = tls.server;
  const testing::Exchange exchange(tls.config.caFile);
  const OAuthExchanger& x = exchange.exchanger;
  const AuthorizationServerMetadata m = testing::endpointsOf(server, TokenEndpointAuthMethod::none);
  const std::string resource = server.url("/mcp");
  const TokenClient client{"client", std::nullopt, TokenEndpointAuthMethod::none, resource};
  const testing_support::HeaderList json = {{"Content-Type", "application/json"}};
  // Error bodies may echo what was sent: the watched text stands for that.
  const std::string grantBody = R"({"error":"invalid_grant","error_description":"echo-refresh-R3fresh"})";
  const std::string rejectBody = R"({"error":"invalid_redirect_uri","error_description":"echo-refresh-R3fresh!"})";

  std::string answered;
  server.setHandler([&](const testing_support::RecordedRequest&) {
    return testing_support::ScriptedResponse{.status = 400, .headers = json, .body = answered};
  });

  for (const bool registration : {false, true}) {
    SCOPED_TRACE(registration ? "registration" : "token request");
    const std::string& body = registration ? rejectBody : grantBody;
    answered = body;
    testing_support::WatchedMemory buffers;
    buffers.watch("echo-refresh-R3fresh");
    OAuthAnswerMemory answers;
    if (registration) {
      const RegistrationResult result = registerOAuthClient(x, m, kRedirect, &answers, &buffers);
      EXPECT_EQ(result.outcome, RegistrationOutcome::rejected);
    } else {
      const TokenRequestResult result =
          refreshOAuthToken(x, m, client, "R3fresh", kNowMs, &answers, &buffers);
      EXPECT_EQ(result.outcome, TokenRequestOutcome::invalidGrant);
    }
    // The document's copy of the body, with simdjson's padding, was one of the memory's blocks.
    const std::size_t copy = body.size() + 64;
    EXPECT_EQ(buffers.allocationsOfAtLeast(copy) - buffers.allocationsOfAtLeast(copy + 1), 1u);
    const std::size_t before = buffers.allocations();
    EXPECT_EQ(buffers.liveBlocks(), 0u);
    EXPECT_EQ(buffers.givenBackHoldingWatched(), 0u);
    EXPECT_EQ(buffers.givenBackZeroedOfAtLeast(0), before) << "a block went back holding something";

    // The same body answered with the buffer memory refusing each block in turn: never an
    // invalid grant nor a rejection read from nothing, nothing thrown, nothing left.
    for (long n = 0;; ++n) {
      ASSERT_LT(n, 1000);
      SCOPED_TRACE("block " + std::to_string(n));
      testing_support::WatchedMemory refusing;
      refusing.refuseAt(n);
      bool read = false;
      if (registration) {
        const RegistrationResult result = registerOAuthClient(x, m, kRedirect, &answers, &refusing);
        read = result.outcome == RegistrationOutcome::rejected;
      } else {
        const TokenRequestResult result =
            refreshOAuthToken(x, m, client, "R3fresh", kNowMs, &answers, &refusing);
        read = result.outcome == TokenRequestOutcome::invalidGrant;
      }
      EXPECT_EQ(refusing.liveBlocks(), 0u);
      if (refusing.refused() == 0) {
        EXPECT_TRUE(read);
        break;
      }
      EXPECT_FALSE(read);
    }
  }
}

}  // namespace
}  // namespace app::oauth
