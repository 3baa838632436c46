// The registry side of the OAuth token refresh: the callbacks through which the refresh
// scheduler (its timer, its worker and its review of the demands live connections leave on
// their secret leases) alone reaches the registry and the MCP authority.
//
//   nextRefreshDeadline         the grant that falls due first (expiry in Unix milliseconds);
//   beginDueRefresh             opens the registry's "refresh" operation for a due grant and
//                               hands the worker its order (the texts it needs, locators only);
//   applyRefreshResult          stores the refreshed tokens under fresh locators (token
//                               revision + 1) and installs the access token into the lease;
//   applyReauthorizationDemand  a token the server rejected: "reauth_required", with the
//                               scopes the server asked for kept for the next authorization;
//   armRefreshWake / cancelRefreshWake  the "QZMCPOAU" timer (the host's).
//
// Tokens arrive in the caller's buffers, which these callbacks zero on every path. Every
// callback folds the coordinator's change flag into the Workbench revision before it returns.
// UI thread only.
#pragma once

#include <cstdint>
#include <expected>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/errors.h"
#include "app/base/state_memory_resource.h"
#include "app/mcp/mcp_authorization.h"
#include "app/mcp/mcp_oauth_transitions.h"
#include "app/mcp/mcp_registry_mutation.h"
#include "app/mcp/mcp_registry_state.h"
#include "app/mcp/secret_lease.h"

namespace app::mcp {

struct McpRefreshDeadline {
  McpIdText serverId;  // in its own bytes
  std::uint64_t dueMs = 0;  // the grant's expiry, Unix milliseconds
  bool present = false;
};
// The enabled, approved, ready server whose grant (with a refresh token and an expiry) expires
// first; the first in registry order among equal times. Nothing while an OAuth operation is
// open, the registry is not clean, or for the server being authorized.
[[nodiscard]] McpRefreshDeadline nextRefreshDeadline(McpManagementState& m) noexcept;

// What the refresh worker needs: texts and locators, never a secret. One arena, from the
// allocator of the coordinator (the runtime's and the refresh table's), owns every text of an
// order that was built; an order without an arena (nothing to refresh) has allocated nothing.
// Moving an order, also by assignment, hands its arena over with its texts.
struct McpRefreshOrder {
  McpRefreshOrder() noexcept = default;
  explicit McpRefreshOrder(StateRecord<StateMemoryResource> arena) noexcept : memory(std::move(arena)) {}
  McpRefreshOrder(McpRefreshOrder&&) noexcept = default;
  McpRefreshOrder& operator=(McpRefreshOrder&& other) noexcept;
  McpRefreshOrder(const McpRefreshOrder&) = delete;
  McpRefreshOrder& operator=(const McpRefreshOrder&) = delete;

  StateRecord<StateMemoryResource> memory;  // first: the texts below live in it
  std::pmr::string operationId{arena()};
  std::pmr::string serverId{arena()};
  std::pmr::string serverUrl{arena()};
  std::pmr::string resource{arena()};
  std::pmr::string issuer{arena()};
  std::pmr::vector<std::pmr::string> scopes{arena()};
  std::pmr::string clientId{arena()};
  std::pmr::string authMethod{arena()};
  std::optional<std::pmr::string> clientSecretRef;
  std::pmr::string refreshTokenRef{arena()};
  std::uint64_t consentEpoch = 0;
  std::uint64_t tokenRevision = 0;
  std::uint8_t status = 1;  // 0 ready, 1 nothing to refresh, 2 the refresh could not be recorded
  std::optional<Error> error;

