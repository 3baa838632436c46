/*
 * Writes the MCP part of a snapshot as one JSON object, piece by piece into a SnapshotText.
 * writeMcpSnapshot emits either a fixed unavailable form or, through a View over the management
 * state, the top-level keys followed by one object per configured server. Three sources are kept
 * apart in each server's keys: the registry's settings say what is wanted, the connection summary
 * and runtime catalog say what runs, and the authority's selection says what new tasks may use.
 * Credential references are only probed, and the output says "set" or "missing" in their place.
 */
#include "app/snapshot/mcp_member.h"

#include <algorithm>
#include <new>

#include "app/mcp/mcp_catalog.h"
#include "app/mcp/mcp_classification.h"
#include "app/mcp/mcp_credentials.h"
#include "app/mcp/mcp_registry_state.h"
#include "app/stores/budget.h"

namespace app::snapshot {
namespace {

using mcp::McpManagementState;
using mcp::McpServerRecord;

// Carries the same top-level keys, in the same order, as the object writeMcpSnapshot builds, so a
// reader meets one shape in both cases. A key added there has to be added here too.
constexpr std::string_view kUnavailableForm =
    "{\"availability\":\"unavailable\",\"managementHealth\":\"unavailable\",\"operation\":\"idle\","
    "\"configurationApply\":\"idle\",\"authorizationOperation\":{\"kind\":\"idle\"},\"desiredGeneration\":null,"
    "\"runtimeAlignment\":\"unknown\",\"redacted\":false,\"servers\":[]}";

// The values index kStatusWords and kDiagnostics by position, so a new status needs an entry at
// the same place in both tables; unreachable is 4 and picks "unreachable" and "Server is
// unavailable".
enum class RuntimeStatus : std::uint8_t { notLoaded, ready, disabled, needsAuthentication, unreachable, invalidCatalog };

constexpr std::string_view kStatusWords[] = {"not_loaded", "ready", "disabled", "needs_authentication", "unreachable",
                                             "invalid_catalog"};
constexpr std::string_view kDiagnostics[] = {"", "", "", "Credential is unavailable", "Server is unavailable",
                                             "Configuration or catalog is invalid"};
// The reasons a server could not be used (app/mcp describeMcpServerFailure).
constexpr std::string_view kFailureWords[] = {"exited",        "timed_out",       "not_started",       "output_closed",
                                              "answer_too_long", "limit_broken", "invalid_answer", "connection_failed",
                                              "http_status", "connecting"};
// Indexed by the numeric phase of the active authorization, which the caller clamps to 5, the last
// entry. A longer table needs that clamp raised with it.
constexpr std::string_view kPhaseWords[] = {"discovering", "awaiting_consent", "registering",
                                            "awaiting_browser", "exchanging", "cancelling"};

// Strict check: besides the bit patterns it rejects overlong forms, surrogates and code points
// above U+10FFFF. Empty text passes, so isValidDisplayText tests for that itself.
bool validUtf8(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length, and 0 marks a byte that cannot start one: 0xE2
    // shifted right by 4 is 14, so n is 3, while a stray 0x80 matches no pattern. The length test
    // on the next line comes before any continuation byte is read, so a cut-off sequence at the
    // end never reads past the text.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    const std::uint32_t c1 = n > 1 ? static_cast<unsigned char>(s[i + 1]) : 0;
    // These bounds catch what the bit patterns let through: C0 80 is an overlong zero, E0 80 80 an
    // overlong form, ED A0 80 the surrogate U+D800, and F4 90 80 80 would be U+110000. Only the
    // second byte is needed to decide.
    if ((n == 2 && c < 0xC2) || (n == 3 && c == 0xE0 && c1 < 0xA0) || (n == 3 && c == 0xED && c1 >= 0xA0) ||
        (n == 4 && (c > 0xF4 || (c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90)))) {
      return false;
    }
    i += n;
  }
  return true;
}

// Everything the member derives once from the MCP record.
struct View {
  // The View holds references only, so the state, the inputs and the output must outlive it;
  // writeMcpSnapshot keeps it on its own stack for one write.
  const McpManagementState& m;
  const McpMemberInputs& in;
  SnapshotText& out;
  const mcp::McpCatalogResult* catalog = nullptr;  // usable runtime catalog, or none

