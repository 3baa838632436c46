// The OAuth client's tests: a guarded exchanger over a client that trusts the test CA, and the
// metadata of a local authorization server's registration and token endpoints.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "app/oauth/exchange_guard.h"
#include "app/oauth/oauth_client.h"
#include "platform/http/client.h"
#include "tests/support/http_server.h"

namespace app::oauth::testing {

inline constexpr std::uint64_t kExchangeSecond = 1'000'000'000;

// An exchanger whose context has 30 s left and a cancel word of its own.
struct Exchange {
  platform::http::ClientConfig config;
  std::atomic<std::uint32_t> cancel{0};
  OAuthExchangeContext context;
  OAuthExchanger exchanger;
  explicit Exchange(std::string caFile) {
    config.caFile = std::move(caFile);
    context = {monotonicNowNs() + 30 * kExchangeSecond, &cancel, &config};
    exchanger = guardedOAuthExchanger(context);
  }
};

// The server's "/register" and "/token" endpoints, with one token endpoint auth method.
inline AuthorizationServerMetadata endpointsOf(const testing_support::HttpServer& server,
                                               TokenEndpointAuthMethod method) {
  AuthorizationServerMetadata m;
  m.tokenAuthMethods = {method};
  m.registrationEndpoint = server.url("/register");
  m.tokenEndpoint = server.url("/token");
  return m;
}

}  // namespace app::oauth::testing
