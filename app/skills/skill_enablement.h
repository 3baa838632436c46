// The skill enablement document: the skills the user switched off, and per workspace the skills
// switched on or off whatever the user's list says, each list sorted by bytes, with the policy
// revisions that tell a page's view from a newer one. Persisted as "skill-enablement.json"
// (compact JSON, no line feed, at most 524,288 bytes).
//
// Edits work on a copy (editSkillEnablement) and never on the live document; an edit that fails
// leaves its copy for the caller to drop. readSkillEnablementDocument applies the strict reading
// rules of start-up (StoreEmpty, StoreTooLarge, StoreCorrupt, OutOfMemory). UI thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/errors.h"
#include "app/base/io.h"
#include "app/skills/skill_paths.h"

namespace app::skills {

inline constexpr std::string_view kSkillEnablementFileName = "skill-enablement.json";

struct SkillEnablementLimits {
  std::uint64_t maxWorkspaces = 16;
  std::uint64_t maxKeysPerList = 128;
  std::uint64_t maxKeyBytes = 262'144;
};

struct WorkspaceSkillOverrides {
  std::uint64_t workspaceId = 0;
  std::uint64_t policyRevision = 0;
  std::vector<std::string> enabledKeys;   // sorted by bytes
  std::vector<std::string> disabledKeys;  // sorted by bytes
};

struct SkillEnablementDocument {
  SkillEnablementLimits limits;
  std::uint64_t lastRevision = 1;
  std::uint64_t userPolicyRevision = 1;
  std::vector<std::string> userDisabledKeys;  // sorted by bytes
  std::vector<WorkspaceSkillOverrides> workspaces;  // in order of creation
};

// The value an override edit sets.
enum class SkillOverride : std::uint8_t { inherit = 0, enabled = 1, disabled = 2 };

// What lookupWorkspaceSkillOverride answers.
inline constexpr std::int32_t kWorkspaceOverrideEnabled = 1;
inline constexpr std::int32_t kWorkspaceOverrideDisabled = -2;
inline constexpr std::int32_t kWorkspaceOverrideNone = 0;

// The lookup's answer for the override an edit sets.
[[nodiscard]] constexpr std::int32_t workspaceOverrideAnswer(SkillOverride value) noexcept {
  return value == SkillOverride::enabled    ? kWorkspaceOverrideEnabled
         : value == SkillOverride::disabled ? kWorkspaceOverrideDisabled
                                            : kWorkspaceOverrideNone;
}

// A fresh document: revisions 1, no keys, no workspaces.
[[nodiscard]] SkillEnablementDocument defaultSkillEnablementDocument(const SkillEnablementLimits& limits);

// The workspace's own setting for the key: kWorkspaceOverrideEnabled (1), kWorkspaceOverrideDisabled
// (-2), or kWorkspaceOverrideNone (0) without an override or without a record of the workspace.
[[nodiscard]] std::int32_t lookupWorkspaceSkillOverride(const std::vector<WorkspaceSkillOverrides>& workspaces,
                                                        std::uint64_t workspaceId, std::string_view key) noexcept;

// Whether a key is in a list sorted by bytes, and its position there; both compare exact bytes.
[[nodiscard]] bool containsPolicyKey(std::string_view key, const std::vector<std::string>& list) noexcept;
[[nodiscard]] std::optional<std::size_t> findPolicyKeyIndex(const std::vector<std::string>& list,
                                                            std::string_view key) noexcept;

// The enablement rule: for a workspace scope the first record of that workspace decides when it
// overrides the key; otherwise the skill is enabled unless the user's disabled list holds it.
// The scope's epoch plays no part. isSkillEnabledForScope serves the enablement command's new
// marks, isSkillEnabled the catalog harvest's (its enablement key already personal for a
// personal-only workspace).
[[nodiscard]] bool isSkillEnabledForScope(const SkillEnablementDocument& document, const SkillScopeKey& scope,
                                          std::string_view policyKey) noexcept;
[[nodiscard]] bool isSkillEnabled(const SkillEnablementDocument& enablement, const SkillScopeKey& key,
                                  std::string_view policyKey) noexcept;

// The policy revision of a scope: the user's, or the workspace entry's (the user's without one).
[[nodiscard]] std::uint64_t skillPolicyRevision(const SkillEnablementDocument& document, std::uint64_t workspaceId,
                                                bool isProject) noexcept;

// The working copy; InvalidLimits when a limit is 0, OutOfMemory.
[[nodiscard]] std::expected<SkillEnablementDocument, Error> editSkillEnablement(
    const SkillEnablementDocument& document) noexcept;

struct UserSkillEnablementEdit {
  std::string_view key;
  std::uint64_t expectedPolicyRevision = 0;
  bool enabled = true;
};
// The new user policy revision: InvalidPolicyKey, RevisionMismatch, RevisionExhausted,
// SkillCapacity, OutOfMemory.
[[nodiscard]] std::expected<std::uint64_t, Error> applyUserSkillEnablement(SkillEnablementDocument& copy,
                                                                           const UserSkillEnablementEdit& edit) noexcept;

struct WorkspaceSkillOverrideEdit {
  std::uint64_t workspaceId = 0;
  std::uint64_t workspaceEpoch = 0;
  std::string_view key;
  std::uint64_t expectedPolicyRevision = 0;
  SkillOverride value = SkillOverride::inherit;
};
// The workspace's new policy revision: InvalidWorkspace, InvalidPolicyKey, RevisionMismatch,
// RevisionExhausted, WorkspaceCapacity, SkillCapacity, OutOfMemory.
[[nodiscard]] std::expected<std::uint64_t, Error> applyWorkspaceSkillOverride(
    SkillEnablementDocument& copy, const WorkspaceSkillOverrideEdit& edit) noexcept;

// The file text into the caller's buffer: StoreEncodeFailed when it does not fit (or the buffer
// is empty), StoreTooLarge over 524,288 bytes.
[[nodiscard]] std::expected<std::string_view, Error> writeSkillEnablementDocument(
    char* buffer, std::size_t capacity, const SkillEnablementDocument& document) noexcept;

// The durable write: WriteFailed or PersistenceOutcomeUnknown.
[[nodiscard]] std::expected<void, Error> writeSkillEnablementFile(IoInterface io, int directory,
                                                                  std::string_view text) noexcept;

// The start-up reading rules.
[[nodiscard]] std::expected<SkillEnablementDocument, Error> readSkillEnablementDocument(
    std::string_view text, const SkillEnablementLimits& limits) noexcept;

}  // namespace app::skills
