/*
 * Gives catalog issues their fixed texts and their sort order. The order compares code and reason
 * by these texts and not by enum value, so changing a text can also reorder issues. The returned
 * views point to string literals and stay valid.
 */
#include "engine/skills/skill_catalog.h"

namespace engine::skills {

std::string_view issueCodeText(IssueCode code) noexcept {
  switch (code) {
    case IssueCode::InvalidDefinition: return "invalid_definition";
    case IssueCode::SourceConflict: return "source_conflict";
    case IssueCode::InvalidResource: return "invalid_resource";
    case IssueCode::InvalidInvocationName: return "invalid_invocation_name";
  }
  return "invalid_definition";  // two bits hold no fifth code
}

std::string_view issueReasonText(IssueReason reason) noexcept {
  switch (reason) {
    case IssueReason::FileTooLarge: return "file_too_large";
    case IssueReason::SkillTooLarge: return "skill_too_large";
    case IssueReason::TooManyFiles: return "too_many_files";
    case IssueReason::TooManyEntries: return "too_many_entries";
    case IssueReason::DirectoryTooDeep: return "directory_too_deep";
    case IssueReason::PathTooLong: return "path_too_long";
    case IssueReason::UnsupportedEntry: return "unsupported_entry";
    case IssueReason::ResourceUnavailable: return "resource_unavailable";
    case IssueReason::ResourceChanged: return "resource_changed";
  }
  // A value outside the enum gets an empty text, which sorts like a missing reason.
  return {};
}

std::string_view issueKindText(const SkillCatalogIssue& issue) noexcept {
  switch (issue.code) {
    case IssueCode::SourceConflict: return "conflict";
    case IssueCode::InvalidResource:
      // The reason is optional, and an empty one equals neither value, so it falls through to
      // "invalid".
      if (issue.reason == IssueReason::ResourceUnavailable || issue.reason == IssueReason::ResourceChanged)
        return "unavailable";
      return "invalid";
    case IssueCode::InvalidDefinition:
    case IssueCode::InvalidInvocationName: return "invalid";
  }
  return "invalid";
}

bool issueLessThan(const SkillCatalogIssue& a, const SkillCatalogIssue& b) noexcept {
  // std::string_view compares as unsigned bytes (char_traits<char>), a proper prefix first.
  const std::string_view keyA = a.skillPolicyKey ? std::string_view(*a.skillPolicyKey) : std::string_view{};
  // A missing key compares as empty text, ahead of issues that have one.
  const std::string_view keyB = b.skillPolicyKey ? std::string_view(*b.skillPolicyKey) : std::string_view{};
  if (int c = keyA.compare(keyB); c != 0) return c < 0;
  if (int c = std::string_view(a.subject).compare(b.subject); c != 0) return c < 0;
  // By text, "invalid_definition" comes first, then "invalid_invocation_name", "invalid_resource"
  // and "source_conflict".
  if (int c = issueCodeText(a.code).compare(issueCodeText(b.code)); c != 0) return c < 0;
  const std::string_view reasonA = a.reason ? issueReasonText(*a.reason) : std::string_view{};
  const std::string_view reasonB = b.reason ? issueReasonText(*b.reason) : std::string_view{};
  if (int c = reasonA.compare(reasonB); c != 0) return c < 0;
  // The last tie-break is a strict comparison, so issues equal in all fields compared here are not
  // less than each other, as sorting requires.
  return scopeOrderingName(a.scope) < scopeOrderingName(b.scope);
}

}  // namespace engine::skills
