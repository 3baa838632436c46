/*
 * Builds the two token request bodies by listing name and value pairs in sending order and handing
 * them to writeFields, which writes them into the caller's buffer. The returned view points into
 * that buffer, so it is good only while the buffer lives unchanged.
 */
#include "app/account/token_forms.h"

#include <array>

#include "app/oauth/form.h"
#include "app/oauth/pkce.h"
#include "app/oauth/wipe.h"

namespace app::account {
namespace {

std::expected<std::string_view, Error> writeFields(std::span<char> buffer, std::span<const oauth::FormField> fields) {
  oauth::FixedWriter writer(buffer);
  if (!oauth::writeFormFields(writer, fields)) {
    // The part already written can hold a code or a token, so it is zeroed before the error is
    // returned.
    oauth::wipe(buffer.data(), writer.length());
    return std::unexpected(Error::BufferTooSmall);
  }
  return writer.text();
}

}  // namespace

std::expected<std::string_view, Error> writeLoginExchangeForm(std::span<char> buffer, std::string_view code,
                                                              std::string_view codeVerifier,
                                                              std::uint16_t redirectPort) {
  // Holds the redirect URI before encoding; `fields` keeps a view of it, so it must outlive the
  // writeFields call.
  std::array<char, 128> redirect{};
  oauth::FixedWriter uri(redirect);
  if (!oauth::writeAccountRedirectUri(uri, redirectPort)) return std::unexpected(Error::BufferTooSmall);
  const std::array<oauth::FormField, 5> fields = {{
      {"grant_type", "authorization_code"},
      {"client_id", "orvane"},
      {"code", code},
      {"code_verifier", codeVerifier},
      {"redirect_uri", uri.text()},
  }};
  return writeFields(buffer, fields);
}

std::expected<std::string_view, Error> writeRefreshForm(std::span<char> buffer, std::string_view refreshToken) {
  const std::array<oauth::FormField, 3> fields = {{
      {"grant_type", "refresh_token"},
      {"client_id", "orvane"},
      {"refresh_token", refreshToken},
  }};
  return writeFields(buffer, fields);
}

}  // namespace app::account
