// The application pump: what the UI thread runs after a wake and before a task command decides.
// In order: the central task-state step folds finished Runs, compactions and jobs into the
// Workbench; due automatic approval reviews start; the MCP authority is refreshed when the step
// found a restored session that refused its MCP bindings, and the revision advances after a
// change; then, unless a pump further out is already walking (the pump guard) or the
// application is stopping, one walk over the tasks starts each queued input whose task is idle
// and whose latest Run completed.
//
// A queued input is held, with its reason, when the latest Run ended otherwise
// ("run_not_completed"), when a scheduled run of the task has not had its outcome recorded
// ("schedule_completion_unconfirmed"), or when its start fails (runErrorReason); each hold
// advances the revision, and a held input waits for the user. A task whose latest Run has not
// published its completion is left alone until that completion wakes the loop. UI thread only.
#pragma once

#include <cstdint>

#include "app/commands/approval_review_scan.h"
#include "app/commands/compact_availability.h"
#include "app/tasks/runtime/task_runtime.h"

namespace app::commands {

// A pass of the pump that another library fills: true when it changed the Workbench.
struct PumpSlot {
  void* context = nullptr;
  bool (*fn)(void* context, TaskRuntime& runtime) noexcept = nullptr;
};

struct ApplicationPumpSlots {
  // Starts due automatic approval reviews (the reviewer's own pass unless a caller replaces it).
  PumpSlot reviewStart{nullptr, &approvalReviewPumpPass};
  // Refreshes the MCP authority after a restored session refused its MCP bindings; empty: the
  // refresh step over the runtime's MCP management.
  PumpSlot mcpRefresh;
  TaskServices services;  // empty: the Workbench's own admission facts
};

// The queue walk alone: starts (or holds) the queued input of every task that has one, is not
// held, has no approval change pending and whose latest Run completed. True when it started one.
bool startQueuedInputs(TaskRuntime& runtime, const TaskServices& services) noexcept;

void runApplicationPump(TaskRuntime& runtime, const ApplicationPumpSlots& slots) noexcept;

// Points the runtime's pump hook (the one the task runtime's own methods run) at
// runApplicationPump with these slots; they must outlive the runtime's use of them.
void installApplicationPump(TaskRuntime& runtime, const ApplicationPumpSlots& slots) noexcept;

}  // namespace app::commands
