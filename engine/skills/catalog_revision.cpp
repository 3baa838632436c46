/*
 * Feeds a catalog's identity, skills and issues to a digest in a fixed order and returns its hex
 * form; a separate helper copies the issue list. Order is part of the result, so the same skills
 * listed differently give another revision.
 */
#include "engine/skills/catalog_revision.h"

#include <new>

#include "engine/skills/internal/skill_digest.h"

namespace engine::skills {

std::string computeCatalogRevision(const SkillCatalog& catalog, std::string_view hostRevisionToken) {
  internal::DigestItems items;
  items.text(catalog.catalogScopeId);
  items.text(hostRevisionToken);
  for (const SkillEntry& skill : catalog.skills) {
    items.text("skill");
    items.text(skill.providerId);
    items.text(sourceScopeText(skill.scope));
    items.text(skill.sourceInstanceId);
    items.text(skill.contributionId);
    items.text(skill.contentRevision);
    items.text(skill.skillId);
    items.text(skill.skillPolicyKey);
    // The shared helper feeds the entry's definition, subdirectories and files.
    internal::feedContentItems(items, skill, true);
  }
  for (const SkillCatalogIssue& issue : catalog.issues) {
    items.text("issue");
    items.text(issueCodeText(issue.code));
    // A missing reason still adds an empty item, so each issue feeds the same number of items.
    items.text(issue.reason ? issueReasonText(*issue.reason) : std::string_view{});
    items.text(issue.subject);
    items.text(scopeOrderingName(issue.scope));
    items.text(issue.providerId);
    items.text(issue.sourceInstanceId);
  }
  return items.hex();
}

std::expected<std::vector<SkillCatalogIssue>, Error> copyCatalogIssues(std::span<const SkillCatalogIssue> issues) {
  // Turns a failed allocation into an error value for the caller.
  try {
    return std::vector<SkillCatalogIssue>(issues.begin(), issues.end());
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace engine::skills