  [[nodiscard]] std::pmr::memory_resource* arena() const noexcept {
    return memory ? static_cast<std::pmr::memory_resource*>(memory.get()) : std::pmr::get_default_resource();
  }
};
[[nodiscard]] McpRefreshOrder beginDueRefresh(McpManagementState& m, std::string_view serverId) noexcept;

// The refresh operation of a ready server's grant at the expected generation; not ready when
// the server cannot be refreshed or no operation id can be drawn.
[[nodiscard]] McpOperationStage stageRefreshOperation(McpManagementState& m, std::uint64_t generation,
                                                            std::string_view serverId);

struct McpRefreshResult {
  std::string_view operationId;
  std::string_view serverId;
  std::span<char> accessToken;                  // wiped
  std::optional<std::span<char>> refreshToken;  // wiped; none: the old refresh token stays
  std::uint64_t expiresAtMs = 0;
  bool expiryPresent = false;
};
// The tokens of the open refresh operation: the grant's token revision + 1, the tokens under
// fresh locators; once committed, the completion's secret is installed into its lease.
[[nodiscard]] std::expected<McpMutationOutcome, Error> applyRefreshResult(McpManagementState& m,
                                                                         const McpRefreshResult& result,
                                                                         McpRefreshCompletion* completion) noexcept;

// A demand a live connection left on its lease, with the server it is for (the review's copy,
// in the memory of the refresh table's allocator).
struct McpDemandReview {
  std::string_view serverId;
  std::uint64_t consentEpoch = 0;
  std::uint64_t tokenRevision = 0;
  std::span<const std::pmr::string> scopes;
  bool scopesGiven = false;
};
// 0 applied, 1 stale (no longer fits the registry), 2 deferred (a commit or rebind runs, or the
// server is being authorized), 3 not now, 4 applied but the registry commit was not saved.
[[nodiscard]] std::expected<std::uint8_t, Error> applyReauthorizationDemand(McpManagementState& m,
                                                                           const McpDemandReview& demand) noexcept;

// The commit that marks a ready server "reauth_required" (grant and token locators dropped) when
// its grant is still the one the demand was made under; the empty commit otherwise.
[[nodiscard]] McpRegistryCommit stageReauthorizationRequired(const McpRegistryState& registry,
                                                             std::uint64_t expected, std::string_view serverId,
                                                             std::uint64_t consentEpoch, std::uint64_t tokenRevision);

// True when some demanded scope is not among the granted ones.
[[nodiscard]] bool scopesExceedGrant(std::span<const std::pmr::string> demanded,
                                     std::span<const std::string_view> granted) noexcept;

// The "QZMCPOAU" timer of the host, due in Unix milliseconds.
struct McpRefreshWake {
  void* hostContext = nullptr;
  bool (*armRefreshWake)(void* host, std::uint64_t dueUnixMs) noexcept = nullptr;
  void (*cancelRefreshWake)(void* host) noexcept = nullptr;
};

// The refresh scheduler's table over one coordinator: the callbacks above, the two operation
// writes, the credential store and the lease list of the current runtime binding, and the host
// words.
struct McpRefreshCallbacks {
  // The runtime's allocator, which the refresh attempt and a refreshed access token's shared
  // secret come from, and its I/O interface: the worker's deadline is read on its monotonic clock.
  const StateAllocator* allocator = &systemStateAllocator();
  IoInterface io = posixStoreIo();
  McpManagementState* context = nullptr;
  McpRefreshDeadline (*nextRefreshDeadline)(McpManagementState& m) noexcept = nullptr;
  McpRefreshOrder (*beginDueRefresh)(McpManagementState& m, std::string_view serverId) noexcept = nullptr;
  std::expected<McpMutationOutcome, Error> (*applyRefreshResult)(McpManagementState& m, const McpRefreshResult& result,
                                                                 McpRefreshCompletion* completion) noexcept = nullptr;
  std::expected<std::uint8_t, Error> (*applyReauthorizationDemand)(McpManagementState& m,
                                                                   const McpDemandReview& demand) noexcept = nullptr;
  std::expected<McpMutationOutcome, Error> (*clearOAuthOperation)(McpManagementState& m,
                                                                  std::string_view operationId) noexcept = nullptr;
  std::expected<McpMutationOutcome, Error> (*markOperationReauthRequired)(McpManagementState& m,
                                                                          std::string_view operationId) noexcept = nullptr;
  const McpCredentialStore* credentialStore = nullptr;
  McpSecretLeaseList* leases = nullptr;  // the authorization runtime's list
  // The runtime's leases of no running binding that carry a demand; each is released (and
  // taken off the list) once its demand is applied or found stale.
  McpSecretLeaseList* demandLeases = nullptr;
  // The host words: the wall clock, the "QZMCPOAU" timer, and the wake the worker posts.
  void* hostContext = nullptr;
  McpClockReading (*readClock)(void* host) noexcept = nullptr;
  bool (*armRefreshWake)(void* host, std::uint64_t dueUnixMs) noexcept = nullptr;
  void (*cancelRefreshWake)(void* host) noexcept = nullptr;
  void (*wakeMainLoop)(void* host) noexcept = nullptr;
  bool present = false;
};

// The table over the coordinator and the authorization runtime (whose lease list, operation
// writes and host words it shares), with the host's timer.
[[nodiscard]] McpRefreshCallbacks mcpRefreshCallbacksFor(McpAuthorizationRuntime& runtime,
                                                         const McpRefreshWake& wake) noexcept;

}  // namespace app::mcp
