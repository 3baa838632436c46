// The teammate runner: the body of an in-process teammate's thread. A teammate is a persistent
// agent with one conversation that grows over all its runs: it works on the prompt it was
// spawned with, tells the lead it is idle (an idle_notification), then polls its inbox every
// 500 ms; accepted mail becomes its next user message, ready graph tasks of the team are claimed
// while nothing else is to do, and a genuine shutdown request is approved and ends it.
//
// The TeammateRecord is shared by the runner, the registry that owns it and the tools that read
// a teammate's state; its lock guards every mutable field but the shutdown signal, which is
// atomic and doubles as the abort signal of the teammate's runs (its flag's address is also the
// owner tag of the runs' model requests, so the registry's close can cancel them).
//
// Status: 0 running, 1 idle, 2 stopped, 3 failed; 2 and 3 are final (bit 1: the thread's work is
// done and it may be joined). The member's "isActive" in config.json is true only while a run is
// in progress.
//
// When every unread message is refused by the sender check, the messages are marked read and the
// runner goes on waiting: no run starts on an empty user message.
//
// Locks: the registry's lock before a record's, never the other way round; a record's lock is
// held only for short field updates, never across a run, a file operation or a side-tool
// command.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pthread.h>

#include "engine/loop/run_options.h"
#include "engine/providers/provider_client.h"
#include "engine/run/run_outcome.h"
#include "engine/run/run_status.h"
#include "engine/support/capped_utf8.h"
#include "engine/support/errors.h"
#include "engine/tools/agents/agent_jobs.h"
#include "engine/tools/agents/agent_worktree.h"
#include "engine/tools/permissions/permission_decision.h"
#include "engine/tools/search/subagent_tools.h"
#include "engine/tools/teams/swarm_context.h"
#include "engine/tools/teams/teammate_protocol.h"

namespace engine::tools {
class KgTransport;
}  // namespace engine::tools

namespace engine::tools::teams {

class SwarmTeamServices;

enum class TeammateStatus : std::uint8_t { Running = 0, Idle = 1, Stopped = 2, Failed = 3 };

// Bit 1 of the status: the teammate's work is over.
[[nodiscard]] constexpr bool teammateFinished(TeammateStatus status) noexcept {
  return (static_cast<std::uint8_t>(status) & 2u) != 0;
}

inline constexpr std::size_t kTeammateOutputCap = 524288;
inline constexpr std::uint32_t kTeammateDefaultTurns = 20;
// The inbox poll interval of a teammate whose inbox cannot be watched (inbox_watch.h).
inline constexpr std::uint64_t kTeammatePollMs = 500;
inline constexpr std::uint64_t kTeammateKgFirstIntervalMs = 2500;
inline constexpr std::uint64_t kTeammateKgMaxIntervalMs = 30000;
inline constexpr std::uint64_t kTeammatePacketLimit = 12;

// One teammate, owned by its registry (destroying it frees everything it holds).
struct TeammateRecord {
  std::string inboxPath;
  mutable std::mutex lock;
  // The provider operations of the run in flight, published so the registry's close can cancel
  // its model requests.
  providers::ProviderRecord provider{};
  bool providerPresent = false;
  // Graph tasks claimed and not released yet.
  std::vector<std::uint64_t> claimedTaskIds;
  std::string name;
  std::string agentId;
  std::string teamName;
  std::optional<std::string> color;
  std::optional<std::string> agentType;
  std::string configPath;
  std::string leadInboxPath;
  // The engine error name of the failure that ended the teammate; empty otherwise.
  std::string failureName;
  // Everything the model streamed over all runs, at most kTeammateOutputCap bytes, never ending
  // inside a character; the held-back tail of a chunk that ended inside one.
  std::string output;
  bool outputTruncated = false;
  support::Utf8Carry carry;
  std::uint64_t tokenBase = 0;
  std::uint64_t tokens = 0;
  std::uint64_t inputTokens = 0;
  std::uint64_t outputTokens = 0;
  std::uint32_t turns = 0;
  std::uint32_t runs = 0;
  std::string leaseId;        // 24 characters
  std::string leadSessionId;  // 24 characters
  // Set once (0 to 1) by the registry's close, before the shutdown signal.
  std::atomic<std::uint8_t> closing{0};
  // Bit 0 of its flag means stop: the registry's close raises it, the turn loop reads it as the
  // run's abort signal, the runner checks it before every wait and at every poll.
  run::AbortSignal shutdown;
  TeammateStatus status = TeammateStatus::Running;
  std::uint64_t startMs = 0;
  pthread_t thread{};
  bool threadPresent = false;

  [[nodiscard]] TeammateStatus statusLocked() const {
    std::lock_guard guard(lock);
    return status;
  }
  [[nodiscard]] TeammateIdentity identity() const;
};

// What the teammate's thread owns: the prepared child and the teammate's own team context.
struct TeammateRunContext {
  std::string prompt;
  providers::ProviderHandle provider;
  // System prompt, working directory, turn limit (0 means 20) and the tool context.
  loop::RunOptions loopSettings;
  RunToolList tools;
  // "{teams root}/teams/{team}": "tasks.json" and "kg_inbox" live there.
  std::string teamDirectory;
  std::optional<providers::ReasoningEffort> effort;
  std::optional<PermissionMode> permissionMode;
  PermissionContext permissions;
  std::optional<agents::AgentWorktree> worktree;
  // Derived from the spawning run's at spawn time; null: no knowledge graph.
  std::unique_ptr<KgTransport> kgTransport;
  std::array<std::uint8_t, 24> ownerScope{};
  std::unique_ptr<agents::ChildToolGate> gate;
  // The teammate's own view of its team, which its tools (SendMessage) reach.
  std::unique_ptr<SwarmContext> swarm;
  std::unique_ptr<SwarmTeamServices> teamServices;
  TeammateRecord* record = nullptr;

  TeammateRunContext();
  ~TeammateRunContext();
  TeammateRunContext(const TeammateRunContext&) = delete;
  TeammateRunContext& operator=(const TeammateRunContext&) = delete;
};

// The thread body: runs until a genuine shutdown request, the shutdown signal, an aborted run or
// a failure; then releases its claims, marks the member inactive, sets the final status and
// frees the context (the worktree finished, the client destroyed).
void runTeammate(std::unique_ptr<TeammateRunContext> context);

// The run-event callback of a teammate's runs (the record is the context): text chunks go into
// the capped output, a usage report sets tokens to the base plus its latest counts.
void teammateOutputSink(void* record, const run::RunTag& tag, const run::RunStatusNotice& notice);
// Moves the held-back bytes into the output when they fit, else marks it truncated.
void flushTeammateOutput(TeammateRecord& record);

// Sets this teammate's member "isActive" under the config lock, only when the file names the
// lead session and the member of this name has that session and this lease. Errors: the lock's,
// TeamNotFound (unreadable) and the write's; a member of another lease is left alone (success).
std::expected<void, Error> setMemberActive(std::string_view configPath, std::string_view name,
                                           std::string_view leadSessionId, std::string_view leaseId,
                                           bool active);

// Releases every graph task the teammate claimed (the ids copied under its lock, the commands run
// without it); results ignored. Nothing without a transport.
void releaseClaimedTasks(TeammateRecord& record, KgTransport* transport);

}  // namespace engine::tools::teams
