// Background agent jobs: the Session's AgentJobRegistry, its AgentJob records, the job thread,
// the output sink that collects a child run's streamed text, and the readers' hold on a job.
//
// - launchAgentJob registers a background job (at most 8 running per registry, an id "agent_"
//   + 10 lowercase hex digits from the random source) and starts its thread (16 MiB stack),
//   which runs the child with runAgent on a provider client of its own and publishes the
//   outcome under the job's lock: done, killed (the run ended while kill was requested) or
//   failed (runAgent returned an error; `error` holds its name).
// - registerForegroundJob / removeAgentJob: the short-lived record of a foreground Task run,
//   never counted against the limit and never handed to readers.
// - acquireAgentJob / releaseAgentJob: a reader (TaskOutput) holds a job of its own run family
//   (equal owner scope); findAgentJob is the same but skips finished jobs (TaskStop).
// - stopAgentJob claims the stop once, sets the job's kill flag and cancels its open model
//   requests through the provider record the job published.
// - close: the owner's teardown. It refuses further launches, waits for launches in progress
//   and readers, stops every running job, joins every job thread and frees every record, so no
//   job thread outlives the registry.
//
// Output: at most 524,288 bytes per job; a chunk that ends inside a UTF-8 character holds the
// incomplete tail back until the next chunk (or the run's end), so a running job's output never
// ends inside a character. Text beyond the cap is dropped and marks the job truncated.
//
// Locks: the registry lock is always taken before a job's lock, never the other way round. The
// job thread and the output sink take only the job's lock. A job's `outputChanged` wakes every
// waiter after each text chunk and when the run ends.
//
//   AgentJobRegistry registry([&config] { return providers::providerForChildRun(config); });
//   auto id = registry.launchAgentJob(std::move(request));
//   AgentJob* job = registry.acquireAgentJob(*id, {}, scope);
//   ... read under job->lock ...
//   registry.releaseAgentJob(job);
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <pthread.h>

#include "engine/loop/run_options.h"
#include "engine/providers/provider_client.h"
#include "engine/run/run_filters.h"
#include "engine/run/run_outcome.h"
#include "engine/run/run_status.h"
#include "engine/support/capped_utf8.h"
#include "engine/support/errors.h"
#include "engine/tools/agents/agent_worktree.h"
#include "engine/tools/agents/policy_reference.h"
#include "engine/tools/permissions/permission_decision.h"
#include "engine/tools/search/subagent_tools.h"

namespace engine::tools {
class KgTransport;
}  // namespace engine::tools

namespace engine::tools::agents {

enum class AgentJobStatus : std::uint8_t { Running = 0, Done = 1, Failed = 2, Killed = 3 };

// "running", "done", "failed", "killed".
[[nodiscard]] std::string_view agentJobStatusName(AgentJobStatus status) noexcept;

// Starts a joinable thread running body(argument) on a stack of `stackBytes`: OutOfMemory when
// the system lacks the resources, Unexpected for any other failure.
[[nodiscard]] std::expected<pthread_t, Error> startJoinableThread(void* (*body)(void*), void* argument,
                                                                  std::size_t stackBytes);

using OwnerScope = std::array<std::uint8_t, 24>;

inline constexpr std::size_t kAgentJobOutputCap = 524288;
inline constexpr std::size_t kMaxRunningBackgroundJobs = 8;
inline constexpr std::size_t kAgentJobIdBytes = 16;
inline constexpr std::size_t kAgentJobThreadStackBytes = std::size_t{16} * 1024 * 1024;
inline constexpr std::size_t kJobDescriptionBytes = 80;
inline constexpr std::size_t kJobAgentTypeBytes = 32;
inline constexpr std::size_t kJobPromptExcerptBytes = 4096;
inline constexpr std::size_t kJobLastToolBytes = 32;
inline constexpr std::size_t kJobLastInputBytes = 96;

// One job. Every field that changes after registration is guarded by `lock`, except `readers`
// (the registry's lock), the kill signal and `stopClaimed` (atomics).
struct AgentJob {
  mutable std::mutex lock;
  std::condition_variable outputChanged;

