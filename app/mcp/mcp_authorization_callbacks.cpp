/*
 * Carries out requests against one shared McpManagementState: reading and encoding the settings
 * registry, testing a connection, rebinding the runtime, running one authorization attempt at a
 * time, and storing approvals, secrets and OAuth operation changes. An edit of a server copies the
 * loaded document, changes the copy, raises its generation by one, stages it and passes the stage
 * to applyStage. Rebinding goes from beginRuntimeRebind to installRuntimeBinding or
 * finishRuntimeRebind, tracked in runtimeRebindState; an attempt lives in activeAuthorization from
 * its begin until it is abandoned. Many requests name the generation or operation id they were
 * made for, and are refused once the state has moved on. fillMcpAuthorizationCallbacks hands these
 * functions out with the state as their context.
 */
#include "app/mcp/mcp_authorization_callbacks.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <deque>
#include <limits>
#include <memory>
#include <memory_resource>
#include <new>
#include <string.h>

#include "app/base/state_memory_resource.h"
#include "app/mcp/mcp_catalog.h"
#include "app/mcp/mcp_classification.h"
#include "app/mcp/mcp_commands.h"
#include "app/mcp/mcp_registry_check.h"
#include "app/mcp/mcp_registry_compare.h"
#include "app/mcp/mcp_registry_transaction.h"

