#include "engine/tools/teams/install.h"

#include "engine/tools/agents/team_services.h"
#include "engine/tools/core/tool_context.h"
#include "engine/tools/core/tool_contract.h"
#include "engine/tools/teams/team_tools.h"

namespace engine::tools::teams {

namespace {

// The caller as the team tools see it: its team context and Session through the run's team
// services (none: no team context), the project-rule flag and the run's graph transport.
TeamCall teamCallOf(ToolContext& context) {
  TeamCall call;
  call.projectRulesInForce = context.projectRulesInForce();
  call.kgTransport = context.kgTransport;
  if (context.teamServices != nullptr) {
    call.swarm = context.teamServices->swarmContext();
    call.callingSessionId = context.teamServices->callingSessionId();
  }
  return call;
}

std::expected<std::string, Error> teamCreateHandler(ToolContext& context, std::string_view input) {
  return teamCreate(teamCallOf(context), input);
}

std::expected<std::string, Error> teamDeleteHandler(ToolContext& context, std::string_view input) {
  return teamDelete(teamCallOf(context), input);
}

std::expected<std::string, Error> sendMessageHandler(ToolContext& context, std::string_view input) {
  return sendMessage(teamCallOf(context), input);
}

}  // namespace

void installTeamToolHandlers() noexcept {
  installBuiltinHandler("TeamCreate", ToolHandler{.text = &teamCreateHandler});
  installBuiltinHandler("TeamDelete", ToolHandler{.text = &teamDeleteHandler});
  installBuiltinHandler("SendMessage", ToolHandler{.text = &sendMessageHandler});
}

}  // namespace engine::tools::teams
