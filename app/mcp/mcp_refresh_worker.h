// The worker thread of one OAuth token refresh of an MCP server: it discovers the server's
// protected resource and authorization server again (the grant must still be for the same
// resource, issuer and scopes), then sends the refresh-token request, under a 30 s deadline and
// the worker's cancel word. It writes one result, sets its finished byte (release) and wakes the
// main loop; it touches no application state.
//
// Results: refreshed (the new tokens), retryLater (nothing reached the token endpoint and the
// grant is unchanged: try again later), reauthorizationRequired (the grant no longer fits the
// server, or a refresh was sent whose effect is unknown: the refresh token may be spent).
#pragma once

#include <atomic>
#include <cstdint>
#include <iterator>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/state_memory_resource.h"
#include "app/mcp/mcp_authorization.h"
#include "app/oauth/oauth_client.h"
#include "app/oauth/oauth_exchange.h"
#include "platform/http/client.h"
#include "platform/thread/record_thread.h"

namespace app::mcp {

inline constexpr std::uint64_t kMcpRefreshTimeoutNs = 30'000'000'000;

// What one refresh needs: the stored texts of the grant's consent and registration, and the two
// secrets read from the credential store (in the refresh attempt's memory, which outlives it).
// The texts are of the refresh order's kind (std::pmr): the scheduler moves them over from the
// order, so they keep the memory they were made in (the order's arena, which outlives the worker).
struct McpRefreshWorkerOrder {
  std::pmr::string serverUrl;
  std::pmr::string resource;
  std::pmr::string issuer;
  std::pmr::vector<std::pmr::string> scopes;  // the consent's
  std::pmr::string clientId;
  std::pmr::string authMethod;  // "none", "client_secret_basic" or "client_secret_post"
  std::optional<oauth::SecretBytes> clientSecret;
  oauth::SecretBytes refreshToken;
  std::uint64_t consentEpoch = 0;
  std::uint64_t tokenRevision = 0;
  std::uint64_t issuedAtMs = 0;  // readClock when the refresh began, Unix milliseconds
  StateAllocator allocator = systemStateAllocator();  // what the worker's discovery records are made from
};

enum class McpRefreshResultKind : std::uint8_t { none = 0, refreshed = 1, retryLater = 2, reauthorizationRequired = 3 };

// The refreshed tokens live in the result's own answer memory, a block of the order's allocator
// taken before the refresh is sent. Moving a result onto another drops the target's tokens
// before their memory.
struct McpRefreshWorkerResult {
  McpRefreshWorkerResult() noexcept = default;
  McpRefreshWorkerResult(McpRefreshWorkerResult&&) noexcept = default;
  McpRefreshWorkerResult& operator=(McpRefreshWorkerResult&& other) noexcept;
  McpRefreshWorkerResult(const McpRefreshWorkerResult&) = delete;
  McpRefreshWorkerResult& operator=(const McpRefreshWorkerResult&) = delete;

  StateRecord<oauth::OAuthAnswerMemory> memory;  // first: the tokens live in it
  McpRefreshResultKind kind = McpRefreshResultKind::none;
  std::optional<oauth::OAuthTokenResponse> tokens;  // refreshed
};

// True when every scope the server's challenge names is among the consented ones (byte-equal);
// also when either list is empty (nothing to compare).
// `challenge` is any list of texts (the discovery record's, or a plain one).
[[nodiscard]] bool challengeScopesConsented(const auto& challenge, std::span<const std::pmr::string> consent) noexcept {
  if (std::empty(challenge) || consent.empty()) return true;
  for (const auto& scope : challenge) {
    const std::string_view wanted(scope);
    bool given = false;
    for (const std::pmr::string& held : consent) {
      if (std::string_view(held) == wanted) {
        given = true;
        break;
      }
    }
    if (!given) return false;
  }
  return true;
}

// The refresh itself, on the calling thread, through the exchanger; the token request's fixed
// buffers lie on that thread's stack.
[[nodiscard]] McpRefreshWorkerResult refreshMcpGrant(const oauth::OAuthExchanger& exchanger,
                                                     const McpRefreshWorkerOrder& order);

struct McpRefreshWorker {
  std::uint64_t deadlineNs = 0;  // CLOCK_MONOTONIC; now + 30 s
  McpHostCallbacks host;
  const platform::http::ClientConfig* clientConfig = nullptr;
  McpRefreshWorkerOrder order;
  std::atomic<std::uint32_t> cancelWord{0};
  McpRefreshWorkerResult result;
  platform::RecordThread thread;
  bool attached = false;
  std::atomic<std::uint8_t> finished{0};
};

// The thread body. The token request keeps its request's fixed buffers (some 225 KiB) on the thread's
// stack: the worker is a record thread, whose stack is never below 1 MiB whatever the user's
// stack limit, which holds them a few times over.
void runMcpRefreshWorker(McpRefreshWorker& worker) noexcept;
// Starts the thread over the worker itself (its start takes no block); Unexpected when the
// system starts none.
[[nodiscard]] std::expected<void, Error> startMcpRefreshWorker(McpRefreshWorker& worker) noexcept;
// Raises the cancel word, joins the thread, and gives a worker that published nothing the
// result reauthorizationRequired (it may have sent its request).
void stopMcpRefreshWorker(McpRefreshWorker& worker) noexcept;

}  // namespace app::mcp
