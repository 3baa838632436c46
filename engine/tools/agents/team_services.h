// TeamServices: what a run's tools reach of the caller's team (ToolContext::teamServices). The
// teams library implements it over the caller's SwarmContext; this library only declares it, so
// the Task tool can spawn a teammate without linking upward.
//
// - swarmContext / callingSessionId: the team tools (TeamCreate, TeamDelete, SendMessage) read
//   the caller's context and the calling Session's id through them.
// - routeView: what the Task tool checks before its teammate route (a context at all, the lead,
//   a current team, process teammates).
// - spawnTeammate: starts an in-process teammate from a prepared child run; the request's
//   worktree belongs to the spawn in every outcome (finished when the spawn fails).
// - spawnProcessTeammate: runs every check a process teammate needs and then refuses it; it
//   never succeeds and leaves no member and no worktree behind.
//
// A TeamServices lives as long as the context it stands for; its calls come on the caller's
// tool thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/loop/run_options.h"
#include "engine/providers/provider_client.h"
#include "engine/support/abort_flag.h"
#include "engine/support/errors.h"
#include "engine/tools/agents/agent_worktree.h"
#include "engine/tools/permissions/permission_decision.h"
#include "engine/tools/search/subagent_tools.h"

namespace engine::tools {

class KgTransport;

namespace teams {
struct SwarmContext;
}  // namespace teams

// The prepared child an in-process teammate runs, as the Task tool hands it over.
struct TeammateSpawnRequest {
  // As decoded from the input; the spawn sanitizes it.
  std::string name;
  std::string prompt;
  std::string agentType;
  // None: the teammate's client takes the default model of the team's provider settings.
  std::optional<std::string> model;
  std::optional<std::string> color;
  // The run's settings: system prompt, working directory, turn limit (0 means 20) and the tool
  // context a teammate's tools start from.
  loop::RunOptions loopSettings;
  // The teammate's tool list; a tool is allowed exactly when its name is in it.
  RunToolList tools;
  std::optional<providers::ReasoningEffort> effort;
  std::optional<PermissionMode> permissionMode;
  PermissionContext permissions;
  // Taken over by the spawn: kept by the teammate, or finished when the spawn fails.
  std::optional<agents::AgentWorktree> worktree;
  // The transport each of the teammate's runs derives its own from; null: no knowledge graph.
  const KgTransport* parentKgTransport = nullptr;
  std::array<std::uint8_t, 24> ownerScope{};
};

// What the Task tool answers about a spawned teammate.
struct SpawnedTeammate {
  std::string name;
  std::string agentId;
};

// The process route's inputs; texts are borrowed for the call.
struct ProcessTeammateRequest {
  // As requested (unsanitized).
  std::string_view name;
  // The proposed worktree and its base revision ("HEAD"); both empty: no worktree.
  std::string_view worktreePath;
  std::string_view baseRevision;
  // The repository the worktree is made from (the caller's working directory).
  std::string_view repository;
  std::string_view callingSessionId;
  const support::AbortFlag* abortFlag = nullptr;
};

// The caller's team as the Task tool's teammate route checks it.
struct TeamRouteView {
  bool present = false;  // the caller has a team context
  bool isLead = false;
  std::string team;      // empty: no current team
  bool processBackend = false;
};

class TeamServices {
 public:
  virtual ~TeamServices() = default;

  // The caller's context; null when the caller is in no team context.
  [[nodiscard]] virtual teams::SwarmContext* swarmContext() noexcept = 0;
  // The calling Session's id (24 characters).
  [[nodiscard]] virtual std::string_view callingSessionId() const noexcept = 0;
  [[nodiscard]] virtual TeamRouteView routeView() const = 0;

  // The teammate's member name and agent id, or the spawn's error (RegistryClosed,
  // TooManyTeammates, BadName, ReservedName, BadPath, TeamNotFound, SessionMismatch,
  // DuplicateTeammateName, NoActiveTeam, file, lock, provider and thread errors).
  [[nodiscard]] virtual std::expected<SpawnedTeammate, Error> spawnTeammate(TeammateSpawnRequest request) = 0;

  // Always an error: Unsupported once every check passed, else the first check's error.
  [[nodiscard]] virtual Error spawnProcessTeammate(const ProcessTeammateRequest& request) = 0;
};

}  // namespace engine::tools
