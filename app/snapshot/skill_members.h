// The snapshot's skill values, read from the skill management state: the personal "skillCatalog",
// "skillManagement" (source settings, personal source discovery and every installed or
// discovered skill with what the user may do with it), and each workspace's "skillCatalog" and
// "skillSourceDiscovery".
//
// The writers only read; UI thread, no lock. Missing or unusable state is written as null, false,
// an empty array or the unavailable words; the only failure is SnapshotTooLarge.
#pragma once

#include <cstdint>
#include <expected>

#include "app/base/errors.h"
#include "app/skills/skill_state.h"
#include "app/snapshot/snapshot_text.h"
#include "app/snapshot/workspace_member.h"
#include "app/stores/workbench.h"

namespace app::snapshot {

struct SkillSnapshotInputs {
  const skills::SkillManagementState* skills = nullptr;  // null: no skill management
  const Workbench* workbench = nullptr;                    // the registry and the masking set
  // The application's skill listing writer every catalog is written with (without one: over
  // the Workbench's masking set).
  SkillListingWriter skillListing;
};

[[nodiscard]] std::expected<void, Error> writePersonalSkillCatalog(const SkillSnapshotInputs& in,
                                                                   SnapshotText& out) noexcept;
[[nodiscard]] std::expected<void, Error> writeWorkspaceSkillCatalog(const SkillSnapshotInputs& in, SnapshotText& out,
                                                                    std::uint64_t workspaceId) noexcept;
[[nodiscard]] std::expected<void, Error> writeWorkspaceSkillSourceDiscovery(const SkillSnapshotInputs& in,
                                                                            SnapshotText& out, std::uint64_t workspaceId,
                                                                            std::uint64_t epoch) noexcept;
[[nodiscard]] std::expected<void, Error> writeSkillManagementSnapshot(const SkillSnapshotInputs& in,
                                                                      SnapshotText& out) noexcept;

// The workspaces member's skill writers over `in` (which must outlive the context's use).
[[nodiscard]] WorkspaceSnapshotContext skillWorkspaceContext(const SkillSnapshotInputs& in) noexcept;

}  // namespace app::snapshot
