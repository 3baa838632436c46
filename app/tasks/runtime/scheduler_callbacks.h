// What the scheduled-task service reads of the task runtime: the outcome of a task's latest
// Run, the Run state it reports for a task it started, and the argument reader of the two
// store-recovery bridge methods. UI thread only.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "app/base/errors.h"
#include "app/base/state_allocator.h"
#include "app/stores/workbench.h"
#include "app/tasks/runtime/task_runtime.h"

namespace app {

// The outcome of a task's latest Run; all zero (present 0) while it has none or it is not
// settled. Values as in RunCompletion.
struct LatestRunOutcome {
  std::uint8_t terminalState = 0;
  std::uint8_t outcome = 0;
  std::uint8_t cause = 0;
  std::uint8_t causePresent = 0;
  std::uint8_t reportFlag = 0;  // a diagnostic was stored, truncated or redacted
  std::uint8_t sessionClass = 0;
  std::uint8_t present = 0;
};

// The present Run with the highest id, once its worker finished and its completion is
// published. A failed event projection reads as state 8 with outcome 5 and cause 18
// (dependency_contract_failure) or outcome 4 and cause 4 (event_pipeline_failure).
[[nodiscard]] LatestRunOutcome latestRunOutcome(const List<RunSlot>& runs) noexcept;

// kind 0: the task has no settled Run, 1: no such task (or id 0), 2: the latest Run's outcome,
// with waitingPermission set when its cause is 7 (permission_required).
struct ScheduledRunState {
  std::uint8_t kind = 0;
  LatestRunOutcome outcome;
  std::uint8_t waitingPermission = 0;
};
[[nodiscard]] ScheduledRunState scheduledTaskRunState(const Workbench& workbench, std::uint64_t taskId) noexcept;

// A scheduled occurrence to run: the scheduled task's title, its prompt, the model it names (none:
// the current selection), the flag its Task Session is created with (the session may not ask)
// and the scheduled task's permission profile (1 full_access: the task runs with full access;
// 0 approval_required: the application's default approval mode).
struct ScheduledRunRequest {
  std::string_view title;
  std::string_view prompt;
  ExplicitModelBinding model;
  bool noAsk = false;
  std::uint8_t permissionProfile = 0;
  std::uint64_t plannedAt = 0;  // Unix seconds: with the title, the name of the run's workspace
};

// The display name of a scheduled run's automatic workspace: the scheduled task's title and the
// planned time, "Daily notes · 2026-12-31 08:00 UTC" (with the seconds when not on the minute, as
// a run started by hand is; the title cut at a character boundary after 128 bytes).
[[nodiscard]] std::string scheduledWorkspaceName(std::string_view title, std::uint64_t plannedAt);

// taskId is the new task's (0 when none was kept; set also when only the Run's start failed).
// Reason classes: 1 the execution binding, 2 the workspace, 3 capacity or shutdown, 5 anything else.
struct ScheduledRunResult {
  std::uint64_t taskId = 0;
  std::uint16_t error = 0;
  std::uint8_t reasonClass = 0;
  std::uint8_t failed = 0;
};

// The reason class of a start error as the scheduler reports it.
[[nodiscard]] std::uint8_t scheduledReasonClass(std::uint16_t error) noexcept;

// A new task in a new automatic workspace, titled as the scheduled task, whose first Run takes the
// prompt: the task is saved before its Run is handed to the Executor. Every failure before the
// Run is handed over undoes what was made (prepared Run, task, workspace and its folder); a
// refusal of the Executor keeps the task with its Run settled as interrupted. The revision rises
// once the task is kept.
[[nodiscard]] ScheduledRunResult startScheduledTaskRun(TaskRuntime& runtime, const ScheduledRunRequest& request) noexcept;

// The value of "expectedRevision" of a request that is exactly {"expectedRevision":"<text>"}
// (at most 4,096 bytes), copied into a block of `allocator` that the caller frees with
// freeRecoverArgument; InvalidBridgePayload otherwise, OutOfMemory.
struct RecoverArgument {
  char* text = nullptr;
  std::uint64_t length = 0;
  const StateAllocator* allocator = nullptr;
  [[nodiscard]] std::string_view view() const noexcept { return {text, length}; }
};
[[nodiscard]] std::expected<RecoverArgument, Error> parseRecoverArguments(std::string_view request,
                                                                          const StateAllocator& allocator) noexcept;
void freeRecoverArgument(RecoverArgument& argument) noexcept;

}  // namespace app
