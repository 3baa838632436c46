// The loopback callback of a browser authorization: the listener record an MCP authorization
// attempt owns, the small HTTP/1.1 server loop that waits on it for the browser's redirect, and
// the judgement of each request with its fixed pages.
//
// serveMcpOAuthCallback serves one request per connection, one connection at a time, on the
// calling (worker) thread, until a handler answer is `done`, the handler answers an error, the
// deadline passes (DeadlineExceeded) or the stop word is raised (Cancelled). Each accepted
// connection has 5 s to send its head: one that sends no byte in that time (an idle browser
// pre-connection), or closes without sending one, is closed unanswered and not counted. A head
// begun and not finished in that time, or one that cannot be parsed, goes to the budget hook; three such or judged-invalid requests are answered (or
// dropped), the fourth ends the wait with TooManyInvalidRequests. Every answer carries
// Content-Type "text/plain; charset=utf-8", Cache-Control "no-store", Pragma "no-cache",
// X-Content-Type-Options "nosniff", a Content-Length and "Connection: close"; HEAD gets no body.
// Whenever the loop ends for any reason but success the listener is already closed.
//
// The read buffer and every decode buffer that may hold the code are zeroed after each request;
// they are on the serving thread's stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "app/base/errors.h"
#include "app/base/state_allocator.h"
#include "app/base/state_memory_resource.h"
#include "app/oauth/loopback_listener.h"
#include "app/oauth/pkce.h"
#include "app/oauth/secret_bytes.h"
#include "app/oauth/secret_memory.h"

