// The worker thread of one blocking step of an MCP authorization attempt: discovery, dynamic
// client registration, the wait for the browser's loopback callback, or the code exchange. It
// reads its order, runs the requests (each through the guarded exchange, under the attempt's
// deadline and the worker's cancel word) or the loopback server, writes one result, sets its
// finished byte (release) and wakes the main loop. It touches no application state.
//
// The UI thread reads the result only after the finished byte (acquire) and joining the thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>

#include "app/mcp/mcp_authorization.h"
#include "app/oauth/callback_server.h"
#include "app/oauth/oauth_client.h"
#include "app/oauth/oauth_discovery.h"
#include "platform/http/client.h"

namespace app::mcp {

// What discovery found; the protected resource's challenge scopes become the attempt's merged
// requested scopes.
struct McpDiscoveryResult {
  oauth::ProtectedResourceMetadata resource;
  oauth::AuthorizationServerMetadata server;
};

enum class McpOAuthOrderKind : std::uint8_t { discovery = 0, registration = 1, callback = 2, exchange = 3 };

// Its texts live in the memory it is made with (the attempt's, then the worker's: both the
// runtime's allocator).
struct McpOAuthWorkerOrder {
  explicit McpOAuthWorkerOrder(std::pmr::memory_resource* memory) noexcept
      : serverUrl(memory), redirectUri(memory), clientId(memory), resource(memory) {}

  McpOAuthOrderKind kind = McpOAuthOrderKind::discovery;
  std::pmr::string serverUrl;                        // discovery
  const McpDiscoveryResult* discovery = nullptr;     // registration, exchange (the attempt's)
  std::pmr::string redirectUri;                      // registration, exchange
  oauth::McpCallbackListener* listener = nullptr;    // callback (the attempt's)
  std::pmr::string clientId;                         // exchange
  std::optional<oauth::SecretBytes> clientSecret;    // exchange
  oauth::SecretBytes code;                           // exchange
  oauth::SecretBytes codeVerifier;                   // exchange, 43 bytes
  std::pmr::string resource;                         // exchange
  std::uint64_t issuedAtMs = 0;                      // exchange: readClock, Unix milliseconds
  oauth::TokenEndpointAuthMethod method = oauth::TokenEndpointAuthMethod::none;
};

enum class McpOAuthResultKind : std::uint8_t {
  none = 0,
  discovered = 1,
  registered = 2,
  callbackReceived = 3,
  tokensReceived = 4,
  failed = 5,
};

// 0 a check failed before sending (discovery and callback failures too), 1 the exchange was
// cancelled before sending, 2 the server refused the registration, 3 400 invalid_grant, 4 the
// request may have reached the server and its effect is unknown.
enum class McpOAuthFailureClass : std::uint8_t {
  refusedBeforeSending = 0,
  cancelledBeforeSending = 1,
  registrationRejected = 2,
  invalidGrant = 3,
  outcomeUnknown = 4,
};

// A registration's client id and secret and an exchange's tokens live in the result's own
// answer memory, a block of the runtime's allocator the worker takes before it sends the
// request; the result carries it when it is moved, so the answer outlives the worker and the
// attempt. The callback's code lives likewise in the result's code memory, the worker's, which
// the result takes over with the code. Moving a result onto another drops the target's answer
// and code before their memories.
struct McpOAuthWorkerResult {
  McpOAuthWorkerResult() noexcept = default;
  McpOAuthWorkerResult(McpOAuthWorkerResult&&) noexcept = default;
  McpOAuthWorkerResult& operator=(McpOAuthWorkerResult&& other) noexcept;
  McpOAuthWorkerResult(const McpOAuthWorkerResult&) = delete;
  McpOAuthWorkerResult& operator=(const McpOAuthWorkerResult&) = delete;

  // The callback's code with the memory it was made in; the code already held is dropped first.
  void holdCode(StateRecord<oauth::AuthorizationCodeMemory> memory, oauth::SecretBytes&& received) noexcept;

  StateRecord<oauth::OAuthAnswerMemory> memory;            // first: the registration and the tokens live in it
  StateRecord<oauth::AuthorizationCodeMemory> codeMemory;  // before the code, which lives in it
  McpOAuthResultKind kind = McpOAuthResultKind::none;
  std::optional<McpDiscoveryResult> discovered;
  std::optional<oauth::ClientRegistration> registration;
  std::uint64_t listenerId = 0;
  oauth::SecretBytes code;
  bool callbackFailed = false;  // the browser came back with an authorization error
  std::optional<oauth::OAuthTokenResponse> tokens;
  McpOAuthFailureClass failure = McpOAuthFailureClass::refusedBeforeSending;
};

// Made from the runtime's allocator, with the memory a callback's code is kept in: taken with the
// worker, on the UI thread, so that no shortage can come once the browser may be on its way
// (std::bad_alloc when it is refused).
struct McpOAuthWorker {
  explicit McpOAuthWorker(const StateAllocator& allocator)
      : memory(allocator), order(&memory), codeMemory(makeStateRecord<oauth::AuthorizationCodeMemory>(allocator)) {}

  StateMemoryResource memory;    // first: the order's texts live in it
  std::uint64_t deadlineNs = 0;  // CLOCK_MONOTONIC
  McpHostCallbacks host;
  const platform::http::ClientConfig* clientConfig = nullptr;
  std::optional<oauth::OAuthExchanger> exchangeOverride;  // the runtime's, when it has one
  McpOAuthWorkerOrder order;
  StateRecord<oauth::AuthorizationCodeMemory> codeMemory;  // handed to the result with a callback's code
  std::atomic<std::uint32_t> cancelWord{0};
  McpOAuthWorkerResult result;
  platform::RecordThread thread;
  bool attached = false;
  std::atomic<std::uint8_t> finished{0};
};

// The thread body. A registration or code exchange keeps its request's fixed buffers (some 225 KiB) on the thread's
// stack: the worker is a record thread, whose stack is never below 1 MiB whatever the user's
// stack limit, which holds them a few times over.
void runMcpOAuthWorker(McpOAuthWorker& worker) noexcept;

// Any thread but the worker's: raises the cancel word (and, for a callback order, the
// listener's stop word) and wakes their waiters. Joining is the caller's.
void cancelMcpOAuthWorker(McpOAuthWorker& worker) noexcept;

}  // namespace app::mcp
