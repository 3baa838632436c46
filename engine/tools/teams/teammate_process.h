// Process teammates are not supported: spawnProcessTeammate performs every check a process spawn
// needs, records the member ("backendType":"process") in config.json, withdraws it at once,
// removes the worktree (and its branch) it made, and answers Unsupported. Callers only ever see
// an error; the check that fails first decides which.
//
// Checks, in order: InvalidSession (the calling Session's id is not a well-formed id),
// SessionMismatch (it is not the context's), BadName (empty), ReservedName (a 9-byte name whose
// sanitized form is "team-lead" in any case), NoActiveTeam; then the worktree (a failed one is
// logged and the teammate shares the working directory); then BadName (the member id does not
// fit), BadPath, TeamNotFound, the lock's errors, SessionMismatch (the config names another
// lead Session), DuplicateTeammateName, the write's errors; else Unsupported.
#pragma once

#include "engine/support/errors.h"
#include "engine/tools/agents/team_services.h"
#include "engine/tools/teams/swarm_context.h"

namespace engine::tools::teams {

[[nodiscard]] Error spawnProcessTeammate(SwarmContext& swarm, const ProcessTeammateRequest& request);

}  // namespace engine::tools::teams
