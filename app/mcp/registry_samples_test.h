// Registry documents for the tests: servers built by hand, with their approval and consent
// fingerprints computed, their texts kept alive by the Samples object.
#pragma once

#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "app/base/state_allocator.h"
#include "app/mcp/mcp_classification.h"
#include "app/mcp/mcp_registry_document.h"

namespace app::mcp::testing {

class Samples {
 public:
  std::string_view keep(std::string text) { return texts_.emplace_back(std::move(text)); }

  // An enabled, approved stdio server without credentials.
  McpServerRecord stdio(std::string_view id, std::string_view ns) {
    McpServerRecord s;
    s.id = keep(std::string(id));
    s.namespace_ = keep(std::string(ns));
    s.display_name = "Local files";
    s.enabled = true;
    s.negotiation = "automatic";
    s.timeout_ms = 30000;
    s.transport.kind = "stdio";
    s.transport.command = "/usr/bin/mcp-files";
    s.transport.arguments = {{"--root", std::nullopt}, {"/srv/data", std::nullopt}};
    s.transport.cwd = "/srv";
    s.auth.kind = "none";
    s.tools = {"read_file", "list"};
    approve(s);
    return s;
  }

  // An enabled, approved streamable HTTP server with one static header.
  McpServerRecord http(std::string_view id, std::string_view ns, std::string_view headerRef) {
    McpServerRecord s;
    s.id = keep(std::string(id));
    s.namespace_ = keep(std::string(ns));
    s.display_name = "Docs";
    s.enabled = true;
    s.negotiation = "modern_only";
    s.timeout_ms = 10000;
    s.transport.kind = "streamable_http";
    s.transport.url = "https://mcp.example.com/mcp";
    s.transport.headers = {{"Authorization", OptText(keep(std::string(headerRef)))}};
    s.auth.kind = "static";
    approve(s);
    return s;
  }

  // An OAuth server with consent and grant, status "ready".
  McpServerRecord oauth(std::string_view id, std::string_view ns) {
    McpServerRecord s;
    s.id = keep(std::string(id));
    s.namespace_ = keep(std::string(ns));
    s.display_name = "Tracker";
    s.enabled = true;
    s.negotiation = "automatic";
    s.timeout_ms = 20000;
    s.transport.kind = "streamable_http";
    s.transport.url = "https://tracker.example.com/mcp";
    s.auth.kind = "oauth";
    McpOAuthState& o = s.auth.oauth.emplace();
    o.status = kOAuthReady;
    o.registration = {"pre_registered", "https://auth.example.com", "client-1", "client_secret_post", 1,
                      keep(std::string(id) + "/client")};
    approve(s);
    McpOAuthConsent& c = o.consent.emplace();
    c.epoch = 1;
    c.fingerprint = std::string_view(kZeros, 64);
    c.resource = "https://tracker.example.com/mcp";
    c.issuer = "https://auth.example.com";
    c.scopes = {"read", "write"};
    c.redirect_uri = "http://127.0.0.1:5000/auth/callback";
    c.client_credential_revision = 1;
    c.fingerprint = keep(*mcpOAuthConsentFingerprint(s, c));
    o.grant = McpOAuthGrant{1, 1, keep(std::string(id) + "/access"), OptText(keep(std::string(id) + "/refresh")),
                            std::uint64_t{1'700'000'000'000}};
    return s;
  }

  // A refresh operation on an OAuth server made by oauth().
  McpOAuthOperation refreshOf(const McpServerRecord& s) {
    McpOAuthOperation op;
    op.id = "oauth-0123456789abcdef0123";
    op.kind = kOpRefresh;
    op.server_id = s.id;
    op.connection_fingerprint = s.connection_approval->fingerprint;
    op.consent_fingerprint = s.auth.oauth->consent->fingerprint;
    op.consent_epoch = s.auth.oauth->consent->epoch;
    op.token_revision = s.auth.oauth->grant->token_revision;
    return op;
  }

  void approve(McpServerRecord& s) { s.connection_approval = McpConnectionApproval{keep(mcpConnectionApprovalFingerprint(s))}; }

 private:
  static constexpr char kZeros[] = "0000000000000000000000000000000000000000000000000000000000000000";
  std::deque<std::string> texts_;
};

inline McpSettingsDocument documentOf(std::uint64_t generation, McpList<McpServerRecord> servers) {
  McpSettingsDocument d;
  d.generation = generation;
  d.servers = std::move(servers);
  return d;
}

// A loaded summary of the servers, all ready, with the given resolved credentials.
inline McpConnectionSummary readySummaryOf(
    std::uint64_t generation, McpList<McpServerRecord> servers,
    std::initializer_list<std::pair<std::string_view, std::string_view>> resolved = {}) {
  McpConnectionSummary summary;
  summary.document = documentOf(generation, std::move(servers));
  summary.documentPresent = true;
  summary.status.tag = 1;
  summary.states.assign(summary.document.servers.size(), McpConnectionState{});
  for (const auto& [reference, secret] : resolved) summary.resolved.push_back({reference, oauth::SecretBytes(secret)});
  return summary;
}

// The blocks of its allocator a document read with one holds (its list memory, arena, texts and
// lists): as many as the same text read again takes; none for a document of operator new's.
inline std::uint64_t blocksOfDocument(const McpSettingsDocument& d) {
  if (d.memory() == nullptr) return 0;
  std::string buffer(kMcpRegistryMaxBytes, '\0');
  const auto text = writeMcpSettingsDocument(buffer.data(), buffer.size(), d, kMcpRegistryLimits);
  if (!text) return 0;
  TestStateAllocator counting;
  const auto again = readMcpSettingsDocument(*text, kMcpRegistryLimits, counting.allocator());
  return again ? counting.liveBlocks() : 0;
}

// The document as the writer writes it.
inline std::string textOf(const McpSettingsDocument& d) {
  std::string buffer(kMcpRegistryMaxBytes, '\0');
  const auto t = writeMcpSettingsDocument(buffer.data(), buffer.size(), d, kMcpRegistryLimits);
  return t ? std::string(*t) : std::string("<") + std::string(errorName(t.error())) + ">";
}

// A credential reader's read over secrets a test holds in a std::map<std::string, std::string,
// std::less<>> (its context): found, or not found.
inline McpCredentialReadResult readHeld(void* context, std::string_view reference) {
  const auto& held = *static_cast<const std::map<std::string, std::string, std::less<>>*>(context);
  const auto at = held.find(reference);
  if (at == held.end()) return {oauth::SecretBytes(), 1};
  return {oauth::SecretBytes(at->second), 0};
}

}  // namespace app::mcp::testing
