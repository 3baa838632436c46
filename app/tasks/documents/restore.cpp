#include "app/tasks/documents/restore.h"

#include <array>

#include "app/stores/history_vocabulary.h"
#include "app/tasks/documents/read_macros.h"

namespace app {

namespace {
constexpr std::array<std::string_view, 2> kHealth{"complete", "degraded"};
constexpr std::array<std::string_view, 3> kSubsystems{"skill", "permission", "mcp"};
constexpr std::array<std::string_view, 5> kReasons{"unavailable", "identity_changed", "schema_changed",
                                                   "policy_changed", "authority_narrowed"};
constexpr std::array<std::string_view, 5> kDispositions{"not_bound", "restored", "narrowed", "unavailable",
                                                        "changed"};

bool optionalHex64(const std::optional<DocText>& t) noexcept { return !t || isLowerHex(t->view(), 64); }
}  // namespace

Error mapDocumentReadError(Error e) noexcept {
  switch (e) {
    case Error::OutOfMemory: return Error::OutOfMemory;
    case Error::ResourceLimit: return Error::ResourceLimit;
    case Error::UnknownField: return Error::UnknownTag;
    case Error::SyntaxError:
    case Error::UnexpectedEndOfInput:
    case Error::BufferUnderrun: return Error::MalformedJson;
    default: return Error::InvalidPayload;
  }
}

std::expected<std::uint8_t, Error> readRestoreHealthWord(Node value) noexcept { return readEnum(value, kHealth); }

std::expected<DocList<RestoreIssue>, Error> readRestoreIssues(DocReader& reader, Node value) noexcept {
  DOC_CHECK(expectArray(value));
  DocList<RestoreIssue> issues;
  DOC_TRY(issues, reader.arena.list<RestoreIssue>(value.size()));
  const auto text = [&](Node n) { return readText(reader, n); };
  std::size_t i = 0;
  for (Node n : value.elements()) {
    DOC_CHECK(expectObject(n));
    RestoreIssue& out = issues.items[i++];
    DOC_FIELD(out.issueId, n, "issue_id", text);
    DOC_FIELD(out.subsystem, n, "subsystem", [](Node v) { return readEnum(v, kSubsystems); });
    DOC_FIELD(out.reason, n, "reason", [](Node v) { return readEnum(v, kReasons); });
    const auto nullable = [&](std::string_view key, std::optional<DocText>& target) -> std::expected<void, Error> {
      auto m = member(n, key);
      if (!m) return std::unexpected(m.error());
      if (m->isNull()) return {};
      DOC_TRY(target, readText(reader, *m));
      return {};
    };
    DOC_CHECK(nullable("skill_id", out.skillId));
    DOC_CHECK(nullable("permission_rule_id", out.permissionRuleId));
    DOC_CHECK(nullable("server_binding_identity", out.serverBindingIdentity));
    DOC_CHECK(nullable("canonical_name", out.canonicalName));
    DOC_CHECK(nullable("authority_binding", out.authorityBinding));
  }
  return issues;
}

std::expected<void, Error> checkRestoreHealth(std::uint8_t health, std::uint32_t skill, std::uint32_t permissionRules,
                                              std::uint32_t mcpBindings, const DocList<RestoreIssue>& issues,
                                              bool degradedWithoutLoss) noexcept {
  const bool clean = skill == 0 && permissionRules == 0 && mcpBindings == 0 && issues.count == 0;
  const auto refuse = [] { return std::unexpected(Error::InvalidPayload); };
  if (health == 0) {
    if (!clean) return refuse();
    return {};
  }
  if (clean && !degradedWithoutLoss) return refuse();
  for (const RestoreIssue& issue : issues) {
    if (!isLowerHex(issue.issueId.view(), 64)) return refuse();
    if (!optionalHex64(issue.skillId) || !optionalHex64(issue.permissionRuleId) ||
        !optionalHex64(issue.serverBindingIdentity) || !optionalHex64(issue.authorityBinding)) {
      return refuse();
    }
    if (issue.canonicalName) {
      const std::string_view name = issue.canonicalName->view();
      if (name.empty() || name.size() > 128 || !isValidUtf8(name)) return refuse();
    }
  }
  return {};
}

std::expected<RestoreSummary, Error> readRestoreSummary(DocReader& reader, Node value) noexcept {
  DOC_CHECK(expectObject(value));
  RestoreSummary s;
  DOC_FIELD(s.health, value, "health", readRestoreHealthWord);
  DOC_FIELD(s.invalidatedSkillAuthority, value, "invalidated_skill_authority", readU32);
  DOC_FIELD(s.invalidatedPermissionRules, value, "invalidated_permission_rules", readU32);
  DOC_FIELD(s.invalidatedMcpBindings, value, "invalidated_mcp_bindings", readU32);
  DOC_FIELD(s.issues, value, "issues", [&](Node n) { return readRestoreIssues(reader, n); });
  return s;
}

namespace {

// The report's three count objects, each with its keys required and any other key skipped.
struct PermissionCounts {
  std::uint32_t restoredRules = 0, invalidatedRules = 0;
};
struct McpCounts {
  std::uint32_t restoredBindings = 0, invalidatedBindings = 0;
};
struct SkillCounts {
  std::uint32_t checkpointEnabled = 0, restoredEnabled = 0, invalidated = 0;
  std::uint8_t disposition = 0;
};

// A disposition name, or its number as a JSON number or a string of digits (never in a float form).
std::expected<std::uint8_t, Error> readDisposition(Node value) noexcept { return readEnum(value, kDispositions); }

std::expected<PermissionCounts, Error> readPermissionCounts(Node value) noexcept {
  DOC_CHECK(expectObject(value));
  PermissionCounts c;
  DOC_FIELD(c.restoredRules, value, "restored_rules", readU32);
  DOC_FIELD(c.invalidatedRules, value, "invalidated_rules", readU32);
  return c;
}

std::expected<McpCounts, Error> readMcpCounts(Node value) noexcept {
  DOC_CHECK(expectObject(value));
  McpCounts c;
  DOC_FIELD(c.restoredBindings, value, "restored_bindings", readU32);
  DOC_FIELD(c.invalidatedBindings, value, "invalidated_bindings", readU32);
  return c;
}

std::expected<SkillCounts, Error> readSkillCounts(Node value) noexcept {
  DOC_CHECK(expectObject(value));
  SkillCounts c;
  DOC_FIELD(c.checkpointEnabled, value, "checkpoint_enabled", readU32);
  DOC_FIELD(c.restoredEnabled, value, "restored_enabled", readU32);
  DOC_FIELD(c.invalidated, value, "invalidated", readU32);
  DOC_FIELD(c.disposition, value, "disposition", readDisposition);
  return c;
}

std::expected<void, Error> readReportFields(RestoreReport& r, DocReader& reader, Node root) noexcept {
  if (!root.isObject()) return std::unexpected(Error::UnexpectedToken);
  const auto text = [&](Node n) { return readText(reader, n); };
  DOC_FIELD(r.schema, root, "schema", text);
  DOC_FIELD(r.sessionId, root, "session_id", text);
  DOC_FIELD(r.checkpointGeneration, root, "checkpoint_generation", readU64);
  DOC_FIELD(r.policyGeneration, root, "policy_generation", readU64);
  DOC_FIELD(r.catalogGeneration, root, "catalog_generation", readU64);
  PermissionCounts permission;
  DOC_FIELD(permission, root, "permission", readPermissionCounts);
  r.permissionRestoredRules = permission.restoredRules;
  r.permissionInvalidatedRules = permission.invalidatedRules;
  McpCounts mcp;
  DOC_FIELD(mcp, root, "mcp", readMcpCounts);
  r.mcpRestoredBindings = mcp.restoredBindings;
  r.mcpInvalidatedBindings = mcp.invalidatedBindings;
  SkillCounts skill;
  DOC_FIELD(skill, root, "skill", readSkillCounts);
  r.skillCheckpointEnabled = skill.checkpointEnabled;
  r.skillRestoredEnabled = skill.restoredEnabled;
  r.skillInvalidated = skill.invalidated;
  r.disposition = skill.disposition;
  DOC_FIELD(r.health, root, "health", readRestoreHealthWord);
  DOC_FIELD(r.issues, root, "issues", [&](Node n) { return readRestoreIssues(reader, n); });
  return {};
}

constexpr std::string_view kWhiteSpace = " \t\r\n";

// Where the value that starts at `at` ends, found by its brackets and string quotes alone
// (npos when it never closes); a scalar ends before white space or a structural character.
std::size_t endOfValue(std::string_view s, std::size_t at) noexcept {
  std::size_t depth = 0;
  for (std::size_t i = at; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      for (++i; i < s.size() && s[i] != '"'; ++i) {
        if (s[i] == '\\') ++i;
      }
      if (i >= s.size()) return std::string_view::npos;
      if (depth == 0) return i + 1;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return i;
      if (--depth == 0) return i + 1;
    } else if (depth == 0 && (kWhiteSpace.find(c) != std::string_view::npos || c == ',' || c == ':')) {
      return i;
    }
  }
  return depth == 0 ? s.size() : std::string_view::npos;
}

// A malformed report read the way a reader taking one token at a time meets it: a first token
// that opens no object is refused as such, and a whole first object followed by more than white
// space is read (its missing or repeated keys and values of the wrong kind come first) before
// its end is found malformed. A fault inside the first value stays MalformedJson.
Error malformedReportError(const StateAllocator& allocator, std::string_view text) noexcept {
  const std::size_t start = text.find_first_not_of(kWhiteSpace);
  if (start == std::string_view::npos) return Error::MalformedJson;
  // A bracket or a literal word is a whole token by itself; a number needs what ends it.
  if (text[start] == '[') return Error::InvalidPayload;
  for (const std::string_view word : {"true", "false", "null"}) {
    if (text.substr(start).starts_with(word)) return Error::InvalidPayload;
  }
  const std::size_t end = endOfValue(text, start);
  if (end == std::string_view::npos || text.find_first_not_of(kWhiteSpace, end) == std::string_view::npos) {
    return Error::MalformedJson;
  }
  platform::json::Document doc;
  auto first = parseEngineDocument(doc, text.substr(0, end));
  if (!first) return first.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::MalformedJson;
  RestoreReport report;
  report.arena = DocumentArena(allocator);
  DocReader reader{report.arena, false};
  auto read = readReportFields(report, reader, *first);
  return read ? Error::MalformedJson : mapDocumentReadError(read.error());
}

}  // namespace

