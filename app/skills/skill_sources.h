// Which directory sources a catalog query holds, and how a catalog's entries and issues relate
// to a skill's target entry.
//
// resolveSkillSources opens the home and, when given, the workspace root as exact roots, probes
// the agents skills folder of each, then takes the four compatibility rows in table order: a row
// whose flag is clear, or a workspace row without a workspace root, is skipped; otherwise its
// "skills" folder below ".zoziri" or ".codex" of the home (user rows) or the workspace root
// (workspace rows) is probed. A probe's status: 1 absent, 2 found and included, 3 present but
// failing the root checks (a link, a file, a path that is not its own final path). Only status 2
// of a compatibility row adds a source; a path already listed adds nothing, and a workspace row
// then gives that source its id and the workspace flag (so with the workspace root at the home,
// "compat.zoziri.workspace" stands for both zoziri rows). Runs on a catalog worker; touches only
// the handles it opens.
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

// The statuses in their order: built-in root (left 0 here), home agents, workspace agents, then
// the four compatibility rows.
using SkillSourceStatuses = std::array<std::uint16_t, 7>;

struct SkillSourceResolution {
  std::vector<ResolvedSkillSource> sources;  // at most four
  SkillSourceStatuses statuses{};
};

// InvalidBase when the home or the workspace root fails its root checks; OutOfMemory.
[[nodiscard]] std::expected<SkillSourceResolution, Error> resolveSkillSources(
    IoInterface io, std::string_view home, std::optional<std::string_view> workspaceRoot,
    CompatSourceFlags flags) noexcept;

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