  // The engine error name of a failed run; empty otherwise.
  std::string_view error;
  // One line per tool call the run started: name, a tab, the input, a line feed.
  std::string activityLog;
  std::string worktreePath;
  // Foreground records only.
  std::string promptExcerpt;
  std::string output;
  // The latest input count plus the latest output count the run's usage notices reported.
  std::uint64_t tokens = 0;
  std::uint64_t inputTokens = 0;
  std::uint64_t outputTokens = 0;
  std::string agentType;
  // Callers holding the job through acquireAgentJob or findAgentJob (registry lock).
  std::uint64_t readers = 0;
  std::string finalText;
  std::string description;
  std::uint64_t startedMs = 0;
  // The live run's provider operations, published while the run is in flight so that a stop
  // can cancel its requests.
  providers::ProviderRecord provider{};
  bool providerPresent = false;
  pthread_t thread{};
  bool threadPresent = false;
  std::uint32_t turns = 0;
  std::uint32_t toolCalls = 0;
  std::uint32_t liveCounter = 0;
  std::string lastTool;
  std::string lastInput;
  std::array<char, kAgentJobIdBytes> id{};
  std::size_t idLength = 0;
  // The run's abort signal: its flag is the job's kill-requested byte (the turn loop reads it
  // at turn boundaries); its address is the owner tag of the run's model requests.
  run::AbortSignal kill;
  std::atomic<std::uint8_t> stopClaimed{0};
  OwnerScope ownerScope{};
  std::optional<run::StopReason> stopReason;
  bool foreground = false;
  support::Utf8Carry pending;
  bool outputTruncated = false;
  AgentJobStatus status = AgentJobStatus::Running;
  std::optional<bool> worktreeKept;
  std::optional<bool> worktreeCleanupComplete;

  [[nodiscard]] std::string_view idText() const noexcept { return {id.data(), idLength}; }
  [[nodiscard]] bool killRequested() const noexcept { return kill.raised(); }
};

// The prepared child run a background job runs (Task's background route). Moved in: the job
// keeps its own copy of everything, so the launching run may end while the job goes on.
struct AgentJobRequest {
  std::string prompt;
  // The run's system prompt and the rest of its settings (working directory, tool context with
  // depth + 1 and the owner key, turn limit 0 meaning 20, model override).
  loop::RunOptions loopSettings;
  // The child's tool list; a tool is allowed exactly when its name is in it.
  RunToolList tools;
  std::optional<providers::ReasoningEffort> effort;
  std::optional<PermissionMode> permissionMode;
  PermissionContext permissions;
  std::string agentType;
  std::string description;
  // Taken over: finished when the run ends (and on a failed launch), then freed.
  std::optional<AgentWorktree> worktree;
  OwnerScope ownerScope{};
  // The launch takes a reference on the holder's current policy snapshot, held until the job's
  // thread ends; without a permission mode of its own the job runs in the snapshot's mode.
  // Null: no snapshot.
  PolicySnapshotHolder* policyHolder = nullptr;
  // The launching run's transport, read only at launch: the job derives its own from it (under
  // loopSettings.stateDirectory), because the launching run's transport goes when that run ends.
  // Null: the job has no knowledge graph.
  const KgTransport* parentKgTransport = nullptr;
};

// Makes a fresh provider client for one child run.
using ChildProviderFactory = std::function<std::expected<providers::ProviderHandle, Error>()>;

class AgentJobRegistry final : public run::AgentJobSource {
 public:
  explicit AgentJobRegistry(ChildProviderFactory providers);
  // Closes the registry (see close).
  ~AgentJobRegistry() override;
  AgentJobRegistry(const AgentJobRegistry&) = delete;
  AgentJobRegistry& operator=(const AgentJobRegistry&) = delete;

  // The job's id ("agent_" + 10 lowercase hex digits), valid while the job is registered.
  // RegistryClosed, TooManyBackgroundJobs, JobIdCollision, the provider factory's error,
  // Unexpected when the thread cannot be started, OutOfMemory. A failed launch leaves nothing
  // registered and finishes the request's worktree.
  [[nodiscard]] std::expected<std::string_view, Error> launchAgentJob(AgentJobRequest request);