namespace app::mcp {
namespace {

// The highest generation or revision a counter can hold. Edits refuse to start from it, because
// adding one would wrap the counter to 0 and make the new document look older than the one it
// replaces.
constexpr std::uint64_t kAllOnes = std::numeric_limits<std::uint64_t>::max();
constexpr char kHex[] = "0123456789abcdef";

// out := prefix and the hexadecimal digits of bytes (high nibble first), in one allocation of
// out's memory.
template <class String>
void assignPrefixedHex(String& out, std::string_view prefix, std::span<const std::uint8_t> bytes) {
  // The string gets its full length first, so the writes below go by index into storage that
  // already exists. A 9-character prefix with 8 bytes gives 9 + 16 = 25 characters, and a byte
  // 0x3f becomes '3' and then 'f'.
  out.assign(prefix.size() + 2 * bytes.size(), '\0');
  std::copy(prefix.begin(), prefix.end(), out.begin());
  std::size_t at = prefix.size();
  for (std::uint8_t b : bytes) {
    out[at++] = kHex[b >> 4];
    out[at++] = kHex[b & 15];
  }
}

// prefix and the hexadecimal digits of bytes in an id's own bytes; none when they do not fit.
std::optional<McpIdText> prefixedHexId(std::string_view prefix, std::span<const std::uint8_t> bytes) noexcept {
  char text[McpIdText::kCapacity];
  // The length is checked before the first copy, since the array on the stack cannot grow.
  // Equality passes: text that fills the capacity exactly still fits.
  if (prefix.size() + 2 * bytes.size() > sizeof text) return std::nullopt;
  std::copy(prefix.begin(), prefix.end(), text);
  std::size_t at = prefix.size();
  for (std::uint8_t b : bytes) {
    text[at++] = kHex[b >> 4];
    text[at++] = kHex[b & 15];
  }
  McpIdText id;
  id.assign(std::string_view(text, at));
  return id;
}

// explicit_bzero is used because a plain memset on memory that is not read again may be dropped by
// the optimiser, leaving the secret behind. The test for empty keeps a null data pointer out of
// the call.
void wipe(std::span<char> secret) noexcept { if (!secret.empty()) explicit_bzero(secret.data(), secret.size()); }

// Accepts a server that classifies without failure, and also one whose reported defect is the
// connection approval. That lets describeConnection and commitConnectionApproval work on a server
// that has yet to be approved, where validServer would turn it down.
bool onlyApprovalDefect(const McpServerRecord& s, const McpRegistryLimits& limits) {
  const McpConnectionCheck c = classifyMcpServerConnection(s, limits);
  return !c.failed || c.defect == static_cast<std::uint8_t>(McpConnectionDefect::ConnectionApproval);
}

bool validServer(const McpServerRecord& s, const McpRegistryLimits& limits) {
  return !classifyMcpServerConnection(s, limits).failed;
}

// The generation check of the summary and the secret target.
const McpServerRecord* serverAtGeneration(McpManagementState& m, std::uint64_t expected, std::string_view serverId) {
  const McpRegistryState& r = m.registry;
  // A commit in progress or a current operation on this server refuses the request before the
  // document is looked at, so a caller never gets a record that is about to be replaced by either.
  if (!m.present || m.commitPending != 0 || isCurrentMcpOperation(m, serverId) || !r.available) return nullptr;
  (void)refreshMcpRuntimeView(m);
  // A recovery other than 0, such as the 2 left by a registry write of unknown outcome, means the
  // loaded document may differ from the file. The pointer returned below goes into the loaded
  // document's own list and is good only until that document is replaced.
  if (r.recovery != 0 || !r.loaded || r.document.generation != expected) return nullptr;
  return findMcpServerById(r.document.servers, serverId);
}

// The kinds used here are 0 for a plan that changes nothing, 1 for a request that produced no
// usable plan, and 2 for a commit that carries a plan to apply.
McpRegistryCommit commitOfKind(std::uint8_t kind) {
  McpRegistryCommit c;
  c.kind = kind;
  return c;
}

// Applies a staged commit and folds the change flag; the stage is released on every path.
std::expected<McpMutationOutcome, Error> applyStage(McpManagementState& m, McpRegistryCommit& stage) {
  // A stage that carries an error is released without being applied. The error is copied out
  // first, so the value returned does not depend on what the release does to the stage.
  if (stage.error) {
    const Error e = *stage.error;
    releaseMcpCommitState(stage);
    foldMcpChangeFlag(m);
    return std::unexpected(e);
  }
  auto outcome = applyMcpRegistryMutation(m, stage);
  foldMcpChangeFlag(m);
  return outcome;
}

}  // namespace

// Returns a class and works through a const reference: 2 when the state holds no proofs, 1 when
// classifyMcpSelection accepts them for the loaded document, 0 when it does not.
// readRegistryStatus is the caller here that keeps the result.
std::uint8_t refreshMcpRuntimeView(const McpManagementState& m) {
  if (!m.proofs.present) return 2;
  // With no registry loaded, the proofs are still classified, against an empty document in place
  // of the missing one.
  const McpSettingsDocument empty;
  return classifyMcpSelection(m.proofs, m.registry.loaded ? &m.registry.document : &empty, m.registry.limits) ? 1 : 0;
}

// ---- registry status, runtime rebind, connection test -----------------------------------------

// Writes a document whose only change is its OAuth operation straight into "registry.json".
std::expected<McpMutationOutcome, Error> writeStagedRegistryDocument(
    McpManagementState& m, const McpSettingsDocument& candidate,
    const std::optional<McpOAuthOperation>& baseOperation) noexcept {
  McpRegistryState& r = m.registry;
  // These are the states in which the file must not be touched: an earlier write left its outcome
  // open, there is no loaded document to compare with, or there is no way to write.
  if (r.recovery != 0 || !r.loaded || !r.files.available || r.files.writeRegistry == nullptr) {
    return McpMutationOutcome::rejected;
  }
  // The candidate changes the OAuth operation alone: one built from settings that are no longer
  // the current ones (a commit in between moved the generation, wrote or cleared an operation,
  // or changed a server) is refused and nothing is written.
  if (candidate.generation != r.document.generation || !mcpOAuthOperationEqual(baseOperation, r.document.oauth_operation) ||
      candidate.servers.size() != r.document.servers.size()) {
    return McpMutationOutcome::rejected;
  }
  // Servers are compared position by position, so a candidate that merely reorders differing
  // servers is refused too. The size check above keeps the index inside both lists.
  for (std::size_t i = 0; i < candidate.servers.size(); ++i) {
    if (!mcpServerSettingsEqual(candidate.servers[i], r.document.servers[i])) return McpMutationOutcome::rejected;
  }
  // The serialised document, freed on every way out.
  struct Buffer {
    // The allocator is held by reference, so the registry has to outlive this buffer. Freeing
    // passes the full kMcpRegistryMaxBytes that was allocated, not the length of the text written
    // into it.
    const StateAllocator& allocator;
    char* bytes;
    ~Buffer() { allocator.free(bytes, kMcpRegistryMaxBytes); }
  } buffer{r.allocator, static_cast<char*>(r.allocator.allocate(kMcpRegistryMaxBytes))};
  if (buffer.bytes == nullptr) return std::unexpected(Error::OutOfMemory);
  auto text = writeMcpSettingsDocument(buffer.bytes, kMcpRegistryMaxBytes, candidate, r.limits);
  if (!text) return McpMutationOutcome::rejected;
  // The read-back, in the registry's memory, is the document installed; out of memory there
  // ends the call with that error.
  auto owned = readMcpSettingsDocument(*text, r.limits, r.allocator);
  if (!owned && owned.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
  if (!owned) return McpMutationOutcome::rejected;
  // The file is written only after the read-back exists, so a document that cannot be parsed or a
  // lack of memory leaves both the file and the loaded document as they were. Code 0 installs the
  // read-back. Code 2 means the outcome is unknown: the old document stays loaded and recovery
  // becomes 2, which makes this function refuse further writes. Other codes count as not written.
  switch (r.files.writeRegistry(r.files.context, *text)) {
    case 0:
      installMcpSettingsDocument(r, std::move(*owned));
      return McpMutationOutcome::saved;
    case 2: r.recovery = 2; return McpMutationOutcome::indeterminate;
    default: return McpMutationOutcome::rejected;
  }
}

McpRegistryStatus readRegistryStatus(McpManagementState& m) noexcept {
  McpRegistryStatus s;
  if (!m.present || !m.registry.available) {
    s.runtimeViewClass = 0;  // an invalid snapshot is all zero
    return s;
  }
  // An available registry with nothing loaded still gives a valid status. generationPresent is
  // what tells a document at generation 0 apart from no document at all.
  if (m.registry.loaded) {
    s.generation = m.registry.document.generation;
    s.generationPresent = true;
    s.serverCount = m.registry.document.servers.size();
  }
  s.runtimeViewClass = refreshMcpRuntimeView(m);
  s.recovery = m.registry.recovery;
  s.valid = true;
  return s;
}

std::expected<std::string_view, Error> encodeRegistryAtGeneration(McpManagementState& m, std::uint64_t expected,
                                                                 std::span<char> buffer) noexcept {
  const McpRegistryState& r = m.registry;
  if (!m.present || !r.available) return std::unexpected(Error::McpManagementUnavailable);
  (void)refreshMcpRuntimeView(m);
  if (r.recovery != 0 || !r.loaded || r.document.generation != expected) {
    return std::unexpected(Error::McpManagementUnavailable);
  }
  // The function is noexcept, so an allocation failure in the writer has to be caught here; one
  // that got out would terminate the program. Other write failures, a buffer that is too small
  // among them, come back as McpManagementUnavailable.
  try {
    auto text = writeMcpSettingsDocument(buffer.data(), buffer.size(), r.document, r.limits);
    if (!text) return std::unexpected(Error::McpManagementUnavailable);
    return *text;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::optional<Error> beginConnectionTest(McpManagementState& m, std::string_view serverId) noexcept {
  if (m.shuttingDown) return Error::ExecutorShuttingDown;
  if (!m.present) return Error::McpManagementUnavailable;
  // One test or rebind runs at a time. runtimeRebindState 1 is a rebind under way, and a test
  // record that is present with state 0 is a test still waiting for its result; both answer
  // CatalogLoading so the caller can try again later.
  if (m.runtimeRebindState == 1 || (m.connectionTest.present && m.connectionTest.state == 0)) return Error::CatalogLoading;
  const McpRegistryState& r = m.registry;
  if (!r.available || !r.loaded) return Error::McpManagementUnavailable;
  // The length is checked before the lookup, and the record below relies on it: an id of 65 bytes
  // is refused here rather than cut short, which would let finishConnectionTest miss its own test.
  if (serverId.empty() || serverId.size() > 64 || findMcpServerById(r.document.servers, serverId) == nullptr) {
    return Error::McpManagementUnavailable;
  }
  m.connectionTest.serverId.assign(serverId);  // 1 to 64 bytes: it fits
  m.connectionTest.toolCount = 0;
  m.connectionTest.issueCount = 0;
  // State 0 marks the test as running and blocks a second one. finishConnectionTest moves it to 1
  // for success or 2 for failure, and installRuntimeBinding resets the whole record.
  m.connectionTest.state = 0;
  m.connectionTest.present = true;
  raiseMcpWorkbenchRevision(m);
  return std::nullopt;
}

void finishConnectionTest(McpManagementState& m, std::string_view serverId, bool failed, std::uint32_t toolCount,
                          std::uint32_t issueCount, McpServerFailureView failure) noexcept {
  McpConnectionTestRecord& t = m.connectionTest;
  // A late or repeated result is dropped without a trace: the test must still be present, still be
  // running, and be for the same server. A second finish for one test therefore cannot overwrite
  // the first.
  if (!m.present || !t.present || t.state != 0 || t.serverId != serverId) return;
  t.toolCount = toolCount;
  t.issueCount = issueCount;
  // The failure is kept only for a failed test, and a passing one clears whatever an earlier test
  // left there. The two counts are stored in both cases.
  t.failure = failed ? std::move(failure) : McpServerFailureView{};
  t.state = failed ? 2 : 1;
  raiseMcpWorkbenchRevision(m);
}

namespace {

// The wake a demand deferred meanwhile is owed, once the change that held it back is done; a true
// answer of the notifier settles the debt.
void sendOwedWake(McpManagementState& m) noexcept {
  McpAuthority& a = m.authority;
  // The notifier is the last condition, so it is called only when a wake is really owed. If it
  // answers false, wakePending stays set and the next call of this function tries again.
  if (m.wakePending && !m.shuttingDown && a.notifier.notify != nullptr && a.notifier.notify(a.notifier.context)) {
    m.wakePending = false;
  }
}

}  // namespace

void notifyMcpRuntimeCommit(const McpManagementState& m) noexcept {
  const McpWakeSet& w = m.authority.wake;
  if (w.installed && w.postMcpCatalogWake != nullptr) w.postMcpCatalogWake(w.context);
}

// runtimeRebindState holds 1 from here until the rebind ends: installRuntimeBinding sets it to 0,
// finishRuntimeRebind sets it to 2. The authority's configurationApplyState is set to the same
// value at each of these steps, so a change to one must be made to both.
std::optional<Error> beginRuntimeRebind(McpManagementState& m, std::uint64_t generation) noexcept {
  if (m.shuttingDown) return Error::ExecutorShuttingDown;
  if (!m.present) return Error::McpManagementUnavailable;
  if (m.runtimeRebindState == 1 || m.commitPending != 0 || m.activeAuthorization.present) return Error::CatalogLoading;
  const McpRegistryState& r = m.registry;
  if (!r.available) return Error::McpManagementUnavailable;
  (void)refreshMcpRuntimeView(m);
  if (!r.loaded || r.recovery != 0 || r.document.generation != generation) return Error::McpManagementUnavailable;
  // A stored OAuth operation belongs to the current settings and has to be closed first. The
  // answer is CatalogLoading, as for the other passing obstacles, rather than the error for a
  // registry that cannot be used.
  if (r.document.oauth_operation) return Error::CatalogLoading;
  notifyMcpRuntimeCommit(m);
  m.runtimeRebindState = 1;
  m.authority.configurationApplyState = 1;
  setMcpAuthorityClass(m, McpAuthorityClass::refreshing);
  raiseMcpWorkbenchRevision(m);
  return std::nullopt;
}

// Takes over what the binding owns. On false the binding is untouched and the caller still owns
// its contents; on true the catalog and selection pointers have been taken or released and set to
// null, and summary and proofs have been moved from.
bool installRuntimeBinding(McpManagementState& m, McpInstalledBinding& b) noexcept {
  const McpRegistryState& r = m.registry;
  if (!m.present || m.runtimeRebindState != 1 || !r.available) return false;
  (void)refreshMcpRuntimeView(m);
  if (!r.loaded || r.recovery != 0 || r.document.generation != b.generation) return false;
  // A job that built no configuration hands none over: there is nothing to install.
  if (b.summary == nullptr || b.proofs == nullptr) return false;
  McpAuthority& a = m.authority;
  // The catalog held so far is released before its pointer is overwritten, or nothing would refer
  // to it any more. Setting b.catalog to null then leaves the authority as the one owner of the
  // new catalog.
  releaseMcpCatalogResult(a.heldCatalog);
  a.heldCatalog = b.catalog;
  b.catalog = nullptr;
  m.bindingFailed = b.failed;
  releaseMcpConnectionSummary(m.summary);
  m.summary = std::move(*b.summary);
  m.proofs = std::move(*b.proofs);
  m.runtimeRebindState = 0;
  a.configurationApplyState = 0;
  // A catalog refresh still under way was made for the configuration this one replaces (an apply
  // may have stopped it waiting for a server): it is thrown away when collected, and the failure
  // of an earlier refresh no longer holds this catalog's renewal back.
  if (a.pendingJob != nullptr && a.requestGeneration != std::numeric_limits<std::uint64_t>::max()) ++a.requestGeneration;
  a.refreshFailed = false;
  // Tag 0 carries the binding's selection, together with the catalog's generation when there is a
  // catalog. Tag 1 carries only an authority class, so a failed binding has to release its
  // selection here; the catalog, proofs and summary are installed in both cases.
  McpAuthoritySelection value;
  if (!b.failed) {
    value.tag = 0;
    value.selection = b.selection;
    if (a.heldCatalog != nullptr && a.heldCatalog->catalog) value.catalogGeneration = a.heldCatalog->catalog->catalogGeneration;
  } else {
    releaseMcpSelection(b.selection);
    value.tag = 1;
    value.authorityClass = McpAuthorityClass::currentWithoutSelection;
  }
  b.selection = nullptr;
  setMcpAuthoritySelection(m, value);
  // The connection test record goes back to its initial values along with the configuration it was
  // made under.
  m.connectionTest = McpConnectionTestRecord{};
  // The authority's timer counts monotonic milliseconds: a due time read off the wall clock would
  // lie decades ahead, and the catalog would never be renewed.
  scheduleMcpCatalogRenewal(m);
  // The pump and the owed wake come after the new selection is in place and runtimeRebindState is
  // 0 again, so work they set off meets the finished configuration and not a rebind still under
  // way.
  pumpMcpAuthority(m);
  sendOwedWake(m);
  raiseMcpWorkbenchRevision(m);
  return true;
}

// Closes a rebind that did not install anything. After a successful installRuntimeBinding the
// state is 0, so a finish that follows returns at the first check and a caller may send it in
// either case. Unlike the install, it does not ask for recovery to be 0, so a rebind can still be
// closed while recovery is set.
void finishRuntimeRebind(McpManagementState& m, std::uint64_t generation) noexcept {
  const McpRegistryState& r = m.registry;
  if (!m.present || m.runtimeRebindState != 1 || !r.available) return;
  (void)refreshMcpRuntimeView(m);
  if (!r.loaded || r.document.generation != generation) return;
  m.runtimeRebindState = 2;
  m.authority.configurationApplyState = 2;
  refreshTaskMcpAuthority(m);
  pumpMcpAuthority(m);
  sendOwedWake(m);
  raiseMcpWorkbenchRevision(m);
}

// ---- the active authorization -------------------------------------------------------------

bool canStartAuthorization(McpManagementState& m, std::uint64_t expected, std::string_view serverId) noexcept {
  // This check does not look at m.present; beginAuthorizationAttempt tests that before calling it.
  const McpRegistryState& r = m.registry;
  if (m.shuttingDown || m.commitPending != 0 || m.activeAuthorization.present || m.runtimeRebindState == 1 ||
      !r.available) {
    return false;
  }
  (void)refreshMcpRuntimeView(m);
  if (!r.loaded || r.recovery != 0 || r.document.generation != expected || r.document.oauth_operation) return false;
  const McpServerRecord* s = findMcpServerById(r.document.servers, serverId);
  if (s == nullptr || !s->auth.oauth || !s->connection_approval || !validServer(*s, r.limits)) return false;
  if (s->transport.kind != "streamable_http" || s->auth.kind != "oauth") return false;
  const std::string_view status = s->auth.oauth->status;
  // Only a server that still waits for registration, consent, tokens or a new authorization may
  // start an attempt. One in another status is refused, even though its approval and transport
  // passed the checks above.
  if (status != kOAuthClientRegistrationRequired && status != kOAuthConsentRequired && status != kOAuthAwaitingTokens &&
      status != kOAuthReauthRequired) {
    return false;
  }
  const McpOAuthRegistration& reg = s->auth.oauth->registration;
  // With no client id yet, the attempt may start. With a client id, the token endpoint method must
  // be known, and a method other than "none" also needs a stored secret: an id with such a method
  // but no client_secret_ref gives false.
  if (!reg.client_id) return true;
  if (!reg.token_endpoint_auth_method) return false;
  return reg.client_secret_ref.has_value() || *reg.token_endpoint_auth_method == "none";
}

// There are three results. started is true when the attempt is now held in activeAuthorization;
// started false without an error means the state did not allow it; an error reports a scope list
// over its limit or a lack of memory. The description's strings are built in the caller's memory.
McpAttemptBegin beginAuthorizationAttempt(McpManagementState& m, std::uint64_t expected, std::string_view serverId,
                                          std::pmr::memory_resource* memory) noexcept {
  McpAttemptBegin out{.description = McpAttemptDescription(memory), .started = false, .error = std::nullopt};
  if (m.shuttingDown || !m.present) return out;
  if (!canStartAuthorization(m, expected, serverId)) {
    foldMcpChangeFlag(m);
    return out;
  }
  std::uint8_t bytes[16];
  const McpRandomBytes& random = m.registry.identifierRandom;
  // The state is checked again after the random callback has run, so the attempt does not rest on
  // a check made before that call. The block below dereferences the server and its OAuth state
  // without testing them, on the strength of this second check.
  if (random.fill == nullptr || !random.fill(random.context, std::span<std::uint8_t>(bytes)) || !canStartAuthorization(m, expected, serverId)) {
    foldMcpChangeFlag(m);
    return out;
  }
  try {
    const McpServerRecord& s = *findMcpServerById(m.registry.document.servers, serverId);
    const McpOAuthState& o = *s.auth.oauth;
    McpAttemptDescription& d = out.description;
    assignPrefixedHex(d.operationId, "mcp-auth-", {bytes, 8});
    d.serverId.assign(s.id);
    d.serverUrl.assign(s.transport.url.value_or(""));
    d.registrationKind.assign(o.registration.kind);
    if (o.registration.client_id) d.clientId.emplace(*o.registration.client_id, memory);
    if (o.registration.token_endpoint_auth_method) {
      d.tokenEndpointAuthMethod.emplace(*o.registration.token_endpoint_auth_method, memory);
    }
    // Scratch lists of views, from the allocator of the runtime and its callbacks.
    StateMemoryResource scratch(m.registry.allocator);
    // The lists hold views into the stored document and the authority's entries, not copies, so
    // neither may change before the merge has copied the scopes into the description.
    std::pmr::vector<std::string_view> consentScopes(&scratch), entryScopes(&scratch);
    if (o.consent) {
      consentScopes.assign(o.consent->scopes.begin(), o.consent->scopes.end());
      const auto& entries = m.authority.pendingReauthorizations;
      // Scopes asked for by a pending reauthorization count only when they belong to the present
      // consent. An entry made at consent epoch 3 adds nothing once the consent is at epoch 4.
      if (auto i = findReauthScopes(entries, serverId); i && entries[*i].consentEpoch == o.consent->epoch) {
        for (const std::pmr::string& scope : entries[*i].scopes) entryScopes.push_back(scope);
      }
    }
    auto merged = mergeScopesInto(consentScopes, entryScopes, static_cast<std::size_t>(m.registry.limits.bound(18)),
                                  d.requestedScopes);
    if (!merged) {
      // A failed begin hands back a fresh, empty description on the same memory, so the caller
      // does not see the fields that were filled before the failure.
      out.description = McpAttemptDescription(memory);
      out.error = merged.error();
      foldMcpChangeFlag(m);
      return out;
    }
    // Both fit (a server's id is within the registry's bound, the operation id is 25 bytes);
    // one that did not would start nothing rather than hold a shorter id.
    if (!m.activeAuthorization.serverId.assign(d.serverId) || !m.activeAuthorization.operationId.assign(d.operationId)) {
      out.description = McpAttemptDescription(memory);
      // The server id may already have been stored when the operation id was refused, so the whole
      // record is reset and not just the field that failed.
      m.activeAuthorization = McpActiveAuthorization{};
      foldMcpChangeFlag(m);
      return out;
    }
  } catch (const std::bad_alloc&) {
    out.description = McpAttemptDescription(memory);
    m.activeAuthorization = McpActiveAuthorization{};
    out.error = Error::OutOfMemory;
    foldMcpChangeFlag(m);
    return out;
  }
  // The attempt becomes present only here, after the last step that can throw or refuse. An early
  // return above therefore never leaves a half-built attempt that would block the next one.
  m.activeAuthorization.phase = McpAuthorizationPhase::started;
  m.activeAuthorization.present = true;
  pumpMcpAuthority(m);
  // The flag is set before foldMcpChangeFlag runs, so that the fold finds this change.
  m.revisionBumpPending = true;
  out.started = true;
  foldMcpChangeFlag(m);
  return out;
}

// The order is started, prepared, registering, awaitingCallback, exchanging, where registering may
// be skipped. From started straight to awaitingCallback is refused, and so is repeating the
// current phase. Each phase except ended itself may go to ended.
bool isAllowedAttemptPhaseStep(McpAuthorizationPhase from, McpAuthorizationPhase to) noexcept {
  using P = McpAuthorizationPhase;
  if (to == P::ended) return from != P::ended;
  return (from == P::started && to == P::prepared) || (from == P::prepared && to == P::registering) ||
         (from == P::prepared && to == P::awaitingCallback) || (from == P::registering && to == P::awaitingCallback) ||
         (from == P::awaitingCallback && to == P::exchanging);
}

// Returns true only when the phase really moved. Reaching ended leaves present set, and
// canStartAuthorization refuses while it is, so a new attempt has to wait until the record is
// cleared, as abandonAuthorizationAttempt does.
bool advanceAttemptPhase(McpManagementState& m, std::string_view operationId, McpAuthorizationPhase phase) noexcept {
  McpActiveAuthorization& a = m.activeAuthorization;
  if (!m.present) return false;
  bool changed = false;
  if (!m.shuttingDown && a.present && a.operationId == operationId && isAllowedAttemptPhaseStep(a.phase, phase)) {
    a.phase = phase;
    m.revisionBumpPending = true;
    changed = true;
  }
  foldMcpChangeFlag(m);
  return changed;
}

// The id must match, so a late call for an earlier attempt cannot end the one now running. The
// argument is not read again after the reset, which means a view into the record itself may be
// passed.
bool abandonAuthorizationAttempt(McpManagementState& m, std::string_view operationId) noexcept {
  if (!m.present || !m.activeAuthorization.present || m.activeAuthorization.operationId != operationId) return false;
  m.activeAuthorization = McpActiveAuthorization{};
  pumpMcpAuthority(m);
  // A reauthorization demand put off while this server was being authorized waits for this wake.
  sendOwedWake(m);
  m.revisionBumpPending = true;
  foldMcpChangeFlag(m);
  return true;
}

McpAttemptView readAuthorizationAttempt(McpManagementState& m) noexcept {
  const McpActiveAuthorization& a = m.activeAuthorization;
  if (!m.present || !a.present) return {};
  return {a.serverId, a.operationId, a.phase, true};
}

bool attemptMatches(const McpManagementState& m, std::string_view serverId,
                    std::span<const McpAuthorizationPhase> phases) noexcept {
  const McpActiveAuthorization& a = m.activeAuthorization;
  // An empty list of phases matches nothing, and at most the first two entries are compared; a
  // third would have no effect.
  if (!a.present || a.serverId != serverId || phases.empty()) return false;
  return a.phase == phases[0] || (phases.size() > 1 && a.phase == phases[1]);
}

// ---- approval, secret capture, the connection summary ---------------------------------------

namespace {

// The bytes a quoted summary value escapes: the control bytes, '"' and '\\'.
constexpr std::array<bool, 256> kEscaped = [] {
  std::array<bool, 256> t{};
  // Bytes from 0x20 up are written as they are, except for the two marked below. That includes
  // 0x7f and the bytes of UTF-8 sequences, so names in other scripts stay readable.
  for (std::size_t c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = t['\\'] = true;
  return t;
}();

// The summary written straight into the caller's buffer; a write past its end fills what fits
// and fails the whole, so a short buffer holds the summary's beginning.
class SummaryText {
 public:
  explicit SummaryText(std::span<char> buffer) noexcept : buffer_(buffer) {}
  void raw(std::string_view s) noexcept {
    if (!ok_) return;
    // length_ never exceeds the buffer's size, so the subtraction cannot wrap. With a buffer of 10
    // and 8 bytes used, a write of 5 copies 2, sets length_ to 10 and clears ok_; later writes
    // then return at once.
    const std::size_t fits = std::min(s.size(), buffer_.size() - length_);
    std::copy_n(s.begin(), fits, buffer_.begin() + static_cast<std::ptrdiff_t>(length_));
    length_ += fits;
    if (fits < s.size()) ok_ = false;
  }
  void quoted(std::string_view s) {
    raw("\"");
    std::size_t plain = 0;  // the start of the run of bytes written as they are
    for (std::size_t i = 0; i < s.size(); ++i) {
      const char ch = s[i];
      // The table is indexed by the unsigned value, since a byte above 0x7f would be a negative
      // index where char is signed.
      const auto c = static_cast<unsigned char>(ch);
      if (!kEscaped[c]) continue;
      // The run before an escaped byte is flushed first. For the three bytes a"b, the quote at
      // index 1 writes a, moves plain to 2 and writes the escape; the last run then writes b.
      raw(s.substr(plain, i - plain));
      plain = i + 1;
      switch (ch) {
        case '"': raw("\\\""); break;
        case '\\': raw("\\\\"); break;
        case '\n': raw("\\n"); break;
        case '\r': raw("\\r"); break;
        case '\t': raw("\\t"); break;
        case '\b': raw("\\b"); break;
        case '\f': raw("\\f"); break;
        default: {
          // Only bytes below 0x20 get this far, so the first two digits are fixed zeros: 0x1f
          // gives 1 and f after them. The array has no terminator, which is why its length is
          // passed along.
          const char e[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
          raw({e, 6});
        }
      }
    }
    // When the last byte was escaped, plain equals the size of s; substr accepts that position and
    // returns an empty view.
    raw(s.substr(plain));
    raw("\"");
  }
  // Labels go out as they are and values go through quoted. A line break inside a value is
  // escaped, so a server's settings cannot add lines to the summary that look like fields of their
  // own.
  void field(std::string_view label, std::string_view value) {
    raw(label);
    raw(": ");
    quoted(value);
    raw("\n");
  }
  void item(std::string_view value) {
    raw("  ");
    quoted(value);
    raw("\n");
  }
  bool ok() const noexcept { return ok_; }
  std::string_view text() const noexcept { return {buffer_.data(), length_}; }

 private:
  std::span<char> buffer_;
  std::size_t length_ = 0;
  bool ok_ = true;
};

}  // namespace

std::expected<std::string_view, Error> writeMcpConnectionSummary(const McpServerRecord& s,
                                                                std::span<char> buffer) noexcept {
  SummaryText t(buffer);
  t.field("Name", s.display_name);
  t.field("Protocol policy", s.negotiation);
  t.raw("Timeout: ");
  char digits[24];
  const auto [end, ec] = std::to_chars(std::begin(digits), std::end(digits), s.timeout_ms);
  (void)ec;  // 24 digits hold any 64-bit value
  t.raw(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  t.raw(" ms\n");
  t.field("Authentication", s.auth.kind);
  if (s.transport.kind == "streamable_http") {
    t.raw("Transport: Streamable HTTP\n");
    t.field("Endpoint", s.transport.url.value_or(""));
    t.raw("Header names:\n");
    // Headers, like the environment entries further down, are listed by name only; the credential
    // reference stored with each is left out of the text.
    for (const McpNamedCredential& h : s.transport.headers) t.item(h.name);
    if (s.auth.oauth) {
      t.field("OAuth registration", s.auth.oauth->registration.kind);
      if (s.auth.oauth->registration.client_id) t.field("OAuth client ID", *s.auth.oauth->registration.client_id);
    }
  } else {
    t.raw("Transport: STDIO\n");
    t.field("Executable", s.transport.command.value_or(""));
    t.raw("Arguments:\n");
    // An argument without a literal still gets its line, as an empty quoted string, so the number
    // and order of the arguments stay visible.
    for (const McpArgumentValue& a : s.transport.arguments) t.item(a.literal.value_or(""));
    t.field("Working directory", s.transport.cwd.value_or("(none)"));
    t.raw("Environment names:\n");
    for (const McpNamedCredential& e : s.transport.environment) t.item(e.name);
  }
  // One check at the end is enough, because SummaryText stays failed after its first short write.
  // The buffer then holds the beginning of the summary, but no view of it is returned.
  if (!t.ok()) return std::unexpected(Error::WriteFailed);
  return t.text();
}

std::expected<std::string_view, Error> describeConnection(McpManagementState& m, std::uint64_t expected,
                                                         std::string_view serverId, std::span<char> buffer) noexcept {
  const McpServerRecord* s = serverAtGeneration(m, expected, serverId);
  if (s == nullptr || !onlyApprovalDefect(*s, m.registry.limits)) return std::unexpected(Error::McpManagementUnavailable);
  const auto& op = m.registry.document.oauth_operation;
  // An open operation refuses the summary when it is for this server; an operation for another
  // server does not stand in the way.
  if (op && op->server_id == serverId) return std::unexpected(Error::McpManagementUnavailable);
  return writeMcpConnectionSummary(*s, buffer);
}

std::expected<McpMutationOutcome, Error> commitConnectionApproval(McpManagementState& m, std::uint64_t expected,
                                                                 std::string_view serverId) noexcept {
  if (!m.present) return McpMutationOutcome::rejected;
  McpRegistryState* r = currentMcpSettingsForEdit(m, expected, serverId);
  if (r == nullptr) {
    foldMcpChangeFlag(m);
    return mcpEditRefusal(m, expected);
  }
  McpRegistryCommit stage;
  try {
    const McpServerRecord* stored = nullptr;
    // The conditions are tested on the registry itself before the lookup. If one does not hold,
    // stored stays null and the call ends as unchanged, without staging anything.
    if (r->recovery == 0 && expected != kAllOnes && r->loaded && r->document.generation == expected) {
      stored = findMcpServerById(r->document.servers, serverId);
    }
    if (stored == nullptr || !onlyApprovalDefect(*stored, r->limits)) {
      foldMcpChangeFlag(m);
      return McpMutationOutcome::unchanged;
    }
    const McpFingerprintText fingerprint = mcpConnectionApprovalFingerprint(*stored);
    // Approving a connection that already carries the same fingerprint is not an edit: the
    // generation stays where it is and nothing is staged.
    if (stored->connection_approval && stored->connection_approval->fingerprint == fingerprint) {
      foldMcpChangeFlag(m);
      return McpMutationOutcome::unchanged;
    }
    // The edit is made on a copy, so the loaded document stays in force if staging or applying
    // does not succeed. An approval given at generation 7 produces a candidate at generation 8.
    McpSettingsDocument candidate = r->document;
    candidate.generation = expected + 1;
    for (McpServerRecord& s : candidate.servers) {
      if (s.id == serverId) s.connection_approval = McpConnectionApproval{fingerprint};
    }
    stage = stageMcpServerEdit(*r, expected, candidate);
  } catch (const std::bad_alloc&) {
    foldMcpChangeFlag(m);
    return std::unexpected(Error::OutOfMemory);
  }
  return applyStage(m, stage);
}

std::optional<Error> checkSecretTarget(McpManagementState& m, std::uint64_t expected, std::string_view serverId,
                                       const McpSecretTarget& target) noexcept {
  const McpServerRecord* s = serverAtGeneration(m, expected, serverId);
  if (s == nullptr || !validServer(*s, m.registry.limits)) return Error::McpManagementUnavailable;
  auto named = [&](const McpList<McpNamedCredential>& entries) { return findNamedEntry(entries, target.name).found; };
  // No value returned means the target can take a secret. Kind 1 needs a header of that name on an
  // HTTP server, kind 0 an environment entry on a stdio server, and kind 2 asks for an OAuth
  // client secret and does not use the name. Unknown kinds are refused.
  switch (target.kind) {
    case 1:
      if (s->auth.kind == "static" && s->transport.kind == "streamable_http" && named(s->transport.headers)) return std::nullopt;
      break;
    case 0:
      if (s->auth.kind == "static" && s->transport.kind == "stdio" && named(s->transport.environment)) return std::nullopt;
      break;
    case 2: {
      // An open operation refuses a client secret whichever server it belongs to, as it does in
      // captureClientSecret.
      if (m.registry.document.oauth_operation || !s->auth.oauth) break;
      const McpOAuthRegistration& reg = s->auth.oauth->registration;
      if (reg.token_endpoint_auth_method && *reg.token_endpoint_auth_method != "none" && reg.kind == "pre_registered" &&
          reg.client_id) {
        return std::nullopt;
      }
      break;
    }
    default: break;
  }
  return Error::McpManagementUnavailable;
}

McpRegistryCommit stageServerWithSecret(const McpRegistryState& r, std::size_t index, const McpServerRecord& candidate,
                                        std::string_view locator, std::string_view secret) {
  // index must be a valid position in r.document.servers, since it is used unchecked; both callers
  // take it from a successful findMcpServer on that same list.
  McpSettingsDocument next = r.document;
  next.generation = r.document.generation + 1;
  next.servers[index] = candidate;
  const std::string_view locators[1] = {locator};
  McpCommitPlan plan =
      planMcpRegistryCommit(r.allocator, &r.document, next, r.document.generation, locators, r.limits,
                            McpCommitMode::Edit);
  if (plan.error) {
    McpRegistryCommit c = commitOfKind(1);
    // Only a lack of memory travels on as an error. Other planning failures become a commit of
    // kind 1 without one, which applyStage passes to the mutation like any other stage.
    if (*plan.error == Error::OutOfMemory) c.error = Error::OutOfMemory;
    return c;
  }
  if (!plan.changed) return commitOfKind(0);
  McpRegistryCommit c = commitOfKind(2);
  c.plan = std::move(plan);
  // captureClientSecret wipes the caller's bytes between staging and applying, so once this call
  // has returned the stage must not depend on them.
  captureMcpCommitSecret(c, r.allocator, locator, secret);
  return c;
}

// The comparison is exact, upper and lower case included, and the first match wins. Test found
// before using the index: no match returns a default value.
McpNamedEntryIndex findNamedEntry(std::span<const McpNamedCredential> entries, std::string_view name) noexcept {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].name == name) return {i, true};
  }
  return {};
}

std::expected<McpMutationOutcome, Error> captureConnectionSecret(McpManagementState& m, std::uint64_t expected,
                                                                std::string_view serverId, std::string_view targetName,
                                                                std::span<char> secret) noexcept {
  // Declared ahead of the first return, so the caller's buffer is zeroed on each way out, refusals
  // included. A caller that wants to try again has to supply the secret anew.
  struct Wipe {
    std::span<char> s;
    ~Wipe() { wipe(s); }
  } wiped{secret};
  if (!m.present) return McpMutationOutcome::rejected;
  McpRegistryState* r = currentMcpSettingsForEdit(m, expected, serverId);
  if (r == nullptr) {
    foldMcpChangeFlag(m);
    return mcpEditRefusal(m, expected);
  }
  (void)refreshMcpRuntimeView(m);
  McpRegistryCommit stage;
  try {
    const auto index = r->loaded ? findMcpServer(r->document.servers, serverId) : McpServerIndex{};
    std::optional<McpIdText> locator;
    const McpServerRecord* stored = index.found ? &r->document.servers[index.index] : nullptr;
    const bool usable = r->recovery == 0 && expected != kAllOnes && r->loaded && r->document.generation == expected &&
                        !secret.empty() && secret.size() <= kMcpCapturedSecretMaxBytes && stored != nullptr &&
                        stored->auth.kind == "static" && validServer(*stored, r->limits);
    // A locator is drawn only once the request has passed its checks. An empty locator below thus
    // stands both for a request that cannot be used and for a failure to find a free locator, and
    // both end as unchanged.
    if (usable) locator = newCredentialLocator(*r, r->document.servers);
    if (!locator) {
      foldMcpChangeFlag(m);
      return McpMutationOutcome::unchanged;
    }
    McpServerRecord candidate = *stored;
    // An unknown transport kind falls back to the environment list just so that the reference has
    // something to bind to; knownTransport below refuses it before the list is changed.
    auto& entries = candidate.transport.kind == "stdio" ? candidate.transport.environment
                    : candidate.transport.kind == "streamable_http" ? candidate.transport.headers
                                                                     : candidate.transport.environment;
    const bool knownTransport = candidate.transport.kind == "stdio" || candidate.transport.kind == "streamable_http";
    const McpNamedEntryIndex entry = findNamedEntry(entries, targetName);
    if (!knownTransport || !entry.found) {
      foldMcpChangeFlag(m);
      return McpMutationOutcome::unchanged;
    }
    // Only the candidate points at the new locator. The loaded document keeps its former reference
    // until the commit is applied, so a failed commit leaves the server with the credential it
    // had.
    entries[entry.index].credential_ref = locator->view();
    stage = stageServerWithSecret(*r, index.index, candidate, *locator, {secret.data(), secret.size()});
  } catch (const std::bad_alloc&) {
    foldMcpChangeFlag(m);
    return std::unexpected(Error::OutOfMemory);
  }
  return applyStage(m, stage);
}

std::expected<McpMutationOutcome, Error> captureClientSecret(McpManagementState& m, std::uint64_t expected,
                                                            std::string_view serverId, std::span<char> secret) noexcept {
  struct Wipe {
    std::span<char> s;
    ~Wipe() { wipe(s); }
  } wiped{secret};
  if (!m.present) return McpMutationOutcome::rejected;
  McpRegistryState* r = currentMcpSettingsForEdit(m, expected, serverId);
  if (r == nullptr) {
    foldMcpChangeFlag(m);
    return mcpEditRefusal(m, expected);
  }
  McpRegistryCommit stage;
  try {
    (void)refreshMcpRuntimeView(m);
    const auto index = r->loaded ? findMcpServer(r->document.servers, serverId) : McpServerIndex{};
    const McpServerRecord* stored = index.found ? &r->document.servers[index.index] : nullptr;
    // The approval only has to exist at this point. Whether it still matches the server is checked
    // further down by validServer, on the candidate that already holds the new reference.
    bool usable = r->recovery == 0 && expected != kAllOnes && r->loaded && r->document.generation == expected &&
                  !secret.empty() && secret.size() <= kMcpCapturedSecretMaxBytes && !r->document.oauth_operation &&
                  stored != nullptr && stored->auth.oauth && stored->connection_approval;
    if (usable) {
      const McpOAuthRegistration& reg = stored->auth.oauth->registration;
      // The revision is raised by one below, so its highest value is refused here; it would wrap
      // to 0.
      usable = reg.token_endpoint_auth_method && *reg.token_endpoint_auth_method != "none" &&
               reg.kind == "pre_registered" && reg.client_credential_revision != kAllOnes;
    }
    std::optional<McpIdText> locator;
    if (usable) locator = newCredentialLocator(*r, r->document.servers);
    if (!locator) {
      foldMcpChangeFlag(m);
      return McpMutationOutcome::unchanged;
    }
    McpServerRecord candidate = *stored;
    McpOAuthState& o = *candidate.auth.oauth;
    // A new client secret puts the server back to the start of consent. The consent and grant
    // obtained with the former registration are dropped, and the credential revision goes up, from
    // 4 to 5 for example, so it differs from the one before.
    o.status = kOAuthConsentRequired;
    o.registration.client_credential_revision += 1;
    o.registration.client_secret_ref = locator->view();
    o.consent.reset();
    o.grant.reset();
    // Only a server that still classifies with the secret in is written; one that does not
    // (its approval no longer matching it, say) is left as it stands.
    if (!validServer(candidate, r->limits)) {
      foldMcpChangeFlag(m);
      return McpMutationOutcome::unchanged;
    }
    stage = stageServerWithSecret(*r, index.index, candidate, *locator, {secret.data(), secret.size()});
  } catch (const std::bad_alloc&) {
    foldMcpChangeFlag(m);
    return std::unexpected(Error::OutOfMemory);
  }
  // The secret is already in the stage, so the caller's buffer is zeroed before the commit is
  // applied and not only when the function returns. The destructor of wiped zeroes it once more.
  wipe(secret);
  return applyStage(m, stage);
}

// ---- OAuth operation writes ---------------------------------------------------------------

std::expected<McpMutationOutcome, Error> clearOAuthOperation(McpManagementState& m, std::string_view operationId) noexcept {
  if (!m.present) return McpMutationOutcome::rejected;
  McpRegistryState& r = m.registry;
  McpMutationOutcome outcome = McpMutationOutcome::rejected;
  // Only an operation that still agrees with the server it names is cleared here.
  if (!m.shuttingDown && m.commitPending == 0 && r.loaded && r.recovery == 0 &&
      validateMcpSettingsDocument(r.document, r.limits) && r.document.oauth_operation &&
      r.document.oauth_operation->id == operationId) {
    try {
      const std::optional<McpOAuthOperation> base = r.document.oauth_operation;
      // The generation is deliberately carried over unchanged, unlike in the server edits:
      // writeStagedRegistryDocument refuses a candidate whose generation differs from the loaded
      // document's.
      McpSettingsDocument candidate = r.document;
      candidate.oauth_operation.reset();
      // The candidate is assessed before the write, so a failure here leaves the file as it was.
      // After a saved write the assessment goes to the reconcile step; on the other ordinary ways
      // out its selection is freed here.
      auto assessed = assessMcpCommitCandidate(m, candidate);
      if (!assessed) {
        foldMcpChangeFlag(m);
        return std::unexpected(assessed.error());
      }
      auto written = writeStagedRegistryDocument(m, candidate, base);
      if (!written) {
        freeMcpSelection(assessed->selection, assessed->tag);
        foldMcpChangeFlag(m);
        return std::unexpected(written.error());
      }
      outcome = *written;
      if (outcome == McpMutationOutcome::saved) {
        reconcileMcpAuthorityAfterCommit(m, *assessed);
        pumpMcpAuthorityNow(m);
        m.revisionBumpPending = true;
      } else {
        freeMcpSelection(assessed->selection, assessed->tag);
        // What remains is a write of unknown outcome. The authority is marked so, since neither
        // the old nor the new document can be assumed to be the one on disk.
        if (outcome != McpMutationOutcome::rejected) {
          setMcpAuthorityClass(m, McpAuthorityClass::writeOutcomeUnknown);
          m.revisionBumpPending = true;
        }
      }
    } catch (const std::bad_alloc&) {
      foldMcpChangeFlag(m);
      return std::unexpected(Error::OutOfMemory);
    }
  }
  foldMcpChangeFlag(m);
  return outcome;
}

std::expected<McpMutationOutcome, Error> markOperationReauthRequired(McpManagementState& m,
                                                                    std::string_view operationId) noexcept {
  if (!m.present) return McpMutationOutcome::rejected;
  McpRegistryState& r = m.registry;
  if (m.shuttingDown || m.commitPending != 0 || !r.loaded) {
    foldMcpChangeFlag(m);
    return McpMutationOutcome::rejected;
  }
  // The stage starts as kind 1, so an operation that is unknown or cannot be planned still goes
  // through applyStage, which settles the outcome and folds the change flag.
  McpRegistryCommit stage = commitOfKind(1);
  if (r.recovery == 0 && r.document.oauth_operation && r.document.oauth_operation->id == operationId) {
    // The plan starts as an error because its type is that of the call's result and it has to
    // exist before the try block; a successful call replaces it.
    decltype(markMcpServerReauthRequired(r.allocator, r.document, r.limits)) plan = std::unexpected(Error::OutOfMemory);
    try {
      plan = markMcpServerReauthRequired(r.allocator, r.document, r.limits);
    } catch (const std::bad_alloc&) {
      plan = std::unexpected(Error::OutOfMemory);  // the copy of the document or its plan
    }
    if (!plan && plan.error() == Error::OutOfMemory) {
      foldMcpChangeFlag(m);
      return std::unexpected(Error::OutOfMemory);
    }
    if (plan) {
      stage = commitOfKind(2);
      stage.plan = std::move(*plan);
    }
  }
  auto outcome = applyStage(m, stage);
  // savedRecoveryRequired counts as written too: the operation's new state has been stored, so
  // demands that waited for it are let through in both cases.
  if (outcome && (*outcome == McpMutationOutcome::saved || *outcome == McpMutationOutcome::savedRecoveryRequired)) {
    pumpMcpAuthority(m);
    sendOwedWake(m);  // a demand deferred while this operation was open is reviewed now
  }
  return outcome;
}

// ---- locators and scopes ------------------------------------------------------------------

std::optional<McpIdText> newCredentialLocator(const McpRegistryState& r,
                                              std::span<const McpServerRecord> servers) noexcept {
  if (r.locatorRandom.fill == nullptr) return std::nullopt;
  // Up to 8 draws are made in case a locator is already in use. A failing random source ends the
  // search at once and is not asked again.
  for (int draw = 0; draw < 8; ++draw) {
    std::uint8_t bytes[16];
    if (!r.locatorRandom.fill(r.locatorRandom.context, std::span<std::uint8_t>(bytes))) return std::nullopt;
    // The 3-character prefix and 32 digits make 35 characters. An id too small for them gives no
    // locator at all, never a shortened one.
    const std::optional<McpIdText> locator = prefixedHexId("v1/", bytes);
    if (!locator) return std::nullopt;
    if (std::none_of(servers.begin(), servers.end(),
                     [&](const McpServerRecord& s) { return mcpNameInUse(s, locator->view()); })) {
      return locator;
    }
  }
  return std::nullopt;
}

std::optional<McpIdText> newCredentialLocatorExcept(const McpRegistryState& r,
                                                    std::span<const McpServerRecord> servers,
                                                    std::string_view other) noexcept {
  // Guards against one more name that the servers do not hold yet. Each attempt may itself draw 8
  // times, so the search ends after 64 draws at most.
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto locator = newCredentialLocator(r, servers);
    if (!locator) return std::nullopt;
    if (locator->view() != other) return locator;
  }
  return std::nullopt;
}

namespace {

// The merge of mergeScopes into an empty out of any string vector.
template <class Strings>
std::expected<void, Error> mergeInto(std::span<const std::string_view> first, std::span<const std::string_view> second,
                                     std::size_t maximum, Strings& out) noexcept {
  try {
    // first is copied as given, and scopes of second are added only if out does not hold them yet.
    // With b, a and a, c the list becomes b, a, c and is sorted to a, b, c; a maximum of 3 accepts
    // it, while 2 empties out and returns McpOauthScopeCapacity. The limit is thus applied to the
    // merged size, not to the sum of both inputs.
    out.reserve(std::min(maximum, first.size() + second.size()));
    for (std::string_view s : first) out.emplace_back(s);
    for (std::string_view s : second) {
      if (std::find(out.begin(), out.end(), s) != out.end()) continue;
      out.emplace_back(s);
    }
    if (out.size() > maximum) {
      out.clear();
      return std::unexpected(Error::McpOauthScopeCapacity);
    }
    std::sort(out.begin(), out.end());
    return {};
  } catch (const std::bad_alloc&) {
    out.clear();
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace

std::expected<void, Error> mergeScopes(std::span<const std::string_view> first,
                                      std::span<const std::string_view> second, std::size_t maximum,
                                      std::vector<std::string>& out) noexcept {
  // out is emptied before the inputs are read, so first and second must not be views of strings
  // that out holds.
  out.clear();
  return mergeInto(first, second, maximum, out);
}

std::expected<void, Error> mergeScopesInto(std::span<const std::string_view> first,
                                           std::span<const std::string_view> second, std::size_t maximum,
                                           std::pmr::vector<std::pmr::string>& out) noexcept {
  // The vector passes its memory resource on to each string it builds, so the scopes' text lies in
  // out's memory as well. The same rule holds here: the inputs must not refer to out.
  out.clear();
  return mergeInto(first, second, maximum, out);
}

// Gives a position rather than a pointer, so the caller looks the entry up in its own list, as
// beginAuthorizationAttempt does to read the epoch and the scopes. With two entries for one server
// the first is found.
std::optional<std::size_t> findReauthScopes(std::span<const McpReauthScopeEntry> entries,
                                            std::string_view serverId) noexcept {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].serverId == serverId) return i;
  }
  return std::nullopt;
}

// ---- the table ----------------------------------------------------------------------------

void fillMcpAuthorizationCallbacks(McpAuthorizationCallbacks& t, McpManagementState& coordinator) noexcept {
  // The table stores the addresses of the state and of its credential store, not copies. The state
  // must therefore stay where it is and outlive each use of the table, and a caller passes it back
  // as the first argument of the functions below.
  t.context = &coordinator;
  t.credentialStore = &coordinator.credentialStore;
  t.readRegistryStatus = readRegistryStatus;
  t.encodeRegistryAtGeneration = encodeRegistryAtGeneration;
  t.beginConnectionTest = beginConnectionTest;
  t.finishConnectionTest = finishConnectionTest;
  t.beginRuntimeRebind = beginRuntimeRebind;
  t.installRuntimeBinding = installRuntimeBinding;
  t.finishRuntimeRebind = finishRuntimeRebind;
  t.readAuthorizationAttempt = readAuthorizationAttempt;
  t.beginAuthorizationAttempt = beginAuthorizationAttempt;
  t.advanceAttemptPhase = advanceAttemptPhase;
  t.abandonAuthorizationAttempt = abandonAuthorizationAttempt;
  t.describeConnection = describeConnection;
  t.commitConnectionApproval = commitConnectionApproval;
  t.checkSecretTarget = checkSecretTarget;
  t.captureConnectionSecret = captureConnectionSecret;
  t.captureClientSecret = captureClientSecret;
  t.beginDynamicRegistration = beginDynamicRegistration;
  t.applyDynamicRegistration = applyDynamicRegistration;
  t.beginCodeExchange = beginCodeExchange;
  t.finishCodeExchange = finishCodeExchange;
  t.enterAwaitingTokens = enterAwaitingTokens;
  t.clearOAuthOperation = clearOAuthOperation;
  t.markOperationReauthRequired = markOperationReauthRequired;
}

}  // namespace app::mcp
