// FakeOAuthServer: one https origin (HttpServer over TLS with a TestCa) that is at once an MCP
// server protected by OAuth, its protected-resource metadata (RFC 9728), and the authorization
// server (RFC 8414 metadata, dynamic registration RFC 7591, the authorization endpoint and the
// token endpoint with PKCE S256 and resource indicators).
//
// Routes:
// - GET /.well-known/oauth-protected-resource[/mcp]: {"resource": url("/mcp"),
//   "authorization_servers": [issuer], "scopes_supported": scopes}.
// - GET /.well-known/oauth-authorization-server and /.well-known/openid-configuration, with or
//   without a path after them, and <path>/.well-known/openid-configuration: the metadata of the
//   issuer (the origin) with every endpoint below.
// - POST /register: 201 with a new client_id (and a client_secret unless the method is "none").
// - GET /authorize: 302 to the redirect_uri with code, state and iss (knobs: no iss, a wrong
//   state, an error word instead of a code).
// - POST /token: authorization_code and refresh_token grants. It checks the field order of the
//   form, the S256 verifier against the challenge of /authorize, the redirect_uri and resource
//   given there, and the client authentication the client registered with; refresh tokens
//   rotate (each works once); answers carry expires_in (past which /mcp refuses the access token
//   with 401 error="invalid_token" once setEnforceExpiry is on). A failed check is 400 invalid_grant
//   (or invalid_client, invalid_request).
// - POST /mcp: 401 with a Bearer challenge naming resource_metadata and scope unless the bearer
//   is a live access token; then JSON-RPC: initialize, tools/list, tools/call.
// Every route can be overridden by a knob (status, body, error word, hang).
//
// Thread-safe: tests read its log and set knobs while the client under test talks to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/http_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace testing_support {

class FakeOAuthServer {
 public:
  struct Knob {
    std::optional<int> status{};     // answer this status (with `body`, or an empty JSON object)
    std::optional<std::string> body{};
    std::string error{};             // /authorize: redirect with error=<word>; others: {"error":...}
    bool hang = false;               // read the request and never answer
  };

  FakeOAuthServer();
  // On that port (0: one the kernel picks), starting from what an earlier fake saved there
  // (saveState; none when the file is empty or missing): its clients and live tokens, so a
  // sign-in outlives the process of the fake that served it.
  explicit FakeOAuthServer(std::uint16_t port, const std::string& stateFile = {});
  ~FakeOAuthServer();
  // The registered clients, the refresh tokens and the live access tokens (with the time they
  // have left), tab-separated lines; false when the file cannot be written.
  bool saveState(const std::string& path) const;

  // "https://127.0.0.1:<port>" and the same followed by a path.
  std::string origin() const;
  std::string url(const std::string& path) const;
  const std::string& caFile() const { return caFile_; }
  HttpServer& http() { return *server_; }

  // Route names: "prm", "asm", "register", "authorize", "token", "mcp".
  void setKnob(const std::string& route, Knob knob);
  void setScopes(std::vector<std::string> scopes);
  void setAuthMethod(std::string method);  // the one token_endpoint_auth_method offered
  void setNoIss(bool on);
  void setWrongState(bool on);
  // Off: the 401 challenge of /mcp names no scope (the metadata still lists the scopes).
  void setChallengeScope(bool on);
  // /mcp answers 401 error="invalid_token" with this scope even to a live token.
  void setInvalidTokenScope(std::optional<std::string> scope);
  void setExpiresIn(std::uint64_t seconds);
  // On: an access token is live only for the expires_in it was issued with.
  void setEnforceExpiry(bool on);

  // Tokens issued so far (the last access and refresh token), and the form field names of every
  // token request, in order.
  std::string lastAccessToken() const;
  std::string lastRefreshToken() const;
  std::vector<std::vector<std::string>> tokenFormFields() const;

 private:
  ScriptedResponse handle(const RecordedRequest& request);
  ScriptedResponse handleToken(const RecordedRequest& request);
  ScriptedResponse handleMcp(const RecordedRequest& request);
  ScriptedResponse handleAuthorize(const RecordedRequest& request);

  TempDir dir_;
  TestCa ca_;
  ServerCertificate cert_;
  std::string caFile_;
  std::unique_ptr<HttpServer> server_;

  mutable std::mutex mutex_;
  std::map<std::string, Knob> knobs_;
  std::vector<std::string> scopes_{"mcp:read", "mcp:write"};
  std::string authMethod_ = "none";
  bool noIss_ = false;
  bool wrongState_ = false;
  std::optional<std::string> invalidTokenScope_;
  bool challengeScope_ = true;
  std::uint64_t expiresIn_ = 3600;
  bool enforceExpiry_ = false;
  std::uint64_t serial_ = 0;
  struct Client {
    std::string secret;
    std::string method;
  };
  std::map<std::string, Client> clients_;
  struct Grant {
    std::string clientId, challenge, redirectUri, resource;
  };
  std::map<std::string, Grant> codes_;
  std::map<std::string, std::string> refreshTokens_;  // token -> client id
  std::vector<std::string> accessTokens_;
  std::map<std::string, std::chrono::steady_clock::time_point> accessExpiry_;
  std::string lastAccess_, lastRefresh_;
  std::vector<std::vector<std::string>> tokenForms_;
};

// application/x-www-form-urlencoded pairs, decoded, in order.
std::vector<std::pair<std::string, std::string>> parseForm(const std::string& text);

}  // namespace testing_support
