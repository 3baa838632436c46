#include "engine/tools/teams/teammate_registry.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <thread>
#include <utility>

#include <pthread.h>

#include "engine/kg/kg_transport.h"
#include "engine/support/clock.h"
#include "engine/support/file_io.h"
#include "engine/support/lock_file.h"
#include "engine/support/logger.h"
#include "engine/support/text.h"
#include "engine/support/time_ordered_id.h"
#include "engine/tools/agents/agent_jobs.h"
#include "engine/tools/teams/mailbox.h"
#include "engine/tools/teams/team_services.h"
#include "engine/tools/teams/team_store.h"

namespace engine::tools::teams {
namespace {

TeammateView viewOf(const TeammateRecord& record) {
  std::lock_guard guard(record.lock);
  return TeammateView{.name = record.name,
                      .agentId = record.agentId,
                      .leaseId = record.leaseId,
                      .status = record.status,
                      .failureName = record.failureName,
                      .output = record.output,
                      .outputTruncated = record.outputTruncated,
                      .tokens = record.tokens,
                      .turns = record.turns,
                      .runs = record.runs};
}

void* teammateThreadMain(void* argument) {
  runTeammate(std::unique_ptr<TeammateRunContext>(static_cast<TeammateRunContext*>(argument)));
  return nullptr;
}

// Starts the teammate's joinable thread with a 16 MiB stack; the thread owns the context once
// this succeeds.
std::expected<pthread_t, Error> spawnTeammateThread(TeammateRunContext* context) {
  return agents::startJoinableThread(&teammateThreadMain, context, kTeammateThreadStackBytes);
}

}  // namespace

TeammateProviderFactory teammateProvidersFrom(providers::ChildProviderConfig& config) {
  return [&config](std::optional<std::string_view> model) -> std::expected<providers::ProviderHandle, Error> {
    std::lock_guard guard(config.lock);
    if (config.closed) return std::unexpected(Error::RegistryClosed);
    providers::ProviderOptions options = config.options;
    options.modelList = config.modelListRef != nullptr ? config.modelListRef : &config.inlineModelList;
    std::optional<std::string_view> baseUrl;
    if (config.baseUrl) baseUrl = *config.baseUrl;
    return providers::makeProvider(config.family, config.credential, model.value_or(config.model), baseUrl,
                                   config.responses, config.dialectLookup, options);
  };
}

InProcessTeammateRegistry::InProcessTeammateRegistry(std::string teamsRoot, TeammateProviderFactory providers)
    : teamsRoot_(std::move(teamsRoot)), providers_(std::move(providers)) {}

InProcessTeammateRegistry::~InProcessTeammateRegistry() { close(); }

std::size_t InProcessTeammateRegistry::countActiveLocked() const {
  std::size_t count = 0;
  for (const auto& record : records_) {
    if (!teammateFinished(record->statusLocked())) ++count;
  }
  return count;
}

std::size_t InProcessTeammateRegistry::countActiveTeammates() {
  std::lock_guard guard(lock_);
  return countActiveLocked();
}

bool InProcessTeammateRegistry::isTeammateRunning(std::string_view name, std::string_view sessionId,
                                                  std::string_view leaseId) {
  std::lock_guard guard(lock_);
  return std::any_of(records_.begin(), records_.end(), [&](const std::unique_ptr<TeammateRecord>& record) {
    return record->name == name && record->leadSessionId == sessionId && record->leaseId == leaseId;
  });
}

std::vector<TeammateView> InProcessTeammateRegistry::viewTeammates() {
  std::lock_guard guard(lock_);
  std::vector<TeammateView> views;
  for (const auto& record : records_) views.push_back(viewOf(*record));
  return views;
}

void InProcessTeammateRegistry::reapFinishedLocked() {
  for (auto it = records_.begin(); it != records_.end();) {
    TeammateRecord& record = **it;
    if (!teammateFinished(record.statusLocked())) {
      ++it;
      continue;
    }
    bool present = false;
    pthread_t thread{};
    {
      std::lock_guard guard(record.lock);
      present = record.threadPresent;
      thread = record.thread;
      record.threadPresent = false;
    }
    if (present) pthread_join(thread, nullptr);
    removeMemberFromConfig(record.configPath, record.name, record.leadSessionId, record.leaseId);
    it = records_.erase(it);
  }
}

void InProcessTeammateRegistry::finishSpawn() {
  std::lock_guard guard(lock_);
  --spawnsInProgress_;
}

std::expected<TeammateView, Error> InProcessTeammateRegistry::spawnTeammate(TeammateSpawnRequest request,
                                                                            std::string_view team,
                                                                            std::string_view leadSessionId) {
  // The run context, once made, holds the worktree and the client; before that the request does.
  std::unique_ptr<TeammateRunContext> context;
  std::unique_ptr<TeammateRecord> record;
  bool memberAdded = false;
  const auto undo = [&](Error error) -> std::unexpected<Error> {
    // The worktree is finished where it is held, in the request (a local optional moved into
    // makes GCC 12 warn of an uninitialized payload).
    std::optional<agents::AgentWorktree>& worktree = request.worktree;
    if (context) {
      if (context->worktree) worktree = std::move(context->worktree);
      context->worktree.reset();
      context.reset();  // the client is destroyed
    }
    if (memberAdded && record) {
      removeMemberFromConfig(record->configPath, record->name, record->leadSessionId, record->leaseId);
    }
    record.reset();
    if (worktree) {
      (void)agents::finishAgentWorktree(*worktree);
      worktree.reset();
    }
    return std::unexpected(error);
  };

  // 1-3: the registry's state, the reap, the limit.
  {
    std::lock_guard guard(lock_);
    if (closed_) return undo(Error::RegistryClosed);
    ++spawnsInProgress_;
  }
  struct SpawnHold {
    InProcessTeammateRegistry* registry;
    ~SpawnHold() { registry->finishSpawn(); }
  } hold{this};
  {
    std::lock_guard guard(lock_);
    reapFinishedLocked();
    if (countActiveLocked() >= kMaxActiveTeammates) return undo(Error::TooManyTeammates);
  }

  try {
    // 4-5: the name, the member id and the paths.
    const std::string name = sanitizeMemberName(request.name);
    if (name.empty()) return undo(Error::BadName);
    if (support::equalsAsciiNoCase(name, kTeamLeadName)) return undo(Error::ReservedName);
    const std::optional<std::string> agentId = teamAgentId(name, team);
    if (!agentId) return undo(Error::BadName);
    const std::string configPath = teamConfigPath(teamsRoot_, team);
    if (configPath.empty()) return undo(Error::BadPath);

    // 6: the record.
    record = std::make_unique<TeammateRecord>();
    record->inboxPath = teamInboxPath(teamsRoot_, team, name);
    record->leadInboxPath = teamInboxPath(teamsRoot_, team, kTeamLeadName);
    record->name = name;
    record->agentId = *agentId;
    record->teamName = std::string(team);
    record->color = request.color;
    record->agentType = request.agentType;
    record->configPath = configPath;
    record->leaseId = support::makeTimeOrderedId();
    record->leadSessionId = std::string(leadSessionId);
    record->startMs = support::nowMonotonicMs();

    // 7-8: the member entry and both inboxes.
    TeamMember member;
    member.agentId = *agentId;
    member.name = name;
    member.agentType = request.agentType;
    member.model = request.model;
    member.color = request.color;
    member.joinedAt = unixNowMs();
    member.cwd = request.loopSettings.workingDirectory;
    member.sessionId = std::string(leadSessionId);
    member.leaseId = record->leaseId;
    member.backendType = std::string(kBackendInProcess);
    member.isActive = true;
    // Step 7: the member entry under the config lock.
    if (auto added = addTeamMember(configPath, leadSessionId, member); !added) return undo(added.error());
    memberAdded = true;
    if (auto made = ensureInboxFile(record->inboxPath); !made) return undo(made.error());
    if (auto made = ensureInboxFile(record->leadInboxPath); !made) return undo(made.error());

    // 9: the teammate's own client.
    std::expected<providers::ProviderHandle, Error> provider = std::unexpected(Error::AgentUnavailable);
    {
      std::lock_guard guard(lock_);
      if (closed_) return undo(Error::RegistryClosed);
      if (providers_) {
        provider = providers_(request.model ? std::optional<std::string_view>(*request.model) : std::nullopt);
      }
    }
    if (!provider) return undo(provider.error());

    // 10: the run context, the teammate's own team context among it.
    context = std::make_unique<TeammateRunContext>();
    context->provider = std::move(*provider);
    context->prompt = std::move(request.prompt);
    context->loopSettings = std::move(request.loopSettings);
    context->tools = std::move(request.tools);
    context->teamDirectory = teamDirPath(teamsRoot_, team);
    context->effort = request.effort;
    context->permissionMode = request.permissionMode;
    context->permissions = request.permissions;
    context->worktree = std::move(request.worktree);
    request.worktree.reset();
    context->ownerScope = request.ownerScope;
    if (request.parentKgTransport != nullptr) {
      auto derived = resolveKgTransport(*request.parentKgTransport, context->loopSettings.stateDirectory);
      if (derived && *derived && (*derived)->kind != KgTransportKind::unconfigured) {
        context->kgTransport = std::move(*derived);
      }
    }
    std::vector<std::string> names;
    names.reserve(context->tools.size());
    for (const RunToolEntry& entry : context->tools) names.push_back(entry.name);
    context->gate = std::make_unique<agents::ChildToolGate>(std::move(names), nullptr);
    context->swarm = std::make_unique<SwarmContext>();
    context->swarm->teamsRoot = teamsRoot_;
    context->swarm->memberName = name;
    context->swarm->currentTeam = std::string(team);
    context->swarm->sessionId = std::string(leadSessionId);
    context->swarm->leaseId = record->leaseId;
    context->swarm->isLead = false;
    context->teamServices = std::make_unique<SwarmTeamServices>(*context->swarm, std::string(leadSessionId));
    context->record = record.get();
  } catch (const std::bad_alloc&) {
    return undo(Error::OutOfMemory);
  }

  // 11-12: into the list, then the thread.
  TeammateRecord* added = record.get();
  {
    std::lock_guard guard(lock_);
    if (closed_) return undo(Error::RegistryClosed);
    if (countActiveLocked() >= kMaxActiveTeammates) return undo(Error::TooManyTeammates);
    for (const auto& other : records_) {
      if (other->name == added->name && !teammateFinished(other->statusLocked())) {
        return undo(Error::DuplicateTeammateName);
      }
    }
    try {
      records_.push_back(std::move(record));
    } catch (const std::bad_alloc&) {
      return undo(Error::OutOfMemory);
    }
  }
  TeammateRunContext* running = context.release();
  auto thread = spawnTeammateThread(running);
  if (!thread) {
    context.reset(running);
    {
      std::lock_guard guard(lock_);
      auto found = std::find_if(records_.begin(), records_.end(),
                                [&](const std::unique_ptr<TeammateRecord>& r) { return r.get() == added; });
      if (found != records_.end()) {
        record = std::move(*found);
        records_.erase(found);
      }
    }
    return undo(thread.error());
  }

  // 13: the handle, the log line, the answer.
  {
    std::lock_guard guard(added->lock);
    added->thread = *thread;
    added->threadPresent = true;
  }
  support::logCallSite("swarm", support::LogLevel::Info, "teammate spawned {} (team {})", added->agentId,
                       added->teamName);
  return viewOf(*added);
}

void InProcessTeammateRegistry::close() noexcept {
  {
    std::lock_guard guard(lock_);
    closed_ = true;
  }
  for (;;) {
    {
      std::lock_guard guard(lock_);
      if (spawnsInProgress_ == 0) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::vector<std::unique_ptr<TeammateRecord>> records;
  {
    std::lock_guard guard(lock_);
    records.swap(records_);
    for (auto& record : records) {
      std::uint8_t expected = 0;
      (void)record->closing.compare_exchange_strong(expected, 1);
      record->shutdown.raise(run::AbortReason::UserInterrupt);
    }
  }
  for (auto& record : records) {
    std::lock_guard guard(record->lock);
    if (record->providerPresent && record->provider.cancelRequests != nullptr) {
      record->provider.cancelRequests(record->provider.client, &record->shutdown.flag);
    }
  }
  for (auto& record : records) {
    bool present = false;
    pthread_t thread{};
    {
      std::lock_guard guard(record->lock);
      present = record->threadPresent;
      thread = record->thread;
      record->threadPresent = false;
    }
    if (present) pthread_join(thread, nullptr);
  }
}

TeammateRegistryFactory makeTeammateRegistryFactory(TeammateProviderFactory providers) {
  return [providers = std::move(providers)](
             const SwarmContext& context) -> std::expected<std::unique_ptr<TeammateRegistry>, Error> {
    TeammateProviderFactory clients = providers;
    if (!clients && context.providerSettings != nullptr) clients = teammateProvidersFrom(*context.providerSettings);
    if (!clients) return std::unexpected(Error::AgentUnavailable);
    try {
      return std::make_unique<InProcessTeammateRegistry>(context.teamsRoot, std::move(clients));
    } catch (const std::bad_alloc&) {
      return std::unexpected(Error::OutOfMemory);
    }
  };
}

void removeMemberFromConfig(std::string_view configPath, std::string_view name, std::string_view leadSessionId,
                            std::string_view leaseId) noexcept {
  try {
    const std::string path(configPath);
    if (path.empty() || path.size() >= kTeamPathBufferBytes || !support::pathExists(path.c_str())) return;
    auto lock = support::fileLockAcquire(path, kTeamLockOptions);
    if (!lock) return;
    std::optional<TeamConfig> config = readTeamConfig(path);
    if (config && config->leadSessionId == leadSessionId && !config->members.empty()) {
      auto found = std::find_if(config->members.begin(), config->members.end(),
                                [&](const TeamMember& member) { return member.name == name; });
      if (found != config->members.end() && found->sessionId == leadSessionId && found->leaseId == leaseId) {
        config->members.erase(found);
        (void)writeTeamConfig(*config, path);
      }
    }
    support::fileLockRelease(*lock);
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace engine::tools::teams
