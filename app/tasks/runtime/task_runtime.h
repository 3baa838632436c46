// The task runtime: what the task operations of this library work on (the Workbench, the
// session host, the installed execution configuration, the Executor), and the two clocks of a
// Run.
//
// ExecutionConfigSlot is the installed execution configuration as the model settings publish it
// (app/models/execution_config.h); task creation and the Run's model checks read its first
// fields.
//
// Everything here runs on the UI thread, except the clocks, which any thread may read.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "app/base/io.h"
#include "app/models/execution_config.h"
#include "app/stores/job_queue.h"
#include "app/stores/workbench.h"
#include "app/tasks/runtime/session_host.h"
#include "app/tasks/runtime/title_binding.h"

namespace app::mcp {
struct McpManagementState;
}  // namespace app::mcp
namespace app::models {
struct ModelsCoordinatorState;
}  // namespace app::models

namespace app {

// A clock reading: a value and whether the clock could be read.
struct ClockReading {
  std::uint64_t value = 0;
  bool valid = false;
};

// The monotonic clock of the I/O interface in milliseconds (context: an IoInterface*).
[[nodiscard]] ClockReading ioClockMillis(void* context) noexcept;
// CLOCK_REALTIME in milliseconds since 1970; invalid outside 1 .. 8,640,000,000,000,000.
[[nodiscard]] ClockReading wallClockMillis(void* context) noexcept;

struct RunClocks {
  void* context = nullptr;
  ClockReading (*monotonicMs)(void* context) noexcept = &ioClockMillis;
  ClockReading (*wallMs)(void* context) noexcept = &wallClockMillis;
};

// A model a task or a scheduled run names itself instead of taking the current selection: its
// source, the model id, the source's generation and the selection revision it was chosen under.
// All empty and zero: none.
struct ExplicitModelBinding {
  std::string_view sourceId;
  std::string_view modelId;
  std::uint64_t sourceGeneration = 0;
  std::uint64_t selectionRevision = 0;
  ExecutionProtocol protocol = ExecutionProtocol::messages;
  [[nodiscard]] bool present() const noexcept {
    return !sourceId.empty() || !modelId.empty() || sourceGeneration != 0 || selectionRevision != 0;
  }
};

struct ApprovalReviewJob;
inline constexpr std::size_t kApprovalReviewSlots = 8;

// The reviewer's way to reach a task's model (the model catalog fills it): a call target for
// the copied binding texts, or an error. Empty: reviews finish without a verdict.
struct ModelCallTargetBuilder {
  void* context = nullptr;
  std::expected<ModelCallTarget*, Error> (*build)(void* context, std::string_view sourceId, std::string_view modelId,
                                                  ModelCallFamily family, const StateAllocator& allocator) noexcept =
      nullptr;
};

// The application pump the runtime's own task methods run before they decide (the task
// commands install it); empty: the central task-state step alone.
// The skill catalog service's answer for a workspace a task owns: asks for the workspace's
// catalog when one is due (the service runs the request on its queue); 0, or the service's error
// number.
struct TaskWorkspaceCatalogs {
  void* context = nullptr;
  std::uint16_t (*requestDue)(void* context, std::uint64_t workspaceId, std::uint64_t epoch) noexcept = nullptr;
};

struct TaskRuntime;
struct TaskPumpHook {
  void* context = nullptr;
  void (*fn)(void* context, TaskRuntime& runtime) noexcept = nullptr;
};

// The skill catalogs' pass of the central task-state step: takes in what finished loading and
// starts the loads that are due; true when something the page sees changed (the step raises the
// revision).
struct TaskSkillCatalogStep {
  void* context = nullptr;
  bool (*fn)(void* context) noexcept = nullptr;
};

// Stops workers the task runtime cannot see (the attachment and file workers above it); each
// stop happens once however often it is called.
struct TaskWorkerStopHook {
  void* context = nullptr;
  void (*fn)(void* context) noexcept = nullptr;
};

struct TaskRuntime {
  Workbench* workbench = nullptr;
  SessionHost* host = nullptr;
  const ExecutionConfigSlot* execution = nullptr;
  // The models coordinator, when composed: a stored binding (a scheduled task's) is checked by
  // its run-model gates (models::resolveRunModel) against what would run now.
  models::ModelsCoordinatorState* models = nullptr;
  JobQueue* executor = nullptr;
  IoInterface io;
  RunClocks clocks;
  bool stopping = false;
  std::string_view stateDirectory;  // empty: the sessions get none
  // The central step restores the session of every task that has none and may get one back
  // (after a restart, say), so its next Run goes on from its checkpoint (session_restore.h).
  // The application's composition sets it; off, only "orvane.tasks.restore" restores.
  bool restoreDetachedSessions = false;
  // MCP management, when composed: new Task Sessions take its authority's selection, and the
  // task-state step collects the authority's finished refresh.
  mcp::McpManagementState* mcp = nullptr;
  bool mcpSeen = false;  // the task-state step has met MCP management once
  // Opens the title request of a new task's first Run (httpTitleRequestOpener, title_request.h);
  // empty: Runs get no model-made title.
  TitleRequestOpener titleRequests;
  // The automatic approval reviewer (app/commands/approval_reviewer.h): its eight slots, the
  // target builder, and the flag the worker-pool shutdown sets.
  ApprovalReviewJob* reviewSlots[kApprovalReviewSlots] = {};
  ModelCallTargetBuilder buildModelCallTarget;
  bool workerPoolStopped = false;
  // The worker pool's shutdown (app/commands/worker_pool_shutdown.h): the file workers it stops
  // first, and the flag set once its second half (the Runs and the Executor) has run.
  TaskWorkerStopHook fileWorkers;
  // The second half's first step: the page's open receive of attachments (the attachment
  // services above this library) has its staged batch released.
  TaskWorkerStopHook openReceive;
  // The skill catalogs' closing pass (finished jobs discarded, every catalog lease given back),
  // run by the second half once what the stopped Runs left is folded in. Empty: no skill state.
  TaskWorkerStopHook skillCatalogs;
  // The skill catalogs' pass, run first by every central step so that the slot refresh and the
  // Run starts of the same pass see the catalogs that have finished loading. Empty: no skill state.
  TaskSkillCatalogStep skillCatalogStep;
  bool workerPoolShutDown = false;
  // Set by the worker pool's shutdown before it stops the Runs: no Run lease is made from then
  // on (prepareRunRequest refuses with ExecutorShuttingDown).
  bool leaseGate = false;
  TaskPumpHook pump;
  // The skill catalogs of owned workspaces (session_rebind.h); empty: the feature is off.
  TaskWorkspaceCatalogs workspaceCatalogs;
};

// The installed pump, or the central task-state step when none is installed.
void runTaskPump(TaskRuntime& runtime) noexcept;

// The Executor: one JobQueue of up to 64 workers, started as Runs come, and 64 slots; Runs,
// restores and compactions run there.
inline constexpr std::uint64_t kExecutorWorkers = 64;
inline constexpr std::uint64_t kExecutorSlots = 64;
[[nodiscard]] std::expected<JobQueue*, Error> createExecutor(IoInterface io, const StateAllocator& allocator) noexcept;

// The model a new Run or session of the task uses: the execution configuration's selection.
[[nodiscard]] std::string_view resolveRunModel(const TaskRuntime& runtime) noexcept;

// True when an explicit binding is still the current model selection: a source id of 1 to 144
// bytes and a model id of 1 to 256 bytes of UTF-8, non-zero source generation and selection
// revision, the selection's source id byte for byte and its generation, and a model the catalog
// accepts.
[[nodiscard]] bool explicitBindingIsCurrent(const ExecutionConfigSlot& execution,
                                            const ExplicitModelBinding& binding) noexcept;

// Whether a binding can still run: 0; ExecutionUnavailable without a complete, ready execution
// configuration; ExecutionGenerationMismatch for an explicit binding of another protocol or one
// that is no longer the current selection. An empty binding takes the current selection. With
// the models coordinator composed, an explicit binding goes through its gates instead
// (models::resolveRunModel: also the skill stores' health and the store's own selection).
[[nodiscard]] std::uint16_t resolveRunModel(const TaskRuntime& runtime, const ExplicitModelBinding& binding) noexcept;

}  // namespace app
