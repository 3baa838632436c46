// The requests an MCP authorization sends to an authorization server once it is discovered:
// dynamic client registration (RFC 7591), the authorization-code exchange with PKCE S256 and a
// resource indicator (RFC 6749, 7636, 8707), the token refresh, client authentication at the
// token endpoint (none, client_secret_post or client_secret_basic), and the reading of the
// answers: the registration, the tokens, the OAuth error body.
//
// Every request goes through the caller's OAuthExchanger and is sent at most once. Secrets
// (client secrets, codes, verifiers, tokens) live in buffers that are zeroed when the request
// ends, success or not, and in SecretBytes, which zero themselves when dropped.
//
// The answers (a ClientRegistration, an OAuthTokenResponse) keep their texts and secrets in the
// memory resource the caller gives, the default resource when none is given; it must outlive
// them. A caller that must not run short once its request may have reached the server gives an
// OAuthAnswerMemory taken before the request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/base/errors.h"
#include "app/oauth/oauth_discovery.h"
#include "app/oauth/oauth_exchange.h"
#include "app/oauth/secret_bytes.h"
#include "app/oauth/secret_memory.h"

namespace app::oauth {

inline constexpr std::size_t kOAuthRequestBodyBytes = 32'768;
inline constexpr std::size_t kOAuthResponseBodyBytes = 32'768;
inline constexpr std::size_t kOAuthResponseHeaderBytes = 16'384;
inline constexpr std::size_t kBasicCredentialBytes = 81'936;
inline constexpr std::size_t kMaxCredentialTextBytes = 16'384;
inline constexpr std::size_t kBasicScratchBytes = 61'440;
// What the texts and secrets read from one answer body can take: never more than the body's
// bytes, and one terminating byte for each of at most a few texts.
inline constexpr std::size_t kOAuthAnswerMemoryBytes = kOAuthResponseBodyBytes + 64;

// Memory for the texts and secrets of one answer, taken whole before its request is sent, so
// that reading the answer cannot run short once the server may have acted on the request.
using OAuthAnswerMemory = SecretMemory<kOAuthAnswerMemoryBytes>;

// The fixed buffers of one request to the authorization server: the request body, and the
// answer's body and header texts. A request makes them whole, in the buffer memory its caller
// gives, before it is sent (or uses its caller's own), and overwrites them with zeros when it
// ends; a Basic credential's value and scratch are a second such block.
struct OAuthRequestBuffers {
  char form[kOAuthRequestBodyBytes];
  char body[kOAuthResponseBodyBytes];
  char header[kOAuthResponseHeaderBytes];
};

// The Basic credential's buffers: the value and the scratch its text is encoded from.
struct BasicCredentialBuffers {
  char value[kBasicCredentialBytes];
  char scratch[kBasicScratchBytes];
};

// Both blocks of fixed buffers held by a request's caller (a worker keeps them on its own stack,
// so they are no allocation at all). The request overwrites what it used with zeros when it ends.
struct OAuthCallBuffers {
  OAuthRequestBuffers request;
  BasicCredentialBuffers basic;  // client_secret_basic's only
};

struct ClientRegistration {
  std::pmr::string clientId;
  std::optional<SecretBytes> clientSecret;
  TokenEndpointAuthMethod method = TokenEndpointAuthMethod::none;
};

// none when the server lists it, else client_secret_basic, else client_secret_post.
[[nodiscard]] TokenEndpointAuthMethod chooseRegistrationAuthMethod(const AuthorizationServerMetadata& metadata) noexcept;

// The compact registration document: client name, the redirect URI, the grants, "code", the
// method and "native".
[[nodiscard]] std::string registrationDocument(std::string_view redirectUri, bool refreshGrant,
                                               TokenEndpointAuthMethod method);

// A registration answer's body held to what was asked, its client id and secret made in
// `memory`: InvalidRegistrationResponse, or OutOfMemory.
[[nodiscard]] std::expected<ClientRegistration, Error> parseClientRegistration(
    std::string_view body, std::string_view redirectUri, TokenEndpointAuthMethod method, bool refreshGrantRequested,
    std::pmr::memory_resource* memory = std::pmr::get_default_resource());

enum class RegistrationOutcome : std::uint8_t {
  notSent,        // no registration endpoint, a refused redirect URI, cancelled or short of memory
                  // before sending
  registered,
  rejected,       // 400 with one of the four rejection codes
  indeterminate,  // anything else: the server may have registered a client
};
struct RegistrationResult {
  RegistrationOutcome outcome = RegistrationOutcome::notSent;
  std::optional<ClientRegistration> registration;
  std::optional<Error> error;  // why a registration was not sent, when a limit, a shortage (OutOfMemory)
                               // or a cancel before sending (CancelledBeforeSend) refused it
};
// The registration's client id and secret are made in `memory`, the request's buffers and its
// HTTP request in `buffers` (a refusal there before sending sends nothing: notSent, OutOfMemory).
[[nodiscard]] RegistrationResult registerOAuthClient(
    const OAuthExchanger& exchanger, const AuthorizationServerMetadata& metadata, std::string_view redirectUri,
    std::pmr::memory_resource* memory = std::pmr::get_default_resource(),
    std::pmr::memory_resource* buffers = std::pmr::get_default_resource());
// The same with the caller's fixed buffers: only the HTTP request is made in `buffers`.
[[nodiscard]] RegistrationResult registerOAuthClient(
    const OAuthExchanger& exchanger, const AuthorizationServerMetadata& metadata, std::string_view redirectUri,
    OAuthCallBuffers& fixed, std::pmr::memory_resource* memory = std::pmr::get_default_resource(),
    std::pmr::memory_resource* buffers = std::pmr::get_default_resource());

struct OAuthTokenResponse {
  SecretBytes accessToken;
  std::optional<SecretBytes> refreshToken;
  bool expiryPresent = false;
  std::uint64_t expiresAtUnixMs = 0;
};
// The tokens made in `memory`; InvalidTokenResponse, ExpiryOverflow, OutOfMemory.
[[nodiscard]] std::expected<OAuthTokenResponse, Error> parseOAuthTokenResponse(
    std::string_view body, std::uint64_t nowUnixMs, std::pmr::memory_resource* memory = std::pmr::get_default_resource());

// The "error" member of an OAuth error body: UnexpectedToken when the body is not an object,
// MissingField when it has no string "error", DuplicateField for a repeated one, another JSON
// error for a syntax fault.
[[nodiscard]] std::expected<std::string, Error> parseOAuthErrorBody(std::string_view body);
// True for a body of 1 to 32,768 bytes whose error is exactly "invalid_grant".
[[nodiscard]] bool isInvalidGrantError(std::string_view body);

// "Basic " and the base64 of the form-encoded client id, ":", the form-encoded secret, into
// `out`; WriteFailed when either step does not fit. The text is encoded from a 61,440-byte
// scratch made in `memory` (OutOfMemory when it refuses), zeroed before it goes back.
[[nodiscard]] std::expected<std::string_view, Error> basicClientAuthorization(
    std::span<char> out, std::string_view clientId, std::string_view clientSecret,
    std::pmr::memory_resource* memory = std::pmr::get_default_resource());
// 1 to 16,384 bytes, each at least 0x20 or a tab and not 0x7F: the copy in `memory`, else
// InvalidTokenResponse; OutOfMemory when `memory` refuses the copy.
[[nodiscard]] std::expected<SecretBytes, Error> copyCredentialText(
    std::string_view text, std::pmr::memory_resource* memory = std::pmr::get_default_resource());

// The client the token requests speak for.
struct TokenClient {
  std::string_view clientId;
  std::optional<std::string_view> clientSecret;
  TokenEndpointAuthMethod method = TokenEndpointAuthMethod::none;
  std::string_view resource;  // the protected resource
};

enum class TokenRequestOutcome : std::uint8_t {
  notSent,       // a failed precondition or a form that does not fit (error says which), cancelled
                 // before sending (CancelledBeforeSend), or short of memory before sending (OutOfMemory)
  tokens,
  invalidGrant,  // 400 invalid_grant: the grant needs a new authorization
  failed,
};
struct TokenRequestResult {
  TokenRequestOutcome outcome = TokenRequestOutcome::failed;
  std::optional<OAuthTokenResponse> tokens;
  Error error = Error::InvalidResponse;  // for notSent and failed
};

// The tokens answered are made in `memory`, the request's buffers and its HTTP request in
// `buffers` (a refusal there before sending sends nothing: notSent, OutOfMemory).
[[nodiscard]] TokenRequestResult exchangeAuthorizationCode(
    const OAuthExchanger& exchanger, const AuthorizationServerMetadata& metadata, const TokenClient& client,
    std::string_view code, std::string_view codeVerifier, std::string_view redirectUri, std::uint64_t nowUnixMs,
    std::pmr::memory_resource* memory = std::pmr::get_default_resource(),
    std::pmr::memory_resource* buffers = std::pmr::get_default_resource());
[[nodiscard]] TokenRequestResult refreshOAuthToken(
    const OAuthExchanger& exchanger, const AuthorizationServerMetadata& metadata, const TokenClient& client,
    std::string_view refreshToken, std::uint64_t nowUnixMs,
    std::pmr::memory_resource* memory = std::pmr::get_default_resource(),
    std::pmr::memory_resource* buffers = std::pmr::get_default_resource());
// The same two with the caller's fixed buffers: only the HTTP request and the answer's document
// are made in `buffers`.
[[nodiscard]] TokenRequestResult exchangeAuthorizationCode(
    const OAuthExchanger& exchanger, const AuthorizationServerMetadata& metadata, const TokenClient& client,
    std::string_view code, std::string_view codeVerifier, std::string_view redirectUri, std::uint64_t nowUnixMs,
    OAuthCallBuffers& fixed, std::pmr::memory_resource* memory = std::pmr::get_default_resource(),
    std::pmr::memory_resource* buffers = std::pmr::get_default_resource());
[[nodiscard]] TokenRequestResult refreshOAuthToken(
    const OAuthExchanger& exchanger, const AuthorizationServerMetadata& metadata, const TokenClient& client,
    std::string_view refreshToken, std::uint64_t nowUnixMs, OAuthCallBuffers& fixed,
    std::pmr::memory_resource* memory = std::pmr::get_default_resource(),
    std::pmr::memory_resource* buffers = std::pmr::get_default_resource());

}  // namespace app::oauth
