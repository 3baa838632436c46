#include "app/mcp/mcp_registry_mutation.h"

#include "app/base/state_memory_resource.h"
#include "app/mcp/mcp_registry_check.h"

namespace app::mcp {
namespace {

McpAuthoritySelection classOf(McpAuthorityClass authorityClass) noexcept {
  McpAuthoritySelection selection;
  selection.tag = 1;
  selection.authorityClass = authorityClass;
  return selection;
}

// After a saved commit: the authorization claim goes once the committed registry no longer holds
// the server it names as an OAuth server. A claim whose server stays is kept: the steps of a
// sign-in commit through here themselves, and so do edits of other servers made meanwhile; the
// attempt ends its claim when it finishes or is abandoned.
void endClaimWithoutGround(McpManagementState& m) noexcept {
  McpActiveAuthorization& claim = m.activeAuthorization;
  const McpServerRecord* server =
      m.registry.loaded ? findMcpServerById(m.registry.document.servers, claim.serverId) : nullptr;
  if (server == nullptr || !server->auth.oauth) claim = McpActiveAuthorization{};
}

}  // namespace

std::expected<McpAuthoritySelection, Error> assessMcpCommitCandidate(const McpManagementState& m,
                                                                     const McpSettingsDocument& candidate) noexcept {
  const McpAuthority& a = m.authority;
  if (!m.proofs.present) return classOf(McpAuthorityClass::unavailable);
  if (classifyMcpSelection(m.proofs, &candidate, m.registry.limits)) return classOf(McpAuthorityClass::stale);
  if (a.heldCatalog == nullptr || a.heldCatalog->catalog == nullptr || a.catalog.derive == nullptr) {
    McpAuthoritySelection nothing;
    nothing.tag = 2;
    nothing.authorityClass = McpAuthorityClass::currentWithoutSelection;
    return nothing;
  }
  // One request per server of the held catalog, in its order, with the tools the candidate
  // offers it. A catalog server the candidate does not hold cannot be bound; the runtime is
  // still asked first, since a catalog it no longer publishes calls for no selection at all.
  // The requests are scratch of the registry's allocator, given back before this returns.
  StateMemoryResource scratch(m.registry.allocator);
  std::pmr::vector<McpServerRequest> requests(&scratch);
  bool missing = false;
  try {
    requests.reserve(a.heldCatalog->summaries.size());
    for (const McpServerCatalogSummary& server : a.heldCatalog->summaries) {
      const McpServerRecord* record = findMcpServerById(candidate.servers, server.serverId);
      if (record == nullptr) {
        missing = true;
        continue;
      }
      McpServerRequest request{std::pmr::string(server.serverId, &scratch), std::pmr::vector<std::pmr::string>(&scratch)};
      const std::span<const std::string_view> tools = mcpServerOfferedTools(candidate, *record);
      request.allowedTools.reserve(tools.size());
      for (std::string_view tool : tools) request.allowedTools.emplace_back(tool);
      requests.push_back(std::move(request));
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  auto derived = a.catalog.derive(a.catalog.context, *a.heldCatalog, requests);
  if (!derived) {
    if (derived.error() == Error::StaleMcpSelection) return classOf(McpAuthorityClass::currentWithoutSelection);
    return std::unexpected(missing ? Error::McpCatalogBindingMismatch : derived.error());
  }
  if (missing) {
    freeMcpSelection(*derived, 0);
    return std::unexpected(Error::McpCatalogBindingMismatch);
  }
  McpAuthoritySelection selection;
  selection.tag = 0;
  selection.selection = *derived;
  selection.catalogGeneration = a.heldCatalog->catalog->catalogGeneration;
  return selection;
}

void reconcileMcpAuthorityAfterCommit(McpManagementState& m, McpAuthoritySelection assessed) noexcept {
  auto& entries = m.authority.pendingReauthorizations;
  const McpSettingsDocument* registry = m.registry.loaded ? &m.registry.document : nullptr;
  for (std::size_t i = 0; i < entries.size();) {
    const McpServerRecord* server = registry != nullptr ? findMcpServerById(registry->servers, entries[i].serverId) : nullptr;
    const bool keep = server != nullptr && server->auth.oauth && server->auth.oauth->status == kOAuthReauthRequired &&
                      server->auth.oauth->consent && server->auth.oauth->consent->epoch == entries[i].consentEpoch;
    if (keep) {
      ++i;
    } else {
      entries[i] = std::move(entries.back());
      entries.pop_back();
    }
  }
  // Without a held catalog nothing could be derived, and the document calls for no selection:
  // current without one. A catalog being fetched or a runtime being rebound (the refreshing
  // class) settles the authority itself once it lands; replacing that class would let a Run
  // start without the tools on their way.
  if (assessed.tag == 2) {
    const McpAuthoritySelection& held = m.authority.selection;
    if (held.tag == 1 && held.authorityClass == McpAuthorityClass::refreshing) return;
    assessed.tag = 1;
    assessed.authorityClass = McpAuthorityClass::currentWithoutSelection;
  }
  setMcpAuthoritySelection(m, assessed);
}

std::expected<McpMutationOutcome, Error> applyMcpRegistryMutation(McpManagementState& m, McpCommitStage& stage) noexcept {
  if (stage.kind == 0) {
    releaseMcpCommitState(stage);
    return McpMutationOutcome::unchanged;
  }
  if (stage.kind != 2) {
    releaseMcpCommitState(stage);
    return McpMutationOutcome::rejected;
  }
  if (m.authority.configurationApplyState == 1) {
    releaseMcpCommitState(stage);
    return McpMutationOutcome::rejected;
  }
  const McpSettingsDocument empty;
  auto assessed = assessMcpCommitCandidate(m, stage.plan.committedPresent ? stage.plan.committed : empty);
  if (!assessed) {
    releaseMcpCommitState(stage);
    return std::unexpected(assessed.error());
  }
  auto result = executeMcpRegistryCommit(m.registry, stage);
  if (!result) {
    freeMcpSelection(assessed->selection, assessed->tag);
    releaseMcpCommitState(stage);
    return std::unexpected(result.error());
  }
  releaseMcpCommitState(stage);
  std::uint8_t code = *result;
  if (code == 2 && m.registry.recovery == 2) code = 5;
  switch (code) {
    case 1:
    case 2:
      reconcileMcpAuthorityAfterCommit(m, *assessed);
      m.revisionBumpPending = true;
      if (code == 1) {
        endClaimWithoutGround(m);
      } else {
        // A commit that left its cleanup undone stops every later commit until the next start,
        // so no sign-in can finish: its claim goes, all of it, as after an unknown outcome.
        m.activeAuthorization = McpActiveAuthorization{};
      }
      return code == 1 ? McpMutationOutcome::saved : McpMutationOutcome::savedRecoveryRequired;
    case 4:
      if (m.registry.recovery != 0) {
        refreshTaskMcpAuthority(m);
        m.revisionBumpPending = true;
      }
      freeMcpSelection(assessed->selection, assessed->tag);
      return McpMutationOutcome::rejected;
    default:
      // Nothing can be committed any more until the next start, so no sign-in can finish: its
      // claim goes, all of it.
      m.activeAuthorization = McpActiveAuthorization{};
      setMcpAuthorityClass(m, McpAuthorityClass::writeOutcomeUnknown);
      m.revisionBumpPending = true;
      freeMcpSelection(assessed->selection, assessed->tag);
      return McpMutationOutcome::indeterminate;
  }
}

}  // namespace app::mcp
