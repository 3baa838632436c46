// The MCP OAuth refresh scheduler: renews access tokens before they expire. The "QZMCPOAU"
// timer wakes the UI thread at the earliest due grant (or the retry time after a failure), the
// due grant is opened as a registry "refresh" operation, a refresh worker asks the authorization
// server for new tokens, and the result is stored and the new access token installed into the
// secret lease the live connections read. It also hands the reauthorization demands that live
// connections leave on their leases (a server that rejected a token) to the registry, those of
// leases no binding runs any more (a rebind refused while connecting) included. At most one
// refresh runs at a time.
//
// UI thread only, except the worker, which touches nothing but its own record.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "app/base/state_memory_resource.h"
#include "app/mcp/mcp_credentials.h"
#include "app/mcp/mcp_refresh_callbacks.h"
#include "app/mcp/mcp_refresh_worker.h"
#include "app/oauth/secret_memory.h"
#include "platform/http/client.h"

namespace app::mcp {

// Made from the table's allocator, as are the order's arena and the texts in it, which the
// worker's order takes over (the order first: its arena outlives the worker). The two secrets
// read from the credential store for the worker (each at most 16,384 bytes) are made in the
// attempt's own memory, part of its block (first: it outlives the worker), so reading them
// cannot run short. The worker's thread object is not the allocator's.
struct McpRefreshAttempt {
  oauth::SecretMemory<2 * kMaxMcpSecretBytes> secrets;
  McpRefreshOrder order;
  McpRefreshWorker worker;
};

struct McpRefreshScheduler {
  McpRefreshCallbacks callbacks;
  const platform::http::ClientConfig* clientConfig = nullptr;  // none: the defaults
  StateRecord<McpRefreshAttempt> attempt;
  std::optional<std::uint64_t> retryAtMs;
  bool stopping = false;
  bool enabled = false;

  McpRefreshScheduler() = default;
  McpRefreshScheduler(const McpRefreshScheduler&) = delete;
  McpRefreshScheduler& operator=(const McpRefreshScheduler&) = delete;
  ~McpRefreshScheduler();  // stops the scheduler when the owner did not
};

inline constexpr std::uint64_t kMcpRefreshRetryMs = 30'000;

// Arms "QZMCPOAU" for the next due grant (no sooner than the retry time), or cancels it when
// nothing is due. A clock that cannot be read or a timer the host refuses ends the process.
void armMcpRefreshTimer(McpRefreshScheduler& scheduler) noexcept;
// The work of the "QZMCPOAU" wake: starts the refresh of the grant that is due.
void startDueMcpRefresh(McpRefreshScheduler& scheduler) noexcept;
// Collects a finished refresh, reviews the leases' demands and re-arms the timer; true when a
// refresh was collected or a demand accepted.
bool scheduleMcpTokenRefresh(McpRefreshScheduler& scheduler) noexcept;
// Hands each pending demand of the lease list to the registry; true when one was accepted.
bool reviewReauthorizationDemands(McpRefreshScheduler& scheduler) noexcept;
// Shutdown, once: the leases' wake hooks cleared, the timer cancelled, a running refresh
// cancelled, joined and collected.
void stopMcpTokenRefresh(McpRefreshScheduler& scheduler) noexcept;

}  // namespace app::mcp
