// Connection summaries, absence proofs and the selection check.
#include <limits>
#include <memory_resource>
#include <new>
#include <span>

#include "app/mcp/mcp_classification.h"
#include "app/mcp/mcp_credentials.h"
#include "app/mcp/mcp_registry_check.h"

namespace app::mcp {
namespace {

// Failures that concern the whole summary, not one server. A secret that is merely missing is no
// error here: it is reported as None with available set to false.
enum class ResolveError : std::uint8_t { None, StoreUnavailable, OutOfMemory };

struct Resolve {
  ResolveError error = ResolveError::None;
  bool available = false;
};

// A linear search by reference. The pointer refers to an element of the list, so it must not be
// kept across an insertion, which may move the elements. Null means the reference was not
// resolved.
const oauth::SecretBytes* findResolvedMcpCredential(std::span<const McpResolvedCredential> list,
                                                    std::string_view ref) {
  for (const McpResolvedCredential& r : list) {
    if (r.credential_ref == ref) return &r.secret;
  }
  return nullptr;
}

// Finds the secret for one reference, reading it at most once when it is found: servers that share
// a reference share the entry in list. A missing secret leaves no entry, so another server naming
// it causes another read.
Resolve resolveMcpCredential(std::string_view ref, const McpCredentialReader& reader,
                             McpList<McpResolvedCredential>& list) {
  if (findResolvedMcpCredential(list, ref) != nullptr) return {ResolveError::None, true};
  if (!reader.available || (reader.read == nullptr && reader.readIn == nullptr)) {
    return {ResolveError::StoreUnavailable, false};
  }
  // The secret goes into the list's memory, the summary's.
  std::pmr::memory_resource* memory = list.get_allocator().resource();
  McpCredentialReadResult read =
      reader.readIn != nullptr ? reader.readIn(reader.context, ref, memory) : reader.read(reader.context, ref);
  // The reader's status codes: 0 found, 1 missing, 2 store unavailable, and anything else is
  // treated as running out of memory.
  switch (read.status) {
    case 0: {
      // An empty or oversized secret counts as missing, so it affects only the servers that use it
      // and the summary goes on.
      if (read.secret.empty() || read.secret.view().size() > kMcpSecretMaxBytes) return {ResolveError::None, false};
      // Made elsewhere: copied into the list's memory (std::bad_alloc when it refuses), and
      // zeroed where it was.
      oauth::SecretBytes secret(memory);
      secret = std::move(read.secret);
      list.push_back({ref, std::move(secret)});
      return {ResolveError::None, true};
    }
    case 1: return {ResolveError::None, false};
    case 2: return {ResolveError::StoreUnavailable, false};
    default: return {ResolveError::OutOfMemory, false};
  }
}

// The references of one server in resolution order.
template <typename F>
void forEachReference(const McpServerRecord& s, F&& f) {
  for (const McpArgumentValue& a : s.transport.arguments) {
    if (a.credential_ref) f(*a.credential_ref);
  }
  for (const McpNamedCredential& e : s.transport.environment) {
    if (e.credential_ref) f(*e.credential_ref);
  }
  for (const McpNamedCredential& h : s.transport.headers) {
    if (h.credential_ref) f(*h.credential_ref);
  }
  if (s.auth.oauth) {
    if (s.auth.oauth->registration.client_secret_ref) f(*s.auth.oauth->registration.client_secret_ref);
    if (const auto& g = s.auth.oauth->grant) {
      f(g->access_token_ref);
      if (g->refresh_token_ref) f(*g->refresh_token_ref);
    }
  }
}

// Accepts tab, 0x20 to 0x7E and 0x80 to 0xFF; carriage return and line feed, which would end a
// header line, are refused, as are NUL and DEL. The cast is needed where char is signed: byte 0xE9
// would be -23 there and fail the comparison with 0x20.
bool isHeaderValue(std::string_view t) {
  if (t.empty()) return false;
  for (const char ch : t) {
    const auto c = static_cast<unsigned char>(ch);
    if (!(c == 0x09 || (c >= 0x20 && c != 0x7F))) return false;
  }
  return true;
}

// The distinct secrets one server carries, for its budget (a scratch list in memory).
struct SecretBudget {
  explicit SecretBudget(std::pmr::memory_resource* memory) : counted(memory) {}
  std::pmr::vector<std::string_view> counted;
  std::uint64_t total = 0;
  bool overflow = false;
  void count(std::string_view secret) {
    for (std::string_view c : counted) {
      if (c == secret) return;
    }
    counted.push_back(secret);
    // Tested by subtraction before adding, as the sum itself would wrap. The flag stays set, so a
    // total that wrapped to a small number can't pass for one within budget.
    if (total > std::numeric_limits<std::uint64_t>::max() - secret.size()) overflow = true;
    total += secret.size();
  }
};

constexpr McpConnectionState state(McpConnectionStateKind k, std::uint8_t defect = 0) {
  return {static_cast<std::uint8_t>(k), defect};
}

// Rule g: the values must be ones the transport can carry, within the server's budget.
McpConnectionState checkResolvedValues(const McpServerRecord& s, std::span<const McpResolvedCredential> resolved,
                                       std::pmr::memory_resource* scratch) {
  SecretBudget budget(scratch);
  const auto value = [&](OptText ref) -> const oauth::SecretBytes* {
    return ref ? findResolvedMcpCredential(resolved, *ref) : nullptr;
  };
  if (s.transport.kind == "streamable_http") {
    for (const McpNamedCredential& h : s.transport.headers) {
      const auto* v = value(h.credential_ref);
      if (v == nullptr || !isHeaderValue(v->view())) return state(McpConnectionStateKind::NeedsCredentials);
      budget.count(v->view());
    }
  } else if (s.transport.kind == "stdio") {
    for (const McpNamedCredential& e : s.transport.environment) {
      const auto* v = value(e.credential_ref);
      // An environment value is a C string, which NUL would cut short. Other control characters
      // are allowed, unlike in a header value.
      if (v == nullptr || v->empty() || v->view().find('\0') != std::string_view::npos) {
        return state(McpConnectionStateKind::NeedsCredentials);
      }
      budget.count(v->view());
    }
  }
  if (s.auth.oauth) {
    const auto& g = s.auth.oauth->grant;
    const OptText refs[3] = {s.auth.oauth->registration.client_secret_ref,
                             g ? OptText(g->access_token_ref) : std::nullopt,
                             g ? g->refresh_token_ref : std::nullopt};
    for (const OptText& ref : refs) {
      // An absent OAuth reference is skipped, whereas a header or environment entry without a
      // reference makes the server need credentials.
      if (!ref) continue;
      const auto* v = value(ref);
      if (v == nullptr || !isHeaderValue(v->view())) return state(McpConnectionStateKind::NeedsCredentials);
      budget.count(v->view());
    }
  }
  if (budget.overflow || budget.counted.size() > kMcpSecretsPerServer || budget.total > kMcpSecretBytesPerServer) {
    return state(McpConnectionStateKind::Invalid, static_cast<std::uint8_t>(McpConnectionDefect::SecretBudget));
  }
  return state(McpConnectionStateKind::Ready);
}

// Adapts the store to the reader's plain function pointer. The kind is passed on as a number, so
// the order of its enumerators has to agree with the status codes that resolveMcpCredential
// switches on.
McpCredentialReadResult readThroughStore(void* context, std::string_view reference) {
  McpCredentialRead r = readMcpCredential(static_cast<const McpCredentialStore*>(context), reference);
  return {std::move(r.secret), static_cast<std::uint8_t>(r.kind)};
}
McpCredentialReadResult readThroughStoreIn(void* context, std::string_view reference,
                                           std::pmr::memory_resource* memory) {
  McpCredentialRead r = readMcpCredential(static_cast<const McpCredentialStore*>(context), reference, memory);
  return {std::move(r.secret), static_cast<std::uint8_t>(r.kind)};
}

}  // namespace

// The context is a plain void pointer, hence the const_cast; both adapters turn it back into a
// pointer to const, so the store is not changed through it. The reader keeps only the pointer, so
// the store must outlive it, and availability is fixed at the moment of this call.
McpCredentialReader mcpCredentialReaderFor(const McpCredentialStore* store) noexcept {
  return {const_cast<McpCredentialStore*>(store), &readThroughStore, store != nullptr && store->platform != nullptr,
          &readThroughStoreIn};
}

bool mcpNameInUse(const McpServerRecord& server, std::string_view reference) noexcept {
  bool used = false;
  forEachReference(server, [&](std::string_view r) { used = used || r == reference; });
  return used;
}

// Settles the cases that concern the whole registry first, then gives each server one state.
// Status tag 2 means no summary could be made, with the second number as the reason: 0 management
// unavailable, 1 recovery required, 2 registry unreadable, 3 credential store unavailable. Tag 0
// means there is no registry, tag 1 a full summary. A refused allocation anywhere in the body ends
// in the handler, so no partial result gets out.
std::expected<McpConnectionSummary, Error> summarizeMcpConnections(std::optional<std::string_view> registryText,
                                                                   bool managementAvailable, bool recoveryRequired,
                                                                   const McpCredentialReader& reader,
                                                                   const StateAllocator& allocator) try {
  McpConnectionSummary summary;
  if (!managementAvailable) {
    summary.status = {2, 0};
    return summary;
  }
  if (recoveryRequired) {
    summary.status = {2, 1};
    return summary;
  }
  if (!registryText) {
    summary.status = {0, 0};
    return summary;
  }
  auto document = readMcpSettingsDocument(*registryText, kMcpRegistryLimits, allocator);
  if (!document) {
    if (document.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
    summary.status = {2, 2};
    return summary;
  }
  // The states and secrets are placed in the document's memory, and the three are handed over
  // together at the end. The budget's working lists use the separate scratch memory, which ends
  // with this call.
  McpListMemory* memory = document->memory();
  StateMemoryResource scratch(allocator);
  McpList<McpConnectionState> states(document->servers.size(), McpConnectionState{}, memory);
  McpList<McpResolvedCredential> resolved(memory);
  for (std::size_t i = 0; i < document->servers.size(); ++i) {
    const McpServerRecord& s = document->servers[i];
    // The first test that applies decides the state, so the order matters: a failing server is
    // Invalid even when disabled, and a disabled one is never reported as unapproved. Secrets are
    // read only for servers that pass all of these tests.
    const McpConnectionCheck check = classifyMcpServerConnection(s, kMcpRegistryLimits);
    if (check.failed) {
      states[i] = state(McpConnectionStateKind::Invalid, check.defect);
      continue;
    }
    if (!s.enabled) {
      states[i] = state(McpConnectionStateKind::Disabled);
      continue;
    }
    if (document->oauth_operation && document->oauth_operation->server_id == s.id) {
      states[i] = state(McpConnectionStateKind::Authorizing);
      continue;
    }
    if (!s.connection_approval) {
      states[i] = state(McpConnectionStateKind::Unapproved);
      continue;
    }
    if (s.auth.oauth && s.auth.oauth->status != kOAuthReady) {
      states[i] = state(s.auth.oauth->status == kOAuthReauthRequired ? McpConnectionStateKind::Authorizing
                                                                     : McpConnectionStateKind::NeedsCredentials);
      continue;
    }
    ResolveError error = ResolveError::None;
    bool allAvailable = true;
    // After an error the remaining references are passed over, since forEachReference can't be
    // stopped. A missing secret is no error, so the walk goes on and later secrets are still read.
    forEachReference(s, [&](std::string_view ref) {
      if (error != ResolveError::None) return;
      const Resolve r = resolveMcpCredential(ref, reader, resolved);
      error = r.error;
      allAvailable = allAvailable && r.available;
    });
    // Without the store nothing can be said of the other servers either, so states already worked
    // out are dropped and a fresh, empty summary is returned.
    if (error == ResolveError::StoreUnavailable) {
      resolved.clear();  // SecretBytes wipe themselves
      McpConnectionSummary unavailable;
      unavailable.status = {2, 3};
      return unavailable;
    }
    if (error == ResolveError::OutOfMemory) return std::unexpected(Error::OutOfMemory);
    states[i] =
        allAvailable ? checkResolvedValues(s, resolved, &scratch) : state(McpConnectionStateKind::NeedsCredentials);
  }
  // Only the secrets a ready server uses stay; the others are wiped as they go.
  McpList<McpResolvedCredential> kept(memory);
  kept.reserve(resolved.size());
  for (McpResolvedCredential& r : resolved) {
    bool used = false;
    for (std::size_t i = 0; i < states.size() && !used; ++i) {
      // State 0 is Ready. A secret shared by a ready server and one that needs credentials is
      // kept; one used only by the latter is not.
      used = states[i].state == 0 && mcpNameInUse(document->servers[i], r.credential_ref);
    }
    if (used) kept.push_back(std::move(r));
  }
  resolved.clear();
  summary.document = std::move(*document);
  summary.documentPresent = true;
  summary.states = std::move(states);
  summary.resolved = std::move(kept);
  summary.status = {1, 0};
  return summary;
} catch (const std::bad_alloc&) {
  return std::unexpected(Error::OutOfMemory);
}

void releaseMcpConnectionSummary(McpConnectionSummary& summary) noexcept {
  // The lists go with their memory (each secret wipes itself), then the document.
  summary.resolved = McpList<McpResolvedCredential>();
  summary.states = McpList<McpConnectionState>();
  summary.document = McpSettingsDocument{};
  summary.documentPresent = false;
}

// Records why each server was or was not ready, for selectionChanged to compare with a later
// registry. An unavailable summary gives a set that is not present, as nothing can be proved from
// it; a missing registry gives a present but empty set, which does prove that there were no
// servers.
std::expected<McpProofSet, Error> buildMcpAbsenceProofs(const McpConnectionSummary& summary) try {
  McpProofSet set;
  if (summary.status.tag == 2) return set;
  set.present = true;
  if (summary.status.tag == 0 || !summary.documentPresent) return set;
  McpListMemory* memory = summary.document.memory();
  set.proofs = McpList<McpServerProof>(memory);
  std::pmr::memory_resource* texts = set.proofs.get_allocator().resource();
  set.proofs.reserve(summary.document.servers.size());
  for (std::size_t i = 0; i < summary.document.servers.size(); ++i) {
    const McpServerRecord& s = summary.document.servers[i];
    McpServerProof p{std::pmr::string(s.id, texts)};
    const McpConnectionState st = summary.states[i];
    if (st.state == 0) {
      p.not_ready = 0;
      p.digest = mcpRuntimeDescriptorFingerprint(s);
    } else {
      p.not_ready = 1;
      // Ready takes state 0, so the other states are numbered from 0 by subtracting 1: states 3
      // and 4 become kinds 2 and 3, whose digests selectionChanged compares.
      p.kind = static_cast<std::uint8_t>(st.state - 1);
      if (st.state == 3 || st.state == 4) p.digest = mcpAuthenticationAbsenceProof(s);
      if (st.state == 5) {
        p.defect = st.defect;
        p.digest = mcpAbsenceProof(s);
      }
    }
    set.proofs.push_back(std::move(p));
  }
  return set;
} catch (const std::bad_alloc&) {
  return std::unexpected(Error::OutOfMemory);
}

namespace {

// Returns true at the first server whose proof no longer holds. The first loop tests each proof
// against the registry, the second looks for servers that no proof names. A null registry is
// treated as one without servers, so a proof of a ready server then counts as changed.
bool selectionChanged(const McpProofSet& proofs, const McpSettingsDocument* registry, const McpRegistryLimits& limits,
                      bool keepSignIns) {
  const std::span<const McpServerRecord> servers =
      registry != nullptr ? std::span<const McpServerRecord>(registry->servers) : std::span<const McpServerRecord>();
  const auto eligible = [&](const McpServerRecord* s) {
    return s != nullptr && s->enabled && !classifyMcpServerConnection(*s, limits).failed;
  };
  for (const McpServerProof& p : proofs.proofs) {
    const McpServerRecord* s = findMcpServerById(servers, p.server_id);
    if (p.not_ready == 0) {
      if (!eligible(s)) return true;
      const OptText status = s->auth.oauth ? OptText(s->auth.oauth->status) : std::nullopt;
      const bool pending = status && (*status == kOAuthReauthRequired || *status == kOAuthAwaitingTokens);
      // Signing in again gives the server a new consent, which its descriptor covers.
      if (!(keepSignIns && pending) && mcpRuntimeDescriptorFingerprint(*s) != p.digest) return true;
      // An approved server stands without OAuth, when signed in, or while a new sign-in is
      // pending. An unapproved one stands only while a sign-in is pending.
      const bool stands = s->connection_approval ? (!status || *status == kOAuthReady || pending) : pending;
      if (!stands) return true;
      continue;
    }
    switch (p.kind) {
      case 0:
        if (s != nullptr && s->enabled) return true;
        break;
      case 1:
        if (s != nullptr && s->enabled && s->connection_approval) return true;
        break;
      case 2:
      case 3:
        if (keepSignIns && s != nullptr && s->auth.oauth && s->auth.oauth->status != kOAuthReady) break;
        // A server that is now disabled, gone or failing is still absent, so only an eligible one
        // with a different digest is a change.
        if (eligible(s) && mcpAuthenticationAbsenceProof(*s) != p.digest) return true;
        break;
      default:
        // A server that failed and now passes is a change, except after a budget defect. That one
        // depends on the secrets' sizes, which the classification is not given, so the server
        // passes it either way and only a different digest tells that its settings changed.
        if (eligible(s) && (p.defect != static_cast<std::uint8_t>(McpConnectionDefect::SecretBudget) ||
                            mcpAbsenceProof(*s) != p.digest))
          return true;
        break;
    }
  }
  for (const McpServerRecord& s : servers) {
    bool named = false;
    for (const McpServerProof& p : proofs.proofs) named = named || p.server_id == s.id;
    if (named) continue;
    // An unnamed server matters only if it could be used: adding a disabled or unapproved one
    // leaves the selection unchanged.
    if (s.enabled && s.connection_approval && (!s.auth.oauth || s.auth.oauth->status == kOAuthReady) &&
        !classifyMcpServerConnection(s, limits).failed)
      return true;
  }
  return false;
}

}  // namespace

// The strict form, in which a renewed sign-in that alters a server's descriptor counts as a
// change; true means changed.
bool classifyMcpSelection(const McpProofSet& proofs, const McpSettingsDocument* registry,
                          const McpRegistryLimits& limits) {
  return selectionChanged(proofs, registry, limits, false);
}

// Differs from the strict form in two places: a ready server whose sign-in is pending skips the
// digest comparison, and one that was waiting for authentication and still isn't signed in is no
// change.
bool mcpSelectionChangedBeyondSignIns(const McpProofSet& proofs, const McpSettingsDocument* registry,
                                      const McpRegistryLimits& limits) {
  return selectionChanged(proofs, registry, limits, true);
}

}  // namespace app::mcp
