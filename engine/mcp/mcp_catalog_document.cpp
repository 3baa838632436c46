/*
 * Turns a catalog reading into JSON text in two steps. buildMcpCatalogView copies servers, tools
 * and issues out of the snapshot into flat vectors and works out freshness, tool slices and issue
 * ids on the way. writeMcpCatalogDocument prints from that view alone, so a caller can fill in
 * fields between the two calls. The small helpers append to one output string, and the issue ids
 * are hashed from the same kind and detail strings that are printed.
 */
#include "engine/mcp/mcp_catalog_document.h"

#include "engine/mcp/tool_schema.h"
#include "engine/support/json_escape.h"
#include "engine/support/text.h"
#include "platform/crypto/sha256.h"

namespace engine::mcp {
namespace {

using platform::crypto::Sha256;

// The length goes in ahead of the bytes so that neighbouring fields cannot run together: "ab" then
// "c" hashes differently from "a" then "bc". It is fed as the integer lies in memory, in the
// machine's byte order.
void feedText(Sha256& sha, std::string_view text) {
  const std::uint64_t n = text.size();
  sha.update(std::string_view(reinterpret_cast<const char*>(&n), sizeof n));
  sha.update(text);
}

Digest32 issueIdentity(const Digest32& server, const std::optional<std::string>& tool, std::string_view kind,
                       std::string_view detail) {
  Sha256 sha;
  // 31 counts the 30 visible characters and the NUL written after them; without the explicit
  // length the view would stop before the NUL. A change to this prefix, or to the order of the
  // feeds below, changes the issue ids.
  sha.update(std::string_view("duvadavaz-r6-mcp-catalog-issue\0", 31));
  sha.update(std::span<const std::uint8_t>(server.data(), server.size()));
  feedText(sha, tool ? std::string_view(*tool) : std::string_view{});
  feedText(sha, kind);
  feedText(sha, detail);
  Digest32 d = sha.digest();
  // Keeps an issue id from ever equalling a default-constructed Digest32.
  if (d == Digest32{}) d[0] = 1;
  return d;
}

// Assigns detail only where there is one, so the caller must pass empty strings; an issue without
// detail leaves its string as it came in.
void kindAndDetail(const McpCatalogIssue& issue, std::string& kind, std::string& detail) {
  switch (issue.category) {
    case McpIssueCategory::Server:
      if (issue.issueClass == 0) {
        kind = mcpIssueCodeName(static_cast<McpIssueCode>(issue.code));
        detail = mcpIssuePhaseName(static_cast<McpIssuePhase>(issue.phase));
      } else {
        kind = mcpConnectionClassName(issue.issueClass);
        // A server that broke a limit names it ("max_tools", ...).
        if (issue.detail) detail = *issue.detail;
      }
      return;
    case McpIssueCategory::Tool:
      // The low bit of issueClass wins over code: with issueClass 1 and code 1 the kind is still
      // "task_required_unsupported", and the issue's own detail is not used.
      if ((issue.issueClass & 1) != 0) {
        kind = "task_required_unsupported";
        detail = "execution.taskSupport";
        return;
      }
      // Any code other than 0 and 1 ends up with the last name.
      kind = issue.code == 0 ? "invalid_schema" : issue.code == 1 ? "schema_resource_limit"
                                                                  : "provider_critical_projection_loss";
      if (issue.detail) detail = *issue.detail;
      return;
    case McpIssueCategory::Truncated:
      kind = "issues_truncated";
      detail = "max_issues";
      return;
  }
}

void hex(std::string& out, const Digest32& d) {
  out += '"';
  out += platform::crypto::toHex(d);
  out += '"';
}

void text(std::string& out, std::string_view s) { support::appendJsonString(out, s); }

// The name is written without escaping, so it must be a plain literal. Pass first for the opening
// member of an object; otherwise a comma is put before it.
void member(std::string& out, std::string_view name, bool first = false) {
  if (!first) out += ',';
  out += '"';
  out += name;
  out += "\":";
}

}  // namespace

// reading.catalog must not be null, as it is dereferenced at once. A snapshot without details
// gives InvalidState, because fingerprints, cache scopes and issues come from there.
std::expected<McpCatalogView, Error> buildMcpCatalogView(const McpCatalogReading& reading, Int128 now) {
  const McpCatalogSnapshot& c = *reading.catalog;
  const McpCatalogDetails* details = mcpCatalogDetails(c);
  if (details == nullptr) return std::unexpected(Error::InvalidState);
  McpCatalogView view;
  view.generation = c.catalogGeneration;
  view.desiredRevision = reading.desiredRevision;
  view.activeRevision = reading.activeRevision;
  view.rejected = reading.rejected;
  view.fingerprint = c.catalogFingerprint;
  std::uint64_t total = 0;
  for (const McpServerEntry& s : c.servers) {
    // Summed in 64 bits and checked after each server, so the casts of offset and count to 32 bits
    // further down cannot lose anything.
    total += s.tools.size();
    if (total > UINT32_MAX) return std::unexpected(Error::ResourceLimit);
  }
  view.servers.reserve(c.servers.size());
  view.tools.reserve(total);
  for (std::size_t i = 0; i < c.servers.size(); ++i) {
    const McpServerEntry& s = c.servers[i];
    McpCatalogView::Server out;
    out.identity = s.serverBindingId;
    out.nameSpace = s.serverName;
    out.protocol = static_cast<std::uint8_t>(s.protocol);
    // records is indexed in step with servers: entry i of one must describe entry i of the other.
    out.fingerprint = details->records[i].serverFingerprint;
    out.cacheScope = details->records[i].cacheScope;
    out.fresh = now < s.freshnessDeadline;
    // Dividing by 1000000 turns the clock's nanoseconds into whole milliseconds, rounded down.
    // With 2500000 left this gives 2; with 999999 left it gives 0 while fresh is still true. At
    // the deadline itself the server is no longer fresh.
    out.ttlRemainingMs = out.fresh ? static_cast<std::uint64_t>((s.freshnessDeadline - now) / 1000000) : 0;
    // Taken before this server's tools are appended. Two servers with 3 and 2 tools get offset 0,
    // count 3 and offset 3, count 2.
    out.toolOffset = static_cast<std::uint32_t>(view.tools.size());
    out.toolCount = static_cast<std::uint32_t>(s.tools.size());
    for (const McpToolDescriptor& t : s.tools) {
      view.tools.push_back(McpCatalogView::Tool{t.serverBindingId, t.toolName, t.schemaFingerprint, {}});
    }
    view.servers.push_back(std::move(out));
  }
  view.issues.reserve(details->issues.size());
  for (const McpCatalogIssue& issue : details->issues) {
    McpCatalogView::Issue out;
    out.serverIdentity = issue.serverIdentity;
    // For the other categories the name stays unset, which the document shows as null.
    if (issue.category == McpIssueCategory::Tool) out.toolName = issue.toolName;
    kindAndDetail(issue, out.kind, out.detail);
    // Must come after kindAndDetail, since the id is hashed from the strings it fills in.
    out.id = issueIdentity(out.serverIdentity, out.toolName, out.kind, out.detail);
    view.issues.push_back(std::move(out));
  }
  return view;
}

std::expected<std::string, Error> writeMcpCatalogDocument(const McpCatalogView& view) {
  std::string out;
  out.reserve(256 + view.servers.size() * 420 + view.tools.size() * 280 + view.issues.size() * 260);
  // The object is already open and holds its first member, so the member() calls at this level
  // each start with a comma.
  out += R"({"schema":"duvadavaz.mcp-catalog/v1")";
  member(out, "catalog_generation");
  out += std::to_string(view.generation);
  member(out, "desired_revision");
  out += std::to_string(view.desiredRevision);
  member(out, "active_revision");
  out += std::to_string(view.activeRevision);
  member(out, "convergence");
  out += view.rejected ? R"("rejected")" : R"("converged")";
  member(out, "catalog_fingerprint");
  hex(out, view.fingerprint);
  member(out, "servers");
  out += '[';
  for (std::size_t i = 0; i < view.servers.size(); ++i) {
    const McpCatalogView::Server& s = view.servers[i];
    if (i != 0) out += ',';
    out += '{';
    member(out, "server_binding_identity", true);
    hex(out, s.identity);
    member(out, "namespace");
    text(out, s.nameSpace);
    member(out, "negotiated_protocol");
    // The protocol number is used directly as an index, so a view built by hand must keep it
    // within the version table.
    text(out, kMcpProtocolVersions[s.protocol]);
    member(out, "server_fingerprint");
    hex(out, s.fingerprint);
    member(out, "cache_scope");
    out += s.cacheScope == 0 ? R"("public")" : R"("private")";
    member(out, "fresh");
    out += s.fresh ? "true" : "false";
    member(out, "ttl_remaining_ms");
    out += std::to_string(s.ttlRemainingMs);
    member(out, "tool_offset");
    out += std::to_string(s.toolOffset);
    member(out, "tool_count");
    out += std::to_string(s.toolCount);
    out += '}';
  }
  out += ']';
  member(out, "tools");
  out += '[';
  for (std::size_t i = 0; i < view.tools.size(); ++i) {
    const McpCatalogView::Tool& t = view.tools[i];
    if (i != 0) out += ',';
    out += '{';
    member(out, "server_binding_identity", true);
    hex(out, t.serverIdentity);
    member(out, "canonical_name");
    text(out, t.name);
    member(out, "schema_fingerprint");
    hex(out, t.schemaFingerprint);
    member(out, "permission_binding");
    hex(out, t.permissionBinding);
    out += '}';
  }
  out += ']';
  member(out, "issues");
  out += '[';
  for (std::size_t i = 0; i < view.issues.size(); ++i) {
    const McpCatalogView::Issue& issue = view.issues[i];
    if (i != 0) out += ',';
    out += '{';
    member(out, "issue_id", true);
    hex(out, issue.id);
    member(out, "server_binding_identity");
    hex(out, issue.serverIdentity);
    member(out, "tool_name");
    if (issue.toolName) {
      text(out, *issue.toolName);
    } else {
      out += "null";
    }
    member(out, "kind");
    text(out, issue.kind);
    member(out, "detail");
    text(out, issue.detail);
    out += '}';
  }
  out += "]}";
  // Done on the finished text and before the size check, because a replaced byte can grow into the
  // three bytes of U+FFFD. A document of exactly the maximum size still passes.
  if (!support::isValidUtf8(out)) out = support::sanitizeUtf8(out);
  if (out.size() > kMcpCatalogDocumentMaxBytes) return std::unexpected(Error::ResourceLimit);
  return out;
}

}  // namespace engine::mcp
