#include "app/commands/cancel_command.h"

#include "app/commands/approval_reviewer.h"
#include "app/commands/run_start.h"
#include "app/stores/job_queue.h"
#include "app/commands/strict_payload.h"
#include "app/stores/persist.h"
#include "app/stores/run_completion.h"
#include "app/tasks/runtime/run_worker.h"
#include "app/tasks/runtime/session_release.h"
#include "app/tasks/runtime/session_slot.h"
#include "app/tasks/runtime/task_state_step.h"

namespace app::commands {
namespace {

constexpr std::uint8_t kUserCancel = 1;  // the RunControl's stop reason of the user's stop

// Holds back the queued input waiting for this Run; true when it held it.
bool holdQueuedInputFor(TaskSlot& task, std::uint64_t runId) noexcept {
  QueuedInput& q = task.queuedInput;
  if (q.present == 0 || q.held != 0 || q.runId != runId) return false;
  q.held = 1;
  q.heldReason = kReasonStoppedByUser;
  q.heldReasonPresent = 1;
  return true;
}

}  // namespace

StopResult stopTaskRun(TaskRuntime& runtime, std::uint64_t taskId, std::uint64_t runId) noexcept {
  Workbench& wb = *runtime.workbench;
  TaskSlot* task = findTask(wb, taskId);
  if (task == nullptr) return {errorNumber(Error::UnknownTask), false};
  RunSlot* run = nullptr;
  if (runId != 0)
    for (RunSlot& r : task->runs)
      if (r.present != 0 && r.id == runId) run = &r;
  if (run == nullptr) return {errorNumber(Error::NoSuchRun), false};
  (void)holdQueuedInputFor(*task, runId);
  if (waitOutCompletionLatch(*run) == 2) return {0, false};
  if (taskSessionState(*task) != 1) return {errorNumber(Error::TaskClosing), false};
  auto retained = retainTaskSessionSlot(task->session);
  if (!retained) return {errorNumber(Error::TaskClosing), false};
  // The history row that ends the Run's unanswered permission request, if it has one.
  UiHistoryEntry stopped;
  const bool hasStopped = buildStoppedRequestRecord(wb, **retained, runId, task->bindingSecret.view(), stopped);
  const std::uint8_t answer = setRunControlState(*run, kUserCancel);
  // A Run still waiting in the Executor's queue is taken out and never starts: its queue entry's
  // drop publishes the stopped outcome at once, and the central step folds that in without
  // touching the session the Run never reached.
  const bool takenOut =
      runtime.executor != nullptr && cancelQueuedWorkItem(runtime.executor, reinterpret_cast<std::uint64_t>(run));
  if (!takenOut && answer > 2) {
    freeStoppedRequestRecord(wb, stopped);
    releaseTaskSessionSlot(**retained);
    return {0, false};
  }
  closeAutomaticReview(task->review);
  if (takenOut) {
    run->completionFolded = 1;
    run->sessionClassApplied = 1;
  }
  // A stopped-request row whose request id another Run holds stops that Run too.
  bool collision = false;
  if (hasStopped && recordTaskInteraction(wb, *task, stopped) == 2) {
    collision = true;
    requestRunCancel(runtime, *task, stopped.runId);
  }
  freeStoppedRequestRecord(wb, stopped);
  if (takenOut) {
    task->stopRequested = collision ? 1 : 0;
  } else {
    task->stopRequested = 1;
    if (run->completionLatch.load(std::memory_order_acquire) == 0) run->phase = 3;
  }
  task->recentOrder = wb.nextTaskRecentOrder;
  if (wb.nextTaskRecentOrder != UINT64_MAX) ++wb.nextTaskRecentOrder;
  releaseTaskSessionSlot(**retained);
  return {0, true};
}

BridgeMethodReply cancelTaskRun(TaskCommandContext& c, const BridgeMethodRequest& request, char* buffer,
                                std::size_t capacity) {
  if (const std::uint16_t e = admitBridgeMethod(c.method, request, kTaskMethodPayloadLimit); e != 0) return fail(e);
  InUseGuard guard{c.method};
  auto ref = readTaskRunRef(request.payload);
  if (!ref) return fail(ref.error());
  const std::uint64_t taskId = ref->taskId, runId = ref->runId;
  if (!taskRuntimeReady(c.method)) return fail(Error::RuntimeUnavailable);
  TaskRuntime& runtime = *c.method.runtime;
  Workbench& wb = *runtime.workbench;
  McpRefreshOnExit refresh{runtime, applyTaskStateMutation(runtime)};
  if (TaskSlot* task = findTask(wb, taskId); task != nullptr && holdQueuedInputFor(*task, runId)) {
    raiseWorkbenchRevision(wb);
  }
  const StopResult stop = stopTaskRun(runtime, taskId, runId);
  if (stop.error != 0) return fail(stop.error);
  if (stop.changed) {
    flushWorkbenchHistory(wb);
    raiseWorkbenchRevision(wb);
  }
  runApplicationPump(runtime, c.pump);
  scheduleWorkbenchUiWake(c.method.wake);
  ReplyWriter w{buffer, capacity};
  w.put("{\"taskId\":");
  w.quoted(taskId);
  w.put(",\"runId\":");
  w.quoted(runId);
  w.put(",\"cancelRequested\":true}");
  return w.done();
}

}  // namespace app::commands
