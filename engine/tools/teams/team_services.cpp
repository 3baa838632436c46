/*
 * Forwards a spawn from one SwarmContext to its in-process registry or to the process route, and
 * reports the context's team state.
 */
#include "engine/tools/teams/team_services.h"

#include <new>

#include "engine/tools/teams/teammate_process.h"
#include "engine/tools/teams/teammate_registry.h"

namespace engine::tools::teams {

TeamRouteView SwarmTeamServices::routeView() const {
  return TeamRouteView{.present = true,
                       .isLead = swarm_->isLead,
                       .team = swarm_->currentTeam,
                       .processBackend = swarm_->processBackend};
}

std::expected<SpawnedTeammate, Error> SwarmTeamServices::spawnTeammate(TeammateSpawnRequest request) {
  auto* registry = dynamic_cast<InProcessTeammateRegistry*>(swarm_->registry.get());
  if (registry == nullptr) {
    // With no registry to take the request, the worktree it carries has to be finished here. A
    // null registry pointer lands here too, since dynamic_cast of null gives null.
    if (request.worktree) (void)agents::finishAgentWorktree(*request.worktree);
    return std::unexpected(Error::RegistryClosed);
  }
  auto view = registry->spawnTeammate(std::move(request), swarm_->currentTeam, swarm_->sessionId);
  if (!view) return std::unexpected(view.error());
  return SpawnedTeammate{.name = std::move(view->name), .agentId = std::move(view->agentId)};
}

Error SwarmTeamServices::spawnProcessTeammate(const ProcessTeammateRequest& request) {
  // The qualifier is needed: inside the class the plain name finds this method and hides the free
  // function.
  return teams::spawnProcessTeammate(*swarm_, request);
}

}  // namespace engine::tools::teams