namespace app::oauth {

inline constexpr std::string_view kCallbackSuccessPage =
    "Authorization returned to Orvane. You may close this window and wait for the MCP connection to finish.";
inline constexpr std::string_view kCallbackErrorPage =
    "MCP authorization was not completed. You may close this window and return to Orvane.";
inline constexpr std::string_view kCallbackInvalidPage = "Invalid MCP OAuth callback.";
inline constexpr std::uint64_t kCallbackHeadLimitNs = 5'000'000'000;

// What the server hands the request handler.
struct CallbackRequestView {
  std::string_view target;
  bool notGet = false;
  bool hasBody = false;    // a Content-Length or a chunked transfer coding
  bool notHttp11 = false;
};

struct CallbackAnswer {
  std::string_view page;
  bool bad = false;   // 400 when set, else 200
  bool done = false;  // stop serving after this answer
};

struct CallbackHandler {
  void* context = nullptr;
  // Counts a request the server could not hand on; an error ends the wait.
  std::expected<void, Error> (*budget)(void* context) = nullptr;
  std::expected<CallbackAnswer, Error> (*handle)(void* context, const CallbackRequestView& request) = nullptr;
};

// deadlineNs is on CLOCK_MONOTONIC. Errors: DeadlineExceeded, Cancelled, IoFailed (accept,
// write, an Expect other than 100-continue), and the handler's or budget's own.
[[nodiscard]] std::expected<void, Error> serveMcpOAuthCallback(McpLoopbackListener& listener, CallbackHandler handler,
                                                               std::uint64_t deadlineNs);

// ---- the callback's judgement ----

// What a sign-in's callback is judged by: its path, its three pages, the longest code and error
// description it takes, and whether an "iss" is refused (rather than only checked for size and
// encoding) when no issuer is expected, or a request that is not HTTP/1.1 refused.
struct CallbackRules {
  std::string_view path;
  std::string_view successPage, errorPage, invalidPage;
  std::size_t maxCodeBytes;
  std::size_t maxDescriptionBytes;
  bool refuseUnexpectedIssuer;
  bool requireHttp11;
};
// The MCP authorization's: "/auth/callback", codes and descriptions up to 16,384 bytes.
extern const CallbackRules kMcpCallbackRules;

inline constexpr std::size_t kMaxAuthorizationCodeBytes = 16'384;

// Memory for one authorization code, taken whole before the wait for the browser begins, so
// that keeping the code the browser brings cannot run short.
using AuthorizationCodeMemory = SecretMemory<kMaxAuthorizationCodeBytes>;

// The code of a valid callback is made in `memory` (the default resource unless the caller
// gives one), which must outlive the state; a copy it refuses makes the request invalid.
struct McpCallbackHandlerState {
  const CallbackRules* rules = &kMcpCallbackRules;
  std::pmr::memory_resource* memory = std::pmr::get_default_resource();
  std::string_view expectedState;                  // the listener's 43-byte state
  std::optional<std::string_view> expectedIssuer;  // none when the listener holds none
  bool issuerRequired = false;
  std::uint64_t invalidRequests = 0;
  // The result: the code of a valid callback (in `memory`), or failed for an authorization error.
  SecretBytes code;
  bool failed = false;
  bool done = false;
};

[[nodiscard]] std::expected<CallbackAnswer, Error> handleMcpOAuthCallback(McpCallbackHandlerState& state,
                                                                          const CallbackRequestView& request);
[[nodiscard]] std::expected<void, Error> callbackRequestBudget(McpCallbackHandlerState& state) noexcept;
// The handler pair over a state.
[[nodiscard]] CallbackHandler mcpCallbackHandler(McpCallbackHandlerState& state) noexcept;

// '+' becomes a space, "%XX" (either case) one byte; FieldTooLarge past the capacity,
// InvalidEncoding for a bad escape or a result that is not UTF-8.
[[nodiscard]] std::expected<std::string_view, Error> percentDecodeQueryComponent(std::string_view text,
                                                                                  std::span<char> buffer) noexcept;
// The copy in `memory`; FieldTooLarge unless 1 to `maxBytes` bytes, OutOfMemory when `memory`
// refuses the copy.
[[nodiscard]] std::expected<SecretBytes, Error> copyAuthorizationCode(
    std::string_view text, std::size_t maxBytes = 16'384,
    std::pmr::memory_resource* memory = std::pmr::get_default_resource());

// ---- the listener record of an MCP authorization attempt ----

struct McpCallbackListener {
  std::uint64_t listenerId = 0;  // random, non-zero
  McpLoopbackListener socket;
  std::uint64_t redirectUriLength = 0;
  std::uint64_t issuerLength = 0;
  std::uint64_t authorizationUrlLength = 0;
  PkceMaterial pkce{};
  char redirectUri[128] = {};
  char expectedIssuer[4096] = {};
  std::uint8_t issuerRequired = 0;
  char authorizationUrl[4096] = {};
  std::uint8_t armed = 0;

  [[nodiscard]] std::string_view redirect() const noexcept { return {redirectUri, redirectUriLength}; }
};

// Draws the id and the PKCE material, binds the listener and writes
// "http://127.0.0.1:<port>/auth/callback"; armed on success. The record is a block of allocator
// (whose context must outlive it), OutOfMemory when refused. A failure stops, wipes and frees
// what it made and answers the error (the random source's as IoFailed).
[[nodiscard]] std::expected<StateRecord<McpCallbackListener>, Error> prepareMcpCallbackListener(
    RandomSource random, const StateAllocator& allocator = systemStateAllocator()) noexcept;

// Stops the listener, closes its socket once and zeroes the PKCE material, the redirect URI and
// the expected issuer. Call only once the serving worker is joined.
void stopMcpCallbackListener(McpCallbackListener& listener) noexcept;

// Ends the record: stops it when still armed, destroys it and gives its block back to the
// allocator it came from with every byte zeroed (the authorization URL holds the state and the
// challenge). Nothing when empty. Call only once the serving worker is joined.
void releaseMcpCallbackListener(StateRecord<McpCallbackListener>& listener) noexcept;

// The handler state for serving this listener, its code made in `memory`.
[[nodiscard]] McpCallbackHandlerState callbackStateFor(
    const McpCallbackListener& listener, std::pmr::memory_resource* memory = std::pmr::get_default_resource()) noexcept;

}  // namespace app::oauth
