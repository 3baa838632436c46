// What a skill import left behind when its process ended in the middle of it, swept at start
// like the other stores' temporaries:
// - the unpacked packages of the staging folder (".skill-preview-", ".skill-import-" and
//   ".skill-reimport-" followed by 32 lower-case hex digits), which live only while one call
//   reads them;
// - the install candidates of a skills folder (".skill-candidate-" and 32 hex digits) that no
//   asset's recovery names; a named one belongs to an operation the recovery finishes or rolls
//   back, and stays.
// Anything else in those folders (a backup of a replaced skill, a user's own folder) is left as
// it is. No link is followed.
#pragma once

#include <string_view>

#include "app/base/io.h"
#include "app/skills/skill_management_store.h"

namespace app::skills {

// Whether the name is "<prefix>" and 32 lower-case hex digits for one of the staging prefixes
// (staging true) or the candidate prefix (staging false).
[[nodiscard]] bool isSweptSkillTemporaryName(std::string_view name, bool staging) noexcept;

// Removes the staging folder's leftover unpacks; answers how many were removed.
std::size_t sweepSkillStaging(IoInterface io, int stagingDirectory) noexcept;
// Removes the skills folder's candidates that no record of the store names; answers how many.
std::size_t sweepOrphanSkillCandidates(IoInterface io, int skillsDirectory, const SkillManagementStore& store) noexcept;

}  // namespace app::skills
