// Which directory sources a catalog query holds, and how a catalog's entries and issues relate
// to a skill's target entry.
//
// discoverCompatSkillRoots opens the home and, when given, the workspace root as exact roots
// (each must be its own real path: InvalidBase otherwise), probes the ".agents/skills" folder of
// each, then takes the four compatibility rows in table order: a row whose flag is clear, or a
// workspace row without a workspace root, is skipped (status 0); otherwise its "skills" folder
// below ".zoziri" or ".codex" of the home (user rows) or the workspace root (workspace rows) is
// probed. A status (SkillRootStatus) holds the state in its low byte (1 missing, 2 present, 3
// unusable) and, for 3, the reason in its high byte (0 an error of the file system, 1 not a
// folder (a link is not followed), 2 vanished or replaced between the look and the open). Only a
// present compatibility row adds a root; a path already listed adds nothing, and a workspace row
// then gives that root its id and the workspace flag (so with the workspace root at the home,
// "compat.zoziri.workspace" stands for both zoziri rows). Runs on a catalog worker; keeps no
// state and closes every folder it opens. A folder's identity is its (st_dev, st_ino).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/errors.h"
#include "app/base/io.h"
#include "app/skills/skill_paths.h"

namespace app::skills {

struct ResolvedSkillSource {
  std::string rootPath;
  std::string_view sourceId;  // one of the constant ids
  bool workspace = false;
};

// A root status: state in the low byte, the unusable reason in the high byte.
using SkillRootStatus = std::uint16_t;
inline constexpr SkillRootStatus kRootNotExamined = 0;
inline constexpr SkillRootStatus kRootMissing = 1;
inline constexpr SkillRootStatus kRootPresent = 2;
inline constexpr SkillRootStatus kRootUnusable = 3;
[[nodiscard]] constexpr SkillRootStatus unusableRoot(std::uint8_t reason) noexcept {
  return static_cast<SkillRootStatus>(kRootUnusable | (reason << 8));
}

// The statuses in their order: built-in root (left 0 here; the catalog job sets it), home
// agents, workspace agents, then the four compatibility rows.
using SkillSourceStatuses = std::array<SkillRootStatus, 7>;

struct CompatSkillRoots {
  std::vector<ResolvedSkillSource> sources;  // at most four
  SkillSourceStatuses statuses{};
};

// InvalidBase when the home or the workspace root fails its root checks; OutOfMemory.
[[nodiscard]] std::expected<CompatSkillRoots, Error> discoverCompatSkillRoots(
    IoInterface io, std::string_view home, std::optional<std::string_view> workspaceRoot,
    CompatSourceFlags flags) noexcept;

// One look at name in the open parent folder, through the file interface: the folder opened
// (the caller closes it through io), or the status missing or unusable with its reason.
struct ProbedDirectory {
  int fd = -1;
  SkillRootStatus status = kRootMissing;
};
[[nodiscard]] ProbedDirectory probeDirectory(IoInterface io, int parent, std::string_view name) noexcept;
// The status of "<ecosystem folder>/skills" below the open base; every folder it opens is
// closed again through io.
[[nodiscard]] SkillRootStatus probeSkillRoot(IoInterface io, int base, std::string_view ecosystemFolder) noexcept;

// What the classification reads of a catalog entry or issue.
struct SkillEntrySource {
  std::string_view name;  // an entry's invocation name; unused for an issue
  std::string_view providerId;
  std::string_view contributionId;
  std::string_view sourceInstanceId;
  bool workspaceScope = false;
};

// 0: the entry is the target; 1: a directory skill, but not the target; 2: the test does not
// apply (an empty target, not a directory source, an unknown source).
[[nodiscard]] int matchSkillEntryTarget(bool workspaceCatalog, std::string_view target,
                                        const SkillEntrySource& entry) noexcept;
// Whether the issue concerns the target: the contribution is the target, in the workspace's
// agents folder.
[[nodiscard]] bool matchSkillIssueTarget(bool workspaceCatalog, std::string_view target,
                                         const SkillEntrySource& issue) noexcept;

// One entry of a personal-only workspace's catalog: its source and its enabled flag.
struct RestrictableSkillEntry {
  SkillEntrySource source;
  bool enabled = false;
};
// Keeps enabled only the entries of personal sources: not in workspace scope, a directory
// provider, and "orvane.builtin", "agents.user.default" or a user compatibility row.
void restrictToPersonalSkills(std::span<RestrictableSkillEntry> entries) noexcept;

}  // namespace app::skills
