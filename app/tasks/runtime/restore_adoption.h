// Restore adoption: step 5 of the central step decides, for every task whose restore job has
// finished, whether the task takes the restored session. Only there can the decision be checked
// against everything that may have changed while the job ran: the task's binding and workspace,
// its checkpoint and history, and the application's execution binding.
//
// A session that still fits becomes the task's open session. One that no longer fits is never
// used: its secret is masked out of every stored text, then it is installed closing, with the
// restart asked, so that the release thread destroys the engine session. A restore that moves the
// task to a new execution generation first commits that change through a restore-commit job and
// waits for its outcome (a commit refused with QueueFull or TaskBusy is tried again on the next
// pass; with the history store unavailable and closed there is nothing to commit).
//
// Restore outcomes left on the task (a code and its present mark): the job's codes (0 to 8, 12),
// 9 binding epoch exhausted, 10 binding epoch mismatch or commit failed, 11 commit outcome
// unknown.
//
// UI thread only.
#pragma once

#include <cstdint>

#include "app/tasks/runtime/durable_jobs.h"
#include "app/tasks/runtime/session_restore.h"
#include "app/tasks/runtime/task_runtime.h"

namespace app {

struct AdoptionSweep {
  bool changed = false;
  bool persist = false;      // a failed restore changed a task's checkpoint marks
  bool mcpMismatch = false;  // a restore failed with code 5: the MCP authority is to be looked at again
};
[[nodiscard]] AdoptionSweep adoptFinishedRestores(TaskRuntime& runtime) noexcept;

// The commit of a restore's change (a history write for the task, identity {attempt id, 1}):
// TaskBusy while a history write holds a slot, for a first attempt while a durable write is in
// flight, without a restore job, or for a retry without kept bytes in state 4; UnknownTask; the
// slot and lease errors of startDurableJob. The bytes pass to the job, or are freed on failure.
[[nodiscard]] std::uint16_t startRestoreCommitJob(TaskRuntime& runtime, std::uint64_t taskId, EncodedWrite bytes,
                                                  bool retry) noexcept;

// The collector's fold of a finished restore-commit job into its task's restore job.
void foldRestoreCommit(Workbench& workbench, DurableJob& job) noexcept;

}  // namespace app
