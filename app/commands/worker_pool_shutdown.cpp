#include "app/commands/worker_pool_shutdown.h"

#include <atomic>

#include "app/commands/approval_reviewer.h"
#include "app/stores/job_queue.h"
#include "app/stores/persist.h"
#include "app/tasks/runtime/run_projection.h"
#include "app/tasks/runtime/run_worker.h"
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

void stopRuns(Workbench& wb) noexcept {
  for (TaskSlot& task : wb.tasks) {
    if (task.present == 0) continue;
    for (RunSlot& run : task.runs) {
      if (run.present == 0) continue;
      run.worker.titleCancelled.store(1, std::memory_order_release);
      if (run.completionLatch.load(std::memory_order_acquire) != 2) (void)setRunControlState(run, kShutdownAbortReason);
    }
  }
}

std::uint16_t persistAtShutdown(Workbench& wb) noexcept {
  const bool dirty = (wb.historyHealth & 7) != 0 || wb.historyPersistDeferred != 0 || wb.pendingHistoryBytes != nullptr;
  if (!dirty) return 0;
  const auto saved = persistWorkbench(wb);
  if (saved) return 0;
  switch (saved.error()) {
    case Error::TaskBusy:
    case Error::TaskPersistenceFailed:
    case Error::TaskPersistenceOutcomeUnknown:
    case Error::TaskPersistenceUnavailable: return 0;
    default:
      // The next start learns of it from the revision.
      raiseWorkbenchRevision(wb);
      return errorNumber(saved.error());
  }
}

}  // namespace

std::uint16_t workerPoolShutdown(TaskRuntime& runtime) noexcept {
  runtime.stopping = true;
  if (runtime.workbench != nullptr) runtime.workbench->shuttingDown = 1;
  stopReviews(runtime);
  if (runtime.fileWorkers.fn != nullptr) runtime.fileWorkers.fn(runtime.fileWorkers.context);
  if (runtime.workerPoolShutDown) return 0;
  if (runtime.workbench != nullptr) stopRuns(*runtime.workbench);
  if (runtime.executor != nullptr) closeJobQueue(runtime.executor);
  runtime.workerPoolShutDown = true;
  if (runtime.workbench == nullptr) return 0;
  // What the stopped Runs and the closed queue left is folded in (the MCP authority's refresh
  // job, run or dropped by now, is collected there too).
  (void)applyTaskStateMutation(runtime);
  runWorkbenchStep(*runtime.workbench);
  return persistAtShutdown(*runtime.workbench);
}

}  // namespace app
