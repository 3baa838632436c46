// The verdict on a pending asset operation, given by the harvest of the catalog that was asked
// for it: the pending record must match the job (generation, install id, scope, operation); the
// record is then consumed, and with a catalog the folder on disk and the catalog decide:
//   uninstall: committed once the catalog no longer lists the skill and its folder is gone;
//   install or replace (the folder's hash equal to the candidate's): committed when listed and
//   not flagged by an issue, rolled back when flagged, left pending otherwise.
// A commit needs the pump's time; a rollback does not. Nothing is reported to the page directly:
// the next Workbench snapshot shows the asset. UI thread, inside the pump.
#pragma once

#include <cstdint>

#include "app/skills/skill_catalog_coordinator.h"

namespace app::skills {

struct SkillManagementState;

// `request` is the job's copy (present when the job carries one); `catalog` the slot the job's
// result was installed in, or null; `now` the time the pump was handed, which a commit needs
// valid and not 0. True when the verdict moved a folder the catalog was read with: a backup or
// candidate beside the target (which the catalog lists as a folder of its own) removed, or the
// target rolled back, so the catalog no longer shows the scope's folder as it is.
bool verifyPendingSkillOperation(SkillManagementState& state, const SkillScopeKey& jobKey, std::uint64_t jobGeneration,
                                 const PendingSkillVerification& request, const SkillCatalogSlot* catalog,
                                 SkillCatalogTime now) noexcept;

}  // namespace app::skills
