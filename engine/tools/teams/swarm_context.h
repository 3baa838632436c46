// SwarmContext: one agent's view of its team, the record the team tools and the teammate code
// read. The lead has one (made by whoever creates the lead's Session), every teammate has its own.
// A context goes from no team to one by TeamCreate and back by TeamDelete; its registry of
// in-process teammates exists exactly while it has a team.
//
// Threads: a context is used on its agent's tool thread only; what teammates share with the lead
// goes through files and the registry, which locks itself.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/support/errors.h"

namespace engine::providers {
struct ChildProviderConfig;
}  // namespace engine::providers

namespace engine::tools::teams {

// The in-process teammates of one lead (implemented by the teammate code). Every operation is
// safe on any thread. Destroying a registry closes it first.
class TeammateRegistry {
 public:
  virtual ~TeammateRegistry() = default;

  // Teammates whose run has not finished (running or idle), each read under its record's lock.
  [[nodiscard]] virtual std::size_t countActiveTeammates() = 0;
  // True when a record has exactly this name, lead session id and lease id.
  [[nodiscard]] virtual bool isTeammateRunning(std::string_view name, std::string_view sessionId,
                                               std::string_view leaseId) = 0;
  // Refuses new teammates from now on, waits for spawns under way, stops every teammate (shutdown
  // flag, in-flight model requests cancelled), joins their threads and frees the records.
  virtual void close() noexcept = 0;
};

// A teammate started as a process of its own: the team tools accept its mail only when listed.
struct ProcessTeammateEntry {
  std::string name;
  std::string sessionId;  // 24 characters
  std::string leaseId;    // 24 characters
};

struct SwarmContext;

// Makes the registry TeamCreate installs (copies of the context's provider settings and teams
// root, the context's model limits installed); its error fails TeamCreate.
using TeammateRegistryFactory =
    std::function<std::expected<std::unique_ptr<TeammateRegistry>, Error>(const SwarmContext& context)>;

struct SwarmContext {
  // Where the "teams" folder lives; empty: teams are not available here.
  std::string teamsRoot;
  // The agent's own member name ("team-lead" for the lead).
  std::string memberName = "team-lead";
  // The current team; empty: no team.
  std::string currentTeam;
  // Present while the context has a team (null when no factory is set).
  std::unique_ptr<TeammateRegistry> registry;
  std::vector<ProcessTeammateEntry> processTeammates;
  // The settings teammates' model clients are made from (the owning Session's); may be null.
  providers::ChildProviderConfig* providerSettings = nullptr;
  // The engine session that owns the context (24 characters).
  std::string sessionId;
  // The agent's lease id (24 characters; meaningful for teammates).
  std::string leaseId;
  bool isLead = false;
  // Teammates are to be started as processes of their own.
  bool processBackend = false;
  // How TeamCreate makes the registry; empty: the team has none.
  TeammateRegistryFactory makeRegistry;
};

}  // namespace engine::tools::teams
