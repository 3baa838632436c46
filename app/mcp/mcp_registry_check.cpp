/*
 * Decides whether a settings document is consistent as a whole, and computes the fingerprints that
 * tie a pending OAuth operation to its server and consent. Document validation checks versions and
 * limits first, then the pending operation if there is one, then the identity of each server, and
 * last the total of credential references. The operation check looks up its server, recomputes the
 * approval digest from the record and compares it with the stored texts, so a record changed after
 * its approval no longer passes. Nothing here changes the document; a failed check yields false
 * with no reason given.
 */
#include "app/mcp/mcp_registry_check.h"

#include <limits>

#include "app/mcp/mcp_classification.h"

namespace app::mcp {
namespace {

// Letters, digits, '_' and '-' only, in ASCII whatever the locale. Empty text fails, so a bound of
// 0 refuses everything.
bool isIdText(std::string_view t, std::uint64_t maxBytes) {
  if (t.empty() || t.size() > maxBytes) return false;
  for (const char ch : t) {
    const auto c = static_cast<unsigned char>(ch);
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  }
  return true;
}

// Steps 5 to 18: the operation agrees with the server it names.
bool validOperation(const McpSettingsDocument& d, const McpRegistryLimits& limits) {
  // The caller has already made sure that an operation is present.
  const McpOAuthOperation& op = *d.oauth_operation;
  if (!isIdText(op.id, limits.bound(3)) || !isIdText(op.server_id, limits.bound(3))) return false;
  if (op.kind != kOpDynamicRegistration && op.kind != kOpCodeExchange && op.kind != kOpRefresh) return false;
  if (!isFingerprintText(op.connection_fingerprint) || !isFingerprintText(op.consent_fingerprint)) return false;
  if (op.consent_epoch == 0) return false;
  const McpServerRecord* s = findMcpServerById(d.servers, op.server_id);
  if (s == nullptr || !s->connection_approval) return false;
  if (s->connection_approval->fingerprint != op.connection_fingerprint) return false;
  char recomputed[64];
  // Equality of the two stored texts is not enough: both could be stale. The digest of the record
  // as it stands now has to match as well. The buffer has no terminator, hence the explicit length
  // of 64.
  digestHexInto(mcpConnectionApprovalDigest(*s), recomputed);
  if (op.connection_fingerprint != std::string_view(recomputed, 64)) return false;
  if (!s->auth.oauth) return false;
  if (classifyMcpServerConnection(*s, limits).failed) return false;
  const McpOAuthState& o = *s->auth.oauth;
  // At this stage the client has no id yet and its credential revision is still 0. The consent
  // exists only as a draft, so the epoch is checked through the draft's fingerprint rather than
  // against a stored consent.
  if (op.kind == kOpDynamicRegistration) {
    if (o.registration.kind != "dynamic_registration" || o.registration.client_id ||
        o.registration.client_credential_revision != 0 || !op.consent_draft ||
        !isValidConsentDraft(*op.consent_draft, limits))
      return false;
    // Into a buffer of its own: the check allocates nothing.
    char fingerprint[64];
    if (!mcpOAuthConsentDraftFingerprintInto(*s, op.consent_epoch, *op.consent_draft, fingerprint) ||
        op.consent_fingerprint != std::string_view(fingerprint, 64))
      return false;
  } else if (op.kind == kOpCodeExchange) {
    if (o.status != kOAuthAwaitingTokens) return false;
  } else if (o.status != kOAuthReady) {
    return false;
  }
  // A refresh must name a revision other than 0, and the other kinds must name none. This also
  // makes the dereference of the revision further down valid.
  if (op.kind == kOpRefresh) {
    if (!op.token_revision || *op.token_revision == 0) return false;
  } else if (op.token_revision) {
    return false;
  }
  if (op.kind != kOpDynamicRegistration) {
    if (op.consent_draft || !o.consent || o.consent->epoch != op.consent_epoch ||
        o.consent->fingerprint != op.consent_fingerprint)
      return false;
  }
  // Binds the refresh to the tokens it was started for: an operation for revision 2 fails once the
  // grant is at 3.
  if (op.kind == kOpRefresh && (!o.grant || o.grant->token_revision != *op.token_revision)) return false;
  return true;
}

// The digest of a draft for a server that has an OAuth record.
Digest consentDraftDigest(const McpServerRecord& server, std::uint64_t consentEpoch,
                          const McpOAuthConsentDraft& draft) noexcept {
  // The connection's approval digest goes in first, so a change to the connection also changes the
  // draft's fingerprint. The order of the feeds is part of the result and must stay the same
  // wherever fingerprints are compared.
  char approval[64];
  digestHexInto(mcpConnectionApprovalDigest(server), approval);
  FingerprintStream f(kMcpOAuthConsentDraftTag);
  f.feedText(std::string_view(approval, 64));
  f.feedText(server.auth.oauth->registration.kind);
  f.feedInteger(consentEpoch);
  f.feedText(draft.resource);
  f.feedText(draft.issuer);
  // The count precedes the scopes, so the digest fixes where the list ends and the redirect URI
  // begins.
  f.feedInteger(draft.scopes.size());
  for (std::string_view scope : draft.scopes) f.feedText(scope);
  f.feedText(draft.redirect_uri);
  return f.finish();
}

}  // namespace

// 64 lowercase hex digits, the text of a 32-byte digest. Uppercase is refused, so that plain text
// comparison of fingerprints is enough.
bool isFingerprintText(std::string_view text) noexcept {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The result points into the given span and is valid only as long as those records stay in place;
// null means no match.
const McpServerRecord* findMcpServerById(std::span<const McpServerRecord> servers, std::string_view id) noexcept {
  for (const McpServerRecord& s : servers) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

std::optional<McpServerRecord> copyMcpServerById(std::span<const McpServerRecord> servers, std::string_view id) {
  const McpServerRecord* s = findMcpServerById(servers, id);
  if (s == nullptr) return std::nullopt;
  return *s;
}

bool isValidConsentDraft(const McpOAuthConsentDraft& d, const McpRegistryLimits& limits) noexcept {
  if (!isAllowedMcpUrl(d.resource, limits.bound(20)) || !isAllowedOAuthIssuer(d.issuer, limits.bound(20)) ||
      !isAllowedMcpUrl(d.redirect_uri, limits.bound(20)))
    return false;
  if (d.scopes.size() > limits.bound(18)) return false;
  for (std::size_t i = 0; i < d.scopes.size(); ++i) {
    if (!isMcpScopeToken(d.scopes[i], limits.bound(19))) return false;
    // Strictly ascending, which rules out duplicates too: "mcp:read", "mcp:write" passes, while
    // the reverse order or "mcp:read" twice fails. One set of scopes thus has one order and one
    // fingerprint.
    if (i > 0 && !(d.scopes[i - 1] < d.scopes[i])) return false;
  }
  return true;
}

std::optional<McpFingerprintText> mcpOAuthConsentDraftFingerprint(const McpServerRecord& server,
                                                                  std::uint64_t consentEpoch,
                                                                  const McpOAuthConsentDraft& draft) noexcept {
  if (!server.auth.oauth) return std::nullopt;
  return McpFingerprintText(consentDraftDigest(server, consentEpoch, draft));
}

// Writes exactly 64 characters without a terminator, and leaves out untouched when it returns
// false.
bool mcpOAuthConsentDraftFingerprintInto(const McpServerRecord& server, std::uint64_t consentEpoch,
                                         const McpOAuthConsentDraft& draft, char (&out)[64]) noexcept {
  if (!server.auth.oauth) return false;
  digestHexInto(consentDraftDigest(server, consentEpoch, draft), out);
  return true;
}

bool validateMcpSettingsDocument(const McpSettingsDocument& d, const McpRegistryLimits& limits) noexcept {
  if (d.schema_version != 2 || d.generation == 0) return false;
  if (limits.bound(1) == 0 || d.servers.size() > limits.bound(1)) return false;
  if (limits.bound(2) == 0 || limits.bound(5) == 0 || limits.bound(15) == 0 || limits.bound(16) == 0) return false;
  // Runs before ids are known to be unique, so it judges the first server with the id; a duplicate
  // still fails the document below.
  if (d.oauth_operation && !validOperation(d, limits)) return false;
  for (std::size_t i = 0; i < d.servers.size(); ++i) {
    const McpServerRecord& s = d.servers[i];
    if (!isIdText(s.id, limits.bound(3)) || !isIdText(s.namespace_, limits.bound(5))) return false;
    if (s.tools.size() > limits.bound(2)) return false;
    // Each server is compared only with those before it, which covers every pair once. A shared id
    // or a shared namespace is enough to fail.
    for (std::size_t j = 0; j < i; ++j) {
      if (d.servers[j].id == s.id || d.servers[j].namespace_ == s.namespace_) return false;
    }
  }
  std::uint64_t references = 0;
  for (const McpServerRecord& s : d.servers) {
    for (const McpArgumentValue& a : s.transport.arguments) references += a.credential_ref ? 1 : 0;
    for (const McpNamedCredential& e : s.transport.environment) references += e.credential_ref ? 1 : 0;
    for (const McpNamedCredential& h : s.transport.headers) references += h.credential_ref ? 1 : 0;
    if (s.auth.oauth) {
      references += s.auth.oauth->registration.client_secret_ref ? 1 : 0;
      // A grant counts one reference for its access token and one more if it has a refresh token.
      // A server with one header credential, a client secret and such a grant adds 1 + 1 + 2 = 4.
      if (s.auth.oauth->grant) references += 1 + (s.auth.oauth->grant->refresh_token_ref ? 1 : 0);
    }
  }
  // Each server holds far fewer than 2^64 references, so the sum cannot wrap.
  return references <= limits.bound(12);
}

}  // namespace app::mcp