  // Without a masking table nothing counts as a secret, and empty text is never looked up.
  bool secret(std::string_view s) const noexcept {
    return out.masking != nullptr && !s.empty() && containsKnownSecret(*out.masking, s);
  }
  // Only a probe result of 1 counts as held; every other result reads as missing, as does an
  // absent or empty locator.
  bool held(std::optional<std::string_view> locator) const noexcept {
    return locator && !locator->empty() && mcp::probeMcpCredential(&m.credentialStore, *locator) == 1;
  }

  // A non-null result also proves that catalog itself is non-null. Callers rely on this when they
  // go on to read catalog->catalog after testing only the entry.
  const mcp::McpServerCatalogSummary* catalogServer(std::string_view id) const noexcept {
    if (catalog == nullptr) return nullptr;
    for (const auto& s : catalog->summaries) {
      if (s.serverId == id) return &s;
    }
    return nullptr;
  }
  // Matches on identity as well as name, so two servers that offer a tool of the same name are not
  // confused.
  bool catalogHasTool(const mcp::Digest& identity, std::string_view name) const noexcept {
    if (catalog == nullptr || !catalog->catalog) return false;
    return std::any_of(catalog->catalog->tools.begin(), catalog->catalog->tools.end(),
                       [&](const mcp::McpBoundTool& t) { return t.identity == identity && t.name == name; });
  }

  // Looks the server up in the running configuration's document, not in the registry's settings. A
  // server that is in the settings but not in the running configuration therefore reads
  // not_loaded.
  RuntimeStatus runtimeStatus(std::string_view id) const noexcept {
    const mcp::McpConnectionSummary& s = m.summary;
    if (!s.documentPresent) return RuntimeStatus::notLoaded;
    // States pair with servers by index. The double bound keeps a shorter states list from being
    // read past its end, and a server without a state falls through to not_loaded.
    for (std::size_t i = 0; i < s.document.servers.size() && i < s.states.size(); ++i) {
      if (s.document.servers[i].id != id) continue;
      // The connection state decides first and the catalog is asked only for what is left: state 3
      // gives needs_authentication whatever the catalog holds, while state 0 with a catalog entry
      // in state 1 gives invalid_catalog.
      const std::uint8_t state = s.states[i].state;
      if (state == 1) return RuntimeStatus::disabled;
      if (state >= 2 && state <= 4) return RuntimeStatus::needsAuthentication;
      if (state >= 5) return RuntimeStatus::invalidCatalog;
      // Connected: the runtime catalog's entry decides. An entry with issues (a tool refused, an
      // allowed tool it does not list) reads invalid_catalog; the tools it still offers stay
      // available to new tasks, and the issues are listed beside the server.
      const mcp::McpServerCatalogSummary* entry = catalogServer(id);
      // Also the result when no runtime catalog is held at all, since catalogServer then finds
      // nothing.
      if (entry == nullptr) return RuntimeStatus::unreachable;
      switch (entry->state) {
        case 0: return RuntimeStatus::ready;
        case 1: return RuntimeStatus::invalidCatalog;
        case 2: return RuntimeStatus::unreachable;
        default: return RuntimeStatus::notLoaded;
      }
    }
    return RuntimeStatus::notLoaded;
  }

  // The authority's failure code, or none while it holds a list.
  std::optional<std::uint8_t> authorityFailure() const noexcept {
    const mcp::McpAuthoritySelection& a = m.authority.selection;
    if (a.tag == 0) return std::nullopt;
    // A class of 0 is a real failure code here, distinct from an empty optional: server() turns it
    // into "restart_required" and any other code into "unavailable".
    return static_cast<std::uint8_t>(a.authorityClass);
  }
  // An empty tool name asks whether any tool of the server is selected; a given name must match
  // exactly. While the authority holds no list the answer is false.
  bool availableToNewTasks(std::string_view id, std::string_view tool) const noexcept {
    const mcp::McpAuthoritySelection& a = m.authority.selection;
    if (a.tag != 0 || a.selection == nullptr) return false;
    return std::any_of(a.selection->pairs.begin(), a.selection->pairs.end(),
                       [&](const mcp::McpSelectionPair& p) { return p.serverId == id && (tool.empty() || p.toolName == tool); });
  }

