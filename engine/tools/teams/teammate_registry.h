// The registry of a lead's in-process teammates and their spawn.
//
// spawnTeammate checks the request against the registry (closed, at most 8 active teammates, a
// stopped or failed one reaped first) and the team's config.json (under its lock: the team
// exists, names this lead session, has no member of that name), records the member
// ("backendType":"in-process", a fresh lease id, "isActive" true), makes both inboxes, gives the
// teammate a model client of its own (the request's model, else the settings' default) and its
// own team context, and starts its thread (16 MiB stack, runTeammate). Every failure undoes what
// was done before it, in reverse order: the member is withdrawn from config.json and the
// request's worktree finished (kept when it holds changes, removed when clean).
//
// close (closeTeammateRegistry) refuses new spawns, waits for spawns under way, raises every
// teammate's shutdown signal, cancels its model request in flight, joins every thread without a
// time limit and frees every record. The team's files stay. Destroying a registry closes it.
//
// Locks: the registry lock before a record's lock. Reaping joins finished threads and rewrites
// config.json under the registry lock; a thread is started without it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/providers/provider_client.h"
#include "engine/support/errors.h"
#include "engine/tools/agents/team_services.h"
#include "engine/tools/teams/swarm_context.h"
#include "engine/tools/teams/teammate_runner.h"

namespace engine::tools::teams {

inline constexpr std::size_t kMaxActiveTeammates = 8;
inline constexpr std::size_t kTeammateThreadStackBytes = std::size_t{16} * 1024 * 1024;

// Makes a teammate's model client: the given model, or the settings' default when none.
using TeammateProviderFactory =
    std::function<std::expected<providers::ProviderHandle, Error>(std::optional<std::string_view> model)>;

// Clients from a child-provider configuration, made under its lock (RegistryClosed once it is
// closed); the configuration must outlive the factory.
[[nodiscard]] TeammateProviderFactory teammateProvidersFrom(providers::ChildProviderConfig& config);

// What a spawn reports, and what tests read of a record.
struct TeammateView {
  std::string name;
  std::string agentId;
  std::string leaseId;
  TeammateStatus status = TeammateStatus::Running;
  std::string failureName;
  std::string output;
  bool outputTruncated = false;
  std::uint64_t tokens = 0;
  std::uint32_t turns = 0;
  std::uint32_t runs = 0;
};

class InProcessTeammateRegistry final : public TeammateRegistry {
 public:
  InProcessTeammateRegistry(std::string teamsRoot, TeammateProviderFactory providers);
  ~InProcessTeammateRegistry() override;
  InProcessTeammateRegistry(const InProcessTeammateRegistry&) = delete;
  InProcessTeammateRegistry& operator=(const InProcessTeammateRegistry&) = delete;

  // The teammate's view right after its thread started. Errors: RegistryClosed,
  // TooManyTeammates, BadName, ReservedName, BadPath, TeamNotFound, SessionMismatch,
  // DuplicateTeammateName, OutOfMemory, and the errors of the files, the lock, the provider
  // factory and the thread (Unexpected).
  [[nodiscard]] std::expected<TeammateView, Error> spawnTeammate(TeammateSpawnRequest request,
                                                                 std::string_view team,
                                                                 std::string_view leadSessionId);

  [[nodiscard]] std::size_t countActiveTeammates() override;
  [[nodiscard]] bool isTeammateRunning(std::string_view name, std::string_view sessionId,
                                       std::string_view leaseId) override;
  void close() noexcept override;

  // The records' views in list order (finished ones not reaped yet included).
  [[nodiscard]] std::vector<TeammateView> viewTeammates();
  // Raises the shutdown signal of the teammate of this name, as the registry's close does for
  // all; false when there is none.
  bool stopTeammateForTesting(std::string_view name);

 private:
  void reapFinishedLocked();
  [[nodiscard]] std::size_t countActiveLocked() const;
  void finishSpawn();

  std::string teamsRoot_;
  TeammateProviderFactory providers_;
  mutable std::mutex lock_;
  std::vector<std::unique_ptr<TeammateRecord>> records_;
  std::uint64_t spawnsInProgress_ = 0;
  bool closed_ = false;
};

// closeTeammateRegistry: the registry's close (see above).
inline void closeTeammateRegistry(TeammateRegistry& registry) noexcept { registry.close(); }

// The factory TeamCreate installs in a lead's SwarmContext: a registry over the context's teams
// root whose clients come from `providers`, or (when it is empty) from the context's provider
// settings; AgentUnavailable when it has neither.
[[nodiscard]] TeammateRegistryFactory makeTeammateRegistryFactory(TeammateProviderFactory providers = {});

// Withdraws the member again: when config.json exists, under its lock, and it names this lead
// session, the first member of this name is removed when it has this session and lease id.
// Reports nothing.
void removeMemberFromConfig(std::string_view configPath, std::string_view name,
                            std::string_view leadSessionId, std::string_view leaseId) noexcept;

}  // namespace engine::tools::teams