  // A running foreground record, or null when the registry is closed or memory ran out.
  [[nodiscard]] AgentJob* registerForegroundJob(std::string_view agentType,
                                                std::string_view description,
                                                std::string_view prompt, const OwnerScope& scope);
  // Takes the record out and frees it; does nothing once the registry is closed (close frees).
  void removeAgentJob(AgentJob* job);

  // A background job of that id whose owner scope equals `primary` or one of `extra`, held
  // (reader count raised) until releaseAgentJob; null otherwise (an id longer than 16 bytes, a
  // foreground record, another run family, a closed registry).
  [[nodiscard]] AgentJob* acquireAgentJob(std::string_view id, std::span<const OwnerScope> extra,
                                          const OwnerScope& primary);
  // The same, and null for a job that has finished.
  [[nodiscard]] AgentJob* findAgentJob(std::string_view id, const OwnerScope& scope);
  void releaseAgentJob(AgentJob* job);

  // Claims the stop (true for the first stop of the job), then sets the job's kill flag and
  // cancels the model requests of its published provider record.
  bool stopAgentJob(AgentJob& job);

  // A fresh client for a foreground child or a batch item; RegistryClosed once closed.
  [[nodiscard]] std::expected<providers::ProviderHandle, Error> providerForChild();

  // The owner's teardown: sets closed, waits for launches in progress and readers, stops every
  // running job, joins every job thread, frees every record. Idempotent.
  void close();
  [[nodiscard]] bool closed() const;

  // Background jobs registered, and those still running.
  [[nodiscard]] run::AgentJobCounts agentJobCounts() override;

 private:
  using Key = std::array<char, kAgentJobIdBytes>;
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept;
  };

  std::size_t runningBackgroundLocked() const;
  void unlinkLocked(AgentJob* job);
  void finishLaunch();
  void requestKill(AgentJob& job);
  void killRunningLocked();
  [[nodiscard]] AgentJob* lookupLocked(std::string_view id) const;

  ChildProviderFactory providers_;
  mutable std::mutex lock_;
  std::condition_variable drained_;
  std::vector<AgentJob*> jobs_;
  std::unordered_map<Key, AgentJob*, KeyHash> map_;
  std::uint64_t launchesInProgress_ = 0;
  std::uint32_t idCounter_ = 0;
  bool closed_ = false;
};

// An id for a job: "agent_" and 5 random bytes as lowercase hex (the clock XOR the counter
// when the random source fails). Exactly 16 bytes.
[[nodiscard]] std::array<char, kAgentJobIdBytes> makeAgentJobId(std::uint32_t counter);

// The run-event callback of a job's run: collects assistant text (kind 0) under the cap, the
// tool-start counters and activity (kind 6), the latest usage (kind 10) and the run's turn and
// tool-call totals (kind 37). The context is the AgentJob.
void agentJobOutputSink(void* job, const run::RunTag& tag, const run::RunStatusNotice& notice);
// The poll callback of every child run that cannot receive queued user messages.
run::PolledUserInput noQueuedMessage(void* context, const run::RunTag& tag);
// Moves held-back bytes into the output (the caller holds the job's lock).
void flushPendingUtf8(AgentJob& job);

// The sanitised text cut to at most `limit` bytes at a character boundary.
[[nodiscard]] std::string copyBoundedText(std::string_view text, std::size_t limit);

// The child's tool gate: a call is allowed exactly when its tool is in the child's list, and
// then only when the parent's policy (when there is one) allows it too.
class ChildToolGate final : public ExecutionPolicy {
 public:
  ChildToolGate(std::vector<std::string> names, ExecutionPolicy* parent)
      : names_(std::move(names)), parent_(parent) {}
  [[nodiscard]] bool allowsToolName(std::string_view name) override;
  [[nodiscard]] bool allowsToolCall(std::string_view name, std::string_view input) override;

 private:
  [[nodiscard]] bool listed(std::string_view name) const noexcept;
  std::vector<std::string> names_;
  ExecutionPolicy* parent_;
};

}  // namespace engine::tools::agents
