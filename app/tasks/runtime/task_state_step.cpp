#include "app/tasks/runtime/task_state_step.h"

#include "app/tasks/runtime/session_restore.h"

#include <cstring>

#include "app/mcp/mcp_authority.h"
#include "app/mcp/mcp_registry_state.h"
#include "app/stores/budget.h"
#include "app/stores/compose.h"
#include "app/stores/persist.h"
#include "app/stores/run_completion.h"
#include "app/stores/workspace_registry.h"
#include "app/tasks/runtime/checkpoint_coverage.h"
#include "app/tasks/runtime/durable_jobs.h"
#include "app/tasks/runtime/restore_adoption.h"
#include "app/tasks/runtime/futex_sync.h"
#include "app/tasks/runtime/run_prepare.h"
#include "app/tasks/runtime/run_titles.h"
#include "app/tasks/runtime/run_worker.h"
#include "app/tasks/runtime/session_rebind.h"
#include "app/tasks/runtime/session_release.h"
#include "app/tasks/runtime/session_restore.h"
#include "app/tasks/runtime/session_slot.h"
#include "app/tasks/runtime/task_deletion.h"
#include "platform/json/string_scan.h"
#include "platform/json/utf8.h"

namespace app {
namespace {

constexpr std::uint64_t kTitleAreaBytes = 512;

RunSlot* findRun(TaskSlot& task, std::uint64_t runId) noexcept {
  if (runId == 0) return nullptr;
  for (RunSlot& run : task.runs)
    if (run.present != 0 && run.id == runId) return &run;
  return nullptr;
}

std::string_view inputCandidate(const RunSlot& run) noexcept {
  const RunInput& in = run.input;
  std::string_view candidate;
  if (in.kind == 0) {
    candidate = pickTitleLine(in.text.view());
  } else if (in.kind == 1) {
    candidate = trimTitleBlanks(in.invocationName.present() ? in.invocationName.view() : in.displayName.view());
    if (platform::json::hasControlByte(candidate)) candidate = {};
  } else if (in.text.data != nullptr && !in.text.view().empty()) {
    candidate = pickTitleLine(in.text.view());
  } else if (in.attachments.count != 0) {
    candidate = pickTitleLine(in.attachments[0].displayName.view());
  }
  return candidate;
}

void clearTitleArea(RunSlot& run) noexcept {
  if (run.worker.title != nullptr) std::memset(run.worker.title, 0, kTitleAreaBytes);
  run.worker.titleLength = 0;
  run.worker.titleRedacted = 0;
  run.worker.titlePresent.store(0, std::memory_order_release);
}

// Step 6.1: a Run whose session may not ask the user met a permission request: stop it once.
bool deliverPermissionStops(Workbench& wb) noexcept {
  bool changed = false;
  for (TaskSlot& task : wb.tasks) {
    if (task.present == 0 || task.stopRequested != 0 || task.activeOperationKind != 1) continue;
    if (std::atomic_ref<std::uint64_t>(task.leaseCounter).load(std::memory_order_acquire) == 0) continue;
    RunSlot* run = findRun(task, task.activeOperationId);
    if (run == nullptr || waitOutCompletionLatch(*run) != 0 || taskSessionState(task) != 1) continue;
    auto slot = retainTaskSessionSlot(task.session);
    if (!slot) continue;
    lockTaskSessionSlot(**slot);
    const bool required = (*slot)->permissionRequired && !(*slot)->runDone && (*slot)->currentRunId == run->id;
    unlockTaskSessionSlot(**slot);
    if (required && run->worker.runControlState.load(std::memory_order_acquire) == 2) {
      std::uint8_t answer = 3;
      {
        RunControlGateHold hold(*run);
        if (hold.held()) answer = requestRunControlAbort(*run, EndCause{1, 0});
      }
      if (answer == 0 || answer == 1) {
        task.stopRequested = 1;
        if (waitOutCompletionLatch(*run) == 0) run->phase = 3;
        changed = true;
      }
    }
    releaseTaskSessionSlot(**slot);
  }
  return changed;
}

bool historyHoldsRequest(const TaskSlot& task, std::uint64_t requestId, std::uint64_t* runId) noexcept {
  const UiHistoryRing& ring = task.uiHistory;
  for (std::uint8_t i = 0; i < ring.count && i < kUiHistoryRing; ++i) {
    const UiHistoryEntry& e = ring.entries[(ring.head + i) % kUiHistoryRing];
    if (e.requestId == requestId) {
      *runId = e.runId;
      return true;
    }
  }
  return false;
}

// Applies what a finished Run or compaction reports of the open session: 2 closed (the session
// is to be released), 1 poisoned (replace it before the next Run), 0 usable.
void applySessionHealth(TaskSlot& task, std::uint8_t health) noexcept {
  if (taskSessionState(task) != 1) return;
  switch (health) {
    case 2:
      task.sessionClosing = 1;
      task.closeRequested = 1;
      if (task.sessionGeneration == UINT64_MAX) {
        task.sessionGenerationOverflow = 1;
      } else {
        ++task.sessionGeneration;
      }
      break;
    case 1:
      task.restartSession = 1;
      break;
    default:
      task.restartSession = 0;
      break;
  }
}

void applySessionClass(TaskSlot& task, RunSlot& run) noexcept {
  run.sessionClassApplied = 1;
  task.stopRequested = 0;
  applySessionHealth(task, run.completion.sessionClass);
}

// Marks, per task row, of what its Runs may hold for the passes after the titles walk, found in
// that one walk so that a task whose Runs are all settled is not walked again by each pass.
// A row whose Runs list was replaced after the walk (a restore adopted, a task loaded) is walked
// by every pass, as is a row of a later walk than the marks'.
constexpr std::uint8_t kSessionClassDue = 1;  // a Run whose session class is not applied yet
constexpr std::uint8_t kFollowUpDue = 2;      // a Run whose follow-up record has a result to fold

struct RunsMarks {
  std::uint8_t due[kTaskRows];
  const RunSlot* list[kTaskRows];
  std::uint64_t count[kTaskRows];

