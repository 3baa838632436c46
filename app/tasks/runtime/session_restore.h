// The restore of a Task Session: a task whose engine session is gone (after a restart, a
// release, an approval change) gets a new one, restored from the task's checkpoint file or,
// for a task without checkpoint and history, created fresh.
//
// restoreTaskSessionFromCheckpoint (UI thread) checks that a restore is allowed now, copies
// everything the worker needs into a RestoreJob, makes the restore the task's active operation
// (kind 3) and queues the job on the Executor. runRestoreJob (an Executor worker) verifies the
// ".ckpt" file against its record, streams it into the engine's restoreSession, judges the
// restore report against the restored session's own description, installs the session in the
// session host and sets its model. The job's outcome waits in the job until the central step
// adopts or discards it (restore_adoption.h); a session the restore does not accept is
// destroyed at once, or parked poisoned in the host when that fails, and never reaches the task.
//
// Outcome codes of a failed restore: 0 cancelled, 1 the file is missing, 2 it does not match its
// record, 3 it cannot be read, 4 an MCP catalog refresh is in progress, 5 the MCP binding does not
// fit, 6 the runtime is shutting down, 7 no free session index, 8 any other failure, 12 a session
// this job created was left open.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "app/base/errors.h"
#include "app/base/io.h"
#include "app/mcp/mcp_catalog.h"
#include "app/stores/workbench.h"
#include "app/tasks/runtime/checkpoint_coverage.h"
#include "app/tasks/runtime/checkpoint_export.h"
#include "app/tasks/runtime/session_slot.h"
#include "app/tasks/runtime/task_admission.h"
#include "app/tasks/runtime/task_runtime.h"

namespace app {

// What a successful restore judged: the session's checkpoint generation and the report's
// generations, invalidation counts and health (0 complete, 1 degraded).
struct RestoredSessionValues {
  std::uint64_t generation = 0;
  std::uint64_t policyGeneration = 0;
  std::uint64_t catalogGeneration = 0;
  std::uint32_t skillInvalidated = 0;
  std::uint32_t permissionRestored = 0;
  std::uint32_t permissionInvalidated = 0;
  std::uint32_t mcpInvalidated = 0;
  std::uint8_t health = 0;
};

struct RestoreJob {
  StateAllocator allocator;
  SessionHost* host = nullptr;
  IoInterface io;
  int checkpointRoot = -1;  // none without a checkpoint
  void* completionContext = nullptr;
  void (*completion)(void* context) noexcept = nullptr;
  CheckpointExportLimits limits;

  std::uint64_t attemptId = 0;
  std::uint64_t taskId = 0;
  std::uint64_t bindingEpoch = 0;
  std::uint64_t workspaceId = 0;
  std::uint64_t workspaceEpoch = 0;
  CheckpointRecord checkpoint;  // texts from `allocator`
  std::uint8_t hasCheckpoint = 0;
  std::uint64_t maxRunId = 0;
  std::uint64_t maxCompactId = 0;
  std::uint64_t maxInteractionId = 0;

  // The workspace binding: the folder, the application's optional second directory (with the
  // workspace epoch as text beside it) and whether the workspace is the task's own.
  char* workspaceRoot = nullptr;
  std::uint64_t workspaceRootLength = 0;
  char* secondDirectory = nullptr;
  std::uint64_t secondDirectoryLength = 0;
  char epochText[24] = {};
  std::uint8_t workspaceOwned = 0;

  // The execution configuration as it was when the job was queued (texts from `allocator`, the
  // credential zeroed before it is freed) and the task's own binding.
  char* providerId = nullptr;
  std::uint64_t providerIdLength = 0;
  char* baseUrl = nullptr;
  std::uint64_t baseUrlLength = 0;
  char* credential = nullptr;
  std::uint64_t credentialLength = 0;
  char* executionModel = nullptr;
  std::uint64_t executionModelLength = 0;
  ExecutionProtocol executionProtocol = ExecutionProtocol::messages;
  // Not 0: the task's model is not the configuration's, and the texts above are those of the one
  // source that ran it when the job was queued (models::findTaskModelSource), at this generation.
  std::uint64_t elsewhereGeneration = 0;
  std::uint64_t bindingGeneration = 0;  // the configuration's, when queued
  std::uint64_t taskExecutionGeneration = 0;
  char* modelName = nullptr;  // the task's model
  std::uint64_t modelNameLength = 0;
  std::uint8_t protocol = 0;
  std::uint8_t approvalMode = 0;  // 2 full_access, else accept_edits
  std::uint8_t noAsk = 0;
  std::uint8_t imageInput = 0;  // the model's image input word when queued (imageInputWord)

  // The MCP authority's selection for new Task Sessions when the job was queued: the job's own
  // copy with the engine's records over it (none: the session gets no MCP tools), and which of
  // the authority's cases it met (0 a selection, 1 an empty one, 2 none), the task's MCP mode
  // once its session is adopted.
  mcp::McpSelection* mcpSelection = nullptr;
  mcp::McpSelectionRecords mcpRecords;
  std::uint8_t mcpMode = 2;

  std::uint64_t* lease = nullptr;  // the task's lease counter; null once released

  // The result: a code (tag 1) or the restored session (tag 2, a reference on its slot held).
  std::uint8_t code = 0;
  std::uint8_t createdSession = 0;
  std::uint8_t tag = 0;
  TaskSessionSlot* slot = nullptr;
  RestoredSessionValues values;

  std::atomic<std::uint8_t> cancel{0};  // bit 0 set by the owner to cancel
  std::atomic<std::uint8_t> latch{0};  // 0 queued, 1 running, 2 finished by the job, 3 abandoned

