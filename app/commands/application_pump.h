// The application pump: what the UI thread runs after a wake and before a task command decides.
// It folds finished Runs, compactions and jobs into the Workbench (the central task-state step),
// starts due automatic approval reviews, refreshes the MCP authority when the step asks for it, and
// starts the queued input of every task whose Run has ended. A queued input that cannot start
// is held with the reason of its failure (runErrorReason) and waits for the user.
//
// The revision counter advances once after the queue pass when something changed, and once for
// each hold, so the snapshot shows the held input. UI thread only.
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

// The queue pass alone: starts (or holds) the queued input of every task that has one, is not
// held, and whose Run has ended. True when it changed something.
bool startQueuedInputs(TaskRuntime& runtime, const TaskServices& services) noexcept;

void runApplicationPump(TaskRuntime& runtime, const ApplicationPumpSlots& slots) noexcept;

// Points the runtime's pump hook (the one the task runtime's own methods run) at
// runApplicationPump with these slots; they must outlive the runtime's use of them.
void installApplicationPump(TaskRuntime& runtime, const ApplicationPumpSlots& slots) noexcept;

}  // namespace app::commands
