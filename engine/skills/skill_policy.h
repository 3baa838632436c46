// A host's Skill policy made the engine's own: the 56-byte record checked against the catalog it
// will be applied to, each listed `skill_id` turned into the skill policy key digest of the
// catalog skill it names.
//
// The policy is an allow-list: listed skills are enabled, every other skill of the catalog is
// not, so an empty policy disables them all. Checks, in this order:
//
//   | what                                                        | error          |
//   |-------------------------------------------------------------|----------------|
//   | struct_size not 56, the word at 4 or a reserved u64 not 0    | InvalidArgument |
//   | more than 1,024 entries                                      | ResourceLimit  |
//   | 0 entries                                                    | an empty policy, whatever the pointer |
//   | entries null                                                 | InvalidArgument |
//   | an entry of another length than 64, or a null pointer        | InvalidArgument |
//   | an entry that is not UTF-8                                   | InvalidUtf8    |
//   | an entry equal to no catalog skill's `skill_id`              | ForeignSkillId |
//
// A skill named twice is not refused here; resolving the policy refuses it. The copied entries
// point into the catalog's skills, so the copy must not outlive the catalog reference it was
// made against. Reads the host record only during the call; safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory_resource>
#include <string_view>
#include <vector>

#include "engine/skills/skill_catalog.h"
#include "engine/skills/skill_host_records.h"
#include "engine/support/errors.h"

namespace engine::skills {

inline constexpr std::size_t kSkillPolicyMaxEntries = 1024;
inline constexpr std::size_t kSkillIdBytes = 64;

struct CopiedSkillPolicyEntry {
  std::string_view skillPolicyKeyDigest;  // the matched skill's, held by the catalog
  std::uint8_t enabled = 1;
};

struct CopiedSkillPolicy {
  std::pmr::vector<CopiedSkillPolicyEntry> entries;  // in the record's order
  std::uint8_t defaultEnabled = 0;                   // for every skill not listed
};

// Room for `count` entries from `memory` (none for 0); OutOfMemory when it cannot be had.
[[nodiscard]] std::expected<std::pmr::vector<CopiedSkillPolicyEntry>, Error> allocPolicyEntries(
    std::pmr::memory_resource* memory, std::size_t count) noexcept;

// The record checked and copied against `catalog` into `memory` (a temporary arena of the call);
// the errors of the table above, or OutOfMemory.
[[nodiscard]] std::expected<CopiedSkillPolicy, Error> copySkillPolicy(std::pmr::memory_resource* memory,
                                                                      const SkillPolicyV1& record,
                                                                      const SkillCatalog& catalog) noexcept;

}  // namespace engine::skills
