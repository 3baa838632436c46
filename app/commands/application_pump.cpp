#include "app/commands/application_pump.h"

#include "app/commands/run_start.h"
#include "app/mcp/mcp_authority.h"
#include "app/mcp/mcp_registry_state.h"
#include "app/stores/persist.h"
#include "app/stores/run_completion.h"
#include "app/tasks/runtime/task_state_step.h"

namespace app::commands {
namespace {

// The Run the queued input waits for has ended: no operation is active on the task, and no
// Run lease is outstanding.
bool queuedRunEnded(const TaskSlot& task) noexcept {
  if (task.activeOperationKind != 0) return false;
  if (std::atomic_ref<const std::uint64_t>(task.leaseCounter).load(std::memory_order_acquire) != 0) return false;
  for (const RunSlot& run : task.runs)
    if (run.present != 0 && run.id == task.queuedInput.runId && run.completionAbsorbed == 0) return false;
  return true;
}

void pumpThunk(void* context, TaskRuntime& runtime) noexcept {
  runApplicationPump(runtime, *static_cast<const ApplicationPumpSlots*>(context));
}

}  // namespace

bool startQueuedInputs(TaskRuntime& runtime, const TaskServices& services) noexcept {
  Workbench& wb = *runtime.workbench;
  bool changed = false;
  for (TaskSlot& task : wb.tasks) {
    if (task.present == 0 || task.queuedInput.present == 0 || task.queuedInput.held != 0) continue;
    if (!queuedRunEnded(task)) continue;
    const RunStart start = startQueuedRun(runtime, task.id, task.queuedInput.bindingEpoch, RequestedRunInput{},
                                          task.queuedInput.revision, true, services);
    if (start.error == 0) {
      changed = true;
      continue;
    }
    if (task.queuedInput.present == 0) continue;
    task.queuedInput.held = 1;
    task.queuedInput.heldReason = runErrorReason(start.error);
    task.queuedInput.heldReasonPresent = 1;
    raiseWorkbenchRevision(wb);
    changed = true;
  }
  return changed;
}

void runApplicationPump(TaskRuntime& runtime, const ApplicationPumpSlots& slots) noexcept {
  if (runtime.workbench == nullptr) return;
  Workbench& wb = *runtime.workbench;
  const bool mcpMismatch = applyTaskStateMutation(runtime);
  bool changed = false;
  if (slots.reviewStart.fn != nullptr) changed |= slots.reviewStart.fn(slots.reviewStart.context, runtime);
  // A restored session refused its MCP bindings: the authority is asked again.
  if (mcpMismatch && wb.shuttingDown == 0) {
    if (slots.mcpRefresh.fn != nullptr) {
      changed |= slots.mcpRefresh.fn(slots.mcpRefresh.context, runtime);
    } else if (runtime.mcp != nullptr && runtime.mcp->present) {
      mcp::runMcpAuthorityRefreshStep(*runtime.mcp);
      changed = true;
    }
  }
  const TaskServices services = slots.services.readAdmissionFacts != nullptr ? slots.services
                                                                            : runtimeTaskServices(runtime);
  changed |= startQueuedInputs(runtime, services);
  if (changed) raiseWorkbenchRevision(wb);
}

void installApplicationPump(TaskRuntime& runtime, const ApplicationPumpSlots& slots) noexcept {
  runtime.pump = TaskPumpHook{const_cast<ApplicationPumpSlots*>(&slots), &pumpThunk};
}

}  // namespace app::commands