  // A hit makes server() withhold the connection and the other detailed fields. For environment
  // entries and headers only the names are searched, because their values are never written, only
  // whether the credential is held.
  bool mentionsSecret(const McpServerRecord& s) const noexcept {
    const mcp::McpTransportSettings& t = s.transport;
    if (t.command && secret(*t.command)) return true;
    for (const auto& a : t.arguments) {
      if (a.literal && secret(*a.literal)) return true;
    }
    if (t.cwd && secret(*t.cwd)) return true;
    for (const auto& e : t.environment) {
      if (secret(e.name)) return true;
    }
    if (t.url && secret(*t.url)) return true;
    for (const auto& h : t.headers) {
      if (secret(h.name)) return true;
    }
    return s.auth.oauth && s.auth.oauth->registration.client_id && secret(*s.auth.oauth->registration.client_id);
  }

  // Decides only the object's redacted flag. Display text counts beside secrets because server()
  // replaces an unfit display name with the id and tools() leaves out an unfit tool name, so the
  // output then differs from the record.
  bool redactedServer(const McpServerRecord& s) const noexcept {
    if (!isValidDisplayText(s.display_name) || secret(s.id) || secret(s.namespace_) || secret(s.display_name) ||
        mentionsSecret(s)) {
      return true;
    }
    for (std::string_view tool : s.tools) {
      if (!isValidDisplayText(tool) || secret(tool)) return true;
    }
    // Tools found only in the runtime catalog are checked too, since tools() lists them beside the
    // configured ones.
    if (const auto* entry = catalogServer(s.id); entry != nullptr && catalog->catalog) {
      for (const auto& tool : catalog->catalog->tools) {
        if (tool.identity == entry->identity && (!isValidDisplayText(tool.name) || secret(tool.name))) return true;
      }
    }
    return false;
  }

