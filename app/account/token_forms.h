// The two form bodies the account POSTs to its token endpoint, written into the caller's
// fixed buffer (16,384 bytes in the runtime), names and values form-encoded, fields in this
// order:
//   code exchange  grant_type=authorization_code, client_id=orvane, code, code_verifier,
//                  redirect_uri (http://localhost:<port>/auth/sorvik/callback)
//   refresh        grant_type=refresh_token, client_id=orvane, refresh_token
// A buffer too small answers BufferTooSmall and leaves nothing usable in it (the caller wipes
// the buffer on every path: it holds secrets).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "app/base/errors.h"

namespace app::account {

inline constexpr std::size_t kTokenFormBytes = 16'384;

[[nodiscard]] std::expected<std::string_view, Error> writeLoginExchangeForm(std::span<char> buffer,
                                                                            std::string_view code,
                                                                            std::string_view codeVerifier,
                                                                            std::uint16_t redirectPort);
[[nodiscard]] std::expected<std::string_view, Error> writeRefreshForm(std::span<char> buffer,
                                                                      std::string_view refreshToken);

}  // namespace app::account
