// The two workspace members of the WorkbenchSnapshot.
//
// "workspaces": one object per listed row of the workspace array, in array order. A row is
// listed while present and either automatic or visible (a hidden manual row stays out of the
// list until it is chosen again or evicted). Each object carries the row's identity, its shown
// root and name (known secrets masked), its authorization and removal state, its skill state
// and the task signals of its tasks.
//
// "automaticWorkspaceRoot": the automatic workspace root with its health and the actions the
// page may offer (choose, reset, retry).
//
// Both only read state; UI thread, inside the snapshot build.
#pragma once

#include <cstdint>
#include <expected>

#include "app/base/errors.h"
#include "app/snapshot/skill_listing.h"
#include "app/snapshot/snapshot_text.h"
#include "app/stores/automatic_root.h"
#include "app/stores/workbench.h"

namespace app::snapshot {

// What the workspaces member is given beside the rows: the writers of each workspace's skill
// state. Null writers write the skill state of a workbench without skill management (the
// listing of an empty, unavailable view; no source discovery).
struct WorkspaceSnapshotContext {
  std::expected<void, Error> (*writeSkillCatalog)(void* context, SnapshotText& out,
                                                  std::uint64_t workspaceId) noexcept = nullptr;
  std::expected<void, Error> (*writeSkillSourceDiscovery)(void* context, SnapshotText& out, std::uint64_t workspaceId,
                                                          std::uint64_t epoch) noexcept = nullptr;
  void* context = nullptr;
  // The application's skill listing writer (without one: over the output's masking set).
  SkillListingWriter skillListing;
};

// Whether a row appears in the "workspaces" member.
[[nodiscard]] bool workspaceRowListed(const WorkspaceRow& row) noexcept;

// SnapshotTooLarge when the output is full; a skill writer's error unchanged.
[[nodiscard]] std::expected<void, Error> writeWorkspacesSnapshot(SnapshotText& out, const Workbench& workbench,
                                                                 const WorkspaceSnapshotContext& context) noexcept;

// `root` null: no automatic root was composed (the member's unavailable form). SnapshotTooLarge.
[[nodiscard]] std::expected<void, Error> writeAutomaticWorkspaceRootSnapshot(const AutomaticRootState* root,
                                                                             bool shuttingDown,
                                                                             SnapshotText& out) noexcept;

}  // namespace app::snapshot
