// A sound order for the OAuth worker's tests: a public client's registration or code exchange
// against the server a discovery result names, due within a minute. Each test changes from it
// only what it is about, so a check the worker lacks shows as the one field that differs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/mcp/mcp_authorization.h"
#include "app/mcp/mcp_oauth_worker.h"
#include "app/oauth/exchange_guard.h"

namespace app::mcp::testing {

// A discovered authorization server at `issuer` that accepts public clients only.
inline McpDiscoveryResult discoveredServer(std::string issuer, std::string tokenEndpoint,
                                           std::optional<std::string> registrationEndpoint = std::nullopt) {
  McpDiscoveryResult discovery;
  discovery.server.issuer = std::move(issuer);
  discovery.server.tokenEndpoint = std::move(tokenEndpoint);
  if (registrationEndpoint) discovery.server.registrationEndpoint = std::move(*registrationEndpoint);
  discovery.server.tokenAuthMethods = {oauth::TokenEndpointAuthMethod::none};
  return discovery;
}

// Fills `w`'s order of `kind` for the client "client" with a 43-byte verifier and the code
// "code-1", redirected to a loopback callback; the exchange's resource is `resource`.
inline void fillSoundOrder(McpOAuthWorker& w, McpOAuthOrderKind kind, const McpDiscoveryResult& discovery,
                           std::string_view resource = "https://mcp.example.test/mcp") {
  w.deadlineNs = oauth::monotonicNowNs() + 60'000'000'000;
  w.order.kind = kind;
  w.order.discovery = &discovery;
  w.order.redirectUri = "http://127.0.0.1:41000/auth/callback";
  w.order.clientId = "client";
  w.order.code = oauth::SecretBytes(std::string_view("code-1"));
  w.order.codeVerifier = oauth::SecretBytes(std::string_view(std::string(43, 'v')));
  w.order.resource = resource;
  w.order.method = oauth::TokenEndpointAuthMethod::none;
}

}  // namespace app::mcp::testing