  // The adoption's commit (restore_adoption.h): 0 none, 1 running, 2 committed, 3 failed,
  // 4 outcome unknown, with the bytes kept for a retry (the Workbench's allocator).
  std::uint8_t commitState = 0;
  char* commitBytes = nullptr;
  std::uint64_t commitLength = 0;
  const StateAllocator* commitAllocator = nullptr;
};

struct RestoreStart {
  std::uint64_t attemptId = 0;
  std::uint16_t error = 0;
};

// Queues the restore of the task's session (UI thread). ExecutorShuttingDown, UnknownTask,
// QueuedInputPresent, BindingEpochMismatch, RecoveryUnavailable (a restore is not allowed now:
// another operation, a session, a checkpoint that does not describe the task, ...),
// RestoreAttemptExhausted (nothing touched), RestoreBusy (the lease counter is closed),
// OutOfMemory, or the Executor's refusal.
[[nodiscard]] RestoreStart restoreTaskSessionFromCheckpoint(TaskRuntime& runtime, std::uint64_t taskId,
                                                            std::uint64_t expectedBindingEpoch) noexcept;

// The continuation of a task without an engine session, by the rules of the continuation
// availability for such a task: the reason code (0 "session_poisoned" ... 12
// "history_read_only", the snapshot's words) and whether a restore can bring the session back.
struct DetachedContinuation {
  std::uint8_t reason = 11;
  bool recovery = false;
};
[[nodiscard]] DetachedContinuation detachedContinuation(const TaskSlot& task, const TaskAdmissionFacts& facts) noexcept;
// The same rules in their order over a task's sixteen availability bytes, the session class
// (byte 1) aside: the compaction command's check decides an open session first and then these.
[[nodiscard]] DetachedContinuation continuationOfAvailability(const TaskAvailability& availability) noexcept;
// The word of a reason code ("session_poisoned" ... "history_read_only"); empty past 12.
[[nodiscard]] std::string_view continuationReasonWord(std::uint8_t code) noexcept;

// The restores the application starts on its own, from the central step: every task without
// an engine session that a restore may bring back now (not archived, no operation, no queued
// input, no failed restore before), the most recently used first, at most kAutomaticRestores
// at a time. A restore refused for the task as it is now is not asked for again in this run of
// the application. None starts while the MCP authority has not settled what new sessions get
// (its first catalog still being fetched) or the MCP runtime is being reconfigured, so that a
// restored session gets the MCP tools a new one would. Only with
// TaskRuntime::restoreDetachedSessions set. True when one was started.
inline constexpr std::uint64_t kAutomaticRestores = 2;
bool restoreDetachedSessions(TaskRuntime& runtime) noexcept;

// The job's body on an Executor worker, and the Executor's drop function.
void runRestoreJob(void* job) noexcept;
void abandonRestoreJob(void* job) noexcept;
// Frees every copy the job owns, releases the task's lease once ("WorkerLease released more
// than once" when it already was) and frees the job. The restored session, when still in the
// job, must have been taken out before.
void releaseRestoreJob(RestoreJob* job) noexcept;

// The highest id among the task's Runs in use whose coverage is not 2, finalized and published;
// absent when there is none.
struct LastPublishedRun {
  std::uint64_t id = 0;
  bool present = false;
};
[[nodiscard]] LastPublishedRun lastPublishedRunId(const TaskSlot& task) noexcept;

// For a task with an approval change: its restore queued with the change's record set aside, then
// the record back and, when started, the attempt id stored in it and its restore marked started.
struct ApprovalRestart {
  bool started = false;
  std::uint64_t attemptId = 0;
};
[[nodiscard]] ApprovalRestart restartApprovalRestore(TaskRuntime& runtime, std::uint64_t taskId) noexcept;

// --- The pieces of the worker's side, public for their tests ---

// The verified ".ckpt" file the engine reads from.
struct VerifiedCheckpoint {
  IoInterface io;
  int fd = -1;
  std::uint64_t size = 0;
  std::uint64_t position = 0;
  const std::atomic<std::uint8_t>* cancel = nullptr;
};
// A read of the file: kind 0 data (count bytes), 1 end, 2 cancelled, 3 failed, 4 no source.
struct CheckpointRead {
  std::uint64_t count = 0;
  std::uint8_t kind = 0;
};
[[nodiscard]] CheckpointRead readVerifiedCheckpoint(VerifiedCheckpoint* file, std::uint8_t* buffer,
                                                    std::uint64_t capacity) noexcept;

// The engine's read function over a file, within a byte budget: state 0 ok, 1 cancelled, 2 I/O
// failed, 3 the engine broke the source's contract.
struct CheckpointSource {
  VerifiedCheckpoint* file = nullptr;
  std::uint64_t budget = 0;
  std::uint64_t calls = 0;
  std::uint64_t delivered = 0;
  std::uint8_t state = 0;
  bool end = false;
};
// 0 with *count bytes (0 at the end), 1 the source failed, 2 the call broke the contract.
int checkpointSourceRead(void* source, std::uint8_t* buffer, std::uint64_t capacity, std::uint64_t* count);

// The restore outcome (four bits) of an engine status, given the source's state; of a failed
// description (its code); and the error an outcome becomes.
[[nodiscard]] std::uint8_t restoreStatusOutcome(std::uint32_t status, std::uint8_t sourceState) noexcept;
[[nodiscard]] std::uint8_t describeFailureOutcome(std::uint8_t code) noexcept;
[[nodiscard]] Error restoreOutcomeError(std::uint8_t outcome) noexcept;
// The outcome code of an error value (93 to 95 and 99: 5; 96: 4; 103: 6; 104: 7; else 8).
[[nodiscard]] std::uint8_t restoreErrorCode(std::uint16_t error) noexcept;

}  // namespace app
