#include "engine/tools/teams/teammate_process.h"

#include <new>
#include <optional>
#include <string>

#include "engine/support/text.h"
#include "engine/support/time_ordered_id.h"
#include "engine/tools/agents/agent_worktree.h"
#include "engine/tools/teams/team_store.h"
#include "engine/tools/teams/teammate_registry.h"

namespace engine::tools::teams {
namespace {

constexpr std::string_view kBranchPrefix = "teammate-";

bool isReservedRequest(std::string_view requested, std::string_view sanitized) noexcept {
  return requested.size() == kTeamLeadName.size() && support::equalsAsciiNoCase(sanitized, kTeamLeadName);
}

// The worktree the refused spawn made, removed with its branch on every way out: the branch was
// made for this spawn and holds nothing, and a branch left behind would make the next spawn of
// that name fail to add its worktree.
struct MadeWorktree {
  std::string path;
  std::string branch;
  std::string repository;
  const support::AbortFlag* abortFlag = nullptr;
  ~MadeWorktree() {
    if (path.empty()) return;
    agents::removeWorktree(path, repository, abortFlag);
    (void)agents::deleteBranchAbortable(repository, branch, abortFlag);
  }
};

// Steps 9 to 14: the member recorded under the config lock and withdrawn at once.
Error recordAndWithdraw(SwarmContext& swarm, const ProcessTeammateRequest& request, const std::string& name,
                        const std::string& leaseId, const std::string& worktreePath) {
  const std::optional<std::string> agentId = teamAgentId(name, swarm.currentTeam);
  if (!agentId) return Error::BadName;
  const std::string configPath = teamConfigPath(swarm.teamsRoot, swarm.currentTeam);
  if (configPath.empty() || configPath.size() >= kTeamPathBufferBytes) return Error::BadPath;
  TeamMember member;
  member.agentId = *agentId;
  member.name = name;
  member.joinedAt = 0;
  member.cwd = worktreePath;
  if (!worktreePath.empty()) member.worktreePath = worktreePath;
  member.sessionId = std::string(request.callingSessionId);
  member.leaseId = leaseId;
  member.backendType = std::string(kBackendProcess);
  member.isActive = true;
  if (auto added = addTeamMember(configPath, request.callingSessionId, member); !added) return added.error();
  removeMemberFromConfig(configPath, name, request.callingSessionId, leaseId);
  return Error::Unsupported;
}

}  // namespace

Error spawnProcessTeammate(SwarmContext& swarm, const ProcessTeammateRequest& request) {
  try {
    // 1-6: the session, the name, the team; nothing is touched before these pass.
    if (!support::parseLeaseId(request.callingSessionId)) return Error::InvalidSession;
    const std::string leaseId = support::makeTimeOrderedId();
    if (request.callingSessionId != swarm.sessionId) return Error::SessionMismatch;
    if (request.name.empty()) return Error::BadName;
    const std::string name = sanitizeMemberName(request.name);
    if (isReservedRequest(request.name, name)) return Error::ReservedName;
    if (swarm.currentTeam.empty()) return Error::NoActiveTeam;

    // 7-8: the branch and the worktree.
    std::string branch = std::string(kBranchPrefix) + name;
    if (branch.size() + 1 > kTeamAgentIdBufferBytes) branch = name;
    MadeWorktree made{.path = {}, .branch = {}, .repository = std::string(request.repository), .abortFlag = request.abortFlag};
    std::string worktreePath;
    if (!request.worktreePath.empty() && !request.baseRevision.empty()) {
      if (auto added = agents::gitWorktreeAdd(request.worktreePath, branch, request.baseRevision,
                                              request.repository, request.abortFlag)) {
        worktreePath = std::string(request.worktreePath);
        made.path = worktreePath;
        made.branch = branch;
      } else {
        agents::logCreateWorktreeFailed(request.worktreePath, name);
      }
    }
    return recordAndWithdraw(swarm, request, name, leaseId, worktreePath);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
}

}  // namespace engine::tools::teams
