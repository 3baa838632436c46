// A catalog's skill entry: what the scan knows of a skill's place (source, invocation name,
// folder, resources) joined with its parsed definition, and the four digests that identify it.
//
// Digests are SHA-256 as 64 lower-case hex characters. Equal inputs give equal digests on every
// machine and in every run: no key, time or random value takes part.
// - skill policy key digest: of the invocation name's bytes;
// - `contribution_id`: of the folder name's bytes (the folder's name inside its source);
// - `content_revision`: of the definition and the folder's content (every subdirectory and
//   every file, SKILL.md included), so it moves with any byte of the folder and with an empty
//   subdirectory, and not with the source;
// - `skill_id`: of a domain text, the source (provider, scope, instance), `contribution_id` and
//   `content_revision`, so it moves with the content and with the source, and stays equal
//   across rescans of unchanged content.
// In the digest inputs a text is its byte length as an 8-byte big-endian integer and then its
// bytes, a flag an 8-byte big-endian 0 or 1; items follow one another with nothing between, and
// lists give no count of their own. Pure; safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/skills/skill_definition.h"
#include "engine/skills/skill_folder.h"

namespace engine::skills {

enum class SkillScope : std::uint8_t { Enterprise = 0, User = 1, Workspace = 2, Plugin = 3 };

// The `source_scope` text: "enterprise", "user", "workspace", "plugin".
[[nodiscard]] std::string_view sourceScopeText(SkillScope scope) noexcept;
// The ordering name: "enterprise", "personal", "project", "plugin".
[[nodiscard]] std::string_view scopeOrderingName(SkillScope scope) noexcept;

// The place of one skill as the scan found it.
struct SkillCandidate {
  std::string invocationName;  // also the skill policy key
  std::string providerId;
  std::string sourceInstanceId;
  std::string folderName;  // the folder's name inside its source
  std::string sourceRoot;
  SkillScope scope = SkillScope::User;
};

struct SkillEntry {
  std::string skillPolicyKey;
  std::string providerId;
  std::string sourceInstanceId;
  SkillDefinition definition;               // its name is published as display_name
  std::vector<std::string> subdirectories;  // sorted bytewise
  std::vector<SkillFile> files;             // sorted by relative path
  std::string sourceRoot;
  std::string skillPolicyKeyDigest;
  SkillScope scope = SkillScope::User;
  std::string contributionId;
  std::string contentRevision;
  std::string skillId;
};

// The entry of a candidate with its definition and its folder's sorted lists, digests
// computed. Cannot fail; a copy of the candidate's texts may throw std::bad_alloc only.
[[nodiscard]] SkillEntry buildSkillEntry(const SkillCandidate& candidate, SkillDefinition definition,
                                         SkillFolderContents folder);

}  // namespace engine::skills
