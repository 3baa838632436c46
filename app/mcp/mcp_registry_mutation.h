// A staged registry change carried out: the MCP authority says which selection the committed
// document calls for, the registry transaction writes it, and the authority is reconciled with
// the result. Every path wipes the stage's captured secrets and releases its documents.
//
// UI thread only.
#pragma once

#include <cstdint>
#include <expected>

#include "app/base/errors.h"
#include "app/mcp/mcp_authority.h"
#include "app/mcp/mcp_registry_state.h"

namespace app::mcp {

enum class McpMutationOutcome : std::uint8_t {
  unchanged = 0,
  saved = 1,
  savedRecoveryRequired = 2,
  staleGeneration = 3,
  rejected = 4,
  indeterminate = 5,
};

// The selection the authority should hold once the candidate is the registry: a class when no
// proof set is held (unavailable), when the candidate moved away from the running proofs (stale)
// or when the held catalog is no longer the published one (current without selection); nothing
// (tag 2: nothing could be derived; its class reads current without selection) when no catalog
// is held or no derivation is installed; otherwise the selection of the held catalog
// for each of its servers with the tools the candidate offers it. A catalog server missing from
// the candidate is McpCatalogBindingMismatch; other errors of the derivation are returned.
[[nodiscard]] std::expected<McpAuthoritySelection, Error> assessMcpCommitCandidate(const McpManagementState& m,
                                                                                   const McpSettingsDocument& candidate) noexcept;

// Keeps the pending reauthorizations whose server still waits for one under the same consent
// epoch, then holds the assessed selection; nothing assessed (tag 2) is held as the class current
// without selection, except that a refreshing class stays until its fetch or rebind lands.
void reconcileMcpAuthorityAfterCommit(McpManagementState& m, McpAuthoritySelection assessed) noexcept;

// A saved commit also ends the authorization claim when the registry no longer holds its server
// as an OAuth server; one saved with its cleanup left undone, or an indeterminate one, ends it in
// any case.
[[nodiscard]] std::expected<McpMutationOutcome, Error> applyMcpRegistryMutation(McpManagementState& m,
                                                                               McpCommitStage& stage) noexcept;

}  // namespace app::mcp
