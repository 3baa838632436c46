/*
 * Joins a candidate, its definition and its folder contents into a SkillEntry and computes the
 * entry's digests. The order matters: the content digest reads fields of the entry that must be
 * filled first, and the skill id then takes in the finished contribution id and content revision.
 */
#include "engine/skills/skill_entry.h"

#include <utility>

#include "engine/skills/internal/skill_digest.h"
#include "engine/support/digest.h"

namespace engine::skills {

// These words are hashed into skillId by buildSkillEntry, so changing one changes the ids of that
// scope.
std::string_view sourceScopeText(SkillScope scope) noexcept {
  switch (scope) {
    case SkillScope::Enterprise: return "enterprise";
    case SkillScope::User: return "user";
    case SkillScope::Workspace: return "workspace";
    case SkillScope::Plugin: return "plugin";
  }
  return "plugin";  // two bits hold no fifth value
}

// Differs from sourceScopeText for User and Workspace, so the two are not interchangeable.
std::string_view scopeOrderingName(SkillScope scope) noexcept {
  switch (scope) {
    case SkillScope::Enterprise: return "enterprise";
    case SkillScope::User: return "personal";
    case SkillScope::Workspace: return "project";
    case SkillScope::Plugin: return "plugin";
  }
  return "plugin";
}

SkillEntry buildSkillEntry(const SkillCandidate& candidate, SkillDefinition definition, SkillFolderContents folder) {
  SkillEntry entry;
  entry.skillPolicyKey = candidate.invocationName;
  entry.providerId = candidate.providerId;
  entry.sourceInstanceId = candidate.sourceInstanceId;
  entry.definition = std::move(definition);
  entry.subdirectories = std::move(folder.subdirectories);
  entry.files = std::move(folder.files);
  entry.sourceRoot = candidate.sourceRoot;
  entry.scope = candidate.scope;
  entry.skillPolicyKeyDigest = support::sha256Hex(entry.skillPolicyKey);
  entry.contributionId = support::sha256Hex(candidate.folderName);

  internal::DigestItems content;
  // Takes the entry itself, so definition, subdirectories and files must already be moved in.
  internal::feedContentItems(content, entry, false);
  entry.contentRevision = content.hex();

  internal::DigestItems id;
  id.text("duvadavaz-skill-execution/v1");
  id.text(entry.providerId);
  id.text(sourceScopeText(entry.scope));
  id.text(entry.sourceInstanceId);
  id.text(entry.contributionId);
  id.text(entry.contentRevision);
  entry.skillId = id.hex();
  return entry;
}

}  // namespace engine::skills
