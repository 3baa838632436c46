// Run request preparation: before a Run starts, everything it needs is reserved on the UI
// thread, so that handing it to the Executor either succeeds or is undone in one step.
//
// prepareRunRequest checks the task and its binding, takes a reference on the task's Task
// Session slot, resolves the input and parks it in the slot as the prepared Run, opens a RunSlot,
// makes the WorkerLease (two counts on the task's lease counter), gives a task without a title a
// provisional one, and makes the Run the task's active operation. Once the runtime's lease gate
// is set (the worker pool's shutdown) it refuses at once with ExecutorShuttingDown.
// abandonPreparedRun undoes a request that will not be started. UI thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "app/base/errors.h"
#include "app/stores/workbench.h"
#include "app/tasks/runtime/executor.h"
#include "app/tasks/runtime/run_input.h"
#include "app/tasks/runtime/task_runtime.h"

namespace app {

// The ceilings and services a Run is prepared with (initRunLimits fills them from the runtime).
struct RunLimits {
  std::uint64_t maxInputBytes = 262'144;
  std::uint64_t maxAttachmentNameBytes = 4'096;
  std::uint64_t maxSkillArguments = 64;
  std::uint64_t maxTitleBytes = 512;
  std::uint64_t modelNameMax = 256;
  std::uint64_t diagnosticBytes = 512;
  MainLoopWake wake;
  TitleRequestOpener openTitleRequest;  // empty: no model-made titles yet
  IoInterface io;
  RunClocks clocks;
  // The checkpoint store (its root folder and outcome byte) and the export limits; the key is
  // filled per task.
  CheckpointParameters checkpoint;
};
[[nodiscard]] RunLimits initRunLimits(TaskRuntime& runtime) noexcept;

// The caller's hooks on the source of the input (a queued input's commit and rollback).
struct RunOrigin {
  void* context = nullptr;
  void* argument = nullptr;
  void (*onPrepared)(void* context, void* argument) noexcept = nullptr;
  void (*onAbandoned)(void* context, void* argument) noexcept = nullptr;
  bool active = false;
};

struct RunRequest {
  TaskRuntime* runtime = nullptr;
  TaskSlot* taskSlot = nullptr;
  std::uint64_t runIndex = 0;
  std::uint64_t runId = 0;
  WorkerLease* lease = nullptr;
  RunOrigin origin;
  RunLimits limits;
  std::uint64_t savedOperationId = 0;
  std::uint8_t savedOperationKind = 0;
  std::uint64_t savedActivityOrder = 0;
  std::uint64_t savedActivityCounter = 0;
  ByteText savedTitle;
  std::uint8_t savedTitleRedacted = 0;
  bool titleChanged = false;
  bool valid = false;
  bool prepared = false;  // the Run's input is parked in the slot
  std::uint16_t error = 0;
};

// Where the input comes from: a request from the task's queue names the queued input it takes.
// A task with a queued input takes only that one (QueuedInputPresent otherwise); a queue request
// for a task whose queued input is gone gets RunChanged.
struct RunQueueSource {
  bool fromQueue = false;
  std::uint64_t queuedInputId = 0;
};
[[nodiscard]] RunRequest prepareRunRequest(TaskRuntime& runtime, std::uint64_t taskId, std::uint64_t bindingEpoch,
                                           const LoadedRunInput& input, const RunOrigin& origin,
                                           const RunLimits& limits, RunQueueSource source = {}) noexcept;
void abandonPreparedRun(RunRequest& request) noexcept;

// True while the task's active operation has not finished.
[[nodiscard]] bool taskOperationActive(const TaskSlot& task) noexcept;
// The scheduler's question: false for task id 0 or no such task, else taskOperationActive.
[[nodiscard]] bool taskBusyCallback(const Workbench& workbench, std::uint64_t taskId) noexcept;

// Sets the engine session's model (1 to 256 bytes of UTF-8, else CoreCallFailed) on an idle
// session: RuntimeShuttingDown, SessionNotIdle (also when the engine answers busy),
// SessionClosing, SessionPoisoned, or CoreCallFailed for an engine refusal (an invalid-state or
// unknown answer also poisons the session).
[[nodiscard]] std::uint16_t setTaskSessionModel(TaskSessionSlot& slot, std::string_view modelName) noexcept;

// Applies the task's pending model switch to its idle session before a Run: the session's model
// is set (setTaskSessionModel's errors), then the pending name becomes the task's model. When the
// copy cannot be charged the session goes back to the task's model and the copy's error is
// returned; when even that fails the attachment is marked as no longer matching and the answer
// is TaskClosing. 0 without a pending name.
[[nodiscard]] std::uint16_t applyPendingModel(TaskRuntime& runtime, TaskSlot& task, TaskSessionSlot& slot,
                                              const RunLimits& limits) noexcept;
// The Run's tool rows and file-change rows, as many as the Workbench's limits allow; the tables
// take nothing of the budget (each row in use is charged when the projection fills it), and
// freeRunSlot gives them back.
[[nodiscard]] std::expected<void, Error> openRunTables(Workbench& workbench, RunSlot& run) noexcept;
// Frees what a Run's captured input owns (its texts, argument values and attachment records)
// and empties it.
void releaseRunInput(Workbench& workbench, RunInput& input) noexcept;
// Frees the RunSlot's buffers and empties it (title state 4).
void freeRunSlot(Workbench& workbench, const StateAllocator& hostAllocator, RunSlot& run) noexcept;

}  // namespace app
