// Reading the token endpoint's answers: the token grant of a 200 body, the OAuth error word of
// any other, the granted scope, and how a code exchange or a refresh answer becomes a grant or
// an error. Pure functions over bodies already received; no network here.
//
// A `TokenGrant` owns two secrets and zeroes them when it is dropped.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/account/account_machine.h"
#include "app/base/errors.h"
#include "platform/json/document.h"

namespace app::account {

inline constexpr std::size_t kMaxAccountTokenBytes = 4'096;
inline constexpr std::size_t kMaxTokenBodyBytes = 16'384;
inline constexpr std::string_view kDefaultGrantedScope = "read model:invoke";

class TokenGrant {
 public:
  TokenGrant() = default;
  TokenGrant(std::string access, std::string refresh, std::int64_t expiresAt);
  TokenGrant(const TokenGrant&) = delete;
  TokenGrant& operator=(const TokenGrant&) = delete;
  TokenGrant(TokenGrant&& other) noexcept;
  TokenGrant& operator=(TokenGrant&& other) noexcept;
  ~TokenGrant();

  [[nodiscard]] std::string_view accessToken() const noexcept { return access_; }
  [[nodiscard]] std::string_view refreshToken() const noexcept { return refresh_; }
  // Seconds on the issue-time clock.
  [[nodiscard]] std::int64_t expiresAt() const noexcept { return expiresAt_; }

 private:
  void wipe() noexcept;
  std::string access_;
  std::string refresh_;
  std::int64_t expiresAt_ = 0;
};

// The grant of a 200 body: InvalidTokenResponse for a body outside 1..16,384 bytes, bad JSON, a
// repeated or missing member, an empty access token, a token type other than "bearer" (any
// case), an `expires_in` not a whole number above 0 (a number or a string holding one), or a
// scope without exactly the words "read" and "model:invoke"; FieldTooLarge for a token over
// 4,096 bytes; MissingRefreshToken for an empty refresh token; ExpiryOverflow when
// issueTime + expires_in leaves the signed 64-bit range; OutOfMemory when the answer cannot be
// read or its tokens copied for lack of memory. The answer is read in a scratch document that is
// zeroed before the function returns, on every path (the caller's, or one of its own).
[[nodiscard]] std::expected<TokenGrant, Error> parseAccountTokenGrant(std::string_view body, std::int64_t issueTime);
[[nodiscard]] std::expected<TokenGrant, Error> parseAccountTokenGrant(std::string_view body, std::int64_t issueTime,
                                                                      platform::json::Document& scratch);

// Words split at single spaces, each "read" or "model:invoke", both present.
[[nodiscard]] bool checkGrantedScope(std::string_view scope);

// The body's "error" member when it is one of the recognised OAuth error words.
[[nodiscard]] std::optional<std::string_view> readOAuthErrorWord(std::string_view body);

// The answer of a code exchange: the grant, or the failure to post.
[[nodiscard]] std::expected<TokenGrant, AccountErrorCode> readLoginExchangeAnswer(
    std::optional<Error> channelError, std::uint16_t status, std::string_view body, std::int64_t issueTime);

// The answer of a refresh that sent `sentRefreshToken`: the grant, or one of Cancelled,
// DeadlineExceeded, ServiceUnavailable, ProtocolInvalid, Unauthorized, TokenRefreshFailed,
// RateLimited. An unrotated refresh token is ProtocolInvalid.
[[nodiscard]] std::expected<TokenGrant, Error> readRefreshAnswer(std::optional<Error> channelError,
                                                                 std::uint16_t status, std::string_view body,
                                                                 std::string_view sentRefreshToken,
                                                                 std::int64_t issueTime);

struct RefreshFailure {
  AccountErrorCode code = AccountErrorCode::sorvik_protocol_invalid;
  bool refreshTokenIntact = false;  // the service is known not to have consumed the token
};
// The failure a refresh posts for a refresh error; `possiblySent` is false when the channel
// answered that nothing was sent.
[[nodiscard]] RefreshFailure refreshFailureOf(Error error, bool possiblySent);

}  // namespace app::account
