/*
 * Compares registry records field by field and gathers the credential references that a list of
 * servers uses. Small eq overloads handle the nested parts, listEqual applies them to lists, and
 * the public comparisons build on both, so comparing two servers reaches down through their OAuth
 * state to the grant. The comparisons only read their arguments; collectMcpCredentialLocators
 * instead appends to the caller's list.
 */
#include "app/mcp/mcp_registry_compare.h"

#include <new>

#include "app/mcp/mcp_classification.h"

namespace app::mcp {
namespace {

bool eq(const McpArgumentValue& a, const McpArgumentValue& b) {
  return a.literal == b.literal && a.credential_ref == b.credential_ref;
}
bool eq(const McpNamedCredential& a, const McpNamedCredential& b) {
  return a.name == b.name && a.credential_ref == b.credential_ref;
}
// This overload and the two above must stand before listEqual. The template finds them by ordinary
// lookup where it is defined; the later lookup by argument type does not reach into an unnamed
// namespace.
bool eq(std::string_view a, std::string_view b) { return a == b; }

template <typename T>
bool listEqual(const McpList<T>& a, const McpList<T>& b) {
  // Equal sizes are settled first, which keeps b[i] in range below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!eq(a[i], b[i])) return false;
  }
  return true;
}

bool eq(const McpOAuthRegistration& a, const McpOAuthRegistration& b) {
  return a.kind == b.kind && a.issuer == b.issuer && a.client_id == b.client_id &&
         a.token_endpoint_auth_method == b.token_endpoint_auth_method &&
         a.client_credential_revision == b.client_credential_revision && a.client_secret_ref == b.client_secret_ref;
}
bool eq(const McpOAuthConsent& a, const McpOAuthConsent& b) {
  return a.epoch == b.epoch && a.fingerprint == b.fingerprint && a.resource == b.resource && a.issuer == b.issuer &&
         listEqual(a.scopes, b.scopes) && a.redirect_uri == b.redirect_uri &&
         a.client_credential_revision == b.client_credential_revision;
}
bool eq(const McpOAuthGrant& a, const McpOAuthGrant& b) {
  // The expiry and token revision count too, so renewed tokens make a different grant even under
  // unchanged references.
  return a.consent_epoch == b.consent_epoch && a.token_revision == b.token_revision &&
         a.access_token_ref == b.access_token_ref && a.refresh_token_ref == b.refresh_token_ref &&
         a.expires_at_unix_ms == b.expires_at_unix_ms;
}
bool eq(const McpOAuthState& a, const McpOAuthState& b) {
  // Presence is compared before content. Once both sides agree on it, testing a alone is enough to
  // read b: two absent consents skip eq and count as equal.
  return a.status == b.status && eq(a.registration, b.registration) &&
         a.consent.has_value() == b.consent.has_value() && (!a.consent || eq(*a.consent, *b.consent)) &&
         a.grant.has_value() == b.grant.has_value() && (!a.grant || eq(*a.grant, *b.grant));
}

}  // namespace

bool mcpServerAuthEqual(const McpServerAuth& a, const McpServerAuth& b) noexcept {
  return a.kind == b.kind && a.oauth.has_value() == b.oauth.has_value() && (!a.oauth || eq(*a.oauth, *b.oauth));
}

bool mcpConnectionApprovalEqual(const std::optional<McpConnectionApproval>& a,
                                const std::optional<McpConnectionApproval>& b) noexcept {
  // Two approvals are equal by fingerprint alone, and two absent ones are equal as well.
  return a.has_value() == b.has_value() && (!a || a->fingerprint == b->fingerprint);
}

bool mcpConsentDraftEqual(const std::optional<McpOAuthConsentDraft>& a,
                          const std::optional<McpOAuthConsentDraft>& b) noexcept {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->resource == b->resource && a->issuer == b->issuer && a->redirect_uri == b->redirect_uri &&
         listEqual(a->scopes, b->scopes);
}

bool mcpOAuthOperationEqual(const std::optional<McpOAuthOperation>& a,
                            const std::optional<McpOAuthOperation>& b) noexcept {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->id == b->id && a->kind == b->kind && a->server_id == b->server_id &&
         a->connection_fingerprint == b->connection_fingerprint && a->consent_fingerprint == b->consent_fingerprint &&
         a->consent_epoch == b->consent_epoch && a->token_revision == b->token_revision &&
         mcpConsentDraftEqual(a->consent_draft, b->consent_draft);
}

bool mcpServerSettingsEqual(const McpServerRecord& a, const McpServerRecord& b) noexcept {
  const McpTransportSettings& x = a.transport;
  const McpTransportSettings& y = b.transport;
  // The transport fields are compared whatever the kind, so a different url counts even between
  // two stdio records. Auth is included, so a change of grant also makes the settings differ.
  return a.id == b.id && a.namespace_ == b.namespace_ && a.display_name == b.display_name && a.enabled == b.enabled &&
         a.negotiation == b.negotiation && a.timeout_ms == b.timeout_ms && x.kind == y.kind &&
         x.command == y.command && x.cwd == y.cwd && x.url == y.url && listEqual(x.arguments, y.arguments) &&
         listEqual(x.environment, y.environment) && listEqual(x.headers, y.headers) &&
         mcpServerAuthEqual(a.auth, b.auth) && mcpConnectionApprovalEqual(a.connection_approval, b.connection_approval) &&
         listEqual(a.tools, b.tools);
}

std::expected<void, Error> collectMcpCredentialLocators(std::span<const McpServerRecord> servers,
                                                        std::pmr::vector<std::string_view>& locators,
                                                        std::uint64_t maxBytes) noexcept {
  // The scan covers what the list held on entry as well, so calls for several server lists can
  // share one list. If it holds x and the servers use x, y and y, it ends as x, y.
  const auto add = [&](const OptText& ref) {
    if (!ref || !isMcpCredentialReference(*ref, maxBytes)) return;
    for (std::string_view l : locators) {
      if (l == *ref) return;
    }
    // Stores a view, not a copy: the servers' text must outlive the list.
    locators.push_back(*ref);
  };
  // The function is noexcept, so a failed allocation has to be caught here; escaping, it would end
  // the program.
  try {
    for (const McpServerRecord& s : servers) {
      for (const McpArgumentValue& a : s.transport.arguments) add(a.credential_ref);
      for (const McpNamedCredential& e : s.transport.environment) add(e.credential_ref);
      for (const McpNamedCredential& h : s.transport.headers) add(h.credential_ref);
      if (s.auth.oauth) {
        add(s.auth.oauth->registration.client_secret_ref);
        if (const auto& g = s.auth.oauth->grant) {
          add(g->access_token_ref);
          add(g->refresh_token_ref);
        }
      }
    }
  } catch (const std::bad_alloc&) {
    // push_back leaves the list as it was when its growth is refused.
    return std::unexpected(Error::OutOfMemory);
  }
  return {};
}

}  // namespace app::mcp
