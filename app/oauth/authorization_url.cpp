/*
 * Builds an OAuth authorization URL with PKCE in the caller's buffer and writes labelled lines for
 * a consent sheet. The URL builder checks the request, joins the scopes in a per-thread buffer,
 * then writes the endpoint and the form fields in a fixed order, where the first failed write
 * stops the rest. When a write to the caller's storage fails, the partial output is undone: the
 * URL is wiped, the sheet line truncated.
 */
#include "app/oauth/authorization_url.h"

#include <algorithm>

#include "app/oauth/bearer.h"
#include "app/oauth/form.h"
#include "app/oauth/oauth_urls.h"
#include "app/oauth/wipe.h"

namespace app::oauth {
namespace {

// 128 scopes of 256 bytes and the 127 spaces between them.
constexpr std::size_t kScopeValueBytes = 32'896;

std::expected<void, Error> writeJsonString(FixedWriter& w, std::string_view value) noexcept {
  static constexpr char kHex[] = "0123456789abcdef";
  if (auto r = w.put('"'); !r) return r;
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    std::expected<void, Error> r;
    switch (c) {
      case '"': r = w.write("\\\""); break;
      case '\\': r = w.write("\\\\"); break;
      case '\b': r = w.write("\\b"); break;
      case '\f': r = w.write("\\f"); break;
      case '\n': r = w.write("\\n"); break;
      case '\r': r = w.write("\\r"); break;
      case '\t': r = w.write("\\t"); break;
      default:
        if (u < 0x20) {
          const char e[6] = {'\\', 'u', '0', '0', kHex[u >> 4], kHex[u & 15]};
          r = w.write(std::string_view(e, 6));
        } else {
          r = w.put(c);
        }
    }
    if (!r) return r;
  }
  return w.put('"');
}

}  // namespace

// The returned view points into out, so it is valid only as long as that buffer. A bad request and
// a buffer that is too small give the same error.
std::expected<std::string_view, Error> buildMcpAuthorizationUrl(std::span<char> out,
                                                                const AuthorizationUrlRequest& request) noexcept {
  const auto invalid = std::unexpected(Error::InvalidAuthorizationRequest);
  if (request.pkce == nullptr || !isPrintableText(request.clientId) || !isLoopbackRedirectUri(request.redirectUri) ||
      !isValidOAuthUrl(request.resource) || request.scopes.size() > kMaxScopes) {
    return invalid;
  }
  static thread_local char scopeBuffer[kScopeValueBytes];
  FixedWriter scope(scopeBuffer);
  for (std::size_t i = 0; i < request.scopes.size(); ++i) {
    const std::string_view s = request.scopes[i];
    if (!isScopeToken(s)) return invalid;
    // Strictly rising order also rules out duplicates: "a", "b" passes, while "b", "a" and "a",
    // "a" are refused.
    if (i != 0 && !(request.scopes[i - 1] < s)) return invalid;
    if ((i != 0 && !scope.put(' ')) || !scope.write(s)) return invalid;
  }
  FixedWriter w(out.first(std::min(out.size(), kAuthorizationUrlBytes)));
  const std::string_view endpoint = request.authorizationEndpoint;
  const PkceMaterial& pkce = *request.pkce;
  bool ok = w.write(endpoint).has_value() &&
            w.put(endpoint.find('?') == std::string_view::npos ? '?' : '&').has_value();
  const FormField head[] = {{"response_type", "code"}, {"client_id", request.clientId}, {"redirect_uri", request.redirectUri}};
  ok = ok && writeFormFields(w, head).has_value();
  if (ok && !request.scopes.empty()) ok = w.put('&').has_value() && writeFormField(w, "scope", scope.text()).has_value();
  const FormField tail[] = {{"state", std::string_view(pkce.state, kPkceFieldBytes)},
                            {"code_challenge", std::string_view(pkce.code_challenge, kPkceFieldBytes)},
                            {"code_challenge_method", "S256"},
                            {"resource", request.resource}};
  ok = ok && w.put('&').has_value() && writeFormFields(w, tail).has_value();
  wipe(scopeBuffer, scope.length());
  if (!ok) {
    wipe(out.data(), w.length());
    return invalid;
  }
  return w.text();
}

// Adds a whole line or nothing, since a failure cuts the writer back to start. The value is quoted
// and escaped, the label is written as it is: Client with a"b gives Client: "a\"b".
std::expected<void, Error> writeConsentSheetLine(FixedWriter& writer, std::string_view label, std::string_view value) noexcept {
  const std::size_t start = writer.length();
  const bool ok = writer.write(label).has_value() && writer.write(": ").has_value() &&
                  writeJsonString(writer, value).has_value() && writer.put('\n').has_value();
  if (ok) return {};
  writer.truncate(start);
  return std::unexpected(Error::WriteFailed);
}

}  // namespace app::oauth
