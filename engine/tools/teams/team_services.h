// SwarmTeamServices: TeamServices over one agent's SwarmContext, the record a run's tool
// context points at (ToolContext::teamServices). The lead's Session makes one over its lead
// context; every in-process teammate gets one over its own context, so its SendMessage speaks
// with its own name and lease.
//
// spawnTeammate goes to the context's registry of in-process teammates (made by TeamCreate);
// spawnProcessTeammate to the process route (teammate_process.h), which always refuses.
//
//   SwarmContext lead{.teamsRoot = stateRoot, .sessionId = id, .isLead = true};
//   lead.makeRegistry = makeTeammateRegistryFactory(providers);
//   SwarmTeamServices services(lead, id);
//   toolContext.teamServices = &services;
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "engine/support/errors.h"
#include "engine/tools/agents/team_services.h"
#include "engine/tools/teams/swarm_context.h"

namespace engine::tools::teams {

class SwarmTeamServices final : public TeamServices {
 public:
  // The context must outlive the services; the calling Session's id is copied.
  SwarmTeamServices(SwarmContext& swarm, std::string callingSessionId)
      : swarm_(&swarm), callingSessionId_(std::move(callingSessionId)) {}

  [[nodiscard]] SwarmContext* swarmContext() noexcept override { return swarm_; }
  [[nodiscard]] std::string_view callingSessionId() const noexcept override { return callingSessionId_; }
  [[nodiscard]] TeamRouteView routeView() const override;
  // RegistryClosed when the context's team has no in-process registry; else the spawn's answer.
  [[nodiscard]] std::expected<SpawnedTeammate, Error> spawnTeammate(TeammateSpawnRequest request) override;
  [[nodiscard]] Error spawnProcessTeammate(const ProcessTeammateRequest& request) override;

 private:
  SwarmContext* swarm_;
  std::string callingSessionId_;
};

}  // namespace engine::tools::teams
