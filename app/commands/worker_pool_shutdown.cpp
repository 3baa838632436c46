#include "app/commands/worker_pool_shutdown.h"

#include <atomic>

#include "app/commands/approval_reviewer.h"
#include "app/commands/run_start.h"
#include "app/mcp/mcp_authority.h"
#include "app/mcp/mcp_registry_state.h"
#include "app/stores/automatic_root.h"
#include "app/stores/compose.h"
#include "app/stores/job_queue.h"
#include "app/stores/persist.h"
#include "app/tasks/runtime/run_projection.h"
#include "app/tasks/runtime/checkpoint_coverage.h"
#include "app/tasks/runtime/run_worker.h"
#include "app/tasks/runtime/session_slot.h"
#include "app/tasks/runtime/task_state_step.h"

namespace app {
namespace {

constexpr std::uint8_t kShutdownAbortReason = 4;  // setRunControlState's shutdown reason

void stopReviews(TaskRuntime& runtime) noexcept {
  for (ApprovalReviewJob* job : runtime.reviewSlots) {
    if (job != nullptr) cancelApprovalReview(*job);
  }
  for (ApprovalReviewJob*& job : runtime.reviewSlots) {
    if (job == nullptr) continue;
    if (runtime.workbench != nullptr) finishApprovalReview(*runtime.workbench, job->identity);
    stopApprovalReviewer(job);
    job = nullptr;
  }
  runtime.workerPoolStopped = true;
}

// No lease is made from here on. Every task's operation generation moves on, so whatever was
// begun under the old one is known stale; every Run has its title request cancelled, and one
// that has not published its outcome shows as stopping and is asked to stop for the shutdown (a
// worker finishing at the same moment keeps its own outcome). A Run or compaction still queued
// is taken off the Executor's queue when the queue closes, and ends there as never started.
void stopTasks(Workbench& wb) noexcept {
  for (TaskSlot& task : wb.tasks) {
    if (task.present == 0) continue;
    if (task.sessionGeneration == UINT64_MAX) {
      task.sessionGenerationOverflow = 1;
    } else {
      ++task.sessionGeneration;
    }
    for (RunSlot& run : task.runs) {
      if (run.present == 0) continue;
      run.worker.titleCancelled.store(1, std::memory_order_release);
      if (run.completionLatch.load(std::memory_order_acquire) == 2) continue;
      if (run.phase == 1) run.phase = 3;
      (void)setRunControlState(run, kShutdownAbortReason);
    }
  }
}

// A follow-up record the last fold left open (an export that never finished, a persist still
// refused) is closed here: its checkpoint texts freed, the record cleared and marked folded, and
// its reference on the task's lease counter dropped, so no task stays leased past the shutdown.
// A record never used (0) or already folded (4, an adopted checkpoint's reference kept) holds
// nothing and stays as it is.
void settleFollowUp(RunFollowUp& record) noexcept {
  const std::uint32_t state = record.state.load(std::memory_order_acquire);
  if (state == 0 || state == 4) return;
  if (record.allocator != nullptr) freeCheckpointTexts(*record.allocator, record.checkpoint);
  record.checkpoint = CheckpointRecord{};
  record.state.store(4, std::memory_order_release);
  if (record.leaseHeld == 0) return;
  if (record.lease == nullptr) failTaskRuntime("WorkerLease released more than once");
  std::uint64_t* counter = record.lease;
  record.lease = nullptr;
  record.leaseHeld = 0;
  std::atomic_ref<std::uint64_t>(*counter).fetch_sub(1, std::memory_order_acq_rel);
}

// Every Run and compaction is left settled: its follow-up closed and, for a Run, its completion
// marked as taken.
void settleOperations(Workbench& wb) noexcept {
  for (TaskSlot& task : wb.tasks) {
    if (task.present == 0) continue;
    for (RunSlot& run : task.runs) {
      if (run.present == 0) continue;
      settleFollowUp(run.followUp);
      if (run.worker.completionState == 0) run.worker.completionState = 2;
    }
    for (CompactionRow& row : task.compacts) {
      if (row.present != 0) settleFollowUp(row.followUp);
    }
  }
}

std::uint16_t persistAtShutdown(Workbench& wb) noexcept {
  const std::uint16_t e = commands::persistBeforeRunStart(wb);
  // The next start learns of a write that went wrong otherwise from the revision.
  if (e != 0) raiseWorkbenchRevision(wb);
  return e;
}

}  // namespace

std::uint16_t workerPoolShutdown(TaskRuntime& runtime) noexcept {
  runtime.stopping = true;
  if (runtime.workbench != nullptr) runtime.workbench->shuttingDown = 1;
  stopReviews(runtime);
  if (runtime.fileWorkers.fn != nullptr) runtime.fileWorkers.fn(runtime.fileWorkers.context);
  if (runtime.workerPoolShutDown) return 0;
  // The files of a receive still open are released: no chunk is written after this.
  if (runtime.openReceive.fn != nullptr) runtime.openReceive.fn(runtime.openReceive.context);
  // The MCP authority starts and applies no refresh from here on (the shell's MCP stop may have
  // done this already); the job still queued or running is collected after the queues close.
  if (runtime.mcp != nullptr && runtime.mcp->present) mcp::stopMcpAuthority(*runtime.mcp);
  // The scheduled-task tick starts no scheduled run from here on.
  if (runtime.workbench != nullptr && runtime.workbench->stores != nullptr) {
    ScheduledTaskTimerSlot& tick = runtime.workbench->stores->scheduledTasks.timer;
    if (tick.armed != 0 && tick.disarm != nullptr) tick.disarm(tick.context);
    tick.armed = 0;
  }
  // The directory handle held for the automatic workspace root is closed, once: no automatic
  // workspace is made from here on.
  if (runtime.workbench != nullptr && runtime.workbench->stores != nullptr) {
    releaseHeldAutomaticRoot(runtime.workbench->stores->automaticRoot);
  }
  runtime.leaseGate = true;
  if (runtime.workbench != nullptr) stopTasks(*runtime.workbench);
  if (runtime.executor != nullptr) closeJobQueue(runtime.executor);
  runtime.workerPoolShutDown = true;
  if (runtime.workbench == nullptr) return 0;
  // What the stopped Runs and the closed queue left is folded in (the MCP authority's refresh
  // job, run or dropped by now, is collected there too).
  (void)applyTaskStateMutation(runtime);
  // The skill catalogs close with no Run left to bind one: their finished jobs are discarded
  // and every lease goes back to the engine before the session host is drained.
  if (runtime.skillCatalogs.fn != nullptr) runtime.skillCatalogs.fn(runtime.skillCatalogs.context);
  runWorkbenchStep(*runtime.workbench);
  settleOperations(*runtime.workbench);
  return persistAtShutdown(*runtime.workbench);
}

}  // namespace app
