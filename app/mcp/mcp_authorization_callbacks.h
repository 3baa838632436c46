// The callbacks through which the authorization runtime and the MCP commands alone touch the
// registry, the registry document and the MCP authority. Each takes the application's
// McpManagementState (the coordinator) and runs on the UI thread.
//
// The runtime reaches them through its table McpAuthorizationCallbacks (mcp_authorization.h),
// which fillMcpAuthorizationCallbacks fills with these functions in the table's order.
//
// Groups: the registry status, runtime rebind and connection test (the runtime's jobs); the
// active authorization record (one attempt at a time, its phase machine); approval, secret
// capture and the connection summary; the OAuth operation writes that close a registry
// operation; the locators and the scope merge that the OAuth flow reuses.
//
// Every callback that changes in-memory or stored state sets the coordinator's change flag and
// folds it into the Workbench revision before it returns (foldMcpChangeFlag); the rebind and
// test callbacks advance the revision directly.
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
#include "app/mcp/mcp_authorization.h"
#include "app/mcp/mcp_registry_mutation.h"
#include "app/mcp/mcp_registry_state.h"

namespace app::mcp {

// ---- registry status, runtime rebind, connection test -----------------------------------------

struct McpRegistryStatus {
  std::uint64_t generation = 0;
  bool generationPresent = false;
  std::uint64_t serverCount = 0;
  std::uint8_t recovery = 0;
  std::uint8_t runtimeViewClass = 2;  // 0 the running proofs match the registry, 1 they do not, 2 none
  bool valid = false;
};
[[nodiscard]] McpRegistryStatus readRegistryStatus(McpManagementState& m) noexcept;
// The view of the running configuration, refreshed against the registry: 0 the running proofs
// match it, 1 they do not, 2 none are running.
[[nodiscard]] std::uint8_t refreshMcpRuntimeView(const McpManagementState& m);
// The registry text at the expected generation, written into the caller's buffer (a view into
// it); McpManagementUnavailable otherwise, or when it does not fit.
[[nodiscard]] std::expected<std::string_view, Error> encodeRegistryAtGeneration(McpManagementState& m,
                                                                               std::uint64_t expected,
                                                                               std::span<char> buffer) noexcept;
// ExecutorShuttingDown, CatalogLoading (busy), McpManagementUnavailable.
[[nodiscard]] std::optional<Error> beginConnectionTest(McpManagementState& m, std::string_view serverId) noexcept;
// A failed test keeps why it failed (failure), for the card.
void finishConnectionTest(McpManagementState& m, std::string_view serverId, bool failed, std::uint32_t toolCount,
                          std::uint32_t issueCount, McpServerFailureView failure = {}) noexcept;
[[nodiscard]] std::optional<Error> beginRuntimeRebind(McpManagementState& m, std::uint64_t generation) noexcept;

// What a rebind job hands over when it built a binding for its generation.
struct McpInstalledBinding {
  std::uint64_t generation = 0;
  McpConnectionSummary* summary = nullptr;  // moved in: the configuration the MCP Runtime now runs
  McpProofSet* proofs = nullptr;            // moved in
  McpCatalogResult* catalog = nullptr;      // taken over (may be none)
  McpSelection* selection = nullptr;        // taken over (may be none)
  bool failed = false;
};
// True when installed (everything handed over is then the coordinator's); the held catalog's
// renewal is scheduled (scheduleMcpCatalogRenewal).
[[nodiscard]] bool installRuntimeBinding(McpManagementState& m, McpInstalledBinding& binding) noexcept;
void finishRuntimeRebind(McpManagementState& m, std::uint64_t generation) noexcept;

// ---- the active authorization -------------------------------------------------------------

// Every text in the memory the description was made with: the attempt's, so that the runtime
// takes the texts over as they stand.
struct McpAttemptDescription {
  explicit McpAttemptDescription(std::pmr::memory_resource* memory = std::pmr::get_default_resource()) noexcept
      : operationId(memory), serverId(memory), serverUrl(memory), registrationKind(memory), requestedScopes(memory) {}
  std::pmr::string operationId;
  std::pmr::string serverId;
  std::pmr::string serverUrl;
  std::pmr::string registrationKind;
  std::optional<std::pmr::string> clientId;
  std::optional<std::pmr::string> tokenEndpointAuthMethod;
  std::pmr::vector<std::pmr::string> requestedScopes;  // sorted
};
// The active authorization as it stands (views into the coordinator, valid until it changes).
struct McpAttemptView {
  std::string_view serverId;
  std::string_view operationId;
  McpAuthorizationPhase phase = McpAuthorizationPhase::started;
  bool present = false;
};
[[nodiscard]] McpAttemptView readAuthorizationAttempt(McpManagementState& m) noexcept;
struct McpAttemptBegin {
  McpAttemptDescription description;
  bool started = false;
  std::optional<Error> error;  // OutOfMemory, McpOauthScopeCapacity
};
[[nodiscard]] bool canStartAuthorization(McpManagementState& m, std::uint64_t expected,
                                         std::string_view serverId) noexcept;
// The description's texts are made in memory.
[[nodiscard]] McpAttemptBegin beginAuthorizationAttempt(
    McpManagementState& m, std::uint64_t expected, std::string_view serverId,
    std::pmr::memory_resource* memory = std::pmr::get_default_resource()) noexcept;
// Accepts ended from any phase but ended, and started→prepared, prepared→registering,
// prepared→awaiting_callback, registering→awaiting_callback, awaiting_callback→exchanging.
[[nodiscard]] bool advanceAttemptPhase(McpManagementState& m, std::string_view operationId,
                                       McpAuthorizationPhase phase) noexcept;
[[nodiscard]] bool isAllowedAttemptPhaseStep(McpAuthorizationPhase from, McpAuthorizationPhase to) noexcept;
bool abandonAuthorizationAttempt(McpManagementState& m, std::string_view operationId) noexcept;
[[nodiscard]] bool attemptMatches(const McpManagementState& m, std::string_view serverId,
                                  std::span<const McpAuthorizationPhase> phases) noexcept;

// ---- approval, secret capture, the connection summary ---------------------------------------

// The plain-text summary of the approval prompt, written into the caller's buffer (a view into
// it). McpManagementUnavailable, WriteFailed (a summary past the buffer's size).
[[nodiscard]] std::expected<std::string_view, Error> describeConnection(McpManagementState& m, std::uint64_t expected,
                                                                       std::string_view serverId,
                                                                       std::span<char> buffer) noexcept;
// The summary lines of one server written into buffer (a view into it; no secret and no locator
// is ever written). WriteFailed when they do not fit.
[[nodiscard]] std::expected<std::string_view, Error> writeMcpConnectionSummary(const McpServerRecord& server,
                                                                              std::span<char> buffer) noexcept;
[[nodiscard]] std::expected<McpMutationOutcome, Error> commitConnectionApproval(McpManagementState& m,
                                                                               std::uint64_t expected,
                                                                               std::string_view serverId) noexcept;
[[nodiscard]] std::optional<Error> checkSecretTarget(McpManagementState& m, std::uint64_t expected,
                                                     std::string_view serverId, const McpSecretTarget& target) noexcept;
// A header or environment secret of a "static" server under a fresh locator. The secret is the
// caller's buffer and is wiped on every path.
[[nodiscard]] std::expected<McpMutationOutcome, Error> captureConnectionSecret(McpManagementState& m,
                                                                              std::uint64_t expected,
                                                                              std::string_view serverId,
                                                                              std::string_view targetName,
                                                                              std::span<char> secret) noexcept;
// The first entry, in stored order, whose name is byte-equal to name (letter case counts).
struct McpNamedEntryIndex {
  std::size_t index = 0;
  bool found = false;
};
[[nodiscard]] McpNamedEntryIndex findNamedEntry(std::span<const McpNamedCredential> entries,
                                                std::string_view name) noexcept;
// The OAuth client secret of a pre-registered confidential client: a fresh locator, the client
// credential revision raised, status "consent_required", consent and grant dropped. Wipes the
// secret on every path.
[[nodiscard]] std::expected<McpMutationOutcome, Error> captureClientSecret(McpManagementState& m,
                                                                          std::uint64_t expected,
                                                                          std::string_view serverId,
                                                                          std::span<char> secret) noexcept;
// The commit of a candidate server that stores one secret under one fresh locator: the current
// document with generation + 1 and the server at index replaced, planned with the locator as
// the commit's one candidate locator.
[[nodiscard]] McpRegistryCommit stageServerWithSecret(const McpRegistryState& registry, std::size_t index,
                                                      const McpServerRecord& candidate, std::string_view locator,
                                                      std::string_view secret);

// The runtime commit notifier: the host's MCP wake, posted with its context alone when the
// wake set is installed (the same post that pumpMcpAuthority makes first). Called before a
// runtime rebind begins and after a direct registry write that made or may have made an
// OAuth operation.
void notifyMcpRuntimeCommit(const McpManagementState& m) noexcept;

// ---- OAuth operation writes ---------------------------------------------------------------

// Writes a document whose only change is its OAuth operation straight into "registry.json"
// (no transaction): saved (then installed), rejected, or indeterminate (recovery state 2);
// OutOfMemory when the serialisation buffer cannot be had. `baseOperation` is the operation of
// the settings the candidate was built from; the write is refused unless the current settings
// still hold that same operation (or, like the base, none).
[[nodiscard]] std::expected<McpMutationOutcome, Error> writeStagedRegistryDocument(
    McpManagementState& m, const McpSettingsDocument& candidate,
    const std::optional<McpOAuthOperation>& baseOperation) noexcept;
// Removes the registry's OAuth operation of that id (the document's generation stays).
[[nodiscard]] std::expected<McpMutationOutcome, Error> clearOAuthOperation(McpManagementState& m,
                                                                          std::string_view operationId) noexcept;
// Removes it and marks its server "reauth_required", its grant and token entries gone.
[[nodiscard]] std::expected<McpMutationOutcome, Error> markOperationReauthRequired(
    McpManagementState& m, std::string_view operationId) noexcept;

// ---- locators and scopes ------------------------------------------------------------------

// "v1/" and 32 lower-case hexadecimal digits from the registry's locator random bytes, not used
// by any server; none after 8 draws or without random bytes.
// The locator is held in its own bytes.
[[nodiscard]] std::optional<McpIdText> newCredentialLocator(const McpRegistryState& registry,
                                                            std::span<const McpServerRecord> servers) noexcept;
[[nodiscard]] std::optional<McpIdText> newCredentialLocatorExcept(const McpRegistryState& registry,
                                                                  std::span<const McpServerRecord> servers,
                                                                  std::string_view other) noexcept;
// The first list unchanged, then each text of the second not yet present; more than maximum:
// McpOauthScopeCapacity; then sorted by bytes. Written into the caller's list out (emptied
// first), which is left empty on an error.
[[nodiscard]] std::expected<void, Error> mergeScopes(std::span<const std::string_view> first,
                                                    std::span<const std::string_view> second, std::size_t maximum,
                                                    std::vector<std::string>& out) noexcept;
// The same merge into out, whose texts are made in out's memory; out is left empty on an error.
[[nodiscard]] std::expected<void, Error> mergeScopesInto(std::span<const std::string_view> first,
                                                       std::span<const std::string_view> second, std::size_t maximum,
                                                       std::pmr::vector<std::pmr::string>& out) noexcept;
[[nodiscard]] std::optional<std::size_t> findReauthScopes(std::span<const McpReauthScopeEntry> entries,
                                                          std::string_view serverId) noexcept;

}  // namespace app::mcp
