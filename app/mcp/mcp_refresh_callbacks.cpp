#include "app/mcp/mcp_refresh_callbacks.h"

#include <algorithm>
#include <limits>
#include <new>
#include <string.h>

#include "app/mcp/mcp_authorization_callbacks.h"
#include "app/mcp/mcp_classification.h"
#include "app/mcp/mcp_commands.h"
#include "app/mcp/mcp_registry_check.h"

namespace app::mcp {
namespace {

constexpr std::uint64_t kAllOnes = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kMaxDemandScopes = 128;
constexpr std::size_t kMaxScopeBytes = 256;

void wipe(std::span<char> s) noexcept { if (!s.empty()) explicit_bzero(s.data(), s.size()); }
void wipe(const std::optional<std::span<char>>& s) noexcept {
  if (s) wipe(*s);
}
std::string_view view(std::span<const char> s) noexcept { return {s.data(), s.size()}; }

bool beingAuthorized(const McpManagementState& m, std::string_view serverId) noexcept {
  return m.activeAuthorization.present && m.activeAuthorization.serverId == serverId;
}

// The binding runs the servers its summary found ready, and only those hold a lease: a server the
// summary names in another state (not approved, its credentials unreadable when the binding was
// built) has no connection to take new tokens, which a refresh would then lose.
bool runsInBinding(const McpManagementState& m, std::string_view serverId) noexcept {
  if (!m.summary.documentPresent) return false;
  const auto& servers = m.summary.document.servers;
  const auto& states = m.summary.states;
  for (std::size_t i = 0; i < servers.size() && i < states.size(); ++i) {
    if (servers[i].id == serverId) return states[i].state == static_cast<std::uint8_t>(McpConnectionStateKind::Ready);
  }
  return false;
}

// A ready grant that can be refreshed: the server enabled and approved, its OAuth state ready
// with a consent and a grant of that consent carrying a refresh token.
bool refreshable(const McpServerRecord& s) noexcept {
  if (!s.enabled || !s.connection_approval || !s.auth.oauth) return false;
  const McpOAuthState& o = *s.auth.oauth;
  return o.status == kOAuthReady && o.consent && o.grant && o.grant->refresh_token_ref &&
         o.grant->consent_epoch == o.consent->epoch && o.grant->token_revision != kAllOnes;
}

// The worker's order copied from a staged document holding the refresh operation into a new
// arena from allocator: status 0 with every text of the order, status 1 (no arena) when the
// operation's server cannot be refreshed. A shortage frees the arena.
std::expected<McpRefreshOrder, Error> buildRefreshOrder(const StateAllocator& allocator,
                                                        const McpSettingsDocument& d) noexcept {
  if (!d.oauth_operation) return McpRefreshOrder{};
  const McpServerRecord* s = findMcpServerById(d.servers, d.oauth_operation->server_id);
  if (s == nullptr || !refreshable(*s)) return McpRefreshOrder{};
  try {
    McpRefreshOrder out(makeStateRecord<StateMemoryResource>(allocator, allocator));
    const McpOAuthState& o = *s->auth.oauth;
    out.operationId.assign(d.oauth_operation->id);
    out.serverId.assign(s->id);
    out.serverUrl.assign(s->transport.url.value_or(""));
    out.resource.assign(o.consent->resource);
    out.issuer.assign(o.consent->issuer);
    out.scopes.reserve(o.consent->scopes.size());
    for (const auto& scope : o.consent->scopes) out.scopes.emplace_back(scope);
    out.clientId.assign(o.registration.client_id.value_or(""));
    out.authMethod.assign(o.registration.token_endpoint_auth_method.value_or(""));
    if (o.registration.client_secret_ref) out.clientSecretRef.emplace(*o.registration.client_secret_ref, out.arena());
    out.refreshTokenRef.assign(*o.grant->refresh_token_ref);
    out.consentEpoch = d.oauth_operation->consent_epoch;
    out.tokenRevision = d.oauth_operation->token_revision.value_or(0);
    out.status = 0;
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// A scope token of a demand: 1 to 256 bytes of the characters RFC 6749 allows.
bool isScopeToken(std::string_view s) noexcept {
  if (s.empty() || s.size() > kMaxScopeBytes) return false;
  return std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == 0x21 || (c >= 0x23 && c <= 0x5B) || (c >= 0x5D && c <= 0x7E);
  });
}

// The demanded scopes, when they are given, few enough, well formed and strictly ascending.
std::span<const std::pmr::string> usableScopes(const McpDemandReview& d) noexcept {
  if (!d.scopesGiven || d.scopes.size() > kMaxDemandScopes) return {};
  for (std::size_t i = 0; i < d.scopes.size(); ++i) {
    if (!isScopeToken(d.scopes[i])) return {};
    if (i > 0 && !(d.scopes[i - 1] < d.scopes[i])) return {};
  }
  return d.scopes;
}

// The memory of the authority's entries: the list's own, made over allocator (the registry's)
// when the list has none yet. std::bad_alloc when it cannot be made; the list is then as it was.
std::pmr::memory_resource* reauthMemory(McpAuthority& a, const StateAllocator& allocator) {
  auto& entries = a.pendingReauthorizations;
  if (entries.get_allocator().memory() == nullptr) {
    McpListMemory* memory = McpListMemory::make(allocator);
    McpList<McpReauthScopeEntry> list(memory);
    memory->release();  // the list holds it now
    list.reserve(entries.size());
    for (McpReauthScopeEntry& e : entries) list.push_back(std::move(e));
    entries = std::move(list);
  }
  return entries.get_allocator().resource();
}

// A list left without entries gives its room and its memory back.
void dropEmptyReauthList(McpAuthority& a) noexcept {
  if (a.pendingReauthorizations.empty()) a.pendingReauthorizations = McpList<McpReauthScopeEntry>();
}

// The entry to keep for the server's next authorization, or none when the one kept under the same
// epoch already asks for every demanded scope. The entry is made in the memory of the authority's
// list (over allocator), which also has room for it afterwards, so storing it cannot fail; the
// lists merged are scratch views in memory from allocator.
std::expected<std::optional<McpReauthScopeEntry>, Error> prepareReauthScopes(const StateAllocator& allocator,
                                                                             McpAuthority& a,
                                                                             std::string_view serverId,
                                                                             std::uint64_t epoch,
                                                                             std::span<const std::pmr::string> demanded) {
  // The list's memory and room first: making them moves the entries, and with them the texts
  // a short id or scope holds in itself.
  const auto found = findReauthScopes(a.pendingReauthorizations, serverId);
  std::pmr::memory_resource* memory = reauthMemory(a, allocator);
  auto& entries = a.pendingReauthorizations;
  // A full list grows by half again (n + 1 + (n + 1) / 2 + 1 entries), so that entries for one
  // server after another do not move the list at every new one.
  if (!found && entries.size() == entries.capacity()) {
    const std::size_t n = entries.size();
    entries.reserve((n + 1) + (n + 1) / 2 + 1);
  }
  StateMemoryResource scratch(allocator);
  std::pmr::vector<std::string_view> kept(&scratch);
  if (found) {
    const McpReauthScopeEntry& e = entries[*found];
    if (e.consentEpoch == epoch) {
      const bool covered = std::all_of(demanded.begin(), demanded.end(), [&](const std::pmr::string& s) {
        return std::find(e.scopes.begin(), e.scopes.end(), std::string_view(s)) != e.scopes.end();
      });
      if (covered) return std::optional<McpReauthScopeEntry>();
      kept.assign(e.scopes.begin(), e.scopes.end());
    }
  }
  const std::pmr::vector<std::string_view> asked(demanded.begin(), demanded.end(), &scratch);
  std::optional<McpReauthScopeEntry> entry(
      McpReauthScopeEntry{std::pmr::string(serverId, memory), epoch, std::pmr::vector<std::pmr::string>(memory)});
  if (auto merged = mergeScopesInto(kept, asked, kMaxDemandScopes, entry->scopes); !merged) {
    return std::unexpected(merged.error());
  }
  return entry;
}

// Takes no memory: the entry and the list's room were made by prepareReauthScopes.
void storeReauthScopes(McpAuthority& a, McpReauthScopeEntry entry) noexcept {
  auto& entries = a.pendingReauthorizations;
  if (auto i = findReauthScopes(entries, entry.serverId)) {
    // Rebuilt rather than assigned: a move takes the entry's memory along, an assignment between
    // entries of two memories would copy.
    entries[*i].~McpReauthScopeEntry();
    ::new (&entries[*i]) McpReauthScopeEntry(std::move(entry));
  } else {
    entries.push_back(std::move(entry));
  }
}

// A committed change of a server: the authority pumped, a wake owed to a deferred demand sent.
void afterServerCommit(McpManagementState& m) noexcept {
  pumpMcpAuthority(m);
  McpAuthority& a = m.authority;
  if (m.wakePending && !m.shuttingDown && a.notifier.notify != nullptr && a.notifier.notify(a.notifier.context)) {
    m.wakePending = false;
  }
}

McpRegistryCommit emptyCommit() { return McpRegistryCommit{}; }

}  // namespace

McpRefreshOrder& McpRefreshOrder::operator=(McpRefreshOrder&& other) noexcept {
  // The texts keep the arena they were made in: the order is rebuilt around the other's.
  if (this != &other) {
    this->~McpRefreshOrder();
    ::new (this) McpRefreshOrder(std::move(other));
  }
  return *this;
}

McpRefreshDeadline nextRefreshDeadline(McpManagementState& m) noexcept {
  McpRefreshDeadline out;
  const McpRegistryState& r = m.registry;
  if (!m.present || m.shuttingDown || !r.loaded) return out;
  (void)refreshMcpRuntimeView(m);
  if (r.recovery != 0 || r.document.oauth_operation) return out;
  const McpServerRecord* due = nullptr;
  for (const McpServerRecord& s : r.document.servers) {
    if (!s.enabled || !s.connection_approval || !s.auth.oauth || beingAuthorized(m, s.id)) continue;
    const McpOAuthState& o = *s.auth.oauth;
    if (s.auth.kind == "oauth" && o.status != kOAuthReady) continue;
    if (!o.grant || !o.grant->refresh_token_ref || !o.grant->expires_at_unix_ms) continue;
    if (due == nullptr || *o.grant->expires_at_unix_ms < *due->auth.oauth->grant->expires_at_unix_ms) due = &s;
  }
  if (due == nullptr) return out;
  if (!out.serverId.assign(due->id)) return McpRefreshDeadline{};
  out.dueMs = *due->auth.oauth->grant->expires_at_unix_ms;
  out.present = true;
  return out;
}

McpOperationStage stageRefreshOperation(McpManagementState& m, std::uint64_t generation, std::string_view serverId) {
  const McpRegistryState& r = m.registry;
  if (r.recovery != 0 || generation == kAllOnes || !r.loaded || r.document.generation != generation) return {};
  const McpServerRecord* s = findMcpServerById(r.document.servers, serverId);
  if (s == nullptr || !refreshable(*s)) return {};
  const auto id = newOAuthOperationId(r);
  if (!id) return {};
  const McpOAuthState& o = *s->auth.oauth;
  McpOAuthOperation op;
  op.id = id->view();
  op.kind = kOpRefresh;
  op.server_id = s->id;
  op.connection_fingerprint = s->connection_approval->fingerprint;
  op.consent_fingerprint = o.consent->fingerprint;
  op.consent_epoch = o.consent->epoch;
  op.token_revision = o.grant->token_revision;
  return stageOAuthOperation(r, generation, op);
}

McpRefreshOrder beginDueRefresh(McpManagementState& m, std::string_view serverId) noexcept {
  McpRefreshOrder out;
  const McpRegistryState& r = m.registry;
  if (!m.present || m.shuttingDown || !m.runtimeReady || m.commitPending != 0 || m.runtimeRebindState == 1 ||
      beingAuthorized(m, serverId) || !r.loaded || r.recovery != 0 || m.refreshHold) {
    foldMcpChangeFlag(m);
    return out;
  }
  try {
    if (refreshMcpRuntimeView(m) != 0 || !runsInBinding(m, serverId)) {
      foldMcpChangeFlag(m);
      return out;
    }
    McpOperationStage stage = stageRefreshOperation(m, r.document.generation, serverId);
    if (stage.error) {
      out.error = stage.error;
      foldMcpChangeFlag(m);
      return out;
    }
    if (!stage.ready) {
      foldMcpChangeFlag(m);
      return out;
    }
    // Only a candidate the running configuration still accepts is recorded (the class that
    // says a catalog is merely not held yet accepts it).
    auto assessed = assessMcpCommitCandidate(m, stage.candidate);
    if (!assessed) {
      out.error = assessed.error();
      foldMcpChangeFlag(m);
      return out;
    }
    const bool accepted = assessed->tag == 0 || (assessed->authorityClass != McpAuthorityClass::stale &&
                                                 assessed->authorityClass != McpAuthorityClass::unavailable);
    freeMcpSelection(assessed->selection, assessed->tag);
    if (!accepted) {
      foldMcpChangeFlag(m);
      return out;
    }
    // The order is copied from the staged document before anything is written, so that a
    // shortage while copying leaves no operation behind in "registry.json".
    auto order = buildRefreshOrder(m.registry.allocator, stage.candidate);
    if (!order) {
      out.error = order.error();
      foldMcpChangeFlag(m);
      return out;
    }
    const McpOperationAnswer written = applyOperationCommit(m, stage);
    // Saved is decided by the registry: a shortage after the save still leaves the operation
    // there, and the worker's order is what closes it again.
    const auto& op = m.registry.document.oauth_operation;
    const bool saved = m.registry.loaded && op && op->id == order->operationId;
    if (order->status == 0 && saved && (written.code == 0 || written.error)) {
      out = std::move(*order);
    } else if (written.error) {
      out.error = written.error;
    } else if (written.code == 2) {
      out.status = 2;
    }
  } catch (const std::bad_alloc&) {
    out = McpRefreshOrder{};
    out.error = Error::OutOfMemory;
  }
  foldMcpChangeFlag(m);
  return out;
}

std::expected<McpMutationOutcome, Error> applyRefreshResult(McpManagementState& m, const McpRefreshResult& q,
                                                            McpRefreshCompletion* completion) noexcept {
  struct Wipe {
    const McpRefreshResult& q;
    ~Wipe() {
      wipe(q.accessToken);
      wipe(q.refreshToken);
    }
  } wiped{q};
  if (!m.present) return McpMutationOutcome::rejected;
  const McpRegistryState& r = m.registry;
  auto refuse = [&] {
    foldMcpChangeFlag(m);
    return std::expected<McpMutationOutcome, Error>(McpMutationOutcome::rejected);
  };
  if (m.shuttingDown || m.commitPending != 0 || !r.loaded || r.recovery != 0) return refuse();
  if (!isStorableOAuthSecret(view(q.accessToken)) || (q.expiryPresent && q.expiresAtMs == 0)) return refuse();
  if (q.refreshToken && !isStorableOAuthSecret(view(*q.refreshToken))) return refuse();
  McpRegistryCommit stage;
  try {
    const auto& op = r.document.oauth_operation;
    if (!op || op->id != q.operationId || op->server_id != q.serverId || op->kind != kOpRefresh ||
        r.document.generation == kAllOnes || !op->token_revision) {
      return refuse();
    }
    const McpServerIndex index = findMcpServer(r.document.servers, q.serverId);
    if (!index.found) return refuse();
    const McpServerRecord& stored = r.document.servers[index.index];
    if (!stored.connection_approval || !stored.auth.oauth) return refuse();
    const McpOAuthState& o = *stored.auth.oauth;
    if (!o.consent || !o.grant || o.status != kOAuthReady || !o.grant->refresh_token_ref ||
        o.grant->consent_epoch != op->consent_epoch || o.consent->epoch != op->consent_epoch ||
        o.grant->token_revision != *op->token_revision || o.grant->token_revision == kAllOnes ||
        stored.connection_approval->fingerprint != op->connection_fingerprint ||
        o.consent->fingerprint != op->consent_fingerprint) {
      return refuse();
    }
    const auto accessLocator = newCredentialLocator(r, r.document.servers);
    std::optional<McpIdText> refreshLocator;
    if (accessLocator && q.refreshToken) refreshLocator = newCredentialLocatorExcept(r, r.document.servers, *accessLocator);
    if (!accessLocator || (q.refreshToken && !refreshLocator)) return refuse();
    McpServerRecord candidate = stored;
    McpOAuthGrant& g = *candidate.auth.oauth->grant;
    g.token_revision = o.grant->token_revision + 1;
    g.access_token_ref = accessLocator->view();
    if (refreshLocator) g.refresh_token_ref = refreshLocator->view();
    g.expires_at_unix_ms.reset();
    if (q.expiryPresent) g.expires_at_unix_ms = q.expiresAtMs;
    if (classifyMcpServerConnection(candidate, r.limits).failed) return refuse();
    const McpLocatedSecret secrets[2] = {{accessLocator->view(), view(q.accessToken)},
                                         {refreshLocator ? refreshLocator->view() : std::string_view(),
                                          q.refreshToken ? view(*q.refreshToken) : std::string_view()}};
    stage = buildCredentialCommit(r, index.index, candidate, std::span(secrets, refreshLocator ? 2 : 1));
  } catch (const std::bad_alloc&) {
    foldMcpChangeFlag(m);
    return std::unexpected(Error::OutOfMemory);
  }
  wipe(q.accessToken);
  wipe(q.refreshToken);
  if (stage.error) {
    const Error e = *stage.error;
    releaseMcpCommitState(stage);
    foldMcpChangeFlag(m);
    return std::unexpected(e);
  }
  auto outcome = applyMcpRegistryMutation(m, stage);
  if (outcome && *outcome != McpMutationOutcome::rejected && *outcome != McpMutationOutcome::indeterminate &&
      m.registry.recovery != 2) {
    if (completion != nullptr) installRefreshedSecret(*completion);
    afterServerCommit(m);
    m.revisionBumpPending = true;
  }
  foldMcpChangeFlag(m);
  return outcome;
}

bool scopesExceedGrant(std::span<const std::pmr::string> demanded, std::span<const std::string_view> granted) noexcept {
  return std::any_of(demanded.begin(), demanded.end(), [&](const std::pmr::string& s) {
    return std::find(granted.begin(), granted.end(), std::string_view(s)) == granted.end();
  });
}

McpRegistryCommit stageReauthorizationRequired(const McpRegistryState& r, std::uint64_t expected,
                                               std::string_view serverId, std::uint64_t consentEpoch,
                                               std::uint64_t tokenRevision) {
  if (r.recovery != 0 || expected == kAllOnes || !r.loaded || r.document.generation != expected) return emptyCommit();
  const auto& op = r.document.oauth_operation;
  if (op && op->server_id == serverId) return emptyCommit();
  const McpServerIndex index = findMcpServer(r.document.servers, serverId);
  if (!index.found) return emptyCommit();
  const McpServerRecord& s = r.document.servers[index.index];
  if (!s.enabled || s.transport.kind != "streamable_http" || s.auth.kind != "oauth" || !s.auth.oauth) return emptyCommit();
  const McpOAuthState& o = *s.auth.oauth;
  if (o.status != kOAuthReady || !o.consent || !o.grant || o.consent->epoch != consentEpoch ||
      o.grant->consent_epoch != consentEpoch || o.grant->token_revision != tokenRevision) {
    return emptyCommit();
  }
  McpSettingsDocument candidate = r.document;
  candidate.generation = expected + 1;
  McpOAuthState& next = *candidate.servers[index.index].auth.oauth;
  next.status = kOAuthReauthRequired;
  next.grant.reset();
  return stageMcpServerEdit(r, expected, candidate);
}

std::expected<std::uint8_t, Error> applyReauthorizationDemand(McpManagementState& m, const McpDemandReview& d) noexcept {
  // A list whose memory was made here for an entry that was then not stored gives it back.
  struct DropEmpty {
    McpAuthority& a;
    bool hadMemory;
    ~DropEmpty() {
      if (!hadMemory) dropEmptyReauthList(a);
    }
  } dropEmpty{m.authority, m.authority.pendingReauthorizations.get_allocator().memory() != nullptr};
  if (!m.present || m.shuttingDown) return std::uint8_t{3};
  if (m.commitPending != 0 || m.runtimeRebindState == 1 || beingAuthorized(m, d.serverId)) {
    m.wakePending = true;
    return std::uint8_t{2};
  }
  McpRegistryState& r = m.registry;
  if (!r.loaded) return std::uint8_t{3};
  const std::span<const std::pmr::string> demanded = usableScopes(d);
  try {
    (void)refreshMcpRuntimeView(m);
    if (r.recovery != 0) return std::uint8_t{3};
    const auto& op = r.document.oauth_operation;
    if (op && op->server_id == d.serverId) return std::uint8_t{3};
    const McpServerRecord* s = findMcpServerById(r.document.servers, d.serverId);
    if (s == nullptr || !s->auth.oauth || !s->auth.oauth->consent || s->auth.oauth->consent->epoch != d.consentEpoch) {
      return std::uint8_t{1};
    }
    const McpOAuthState& o = *s->auth.oauth;
    const bool beyond = scopesExceedGrant(demanded, o.consent->scopes);
    std::optional<McpReauthScopeEntry> entry;
    auto prepare = [&]() -> std::optional<Error> {
      if (demanded.empty()) return std::nullopt;
      auto prepared = prepareReauthScopes(m.registry.allocator, m.authority, d.serverId, d.consentEpoch, demanded);
      if (!prepared) return prepared.error();
      entry = std::move(*prepared);
      return std::nullopt;
    };
    if (o.status == kOAuthReauthRequired) {
      if (auto e = prepare()) {
        foldMcpChangeFlag(m);
        return std::unexpected(*e);
      }
      if (entry) {
        storeReauthScopes(m.authority, std::move(*entry));
        m.revisionBumpPending = true;
      }
      foldMcpChangeFlag(m);
      return std::uint8_t{0};
    }
    const bool current = o.grant && o.grant->consent_epoch == d.consentEpoch &&
                         (beyond ? o.grant->token_revision >= d.tokenRevision : o.grant->token_revision == d.tokenRevision);
    if (o.status != kOAuthReady || !current) return std::uint8_t{1};
    if (auto e = prepare()) {
      foldMcpChangeFlag(m);
      return std::unexpected(*e);
    }
    McpRegistryCommit stage =
        stageReauthorizationRequired(r, r.document.generation, d.serverId, d.consentEpoch, o.grant->token_revision);
    if (stage.error) {
      const Error e = *stage.error;
      releaseMcpCommitState(stage);
      foldMcpChangeFlag(m);
      return std::unexpected(e);
    }
    auto outcome = applyMcpRegistryMutation(m, stage);
    if (!outcome) {
      foldMcpChangeFlag(m);
      return std::unexpected(outcome.error());
    }
    std::uint8_t code = 4;
    if (*outcome == McpMutationOutcome::saved || *outcome == McpMutationOutcome::savedRecoveryRequired) {
      code = 0;
      afterServerCommit(m);
    } else if (*outcome == McpMutationOutcome::rejected) {
      code = 3;
    }
    if (entry && code != 3) storeReauthScopes(m.authority, std::move(*entry));
    foldMcpChangeFlag(m);
    return code;
  } catch (const std::bad_alloc&) {
    foldMcpChangeFlag(m);
    return std::unexpected(Error::OutOfMemory);
  }
}

McpRefreshCallbacks mcpRefreshCallbacksFor(McpAuthorizationRuntime& runtime, const McpRefreshWake& wake) noexcept {
  McpRefreshCallbacks c;
  c.allocator = runtime.allocator;
  c.io = runtime.io;
  c.context = runtime.context;
  c.nextRefreshDeadline = nextRefreshDeadline;
  c.beginDueRefresh = beginDueRefresh;
  c.applyRefreshResult = applyRefreshResult;
  c.applyReauthorizationDemand = applyReauthorizationDemand;
  // The same two functions that close the authorization runtime's registry operations.
  c.clearOAuthOperation = runtime.clearOAuthOperation;
  c.markOperationReauthRequired = runtime.markOperationReauthRequired;
  c.credentialStore = runtime.credentialStore;
  c.leases = &runtime.leases;
  c.demandLeases = &runtime.demandLeases;
  c.hostContext = runtime.host.hostContext;
  c.readClock = runtime.host.readClock;
  c.armRefreshWake = wake.armRefreshWake;
  c.cancelRefreshWake = wake.cancelRefreshWake;
  c.wakeMainLoop = runtime.host.wakeMainLoop;
  c.present = runtime.context != nullptr;
  return c;
}

}  // namespace app::mcp