  [[nodiscard]] bool settled(const TaskSlot& task, std::size_t index, std::uint8_t what) const noexcept {
    return (due[index] & what) == 0 && list[index] == task.runs.data && count[index] == task.runs.count;
  }
};

struct OperationsResult {
  bool changed = false;
  bool takenIn = false;  // a Run or compaction was taken into its task
};

// Step 6.2: pending requests, finished compactions, finished Runs, with the marks the titles walk
// left for each row.
OperationsResult foldOperations(TaskRuntime& runtime, Workbench& wb, const RunsMarks& marks) noexcept {
  OperationsResult out;
  for (std::size_t index = 0; index < kTaskRows; ++index) {
    TaskSlot& task = wb.tasks[index];
    if (task.present == 0) continue;
    bool requestPending = false;
    const bool leaseHeld = std::atomic_ref<std::uint64_t>(task.leaseCounter).load(std::memory_order_acquire) != 0;
    if (leaseHeld && task.activeOperationKind == 1 && taskSessionState(task) == 1) {
      if (auto slot = retainTaskSessionSlot(task.session)) {
        lockTaskSessionSlot(**slot);
        const bool waiting = (*slot)->requestPending && !(*slot)->requestAnswered;
        const std::uint64_t requestId = (*slot)->requestSequence;
        const std::uint64_t slotRunId = (*slot)->currentRunId;
        unlockTaskSessionSlot(**slot);
        if (waiting && requestId != 0) {
          std::uint64_t historyRun = 0;
          if (!historyHoldsRequest(task, requestId, &historyRun)) {
            requestPending = true;
            if (task.pendingRequestId != requestId) {
              RunSlot* owner = findRun(task, slotRunId);
              task.pendingRequestId = requestId;
              // The request's place among the Run's tool rows and answered requests: the
              // answer's history row takes this order, so the two never differ.
              task.pendingRequestOrder = owner == nullptr ? 0 : owner->nextActivityOrder;
              if (owner != nullptr && owner->nextActivityOrder != UINT64_MAX) ++owner->nextActivityOrder;
              out.changed = true;
            }
          } else if (historyRun != slotRunId) {
            requestRunCancel(runtime, task, slotRunId);
            out.changed = true;
          }
        }
        releaseTaskSessionSlot(**slot);
      }
    }
    if (!requestPending && task.pendingRequestId != 0) {
      task.pendingRequestId = 0;
      task.pendingRequestOrder = 0;
      out.changed = true;
    }

    if (task.activeOperationKind == 2) {
      CompactionRow* row = nullptr;
      for (CompactionRow& c : task.compacts)
        if (c.present != 0 && c.id == task.activeOperationId) row = &c;
      if (row == nullptr) {
        task.activeOperationKind = 0;
        task.activeOperationId = 0;
        out.changed = true;
        out.takenIn = true;
      } else {
        std::uint8_t latch = row->resultLatch.load(std::memory_order_acquire);
        while (latch == 1) latch = row->resultLatch.load(std::memory_order_acquire);
        if (latch == 2) {
          if (row->absorbed == 0) {
            // What the compaction left of the session, and a compaction that never reached the
            // engine covers nothing a checkpoint would have to hold. At shutdown the session
            // host's drain closes every session: none is released on a thread of its own then.
            if (wb.shuttingDown == 0) applySessionHealth(task, row->sessionHealth);
            if (row->notRun != 0 && row->coverage == 0) row->coverage = 2;
            row->absorbed = 1;
          }
          task.activeOperationKind = 0;
          task.activeOperationId = 0;
          out.changed = true;
          out.takenIn = true;
        }
      }
      continue;
    }

    if (task.activeOperationKind == 1) {
      RunSlot* run = findRun(task, task.activeOperationId);
      if (run != nullptr && run->completionAbsorbed != 0 && waitOutCompletionLatch(*run) == 2) {
        if (absorbRunCompletion(task)) {
          out.changed = true;
          out.takenIn = true;
        }
      } else if (run != nullptr && waitOutCompletionLatch(*run) != 2) {
        const std::uint8_t phase = task.stopRequested != 0                                              ? 3
                                   : requestPending                                                     ? 2
                                   : run->worker.runControlState.load(std::memory_order_acquire) == 2 ? 1
                                                                                                        : 0;
        if (run->phase != phase) {
          run->phase = phase;
          out.changed = true;
        }
      }
    }
    // The session class of every folded Run, once, whoever folded it. A class once applied is
    // never taken back, so a task whose Runs all had theirs applied when the step began (and
    // whose Runs list is the same) has none due.
    if (marks.settled(task, index, kSessionClassDue)) continue;
    for (RunSlot& run : task.runs) {
      if (run.present == 0 || run.completionFolded == 0 || run.sessionClassApplied != 0) continue;
      if (waitOutCompletionLatch(run) != 2) continue;
      applySessionClass(task, run);
      out.changed = true;
    }
  }
  return out;
}

// Step 12: pending workspace removals. A removal fails as soon as one of the workspace's tasks
// has a failed session release, waits while any of them is busy, and completes otherwise.
bool advanceWorkspaceRemovals(Workbench& wb) noexcept {
  bool changed = false;
  for (WorkspaceRow& row : wb.workspaces) {
    if (row.present == 0 || row.visible == 0 || row.removalState != 1) continue;
    bool failed = false;
    bool busy = false;
    for (const TaskSlot& task : wb.tasks) {
      if (task.present == 0 || task.workspaceId != row.id) continue;
      if (task.releaseFailed != 0) failed = true;
      if (taskSessionState(task) != 0 || task.releaseThread != nullptr ||
          std::atomic_ref<const std::uint64_t>(task.leaseCounter).load(std::memory_order_acquire) != 0 ||
          taskOperationActive(task)) {
        busy = true;
      }
    }
    if (failed) {
      // The workspace stays in the list with its failure shown.
      row.removalState = 0;
      row.removalFailed = 1;
    } else if (!busy) {
      row.visible = 0;
      row.removalState = 2;
      for (TaskSlot& task : wb.tasks)
        if (task.present != 0 && task.workspaceId == row.id) discardQueuedInput(wb, task);
    } else {
      continue;
    }
    // The registry follows: a removed workspace takes no more catalogs, a failed removal leaves
    // the workspace as it was unless a task owns it.
    const bool owned = row.automatic != 0 && row.owningTask != 0;
    (void)setWorkspaceVisible(wb, row.id, row.epoch, !owned && row.visible != 0 && row.removalState == 0,
                              stateBudgetCallbacks(wb));
    changed = true;
  }
  return changed;
}

}  // namespace

bool runCompletionWaiting(const TaskSlot& task) noexcept {
  for (const RunSlot& run : task.runs) {
    if (run.present == 0 || run.completionAbsorbed != 0) continue;
    if (waitOutCompletionLatch(run) == 2) return true;
  }
  return false;
}

bool takeRunTitle(Workbench& wb, TaskSlot& task, RunSlot& run) noexcept {
  bool changed = false;
  const bool requested = run.worker.title != nullptr;
  std::string_view candidate;
  bool fromReply = false;
  if (run.worker.titlePresent.load(std::memory_order_acquire) != 0 && run.worker.title != nullptr) {
    const std::uint64_t length = run.worker.titleLength < kTitleAreaBytes ? run.worker.titleLength : kTitleAreaBytes;
    const std::string_view reply = trimTitleBlanks(std::string_view(run.worker.title, length));
    if (!reply.empty() && platform::json::isValidUtf8(reply) && !platform::json::hasControlByte(reply)) {
      candidate = cutTitleCandidate(reply);
      fromReply = true;
    }
  } else {
    candidate = inputCandidate(run);
  }
  const bool applies = run.generation == 1 && run.worker.titleCancelled.load(std::memory_order_acquire) == 0 &&
                       !candidate.empty() && (requested ? fromReply : !fromReply && task.title.data == nullptr);
  if (applies) {
    candidate = cutTitleCandidate(candidate);
    // The new title takes the old one's place: the old title's bytes are given back before the
    // copy is charged (and charged back when the copy fails or equals it).
    const std::uint64_t oldSize = task.title.data != nullptr ? task.title.size : 0;
    auto copy = copyTextWithinBudgetRefunding(wb, candidate, wb.limits.titleBytes, task.bindingSecret.view(), oldSize);
    if (copy) {
      const std::uint8_t redacted = copy->redacted != 0 ? 1 : (fromReply ? run.worker.titleRedacted : 0);
      if (task.title.data != nullptr && task.title.view() == std::string_view(copy->pointer, copy->length) &&
          task.titleRedacted == redacted) {
        freeBudgeted(wb, copy->pointer, copy->length);
        chargeStateBudget(wb, oldSize);
      } else {
        if (task.title.data != nullptr) freeStateBytes(wb, const_cast<char*>(task.title.data), task.title.size);
        task.title = ByteText{copy->pointer, copy->length};
        task.titleRedacted = redacted;
        changed = true;
      }
    }
  }
  clearTitleArea(run);
  run.worker.workerState.store(4, std::memory_order_release);
  return changed;
}

bool applyTaskStateMutation(TaskRuntime& runtime) noexcept {
  Workbench& wb = *runtime.workbench;
  bool changed = false;
  bool persist = false;

  // The skill catalogs first: a catalog that finished loading is installed before the slot
  // refresh binds sessions to it and before a Run started after this step checks its skills.
  if (runtime.skillCatalogStep.fn != nullptr && runtime.skillCatalogStep.fn(runtime.skillCatalogStep.context))
    changed = true;

  // The MCP authority's finished refresh; the first pass that meets MCP management shows it.
  if (runtime.mcp != nullptr && runtime.mcp->present) {
    if (mcp::collectMcpAuthorityRefresh(*runtime.mcp)) changed = true;
    if (!runtime.mcpSeen) {
      runtime.mcpSeen = true;
      changed = true;
    }
  }

  // Titles of finished workers, and the marks of what else each task's Runs may hold. Only Run
  // workers publish follow-up results (their other fields change on this thread), so a result
  // published after this walk is folded by the pump its wake brings.
  RunsMarks marks;
  for (std::size_t index = 0; index < kTaskRows; ++index) {
    TaskSlot& task = wb.tasks[index];
    marks.list[index] = task.runs.data;
    marks.count[index] = task.runs.count;
    if (task.present == 0) {
      // A row that becomes a task later in this step is walked by every pass.
      marks.due[index] = kSessionClassDue | kFollowUpDue;
      continue;
    }
    std::uint8_t due = 0;
    for (RunSlot& run : task.runs) {
      // The marks read the Run's two cache lines the titles need anyway (a row that is not
      // present only makes its task walked as before).
      if (run.sessionClassApplied == 0) due |= kSessionClassDue;
      const std::uint32_t followUp = run.followUp.state.load(std::memory_order_acquire);
      if (followUp == 2 || followUp == 3) due |= kFollowUpDue;
      if (run.worker.workerState.load(std::memory_order_acquire) != 3 || run.present == 0) continue;
      if (takeRunTitle(wb, task, run)) {
        changed = true;
        persist = true;
      }
    }
    marks.due[index] = due;
  }

  // Finished session restores, adopted or discarded.
  const AdoptionSweep adoption = adoptFinishedRestores(runtime);
  if (adoption.changed) changed = true;
  if (adoption.persist) persist = true;

  // Permission stops, then pending requests and finished operations.
  if (deliverPermissionStops(wb)) changed = true;
  const OperationsResult operations = foldOperations(runtime, wb, marks);
  if (operations.changed) changed = true;
  if (operations.takenIn) persist = true;

  // Follow-up records: checkpoints exported after a Run or a compaction.
  std::uint8_t followUpsDue[kTaskRows];
  for (std::size_t index = 0; index < kTaskRows; ++index)
    followUpsDue[index] = marks.settled(wb.tasks[index], index, kFollowUpDue) ? 0 : 1;
  if (foldFollowUps(runtime, followUpsDue).changed) changed = true;

  // Close requests, release threads and finished releases.
  const ClosePassResult close = runSessionClosePasses(runtime);
  if (close.changed) changed = true;
  if (close.coverageExcluded) persist = true;

  if (refreshTaskSlots(runtime)) changed = true;
  if (collectDurableJobs(runtime)) changed = true;
  // Tasks without a session (after a restart) get theirs back for their next Run.
  if (restoreDetachedSessions(runtime)) changed = true;

  if (advanceWorkspaceRemovals(wb)) {
    changed = true;
    persist = true;
  }

  // The outcomes of the runs scheduled tasks started, read before this pass deletes any task.
  if (wb.scheduledSettlement.fn != nullptr && wb.scheduledSettlement.fn(wb.scheduledSettlement.context, wb))
    changed = true;

  if (persist && (wb.historyHealth != 0 || wb.historyFile.available != 0)) {
    auto saved = persistWorkbench(wb);
    if (!saved) {
      const Error e = saved.error();
      const std::uint8_t health = wb.historyHealth & 7;
      if (e != Error::TaskBusy && e != Error::TaskPersistenceFailed && e != Error::TaskPersistenceOutcomeUnknown &&
          e != Error::TaskPersistenceUnavailable && (health == 1 || health == 2)) {
        wb.historyHealth = 5;
        if (wb.revision != UINT64_MAX) ++wb.revision;
      }
    }
  }

  const DeletionSweep deletions = advanceTaskDeletions(runtime, wb.checkpointHealth.load(std::memory_order_acquire) != 1);
  if (deletions.changed) changed = true;

  // A scheduled-task change the store recorded (a commit, or a refused one with its new health)
  // is announced with the rest.
  if (wb.stores != nullptr && wb.stores->scheduledTasks.changed != 0) {
    wb.stores->scheduledTasks.changed = 0;
    changed = true;
  }

  if (changed && wb.revision != UINT64_MAX) ++wb.revision;
  return adoption.mcpMismatch;
}

}  // namespace app