  void secretEntries(const mcp::McpList<mcp::McpNamedCredential>& entries) {
    out.raw("[");
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) out.raw(",");
      out.raw("{\"name\":");
      out.text(entries[i].name);
      out.raw(",\"status\":");
      out.word(held(entries[i].credential_ref) ? "set" : "missing");
      out.raw("}");
    }
    out.raw("]");
  }

  // Every transport kind other than "streamable_http" is written as stdio, matching the transport
  // word in server().
  void connection(const McpServerRecord& s) {
    const mcp::McpTransportSettings& t = s.transport;
    if (t.kind != "streamable_http") {
      out.raw("{\"kind\":\"stdio\",\"command\":");
      out.text(t.command.value_or(""));
      out.raw(",\"arguments\":[");
      for (std::size_t i = 0; i < t.arguments.size(); ++i) {
        if (i > 0) out.raw(",");
        // An argument without a literal keeps its place as an empty string, so the positions of
        // the others do not shift.
        out.text(t.arguments[i].literal.value_or(""));
      }
      out.raw("],\"cwd\":");
      if (t.cwd) {
        out.text(*t.cwd);
      } else {
        out.raw("null");
      }
      out.raw(",\"environment\":");
      secretEntries(t.environment);
      out.raw("}");
      return;
    }
    out.raw("{\"kind\":\"streamable_http\",\"endpoint\":");
    out.text(t.url.value_or(""));
    out.raw(",\"headers\":");
    secretEntries(t.headers);
    // Stays null unless the auth kind is oauth and the record holds OAuth state. The OAuth keys
    // below are still written then, with "none", null and "not_required".
    const mcp::McpOAuthState* o = s.auth.kind == "oauth" && s.auth.oauth ? &*s.auth.oauth : nullptr;
    out.raw(",\"registrationKind\":");
    if (o == nullptr) {
      out.word("none");
    } else {
      out.word(o->registration.kind == mcp::kOpDynamicRegistration ? "automatic" : "pre_registered");
    }
    out.raw(",\"clientId\":");
    if (o != nullptr && o->registration.kind == "pre_registered" && o->registration.client_id) {
      out.text(*o->registration.client_id);
    } else {
      out.raw("null");
    }
    out.raw(",\"tokenEndpointAuthMethod\":");
    if (o != nullptr && o->registration.token_endpoint_auth_method) {
      out.text(*o->registration.token_endpoint_auth_method);
    } else {
      out.raw("null");
    }
    out.raw(",\"clientSecretStatus\":");
    // A secret is needed only when a method is set and is not "none". With any other method, an
    // absent reference or one that is not held reads "missing".
    if (o == nullptr || !o->registration.token_endpoint_auth_method || *o->registration.token_endpoint_auth_method == "none") {
      out.word("not_required");
    } else {
      out.word(held(o->registration.client_secret_ref) ? "set" : "missing");
    }
    out.raw("}");
  }

  // The order of the tests is the precedence: an authorization in progress hides the recorded
  // OAuth status, and a missing client secret is reported before a pending registration or
  // consent. A kind other than "none" and "static" goes down the OAuth path.
  std::string_view authorizationStatus(const McpServerRecord& s) const noexcept {
    if (s.auth.kind == "none") return "not_required";
    if (s.auth.kind == "static") {
      const auto& entries = s.transport.kind == "stdio" ? s.transport.environment : s.transport.headers;
      // The emptiness test is needed because all_of is true for an empty range, which would make a
      // static server with no entries read "ready". With two headers and one credential held, the
      // result depends on secretCapture.
      const bool ready = !entries.empty() && std::all_of(entries.begin(), entries.end(),
                                                         [&](const mcp::McpNamedCredential& e) { return held(e.credential_ref); });
      if (ready) return "ready";
      return in.secretCapture ? "missing_static_secret" : "capability_unavailable";
    }
    if (m.activeAuthorization.present && m.activeAuthorization.serverId == s.id) return "authorizing";
    if (!s.auth.oauth) return "capability_unavailable";
    const mcp::McpOAuthState& o = *s.auth.oauth;
    if (o.status == mcp::kOAuthReauthRequired) return "reauth_required";
    // A ready status without a grant is not enough; it falls through to the checks below and can
    // end as "consent_required".
    if (o.status == mcp::kOAuthReady && o.grant) return "ready";
    if (o.registration.kind == "pre_registered") {
      if (!o.registration.token_endpoint_auth_method) return "capability_unavailable";
      if (*o.registration.token_endpoint_auth_method != "none" && !held(o.registration.client_secret_ref)) {
        return in.secretCapture ? "missing_oauth_client_secret" : "capability_unavailable";
      }
    }
    if (!in.oauth) return "capability_unavailable";
    if (o.status == mcp::kOAuthClientRegistrationRequired) return "client_registration_required";
    return "consent_required";
  }

  void tool(std::string_view id, std::string_view name, bool discovered, bool allowed) {
    out.raw("{\"name\":");
    out.text(name);
    out.raw(",\"discovered\":");
    out.boolean(discovered);
    out.raw(",\"desiredAllowed\":");
    out.boolean(allowed);
    out.raw(",\"availableToNewTasks\":");
    // The name is never empty here, because tools() passes only names that isValidDisplayText
    // accepts. An empty one would match any tool of the server.
    out.boolean(availableToNewTasks(id, name));
    out.raw("}");
  }

  // Configured tools come first in settings order, then the catalog's tools that the settings do
  // not name. With settings a, b, a and catalog b, c the list is a (allowed, not discovered), b
  // (both) and c (discovered, not allowed).
  void tools(const McpServerRecord& s) {
    out.raw("[");
    bool first = true;
    const auto* entry = catalogServer(s.id);
    for (std::size_t i = 0; i < s.tools.size(); ++i) {
      const std::string_view name = s.tools[i];
      // The search covers only the entries before this one, so the first of several equal names is
      // kept.
      if (!isValidDisplayText(name) || std::find(s.tools.begin(), s.tools.begin() + static_cast<std::ptrdiff_t>(i), name) !=
                                           s.tools.begin() + static_cast<std::ptrdiff_t>(i)) {
        continue;
      }
      if (!first) out.raw(",");
      first = false;
      tool(s.id, name, entry != nullptr && catalogHasTool(entry->identity, name), true);
    }
    if (entry != nullptr && catalog->catalog) {
      for (const auto& t : catalog->catalog->tools) {
        if (!(t.identity == entry->identity) || !isValidDisplayText(t.name)) continue;
        if (std::find(s.tools.begin(), s.tools.end(), std::string_view(t.name)) != s.tools.end()) continue;
        if (!first) out.raw(",");
        first = false;
        tool(s.id, t.name, true, false);
      }
    }
    out.raw("]");
  }

  void server(const McpServerRecord& s) {
    const mcp::McpConnectionCheck check = mcp::classifyMcpServerConnection(s, m.registry.limits);
    // The full form needs a connection free of known secrets and a passed check, with the
    // ConnectionApproval defect as the one exception, so such a server still shows its connection.
    // Otherwise each key is still written, but with a fixed value: authMode "none", negotiation
    // "automatic", timeoutMs 1, connection null.
    const bool full = !mentionsSecret(s) &&
                      (!check.failed || check.defect == static_cast<std::uint8_t>(mcp::McpConnectionDefect::ConnectionApproval));
    const bool http = s.transport.kind == "streamable_http";
    out.raw("{\"id\":");
    out.text(s.id);
    out.raw(",\"displayName\":");
    out.text(isValidDisplayText(s.display_name) ? s.display_name : s.id);
    out.raw(",\"namespace\":");
    out.text(s.namespace_);
    out.raw(",\"transport\":");
    out.word(http ? "streamable_http" : "stdio");
    out.raw(",\"authMode\":");
    if (!full) {
      out.word("none");
    } else if (s.auth.kind == "static") {
      out.word("static");
    } else {
      // OAuth counts only over HTTP; a stdio record with that kind reads "none".
      out.word(s.auth.kind == "oauth" && http ? "oauth" : "none");
    }
    out.raw(",\"negotiation\":");
    if (full) {
      out.text(s.negotiation);
    } else {
      out.word("automatic");
    }
    out.raw(",\"timeoutMs\":");
    out.bareNumber(full ? s.timeout_ms : 1);
    out.raw(",\"connection\":");
    if (full) {
      connection(s);
    } else {
      out.raw("null");
    }
    // A stored approval counts only while it still matches the connection the user approved.
    const bool approved = full && s.connection_approval &&
                          s.connection_approval->fingerprint == mcp::mcpConnectionApprovalFingerprint(s);
    out.raw(",\"approvalStatus\":");
    out.word(approved ? "approved" : "unapproved");
    out.raw(",\"authorizationStatus\":");
    out.word(full ? authorizationStatus(s) : "not_required");
    out.raw(",\"desiredEnabled\":");
    out.boolean(s.enabled);
    const RuntimeStatus status = runtimeStatus(s.id);
    out.raw(",\"runtimeStatus\":");
    out.word(kStatusWords[static_cast<std::size_t>(status)]);
    out.raw(",\"newTaskAccess\":");
    if (const auto failure = authorityFailure()) {
      out.word(*failure == 0 ? "restart_required" : "unavailable");
    } else {
      out.word(availableToNewTasks(s.id, {}) ? "available" : "not_allowed");
    }
    out.raw(",\"safeDiagnostic\":");
    out.word(kDiagnostics[static_cast<std::size_t>(status)]);
    out.raw(",\"failure\":");
    // Failure details go only with an unreachable status. The entry can still be null then, as the
    // status also covers a server without a catalog entry, and failure() writes null for it.
    const auto* entry = status == RuntimeStatus::unreachable ? catalogServer(s.id) : nullptr;
    failure(entry != nullptr ? &entry->failure : nullptr);
    out.raw(",\"connectionTest\":");
    const mcp::McpConnectionTestRecord& t = m.connectionTest;
    if (t.present && t.serverId == s.id) {
      static constexpr std::string_view kTestWords[] = {"testing", "connected", "failed"};
      out.raw("{\"status\":");
      // The clamp keeps the index inside the three words, so any state above 2 reads "failed".
      out.word(kTestWords[std::min<std::uint8_t>(t.state, 2)]);
      out.raw(",\"toolCount\":");
      out.bareNumber(t.toolCount);
      out.raw(",\"issueCount\":");
      out.bareNumber(t.issueCount);
      out.raw(",\"failure\":");
      failure(t.state == 2 ? &t.failure : nullptr);
      out.raw("}");
    } else {
      out.raw("{\"status\":\"untested\",\"toolCount\":0,\"issueCount\":0,\"failure\":null}");
    }
    out.raw(",\"tools\":");
    tools(s);
    out.raw(",\"issues\":");
    issues(s);
    out.raw("}");
  }

  // Why the server could not be used, or null: the reason word and what goes with it.
  void failure(const mcp::McpServerFailureView* f) {
    // The word written comes from the fixed table, not from the record. A reason the table does
    // not list makes the whole failure null.
    const std::string_view* word = nullptr;
    if (f != nullptr) {
      for (const std::string_view& w : kFailureWords) {
        if (w == f->reason) word = &w;
      }
    }
    if (word == nullptr) {
      out.raw("null");
      return;
    }
    out.raw("{\"reason\":");
    out.word(*word);
    out.raw(",\"exitStatus\":");
    // The sign test must come before the cast: -1 as an unsigned 64-bit value would print as
    // 18446744073709551615.
    if (f->reason == "exited" && f->exitStatus >= 0) {
      out.bareNumber(static_cast<std::uint64_t>(f->exitStatus));
    } else {
      out.raw("null");
    }
    out.raw(",\"timeoutMs\":");
    if (f->reason == "timed_out") {
      out.bareNumber(f->timeoutMs);
    } else {
      out.raw("null");
    }
    out.raw(",\"httpStatus\":");
    if (f->reason == "http_status" && f->httpStatus != 0) {
      out.bareNumber(f->httpStatus);
    } else {
      out.raw("null");
    }
    out.raw(",\"limit\":");
    if (!f->limit.empty() && isValidDisplayText(f->limit)) {
      out.text(f->limit);
    } else {
      out.raw("null");
    }
    out.raw(",\"issue\":");
    if (!f->issue.empty() && isValidDisplayText(f->issue)) {
      out.text(f->issue);
    } else {
      out.raw("null");
    }
    out.raw(",\"errorOutput\":");
    // Checked for UTF-8 only, not as display text, so output with line breaks is kept. Invalid
    // UTF-8 gives an empty string rather than null.
    out.text(validUtf8(f->errorOutput) ? std::string_view(f->errorOutput) : std::string_view());
    out.raw("}");
  }

  // The runtime catalog's issues of the server (equal binding fingerprint), in catalog order.
  void issues(const McpServerRecord& s) {
    out.raw("[");
    const auto* entry = catalogServer(s.id);
    bool first = true;
    if (entry != nullptr && catalog->catalog) {
      for (const mcp::McpBoundIssue& issue : catalog->catalog->issues) {
        if (!(issue.identity == entry->identity)) continue;
        if (!first) out.raw(",");
        first = false;
        out.raw("{\"toolName\":");
        if (issue.toolName) {
          out.text(*issue.toolName);
        } else {
          out.raw("null");
        }
        out.raw(",\"kind\":");
        out.text(issue.kind);
        out.raw(",\"detail\":");
        out.text(issue.detail);
        out.raw("}");
      }
    }
    out.raw("]");
  }
};

