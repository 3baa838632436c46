/*
 * Answers the bridge calls that archive and rename a task. Both admit the request, take the in-use
 * guard, read the payload strictly and ask whether the runtime is ready before the state step or
 * the pump runs, so a malformed request ends early. A change is flushed to the history, then the
 * revision is raised, then the page is woken, and the reply is written last into the caller's
 * buffer.
 */
#include "app/commands/archive_rename_commands.h"

#include "app/commands/approval_reviewer.h"
#include "app/commands/strict_payload.h"
#include "app/stores/persist.h"
#include "app/stores/run_completion.h"
#include "app/tasks/runtime/run_prepare.h"
#include "app/tasks/runtime/run_titles.h"
#include "app/tasks/runtime/session_release.h"
#include "app/tasks/runtime/task_deletion.h"
#include "app/tasks/runtime/task_state_step.h"

namespace app::commands {
namespace {

// The counter stops at UINT64_MAX instead of wrapping to 0, which would hand later tasks a smaller
// order than earlier ones. With the counter at 41 the task gets 41 and the counter becomes 42.
void takeNextRecentOrder(Workbench& wb, TaskSlot& task) noexcept {
  task.recentOrder = wb.nextTaskRecentOrder;
  if (wb.nextTaskRecentOrder != UINT64_MAX) ++wb.nextTaskRecentOrder;
}

}  // namespace

void markLatestCompletionSeen(TaskSlot& task) noexcept {
  RunSlot* latest = nullptr;
  for (RunSlot& run : task.runs) {
    if (run.present == 0 || run.completionAbsorbed == 0 || run.completionLatch.load(std::memory_order_acquire) == 0) {
      continue;
    }
    // Chosen by id, not by position: Runs listed as 6 then 5 still give 6.
    if (latest == nullptr || run.id > latest->id) latest = &run;
  }
  // A nonzero latch is not enough: the completion is read only when the wait returns 2, and any
  // other result leaves the mark alone.
  if (latest == nullptr || waitOutCompletionLatch(*latest) != 2) return;
  // No older Run is tried instead: with Run 4 completed and Run 5 failed, the mark keeps its old
  // value.
  if (peekRunCompletion(*latest).outcome == 0) task.completionSeenRunId = OptionalU64{latest->id, 1};
}

BridgeMethodReply archiveTask(TaskCommandContext& c, const BridgeMethodRequest& request, char* buffer,
                              std::size_t capacity) {
  if (const std::uint16_t e = admitBridgeMethod(c.method, request, kTaskMethodPayloadLimit); e != 0) return fail(e);
  InUseGuard guard{c.method};
  static constexpr MemberSpec kMembers[] = {{"taskId"}, {"archived", MemberType::Bool}};
  auto payload = parseStrictObject(request.payload, kTaskMethodPayloadLimit);
  if (!payload) return fail(payload.error());
  auto m = readMembers(payload->root, kMembers);
  if (!m) return fail(m.error());
  auto taskId = parseCanonicalDecimalId(stringOf((*m)[0]));
  if (!taskId) return fail(taskId.error());
  const bool archived = *(*m)[1]->asBool();
  if (!taskRuntimeReady(c.method)) return fail(Error::RuntimeUnavailable);
  TaskRuntime& runtime = *c.method.runtime;
  Workbench& wb = *runtime.workbench;
  // Every way out from here looks at the MCP authority again when the step asked for it.
  McpRefreshOnExit refresh{runtime, applyTaskStateMutation(runtime)};
  TaskSlot* task = findTask(wb, *taskId);
  if (task == nullptr) return fail(Error::UnknownTask);
  // Tested before the flag is compared, so even a call that would change nothing is refused here.
  // A deletionState of 2, a failed deletion, passes, which lets unarchiving clear it below.
  if (task->deletionState == 1 || task->closeRequested != 0 || taskSessionState(*task) == 2 ||
      taskOperationActive(*task)) {
    return fail(Error::TaskBusy);
  }
  if ((task->archived != 0) != archived) {
    task->archived = archived ? 1 : 0;
    if (archived) {
      closeAutomaticReview(task->review);
      markLatestCompletionSeen(*task);
      discardQueuedInput(wb, *task);
    } else if (task->deletionState == 2) {
      task->deletionState = 0;
    }
    takeNextRecentOrder(wb, *task);
    flushWorkbenchHistory(wb);
    raiseWorkbenchRevision(wb);
  }
  // Outside the branch, so a call that finds the flag already as asked still wakes the page.
  scheduleWorkbenchUiWake(c.method.wake);
  ReplyWriter w{buffer, capacity};
  w.put("{\"taskId\":");
  w.quoted(*taskId);
  w.put(",\"archived\":");
  w.boolean(archived);
  w.put("}");
  return w.done();
}

BridgeMethodReply renameTask(TaskCommandContext& c, const BridgeMethodRequest& request, char* buffer,
                             std::size_t capacity) {
  if (const std::uint16_t e = admitBridgeMethod(c.method, request, kTaskMethodPayloadLimit); e != 0) return fail(e);
  InUseGuard guard{c.method};
  static constexpr MemberSpec kMembers[] = {{"taskId"}, {"title"}};
  auto payload = parseStrictObject(request.payload, kTaskMethodPayloadLimit);
  if (!payload) return fail(payload.error());
  auto m = readMembers(payload->root, kMembers);
  if (!m) return fail(m.error());
  auto taskId = parseCanonicalDecimalId(stringOf((*m)[0]));
  if (!taskId) return fail(taskId.error());
  if (!taskRuntimeReady(c.method)) return fail(Error::RuntimeUnavailable);
  TaskRuntime& runtime = *c.method.runtime;
  Workbench& wb = *runtime.workbench;
  runApplicationPump(runtime, c.pump);
  // Blanks are trimmed before the limit counts: with a limit of 8 bytes, " 12345678 " is stored
  // and "123456789" is refused. A refusal returns ahead of the flush, the revision and the wake.
  if (const std::uint16_t e = setTaskTitle(runtime, *taskId, stringOf((*m)[1]), wb.limits.titleBytes); e != 0) {
    return fail(e);
  }
  flushWorkbenchHistory(wb);
  raiseWorkbenchRevision(wb);
  scheduleWorkbenchUiWake(c.method.wake);
  ReplyWriter w{buffer, capacity};
  w.put("{\"taskId\":");
  w.quoted(*taskId);
  w.put(",\"renamed\":true}");
  return w.done();
}

}  // namespace app::commands
