// The account's network attempt: one step against the account service on a thread of its own,
// the login exchange (the browser's code for tokens), the token refresh, or the current-user
// request. It always ends by posting exactly one result through its sink: the tokens, the
// identity, or a failure word (with, for a refresh, whether the refresh token is known not to
// have been spent).
//
// Threads: the UI thread fills the record, starts the thread and later cancels or joins it; the
// thread reads only its record and its own buffers while it runs, and its result crosses back
// only through the sink. The record's texts are copies owned by the record and zeroed when it is
// cleared.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "app/account/account_channel.h"
#include "app/account/account_machine.h"
#include "app/account/token_grant.h"
#include "app/base/errors.h"
#include "app/base/io.h"
#include "app/oauth/pkce.h"
#include "app/oauth/secret_bytes.h"

namespace app::account {

inline constexpr std::uint64_t kNetworkAttemptDeadlineNs = 30'000'000'000;

enum class NetworkStep : std::uint8_t { loginExchange = 0, tokenRefresh = 1, currentUser = 2 };

// What a browser sign-in hands the login exchange.
struct LoginCodeMaterial {
  oauth::SecretBytes code;
  char codeVerifier[oauth::kPkceFieldBytes] = {};
  std::uint16_t port = 0;
  bool present = false;
  void clear() noexcept;
};

// The result kinds of the login mailbox this attempt posts: 1 login tokens, 2 refresh tokens,
// 3 an identity or a failure.
inline constexpr std::uint8_t kLoginTokensResult = 1;
inline constexpr std::uint8_t kRefreshTokensResult = 2;
inline constexpr std::uint8_t kIdentityOrFailureResult = 3;

// The failure detail of a sign-in whose TLS handshake refused the account service's certificate.
inline constexpr std::string_view kUntrustedCertificateText = "the account service's certificate is not trusted";

struct NetworkResult {
  std::uint8_t kind = kIdentityOrFailureResult;
  std::optional<TokenGrant> grant;          // kinds 1 and 2
  std::optional<AccountIdentity> identity;  // kind 3 on success
  AccountErrorCode failure = AccountErrorCode::none;  // kind 3 on failure
  bool refreshTokenIntact = false;
  // With a failure: what the user is told of its cause (a static text; empty: nothing more).
  std::string_view detail;
  // Zeroes the token texts and empties the result.
  void clear() noexcept;
};

// The sink every network attempt posts to; false when it could not take the result, which the
// attempt then wipes.
struct NetworkResultSink {
  void* context = nullptr;
  bool (*post)(void* context, std::uint64_t attemptId, NetworkResult& result) noexcept = nullptr;
};

struct AccountNetworkAttempt {
  NetworkStep step = NetworkStep::currentUser;
  std::uint64_t attemptId = 0;
  std::int64_t issueTime = 0;    // wall-clock seconds when the runtime started the attempt
  std::uint64_t deadlineNs = 0;  // CLOCK_MONOTONIC
  AccountRequestOperation send;
  NetworkResultSink sink;
  IoInterface io;
  LoginCodeMaterial code;    // login exchange
  std::string refreshToken;  // token refresh: the token to send (empty: none known)
  std::string accessToken;   // current user: the bearer (empty: no grant held)
  std::atomic<std::uint32_t> cancelWord{0};
  std::uint64_t thread = 0;
  bool started = false;
  bool joined = false;
};

// The thread body: one step, one posted result.
void runAccountNetworkAttempt(AccountNetworkAttempt& attempt) noexcept;

// What the runtime asks an attempt for.
struct NetworkAttemptRequest {
  NetworkStep step = NetworkStep::currentUser;
  std::uint64_t attemptId = 0;
  std::int64_t issueTime = 0;
  AccountRequestOperation send;
  NetworkResultSink sink;
  IoInterface io;
  std::string_view refreshToken;  // token refresh
  std::string_view accessToken;   // current user
  std::uint64_t signInDeadlineNs = 0;  // login exchange: the sign-in's deadline, 0 for none
};

// Fills the record and starts its thread: AlreadyStarted (the record is in use), InvalidArgument
// (attempt id 0, a negative issue time), ThreadSpawnFailed (the code material is wiped and the
// record cleared). The code material is moved in (`code` is left empty).
[[nodiscard]] std::expected<void, Error> startAccountNetworkAttempt(AccountNetworkAttempt& attempt,
                                                                    const NetworkAttemptRequest& request,
                                                                    LoginCodeMaterial& code);
// Sets the cancellation word and wakes its waiters.
void cancelAccountNetworkAttempt(AccountNetworkAttempt& attempt) noexcept;
// Waits for the thread when started and not yet joined; a record marked started without a
// thread stops the process.
void joinAccountNetworkAttempt(AccountNetworkAttempt& attempt) noexcept;
// Zeroes the record's texts and makes it free again (its thread must be joined).
void clearAccountNetworkAttempt(AccountNetworkAttempt& attempt) noexcept;

// The current user's answer: the identity of a valid 200 body, or the failure to post.
[[nodiscard]] std::expected<AccountIdentity, AccountErrorCode> readCurrentUserAnswer(std::optional<Error> channelError,
                                                                                     std::uint16_t status,
                                                                                     std::string_view body);

}  // namespace app::account
