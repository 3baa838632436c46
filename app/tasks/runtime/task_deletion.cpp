#include "app/tasks/runtime/task_deletion.h"

#include <atomic>
#include <charconv>
#include <cstring>

#include "app/stores/blob_jobs.h"
#include "app/stores/budget.h"
#include "app/stores/workspace_registry.h"
#include "app/stores/persist.h"
#include "app/stores/run_completion.h"
#include "app/tasks/runtime/run_prepare.h"
#include "app/tasks/runtime/run_worker.h"
#include "app/tasks/runtime/session_release.h"
#include "app/tasks/runtime/session_slot.h"
#include "app/tasks/runtime/task_session.h"
#include "app/tasks/runtime/task_state_step.h"

namespace app {
namespace {

bool leaseHeld(const TaskSlot& task) noexcept {
  return std::atomic_ref<const std::uint64_t>(task.leaseCounter).load(std::memory_order_acquire) != 0;
}

void freeRowTexts(Workbench& wb, WorkspaceRow& row) noexcept { releaseWorkspaceRowTexts(wb, row); }

}  // namespace

bool taskDeletionAllowed(const Workbench& wb, std::uint64_t taskId, std::uint64_t workspaceId) noexcept {
  if (workspaceId == 0) return false;
  const WorkspaceRow* workspace = nullptr;
  for (const WorkspaceRow& row : wb.workspaces)
    if (row.present != 0 && row.id == workspaceId) workspace = &row;
  if (workspace == nullptr) return false;
  // A workspace a task owns goes with the task: while the skill catalog service still loads its
  // catalog, the task waits, so the workspace's catalog slot is not removed under that job.
  if (workspace->automatic != 0 && workspace->owningTask != 0) {
    const WorkspaceSkillSlot* catalog = findWorkspaceEntry(wb, workspaceId);
    if (catalog != nullptr && catalog->jobInFlight != 0) return false;
  }
  // A file-change blob job of the task (a write of its Run's diff, a read for the page) still
  // works in the task's blob folder: the task waits for it.
  return !blobJobNamesTask(wb.fileChangeBlobs, taskId);
}

int removeOwnedWorkspace(Workbench& wb, std::uint64_t taskId, std::uint64_t workspaceId) noexcept {
  WorkspaceRow* owned = nullptr;
  for (WorkspaceRow& row : wb.workspaces) {
    if (row.present != 0 && row.id == workspaceId && row.automatic != 0 && row.owningTask == taskId) owned = &row;
  }
  WorkspaceRow saved;
  if (owned != nullptr) {
    saved = *owned;
    owned->present = 0;
  }
  if (wb.historyHealth != 0 || wb.historyFile.available != 0) {
    auto persisted = persistWorkbenchDurably(wb);
    if (!persisted) {
      if (owned != nullptr) *owned = saved;
      if (persisted.error() == Error::TaskBusy) return -1;
      return persisted.error() == Error::TaskPersistenceOutcomeUnknown ? -2 : 1;
    }
  }
  if (owned != nullptr) {
    // The workspace goes with the task: its store entry too, so the slot it held is free for a
    // later workspace and its catalog's bytes go back to the budget.
    (void)removeWorkspaceEntry(wb, saved.id, stateBudgetCallbacks(wb));
    *owned = saved;
    freeRowTexts(wb, *owned);
  }
  return 0;
}

void removeTaskFolder(IoInterface io, int root, std::uint64_t taskId) noexcept {
  if (root < 0 || taskId == 0 || io.operations == nullptr || io.operations->deleteTreeAt == nullptr) return;
  char name[24];
  const auto r = std::to_chars(name, name + sizeof(name) - 1, taskId);
  *r.ptr = '\0';
  (void)io.operations->deleteTreeAt(io.context, root, Text(name));
}

void releaseQueuedInput(Workbench& wb, QueuedInput& input) noexcept {
  if (input.texts != nullptr) {
    std::memset(input.texts, 0, input.textBytes);
    freeBudgeted(wb, input.texts, input.textBytes);
  }
  if (input.arguments != nullptr) {
    const std::uint64_t bytes = input.argumentCount * sizeof(ByteText);
    std::memset(static_cast<void*>(input.arguments), 0, bytes);
    freeBudgeted(wb, input.arguments, bytes);
  }
  input = QueuedInput{};
}

void discardQueuedInput(Workbench& wb, TaskSlot& task) noexcept {
  releaseQueuedInput(wb, task.queuedInput);
  task.queuedInputId = 0;
}

DeletionSweep advanceTaskDeletions(TaskRuntime& runtime, bool stopRuns) noexcept {
  Workbench& wb = *runtime.workbench;
  DeletionSweep out;
  for (TaskSlot& task : wb.tasks) {
    if (task.present == 0 || task.deletionState != 1) continue;
    const std::uint8_t session = taskSessionState(task);
    const std::uint8_t phase = session == 2 && task.releaseFailed != 0 ? 3 : session;
    if (stopRuns && leaseHeld(task)) {
      // The Run still holds its lease: ask it to stop; a later pass removes the task.
      if (task.activeOperationKind == 1) {
        for (RunSlot& run : task.runs) {
          if (run.present != 0 && run.id == task.activeOperationId && waitOutCompletionLatch(run) != 2) {
            (void)setRunControlState(run, 3);
          }
        }
      } else if (task.activeOperationKind == 2) {
        // The row's stop flag alone only shows the compaction as stopping: it is stopped as a
        // close stops it, in the queue or inside the engine.
        for (CompactionRow& row : task.compacts)
          if (row.present != 0 && row.id == task.activeOperationId) stopCompactionForClose(runtime, task, row);
      }
      // A checkpoint export of a Run or compaction, streaming or still to come, stops at its next
      // chunk: the task waits for no whole export of a session it is about to remove.
      for (RunSlot& run : task.runs)
        if (run.present != 0 && run.followUp.state.load(std::memory_order_acquire) < 2)
          run.followUp.cancelled.store(1, std::memory_order_release);
      for (CompactionRow& row : task.compacts)
        if (row.present != 0 && row.followUp.state.load(std::memory_order_acquire) < 2)
          row.followUp.cancelled.store(1, std::memory_order_release);
      continue;
    }
    const std::uint8_t releasing = std::atomic_ref<std::uint8_t>(task.releaseResult).load(std::memory_order_acquire);
    if (task.closeRequested != 0 || task.releaseThread != nullptr || releasing == 1 || runCompletionWaiting(task)) continue;
    if (phase == 0 && !leaseHeld(task)) {
      if (!taskDeletionAllowed(wb, task.id, task.workspaceId)) continue;
      TaskSlot copy = task;
      task = TaskSlot{};
      const int removed = removeOwnedWorkspace(wb, copy.id, copy.workspaceId);
      if (removed == -1) {
        task = copy;  // another save or durable write is under way: try again on a later pass
        continue;
      }
      out.changed = true;
      if (removed != 0) {
        task = copy;
        task.deletionState = 2;
        out.failed = true;
        out.failedTaskId = copy.id;
        out.reason = static_cast<std::uint16_t>(0x100 | (removed == -2 ? 2 : 1));
        continue;
      }
      removeTaskFolder(runtime.io, wb.checkpointFolder, copy.id);
      removeTaskFolder(runtime.io, wb.fileChangeBlobRoot, copy.id);
      removeTaskFolder(runtime.io, wb.attachmentRoot, copy.id);
      destroyTaskSlot(runtime, copy);
      continue;
    }
    if (phase == 1 || phase == 3) {
      const std::uint32_t closed = beginTaskClose(runtime, task.id, initRunLimits(runtime));
      if ((closed & 0xFFFF) != 0) {
        task.deletionState = 2;
        out.failed = true;
        out.failedTaskId = task.id;
      }
      out.changed = true;
    }
  }
  return out;
}

}  // namespace app
