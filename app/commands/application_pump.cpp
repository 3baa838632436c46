#include "app/commands/application_pump.h"

#include "app/commands/command_support.h"
#include "app/commands/run_start.h"
#include "app/mcp/mcp_authority.h"
#include "app/mcp/mcp_registry_state.h"
#include "app/stores/persist.h"
#include "app/stores/run_completion.h"
#include "app/stores/compose.h"
#include "app/tasks/runtime/run_prepare.h"
#include "app/tasks/runtime/task_bridge_methods.h"
#include "app/tasks/runtime/task_state_step.h"

namespace app::commands {
namespace {

void pumpThunk(void* context, TaskRuntime& runtime) noexcept {
  runApplicationPump(runtime, *static_cast<const ApplicationPumpSlots*>(context));
}

// The task's latest Run: the present one with the largest id, or null.
const RunSlot* latestRun(const TaskSlot& task) noexcept {
  const RunSlot* latest = nullptr;
  for (const RunSlot& run : task.runs)
    if (run.present != 0 && (latest == nullptr || run.id > latest->id)) latest = &run;
  return latest;
}

// A scheduled run of this task whose outcome has not been recorded yet.
bool scheduleCompletionUnconfirmed(const Workbench& wb, std::uint64_t taskId) noexcept {
  if (wb.stores == nullptr) return false;
  const ScheduledTaskList& list = wb.stores->scheduledTasks.list;
  if (list.records == nullptr) return false;
  for (std::uint64_t i = 0; i < list.capacity; ++i) {
    const ScheduledTaskRecord& r = list.records[i];
    if (r.present == 0) continue;
    for (std::uint64_t k = 0; k < r.occurrenceCount; ++k) {
      const ScheduledOccurrence& o = r.occurrences[k];
      if (o.taskId == taskId && o.result == kOccurrenceSubmitted && o.notificationSent == 0) return true;
    }
  }
  return false;
}

// Holds the queued input of the first present row with the task's id, once: a held input stays
// held until a task command clears it.
void holdQueuedInput(Workbench& wb, std::uint64_t taskId, std::uint8_t reason) noexcept {
  TaskSlot* task = findTask(wb, taskId);
  if (task == nullptr || task->queuedInput.present == 0 || task->queuedInput.held != 0) return;
  task->queuedInput.held = 1;
  task->queuedInput.heldReason = reason;
  task->queuedInput.heldReasonPresent = 1;
  raiseWorkbenchRevision(wb);
}

}  // namespace

bool startQueuedInputs(TaskRuntime& runtime, const TaskServices& services) noexcept {
  Workbench& wb = *runtime.workbench;
  bool started = false;
  for (TaskSlot& row : wb.tasks) {
    // A row without a queued input has nothing to start. When an earlier row shares its id, that
    // row is the task and the walk already passed it, so the look-up below is only paid for the
    // rows that hold an input.
    if (row.present == 0 || row.id == 0 || row.queuedInput.present == 0) continue;
    TaskSlot* task = findTask(wb, row.id);
    if (task == nullptr) continue;
    if (task->queuedInput.present == 0 || task->queuedInput.held != 0 || task->approvalChange.present != 0) continue;
    if (taskOperationActive(*task)) continue;
    if (std::atomic_ref<const std::uint64_t>(task->leaseCounter).load(std::memory_order_acquire) != 0) continue;
    if (runCompletionWaiting(*task)) continue;
    const RunSlot* latest = latestRun(*task);
    if (latest == nullptr) {
      holdQueuedInput(wb, task->id, kReasonRunNotCompleted);
      continue;
    }
    const RunCompletionPeek peek = peekRunCompletion(*latest);
    // Not published yet: its completion wakes the loop again.
    if (peek.valid == 0) continue;
    if ((peek.outcome & 7) != 0) {
      holdQueuedInput(wb, task->id, kReasonRunNotCompleted);
      continue;
    }
    if (scheduleCompletionUnconfirmed(wb, task->id)) {
      holdQueuedInput(wb, task->id, kReasonScheduleCompletionUnconfirmed);
      continue;
    }
    const std::uint64_t id = task->id;
    const RunStart start = startQueuedRun(runtime, id, task->queuedInput.bindingEpoch, RequestedRunInput{},
                                          task->queuedInput.revision, true, services);
    if (start.error == 0) {
      started = true;
    } else {
      holdQueuedInput(wb, id, runErrorReason(start.error));
    }
  }
  return started;
}

void runApplicationPump(TaskRuntime& runtime, const ApplicationPumpSlots& slots) noexcept {
  if (runtime.workbench == nullptr) return;
  Workbench& wb = *runtime.workbench;
  // 1. Finished Runs, compactions and jobs folded in (the step raises the revision itself for
  // what it changes; it answers whether a restored session refused its MCP bindings).
  const bool mcpMismatch = applyTaskStateMutation(runtime);
  // 2. Due automatic approval reviews.
  bool changed = false;
  if (slots.reviewStart.fn != nullptr) changed |= slots.reviewStart.fn(slots.reviewStart.context, runtime);
  // 3. A restored session refused its MCP bindings: the authority is asked again, and the
  // revision advanced, while MCP management is up and its authority is not shutting down.
  if (mcpMismatch && wb.shuttingDown == 0) {
    if (slots.mcpRefresh.fn != nullptr) {
      changed |= slots.mcpRefresh.fn(slots.mcpRefresh.context, runtime);
    } else {
      refreshMcpAfterTaskStep(runtime);
    }
  }
  if (changed) raiseWorkbenchRevision(wb);
  // 4. The queue walk, once: a pump nested in a start (or a review) skips it.
  if (wb.shuttingDown != 0 || wb.pumpGuard != 0) return;
  wb.pumpGuard = 1;
  const TaskServices services = slots.services.readAdmissionFacts != nullptr ? slots.services
                                                                            : runtimeTaskServices(runtime);
  if (startQueuedInputs(runtime, services)) raiseWorkbenchRevision(wb);
  wb.pumpGuard = 0;
}

void installApplicationPump(TaskRuntime& runtime, const ApplicationPumpSlots& slots) noexcept {
  runtime.pump = TaskPumpHook{const_cast<ApplicationPumpSlots*>(&slots), &pumpThunk};
}

}  // namespace app::commands