// Whether MCP can be used: not without management, nor while the running configuration's summary
// says MCP is unavailable; while that summary holds no servers it is ready; while its servers
// decide, it is unavailable without their list and degraded when one of them cannot be used as
// set up.
std::string_view availability(View& v) {
  const mcp::McpConnectionSummary& s = v.m.summary;
  // Only the low two bits count: 2 is unavailable, 0 is ready, and 1 or 3 leave the decision to
  // the servers.
  const std::uint8_t runtimeState = s.status.tag & 3;
  if (!v.in.managementEnabled || runtimeState == 2) return "unavailable";
  if (runtimeState == 0) return "ready";
  if (!s.documentPresent) return "unavailable";
  for (const McpServerRecord& server : s.document.servers) {
    // Disabled and not loaded servers do not degrade the result: one ready and one disabled server
    // together give "ready".
    const RuntimeStatus status = v.runtimeStatus(server.id);
    if (status == RuntimeStatus::needsAuthentication || status == RuntimeStatus::unreachable ||
        status == RuntimeStatus::invalidCatalog) {
      return "degraded";
    }
  }
  return "ready";
}

}  // namespace

// Accepts non-empty UTF-8 without ASCII control characters and with at least one character other
// than a space: "a b" passes, three spaces or a text with a tab do not. Bytes from 0x80 up pass
// the loop because the sequence check has already covered them.
bool isValidDisplayText(std::string_view text) noexcept {
  if (text.empty() || !validUtf8(text)) return false;
  bool other = false;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return false;
    other = other || c != ' ';
  }
  return other;
}

