// The sign-in callback listener: the loopback endpoint the account service sends the browser
// back to ("http://localhost:<port>/auth/sorvik/callback?code=...&state=..."). One listener per
// application, bound for each sign-in attempt and served by one thread per attempt, which
// judges each request (path, state, repeated and conflicting parameters), answers the browser
// with a short plain-text page and posts the outcome, a code or a failure word, through its sink
// (the account runtime's mailbox).
//
// The serving loop is the one the MCP authorization uses (oauth::serveMcpOAuthCallback), with
// the account's rules: its path and pages, codes and error descriptions up to 4,096 bytes, an
// "iss" only checked for its size and encoding. Three invalid requests are answered with
// "Invalid OAuth callback."; the fourth ends the run with "oauth_callback_rejected".
//
// The listener binds 127.0.0.1 and, where the host has IPv6 loopback, [::1] on the same port:
// the redirect names "localhost", which a browser may resolve to either.
//
// Threads: the UI thread owns the listener record and may wake it at any time; the serving
// thread runs the loop and the judgement, and its result crosses back only through the sink.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include "app/account/account_machine.h"
#include "app/base/errors.h"
#include "app/base/io.h"
#include "app/oauth/callback_server.h"
#include "app/oauth/loopback_listener.h"
#include "app/oauth/pkce.h"
#include "app/oauth/secret_bytes.h"

namespace app::account {

inline constexpr std::string_view kAccountCallbackPath = "/auth/sorvik/callback";
inline constexpr std::string_view kAccountCallbackSuccessPage =
    "Authorization returned to Orvane. You may close this window and wait for Orvane to finish signing in.";
inline constexpr std::string_view kAccountCallbackErrorPage =
    "Authentication was not completed. You may close this window and return to Orvane.";
inline constexpr std::string_view kAccountCallbackInvalidPage = "Invalid OAuth callback.";
extern const oauth::CallbackRules kAccountCallbackRules;

struct AccountCallbackListener {
  std::unique_ptr<oauth::McpLoopbackListener> socket;  // present while bound
  [[nodiscard]] bool bound() const noexcept { return socket != nullptr; }
  [[nodiscard]] std::uint16_t port() const noexcept { return socket ? socket->port : 0; }
};

// Binds when not bound: the port, or BindFailed (also when already bound), PortUnavailable.
[[nodiscard]] std::expected<std::uint16_t, Error> bindAccountCallbackListener(AccountCallbackListener& listener);
// Serves on the bound socket until a valid callback, the fourth invalid request, the deadline
// (CLOCK_MONOTONIC) or a wake; BindFailed when not bound.
[[nodiscard]] std::expected<void, Error> serveAccountCallbackListener(AccountCallbackListener& listener,
                                                                    oauth::McpCallbackHandlerState& state,
                                                                    std::uint64_t deadlineNs);
// Any thread: asks a serving run to stop (once).
void wakeAccountCallbackListener(AccountCallbackListener& listener) noexcept;
// Stops, closes the socket once and forgets it (not bound). Call once the serving thread has
// been joined.
void releaseAccountCallbackListener(AccountCallbackListener& listener) noexcept;

// What a serving run posts: a received code with the redirect port and the attempt's verifier,
// or a failure word.
struct AccountCallbackResult {
  bool codeReceived = false;
  AccountErrorCode failure = AccountErrorCode::none;
  std::uint16_t port = 0;
  char codeVerifier[oauth::kPkceFieldBytes] = {};
  oauth::SecretBytes code;
};

// The sink the result goes to; false when it could not be taken (the code is then wiped).
struct AccountCallbackSink {
  void* context = nullptr;
  bool (*post)(void* context, AccountCallbackResult& result) noexcept = nullptr;
};

// One attempt's serving thread argument (owned by the caller until the thread is joined).
struct AccountCallbackRun {
  AccountCallbackListener* listener = nullptr;
  std::uint64_t deadlineNs = 0;  // CLOCK_MONOTONIC; 300 s after the attempt starts
  std::uint16_t port = 0;
  char codeVerifier[oauth::kPkceFieldBytes] = {};
  char expectedState[oauth::kPkceFieldBytes] = {};
  AccountCallbackSink sink;
};

// The thread body: serve, turn the outcome into the result, post it, wipe.
void runAccountCallbackListener(AccountCallbackRun& run) noexcept;
// Starts the thread through the I/O interface (Unexpected when it cannot be started).
[[nodiscard]] std::expected<void, Error> startAccountCallbackListener(const IoInterface& io, AccountCallbackRun& run,
                                                                    std::uint64_t& thread) noexcept;

}  // namespace app::account