std::expected<RestoreReport, Error> readRestoreReport(const StateAllocator& allocator, std::string_view text) noexcept {
  if (text.size() > kMaxEngineDocumentBytes) return std::unexpected(Error::ResourceLimit);
  // The strict reader refuses ill-formed UTF-8 anywhere in the text (MalformedJson).
  platform::json::Document doc;
  auto root = parseEngineDocument(doc, text);
  if (!root) {
    const Error e = mapDocumentReadError(root.error());
    return std::unexpected(e == Error::MalformedJson ? malformedReportError(allocator, text) : e);
  }
  RestoreReport report;
  report.arena = DocumentArena(allocator);
  DocReader reader{report.arena, false};
  if (auto read = readReportFields(report, reader, *root); !read) return std::unexpected(mapDocumentReadError(read.error()));
  const auto refuse = [] { return std::unexpected(Error::InvalidPayload); };
  if (report.schema.view() != "duvadavaz.restore-report/v1") return refuse();
  if (!isLowerHex(report.sessionId.view(), 24)) return refuse();
  if (report.checkpointGeneration == 0 || report.policyGeneration == 0) return refuse();
  if (report.issues.count > kMaxRestoreIssues) return std::unexpected(Error::ResourceLimit);
  // The engine marks a restored session degraded for losses it does not count: a skill binding
  // that did not come back (narrowed 2, unavailable 3, changed 4), also when the checkpoint
  // enabled no skill, and a permission policy that changed (another approval mode, other visible
  // tools) without a grant to drop. So a degraded report may count nothing; a complete one that
  // counts a loss is still refused.
  if (!checkRestoreHealth(report.health, report.skillInvalidated, report.permissionInvalidatedRules,
                          report.mcpInvalidatedBindings, report.issues, true)) {
    return refuse();
  }
  return report;
}

}  // namespace app