// Running out of memory becomes an error result; any other exception would end the process, as the
// function is noexcept. After an error the text in out may stop in the middle of the object, so it
// must not be used.
std::expected<void, Error> writeMcpSnapshot(const McpMemberInputs& in, SnapshotText& out) noexcept {
  try {
    const McpManagementState* m = in.management;
    if (m == nullptr || !m->present || !m->registry.available) {
      out.raw(kUnavailableForm);
      return out.result();
    }
    View v{*m, in, out};
    if (m->authority.heldCatalog != nullptr && m->authority.heldCatalog->catalog) v.catalog = m->authority.heldCatalog;
    const mcp::McpRegistryState& r = m->registry;
    // The settings can be relied on when recovery is 0, or when it is 1 and a document was loaded.
    // Otherwise the alignment is "unknown" and the server list stays empty.
    const bool known = r.recovery == 0 || (r.recovery == 1 && r.loaded);
    const mcp::McpSettingsDocument empty;
    // Both arms are const lvalues of one type, so this binds without copying the document. The
    // empty one stands in when nothing is loaded and must live as long as the reference.
    const mcp::McpSettingsDocument& document = r.loaded ? r.document : empty;

    out.raw("{\"availability\":");
    out.word(availability(v));
    static constexpr std::string_view kHealth[] = {"ready", "recovery_required", "outcome_unknown", "outcome_unknown"};
    out.raw(",\"managementHealth\":");
    out.word(kHealth[r.recovery & 3]);
    out.raw(",\"operation\":");
    out.word(m->authority.pendingJob != nullptr || m->authority.refreshRequested ? "refreshing" : "idle");
    out.raw(",\"configurationApply\":");
    // A rebind in progress takes precedence, so an earlier binding failure shows only once no
    // rebind is running.
    out.word(m->runtimeRebindState == 1 ? "applying" : m->bindingFailed ? "failed" : "idle");
    out.raw(",\"authorizationOperation\":{\"kind\":");
    const mcp::McpActiveAuthorization& active = m->activeAuthorization;
    // A live authorization goes before the operation stored in the document, which is used only
    // when the settings are known and loaded.
    if (active.present) {
      out.word(kPhaseWords[std::min<std::size_t>(static_cast<std::size_t>(active.phase), 5)]);
      out.raw(",\"serverId\":");
      out.text(active.serverId);
      out.raw(",\"operationId\":");
      out.text(active.operationId);
    } else if (known && r.loaded && document.oauth_operation) {
      const mcp::McpOAuthOperation& op = *document.oauth_operation;
      out.word(op.kind == mcp::kOpRefresh ? "refreshing" : op.kind == mcp::kOpDynamicRegistration ? "registering" : "exchanging");
      out.raw(",\"serverId\":");
      out.text(op.server_id);
      out.raw(",\"operationId\":");
      out.text(op.id);
    } else {
      out.word("idle");
    }
    out.raw("},\"desiredGeneration\":");
    out.optionalQuoted(known, document.generation);
    out.raw(",\"runtimeAlignment\":");
    if (!known || !m->proofs.present) {
      out.word("unknown");
    } else {
      out.word(mcp::classifyMcpSelection(m->proofs, &document, r.limits) ? "restart_required" : "current");
    }
    // The flag is written ahead of the servers, so it needs its own pass over them. One hit
    // settles it, and the loop below still writes every server.
    bool redacted = false;
    if (known && r.loaded) {
      for (const McpServerRecord& s : document.servers) {
        if (v.redactedServer(s)) {
          redacted = true;
          break;
        }
      }
    }
    out.raw(",\"redacted\":");
    out.boolean(redacted);
    out.raw(",\"servers\":[");
    if (known && r.loaded) {
      for (std::size_t i = 0; i < document.servers.size(); ++i) {
        if (i > 0) out.raw(",");
        v.server(document.servers[i]);
      }
    }
    out.raw("]}");
    return out.result();
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace app::snapshot
