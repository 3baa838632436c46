// The catalog of one workspace's skills as the scan leaves it: immutable skill entries, the
// issues met on the way, the catalog's scope id and revision, its health, and its document.
//
// A problem with one skill never fails a catalog: it becomes one issue and the skill is left
// out. The texts of issue codes, reasons, kinds and scopes below are the document's own.
// Nothing here locks: a finished catalog is never changed and is read from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/skills/skill_entry.h"

namespace engine::skills {

enum class IssueCode : std::uint8_t {
  InvalidDefinition = 0,      // "invalid_definition"
  SourceConflict = 1,         // "source_conflict"
  InvalidResource = 2,        // "invalid_resource"
  InvalidInvocationName = 3,  // "invalid_invocation_name"
};

enum class IssueReason : std::uint8_t {
  FileTooLarge = 0,         // "file_too_large"
  SkillTooLarge = 1,        // "skill_too_large"
  TooManyFiles = 2,         // "too_many_files"
  TooManyEntries = 3,       // "too_many_entries"
  DirectoryTooDeep = 4,     // "directory_too_deep"
  PathTooLong = 5,          // "path_too_long"
  UnsupportedEntry = 6,     // "unsupported_entry"
  ResourceUnavailable = 7,  // "resource_unavailable"
  ResourceChanged = 8,      // "resource_changed"
};

// One problem the scan found. An invalid-resource issue always carries a reason.
struct SkillCatalogIssue {
  // The invocation name concerned; absent when that name itself is invalid.
  std::optional<std::string> skillPolicyKey;
  std::string providerId;
  std::string sourceInstanceId;
  // The invocation name, or for an invalid one the SHA-256 hex of it; orders the issues and
  // enters the revision, but is not written to the document.
  std::string subject;
  IssueCode code = IssueCode::InvalidDefinition;
  std::optional<IssueReason> reason;
  SkillScope scope = SkillScope::User;

  friend bool operator==(const SkillCatalogIssue&, const SkillCatalogIssue&) = default;
};

struct SkillCatalog {
  std::string catalogScopeId;   // 64 lower-case hex characters
  std::string catalogRevision;  // 64 lower-case hex characters
  bool degraded = false;        // set exactly when there is at least one issue
  std::vector<SkillEntry> skills;
  std::vector<SkillCatalogIssue> issues;
  std::string document;  // "sorvik.skill-catalog/v1"
};

[[nodiscard]] std::string_view issueCodeText(IssueCode code) noexcept;
[[nodiscard]] std::string_view issueReasonText(IssueReason reason) noexcept;
// "unavailable" for an invalid resource that was unavailable or changed, "conflict" for a
// source conflict, otherwise "invalid".
[[nodiscard]] std::string_view issueKindText(const SkillCatalogIssue& issue) noexcept;

// The order of a catalog's issues (used with a stable sort): skill policy key, subject, code
// text, reason text, scope ordering name; texts as unsigned bytes with a proper prefix first, an
// absent text as the empty one. Provider and source instance do not take part.
[[nodiscard]] bool issueLessThan(const SkillCatalogIssue& a, const SkillCatalogIssue& b) noexcept;

}  // namespace engine::skills
