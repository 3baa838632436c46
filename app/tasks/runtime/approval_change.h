// A change of a task's approval mode ("manual", "auto_review", "full_access"), from the command
// that records it to the durable-job collector that carries it through.
//
// The command records a pending change (state 0). A change that keeps the engine's permission
// mode (between "manual" and "auto_review") is written at once: state 4, then the Workbench with
// the new flags and approval revision is committed to the task history. A change to or from
// "full_access" runs in two phases: the idle session is exported as it is into a checkpoint and
// that checkpoint committed (states 1, 2, back to 0 with the phase flag set); then the engine's
// permission mode is changed while a second checkpoint is exported (state 3) and that one is
// committed together with the new flags (state 4). Only the commit changes the task: its
// permission profile, its review-delegated byte, its approval revision and its checkpoint. A
// commit of unknown outcome keeps its bytes (state 6) for the history's recovery; a failure
// either ends the change (the task keeps the ended-change summary) or, when the engine may
// already run the new mode, recovers (state 5): the session is closed and restored from the
// task's checkpoint before the change ends.
//
// While a change is pending no other change is accepted and no review starts. UI thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

#include "app/base/errors.h"
#include "app/stores/workbench.h"
#include "app/tasks/runtime/checkpoint_coverage.h"
#include "app/tasks/runtime/task_runtime.h"

namespace app {

struct DurableJob;

// The task flags of an approval mode: "full_access" the full-access profile; "manual" and
// "auto_review" the approval-required one, "auto_review" with the review delegated.
struct ApprovalFlags {
  std::uint8_t permissionProfile = 0;
  std::uint8_t reviewDelegated = 0;
};
[[nodiscard]] ApprovalFlags approvalModeFlags(std::uint8_t mode) noexcept;

// The engine's permission mode of a profile: accept_edits (1) or full_access (4).
[[nodiscard]] std::uint8_t sessionModeOfProfile(std::uint8_t permissionProfile) noexcept;

// Records the pending change an accepted command made: requested, its identity the approval
// revision it will give the task, the task's binding epoch, the target mode. The summary of an
// earlier change's end and its result are dropped.
void recordApprovalChange(TaskSlot& task, std::uint64_t newRevision, std::uint8_t targetMode) noexcept;

// The present tasks with a pending change.
[[nodiscard]] std::size_t pendingApprovalChangeCount(const Workbench& workbench) noexcept;

// What a commit of the change writes, applied to the task: the new flags and revision (state 4
// only), the pending checkpoint (a budgeted copy) with the coverage it takes in. The previous
// values are kept for undoApprovalChangeCommit.
struct ApprovalCommit {
  std::uint8_t previousProfile = 0;
  std::uint8_t previousDelegated = 0;
  std::uint64_t previousRevision = 0;
  bool hasCheckpoint = false;
  TaskCheckpoint checkpoint;
  CoverageRange range;
};
// For a change in state 2 or 4: ApprovalUnavailable when its pending checkpoint does not
// continue the task's history (nothing changed), OutOfMemory, UnknownTask.
[[nodiscard]] std::expected<ApprovalCommit, Error> prepareApprovalChangeCommit(Workbench& workbench,
                                                                               TaskSlot& task) noexcept;
// Puts back what prepareApprovalChangeCommit applied and frees its copy.
void undoApprovalChangeCommit(Workbench& workbench, TaskSlot& task, ApprovalCommit& commit) noexcept;

// Step 2 of the collector for a finished job of a task that is no restore commit (an export or
// an approval-change write). `committed` is set when a change was committed, or ended failed
// after a write of unknown outcome (the history's health is then ready again).
void foldApprovalChangeJob(TaskRuntime& runtime, DurableJob& job, bool& committed) noexcept;

// Writes again, from the bytes it kept, a change whose commit outcome is unknown (state 6), for
// the history's recovery: TaskBusy while a durable write holds a slot, UnknownTask, TaskBusy when
// the task has no change in state 6, ApprovalUnavailable when the change keeps no bytes,
// OutOfMemory for the copy, or the job start's error. The write goes through the store's
// resolving callback; the collector folds it like the first one.
[[nodiscard]] std::uint16_t retryApprovalChangeWrite(TaskRuntime& runtime, std::uint64_t taskId) noexcept;

// Step 4 of the collector: every pending change that no job holds moves on. True when something
// changed.
bool advanceApprovalChanges(TaskRuntime& runtime) noexcept;

}  // namespace app
