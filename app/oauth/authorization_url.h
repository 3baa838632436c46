// The MCP authorization request URL (RFC 6749 section 4.1.1 with PKCE S256 and a resource
// indicator, RFC 7636 and RFC 8707) and the lines of the consent sheet shown before it.
//
// buildMcpAuthorizationUrl writes into a 4,096-byte buffer: the authorization endpoint, "&" when
// it already has a query or "?", then the form fields response_type=code, client_id,
// redirect_uri, scope (only when there are scopes, joined by single spaces), state,
// code_challenge, code_challenge_method=S256 and resource. The scopes must already be sorted
// by bytes without repeats; they are refused, not mended. The code verifier is never part of
// the URL. Every failure is InvalidAuthorizationRequest.
#pragma once

#include <span>
#include <string_view>

#include "app/oauth/pkce.h"
#include "app/oauth/text_writer.h"

namespace app::oauth {

inline constexpr std::size_t kAuthorizationUrlBytes = 4'096;

struct AuthorizationUrlRequest {
  std::string_view authorizationEndpoint;
  std::string_view clientId;
  std::string_view redirectUri;
  std::string_view resource;
  std::span<const std::string_view> scopes;
  const PkceMaterial* pkce = nullptr;
};

// The URL as a view into out (which must hold 4,096 bytes to reach the limit).
[[nodiscard]] std::expected<std::string_view, Error> buildMcpAuthorizationUrl(
    std::span<char> out, const AuthorizationUrlRequest& request) noexcept;

// Writes `label: "value"` and a line feed, the value as a JSON string (\" \\ \b \f \n \r \t and
// \u00XX for other control bytes). Written whole or not at all: a full writer is WriteFailed.
[[nodiscard]] std::expected<void, Error> writeConsentSheetLine(FixedWriter& writer, std::string_view label,
                                                               std::string_view value) noexcept;

}  // namespace app::oauth
