/*
 * Carries a task's change of approval mode through, so that the engine session, the saved history
 * and the task in memory end up agreeing. advanceApprovalChanges, called again and again, starts
 * the next job of each recorded change, and foldApprovalChangeJob takes the job's result back into
 * the record. A change of permission profile goes through export and write twice, in states 1 and
 * 2 under the old mode, then in 3 and 4 under the new one; with the profile unchanged it goes from
 * 0 straight to 4. State 5 closes and restores the session, and state 6 waits for
 * retryApprovalChangeWrite.
 */
#include "app/tasks/runtime/approval_change.h"

#include <cstring>
#include <limits>

#include "app/stores/history_file_store.h"
#include "app/stores/persist.h"
#include "app/tasks/runtime/durable_jobs.h"
#include "app/tasks/runtime/run_prepare.h"
#include "app/tasks/runtime/session_release.h"
#include "app/tasks/runtime/session_restore.h"

namespace app {
namespace {

// Two scales meet here: the first value is a `targetMode`, the other two are modes of the session,
// so full access is 2 on one and 4 on the other.
constexpr std::uint8_t kModeFullAccess = 2;
constexpr std::uint8_t kSessionAcceptEdits = 1;
constexpr std::uint8_t kSessionFullAccess = 4;

// End codes of a change (the snapshot's reason words): 4 checkpoint failed, 5 persistence
// failed, 6 outcome unknown, 7 recovery failed, 8 dependency contract.
constexpr std::uint8_t kEndCheckpointFailed = 4;
constexpr std::uint8_t kEndPersistenceFailed = 5;
constexpr std::uint8_t kEndOutcomeUnknown = 6;
constexpr std::uint8_t kEndRecoveryFailed = 7;
constexpr std::uint8_t kEndContract = 8;

// Id 0 stands for no task and never matches, not even a present slot that holds 0.
TaskSlot* findTask(Workbench& wb, std::uint64_t id) noexcept {
  if (id == 0) return nullptr;
  for (TaskSlot& t : wb.tasks)
    if (t.present != 0 && t.id == id) return &t;
  return nullptr;
}

// True for a job of whatever kind, exports included: a task with one under way is left alone until
// its result is folded.
bool slotHoldsTask(const Workbench& wb, std::uint64_t taskId) noexcept {
  for (const DurableWriteSlot& slot : wb.durableWrites)
    if (slot.job != nullptr && slot.taskId == taskId) return true;
  return false;
}

// Looks at the jobs of all tasks, but at history writes only; a running export does not count.
bool anyDurableWriteJob(const Workbench& wb) noexcept {
  for (const DurableWriteSlot& slot : wb.durableWrites) {
    const auto* job = reinterpret_cast<const DurableJob*>(slot.job);
    if (job != nullptr && job->kind == kJobDurableWrite) return true;
  }
  return false;
}

// The bytes are an encoded history image, so they are wiped before they are freed. The length is
// cleared last because both the wipe and the free need it. Calling this with nothing kept is
// harmless.
void dropWriteBytes(Workbench& wb, ApprovalChangeRecord& change) noexcept {
  if (change.writeBytes != nullptr) {
    std::memset(change.writeBytes, 0, change.writeLength);
    wb.allocator->free(change.writeBytes, change.writeLength, 1);
  }
  change.writeBytes = nullptr;
  change.writeLength = 0;
  change.hasWriteBytes = 0;
}

// The revision rises only on a real change, so setting the same health twice makes no new
// revision.
void setHealth(Workbench& wb, std::uint8_t health) noexcept {
  if (wb.historyHealth == health) return;
  wb.historyHealth = health;
  raiseWorkbenchRevision(wb);
}

// The commit of the change's write went through: the task takes the flags, the revision and the
// checkpoint; the first phase goes back to requested with its phase flag, the second completes.
void commitChange(TaskRuntime& runtime, TaskSlot& task, bool& committed) noexcept {
  Workbench& wb = *runtime.workbench;
  ApprovalChangeRecord& change = task.approvalChange;
  // The same preparation ran before the write and was undone; now it is applied for good. The
  // store already holds the new image, so a failure here cannot count as a failed write and is
  // recorded as an unknown outcome.
  auto prepared = prepareApprovalChangeCommit(wb, task);
  if (!prepared) {
    change.state = 6;
    change.endCode = kEndOutcomeUnknown;
    change.hasEndCode = 1;
    return;
  }
  CheckpointRecord superseded;
  bool hadOld = false;
  if (prepared->hasCheckpoint) {
    hadOld = taskCheckpointRecord(task, superseded);
    // The texts behind these pointers may go with the task's old checkpoint two lines on, while
    // the record itself is still needed for the comparison and the delete job at the end.
    superseded.sessionId = nullptr;
    superseded.modelName = nullptr;
    if (hadOld) freeTaskCheckpointTexts(wb, task.checkpoint);
    // The task takes over the prepared copy with its texts; the pending record it was made from is
    // freed separately below.
    task.checkpoint = prepared->checkpoint;
    task.hasCheckpoint = 1;
    task.checkpointAnchor = 1;
    task.checkpointAttempt = 0;
  }
  CheckpointRecord adopted = change.pending;
  adopted.sessionId = nullptr;
  adopted.modelName = nullptr;
  dropWriteBytes(wb, change);
  freeCheckpointTexts(*wb.allocator, change.pending);
  change.pending = CheckpointRecord{};
  change.hasPending = 0;
  // State 2 stored only a checkpoint under the old mode. Phase 1 and state 0 send the change
  // through advanceRequested again, this time for the export that switches the mode.
  if (change.state == 2) {
    change.phase = 1;
    change.state = 0;
  } else {
    // Read before the record is reset. In state 4 the preparation has already set it to the
    // change's identity, so that is the revision reported as the result.
    const std::uint64_t revision = task.approvalRevision;
    change = ApprovalChangeRecord{};
    change.resultPresent = 1;
    change.resultCode = 0;
    change.resultApprovalRevision = revision;
    task.endedApprovalChange = EndedApprovalChange{};
  }
  committed = true;
  raiseWorkbenchRevision(wb);
  // The old file goes only now that the stored history names the new one; deleted sooner, a failed
  // write would leave the history pointing at a missing checkpoint. Nothing is deleted when both
  // records name the same checkpoint.
  if (hadOld && !sameCheckpoint(superseded, adopted) && !taskRuntimeShuttingDown(runtime) && wb.checkpointFolder >= 0) {
    startCheckpointDeleteJob(runtime, superseded);
  }
}

// Encodes the Workbench as the commit will leave it and starts the change's write.
void startChangeWrite(TaskRuntime& runtime, TaskSlot& task) noexcept {
  Workbench& wb = *runtime.workbench;
  const std::uint64_t id = task.id;
  auto prepared = prepareApprovalChangeCommit(wb, task);
  if (!prepared) {
    endApprovalChange(runtime, id, kEndPersistenceFailed, false);
    return;
  }
  // The override points into `prepared`, so the image must be encoded before the undo, which frees
  // that checkpoint's texts.
  const CheckpointOverride override =
      prepared->hasCheckpoint ? CheckpointOverride{id, &prepared->checkpoint, 1, 1} : CheckpointOverride{};
  auto encoded = encodeHistoryWriteImage(wb, override);
  // Undone whether or not the encoding worked: until the store confirms the write, the task in
  // memory keeps its old mode, revision and checkpoint.
  undoApprovalChangeCommit(wb, task, *prepared);
  if (!encoded) {
    endApprovalChange(runtime, id, kEndPersistenceFailed, false);
    return;
  }
  DurableJobStart start;
  start.taskKey = id;
  start.identity[0] = task.approvalChange.identity;
  start.bytes = encoded->bytes;
  start.length = encoded->length;
  start.write.store = wb.historyFile.store;
  start.write.write = wb.historyFile.available == 0 ? nullptr : wb.historyFile.writeTracked;
  start.completion = ownerWakeCompletion(runtime);
  start.spawn = executorJobSpawn(runtime.executor);
  // Once the job has started, the image belongs to it. If it cannot start, the bytes are still
  // owned here and are wiped and freed.
  if (startDurableJob(runtime, start) != 0) {
    if (encoded->bytes != nullptr) {
      std::memset(encoded->bytes, 0, encoded->length);
      wb.allocator->free(encoded->bytes, encoded->length, 1);
    }
    endApprovalChange(runtime, id, kEndPersistenceFailed, false);
  }
}

// No session: a restore already tried ends the change; otherwise the session is restored from
// the checkpoint, and a restore that cannot start ends it.
void restoreForChange(TaskRuntime& runtime, TaskSlot& task) noexcept {
  if (task.approvalChange.restoreStarted != 0 || !restartApprovalRestore(runtime, task.id).started) {
    endApprovalChange(runtime, task.id, kEndRecoveryFailed, false);
  }
}

// With the release failed and no thread left to finish it, no later pass would find the session
// gone, so a change waiting for that has to end.
bool releaseFailedWithoutThread(const TaskSlot& task) noexcept {
  return task.releaseFailed != 0 && task.releaseThread == nullptr;
}

// States 0 and 7: the next export, or the write when the engine already runs the mode.
bool advanceRequested(TaskRuntime& runtime, TaskSlot& task) noexcept {
  Workbench& wb = *runtime.workbench;
  ApprovalChangeRecord& change = task.approvalChange;
  if (change.restoreStarted != 0 && releaseFailedWithoutThread(task)) {
    endApprovalChangeOnReleaseFailure(wb, task.id);
    return true;
  }
  const std::uint8_t session = taskSessionState(task);
  if (session == 0) {
    // A restore under way (the change's own among them) or a release thread still running: the
    // session comes back, or is known to stay gone, on a later pass.
    if (task.activeOperationKind != 0 || task.releaseThread != nullptr) return false;
    restoreForChange(runtime, task);
    return true;
  }
  if (session != 1 || task.releaseThread != nullptr) return false;
  const ApprovalFlags target = approvalModeFlags(change.targetMode);
  // Modes 0 and 1 share a permission profile, so going from one to the other only alters the
  // review flag. It needs no export and is written without a pending checkpoint.
  if (target.permissionProfile == task.permissionProfile) {
    change.state = 4;
    return true;
  }
  if (!taskQuiet(task) || wb.checkpointFolder < 0) return false;
  // For a change from mode 0 to 2, the first export is anchored at the current revision and keeps
  // session mode 1; the second is anchored at the change's identity and moves the session from 1
  // to 4. The checkpoint stored in between is what a failed second phase can fall back on.
  const bool secondPhase = change.phase != 0;
  CheckpointExportStart start;
  start.taskId = task.id;
  start.identity = change.identity;
  start.anchor = secondPhase ? change.identity : task.approvalRevision;
  start.expectedMode = sessionModeOfProfile(task.permissionProfile);
  start.newMode = secondPhase ? sessionModeOfProfile(target.permissionProfile) : start.expectedMode;
  start.changeMode = secondPhase;
  if (startCheckpointExportJob(runtime, start) != 0) {
    endApprovalChange(runtime, task.id, kEndCheckpointFailed, false);
    return true;
  }
  change.state = secondPhase ? 3 : 1;
  return true;
}

// State 5: the session is closed and restored from the task's checkpoint, then the change ends
// with the code it recorded.
bool advanceRecovering(TaskRuntime& runtime, TaskSlot& task) noexcept {
  Workbench& wb = *runtime.workbench;
  ApprovalChangeRecord& change = task.approvalChange;
  if (releaseFailedWithoutThread(task)) {
    endApprovalChangeOnReleaseFailure(wb, task.id);
    return true;
  }
  const std::uint8_t session = taskSessionState(task);
  if (session == 1) {
    // A live session means two things here: with a restore started it is the restored one, once no
    // operation is active; without, it is the session still to be closed.
    if (change.restoreStarted != 0) {
      if (task.activeOperationKind != 0) return false;
      endApprovalChange(runtime, task.id, change.hasEndCode != 0 ? change.endCode : 3, false);
      return true;
    }
    if (task.closeRequested != 0 || task.releaseThread != nullptr) return false;
    const std::uint32_t closed = beginTaskClose(runtime, task.id, initRunLimits(runtime));
    // The low 16 bits hold the error number. A close already in progress serves the same end, so
    // it is not treated as a failure.
    const std::uint16_t e = static_cast<std::uint16_t>(closed & 0xFFFF);
    if (e != 0 && e != errorNumber(Error::CloseInProgress)) {
      endApprovalChange(runtime, task.id, kEndRecoveryFailed, false);
    }
    return true;
  }
  if (session == 0 && task.activeOperationKind == 0 && task.releaseThread == nullptr) {
    restoreForChange(runtime, task);
    return true;
  }
  return false;
}

}  // namespace

// Gives profile and review flag: 0 becomes {0, 0}, 1 becomes {0, 1}, and 2 or more becomes {1, 0}.
// The mask in recordApprovalChange lets a 3 through, which therefore counts as full access.
ApprovalFlags approvalModeFlags(std::uint8_t mode) noexcept {
  if (mode >= kModeFullAccess) return {1, 0};
  return {0, static_cast<std::uint8_t>(mode == 1 ? 1 : 0)};
}

std::uint8_t sessionModeOfProfile(std::uint8_t permissionProfile) noexcept {
  return permissionProfile == 1 ? kSessionFullAccess : kSessionAcceptEdits;
}

// Overwrites the record without freeing a pending checkpoint or kept write bytes, so no earlier
// change may still own any. The new revision doubles as the identity by which job results are
// matched, and becomes the task's revision only at the final commit.
void recordApprovalChange(TaskSlot& task, std::uint64_t newRevision, std::uint8_t targetMode) noexcept {
  task.approvalChange = ApprovalChangeRecord{};
  task.approvalChange.present = 1;
  task.approvalChange.identity = newRevision;
  task.approvalChange.bindingEpoch = task.bindingEpoch;
  task.approvalChange.targetMode = targetMode & 3;
  task.endedApprovalChange = EndedApprovalChange{};
}

std::size_t pendingApprovalChangeCount(const Workbench& wb) noexcept {
  std::size_t n = 0;
  for (const TaskSlot& t : wb.tasks)
    if (t.present != 0 && t.approvalChange.present != 0) ++n;
  return n;
}

// Applies the change to the task in memory and returns what is needed to take it back. Only states
// 2 and 4 can be prepared, and just 4 alters mode and revision; 2 brings in a checkpoint alone. On
// an error the task is already as it was, so the caller undoes nothing.
std::expected<ApprovalCommit, Error> prepareApprovalChangeCommit(Workbench& wb, TaskSlot& task) noexcept {
  ApprovalChangeRecord& change = task.approvalChange;
  if (change.present == 0 || (change.state != 2 && change.state != 4)) return std::unexpected(Error::UnknownTask);
  ApprovalCommit commit;
  commit.previousProfile = task.permissionProfile;
  commit.previousDelegated = task.permissionReviewDelegated;
  commit.previousRevision = task.approvalRevision;
  if (change.state == 4) {
    const ApprovalFlags flags = approvalModeFlags(change.targetMode);
    task.permissionProfile = flags.permissionProfile;
    task.permissionReviewDelegated = flags.reviewDelegated;
    task.approvalRevision = change.identity;
  }
  if (change.hasPending != 0) {
    commit.range = applyCheckpointCoverage(task, change.pending);
    if (!commit.range.ok) {
      undoApprovalChangeCommit(wb, task, commit);
      return std::unexpected(Error::ApprovalUnavailable);
    }
    // Makes the copy the task will own. The pending record stays with the change, because
    // preparation runs once before the write and again at the commit.
    if (!budgetedCheckpoint(wb, change.pending, commit.checkpoint)) {
      undoApprovalChangeCommit(wb, task, commit);
      return std::unexpected(Error::OutOfMemory);
    }
    commit.hasCheckpoint = true;
  }
  return commit;
}

// Clearing the range and the checkpoint flag keeps a second call from undoing the coverage or
// freeing the texts twice.
void undoApprovalChangeCommit(Workbench& wb, TaskSlot& task, ApprovalCommit& commit) noexcept {
  task.permissionProfile = commit.previousProfile;
  task.permissionReviewDelegated = commit.previousDelegated;
  task.approvalRevision = commit.previousRevision;
  if (commit.range.ok) undoCheckpointCoverage(task, commit.range);
  commit.range = CoverageRange{};
  if (commit.hasCheckpoint) freeTaskCheckpointTexts(wb, commit.checkpoint);
  commit.hasCheckpoint = false;
}

void foldApprovalChangeJob(TaskRuntime& runtime, DurableJob& job, bool& committed) noexcept {
  Workbench& wb = *runtime.workbench;
  TaskSlot* task = findTask(wb, job.taskKey);
  if (task == nullptr) return;
  ApprovalChangeRecord& change = task->approvalChange;
  // A result counts only for the change that started its job; one left from an earlier change
  // carries another identity.
  const bool present = change.present != 0 && change.identity == job.identity[0];
  const std::uint8_t state = change.state;
  // Handled before the check for a missing change, because an export nobody waits for has still
  // left a file behind.
  if (job.kind == kJobCheckpointExport && job.tag == kJobExported) {
    if (!present || (state != 1 && state != 3)) {
      // Nobody waits for it any more: the file goes.
      if (!taskRuntimeShuttingDown(runtime)) startCheckpointDeleteJob(runtime, job.exported);
      return;
    }
    freeCheckpointTexts(*wb.allocator, change.pending);
    change.pending = job.exported;
    change.hasPending = 1;
    job.exported = CheckpointRecord{};
    job.tag = kJobFailed;  // the record is the change's now
    change.state = state == 1 ? 2 : 4;
    return;
  }
  if (!present) return;
  if (job.kind == kJobDurableWrite && job.tag == kJobCallbackResult) {
    if (job.code == kStoreWriteUnknown) {
      // A retry of a kept write keeps the mode flag of the first one.
      const std::uint8_t modeFlag = state == 4 ? 1 : state == 6 ? change.writeModeFlag : 0;
      dropWriteBytes(wb, change);
      // The record takes the job's bytes, and the job's pointer is cleared so that they have one
      // owner. They are what a later retry sends.
      change.writeBytes = job.bytes;
      change.writeLength = job.length;
      change.hasWriteBytes = 1;
      change.writeModeFlag = modeFlag;
      job.bytes = nullptr;
      job.length = 0;
      setHealth(wb, kHistoryHealthOutcomeUnknown);
      change.state = 6;
      change.endCode = kEndOutcomeUnknown;
      change.hasEndCode = 1;
      return;
    }
    if (job.code == kStoreWritten) {
      if (state == 6) {
        if (change.hasWriteBytes == 0) return;
        // Preparation accepts states 2 and 4 only, so the state the write started from is put back
        // before the commit.
        change.state = change.writeModeFlag != 0 ? 4 : 2;
      }
      commitChange(runtime, *task, committed);
      return;
    }
    const bool wasUnknown = state == 6;
    // In state 4 with a pending checkpoint the session already runs the new mode while the store
    // kept the old, so it must be recovered. A change from mode 0 to 1 has nothing pending and
    // just ends.
    const bool reached = state == 4 || (state == 6 && change.writeModeFlag != 0);
    endApprovalChange(runtime, task->id, kEndPersistenceFailed, reached && change.hasPending != 0);
    // Raised also for an unknown write now settled as not stored, so the caller cannot take
    // `committed` as proof that the mode changed.
    if (wasUnknown) committed = true;
    return;
  }
  // A retry that ended without an answer from the store settles nothing: the change stays in state
  // 6 with its kept bytes and can be retried again.
  if (state == 6) {
    change.endCode = kEndOutcomeUnknown;
    change.hasEndCode = 1;
    return;
  }
  if (job.tag == kJobFailed) {
    // Recovery is due when the job itself flags it, or when the mode-switching export had
    // succeeded before this failure.
    const bool recover = job.flag != 0 || (state == 4 && change.hasPending != 0);
    endApprovalChange(runtime, task->id, static_cast<std::uint8_t>(job.reason & 15), recover);
    return;
  }
  endApprovalChange(runtime, task->id, kEndContract, state == 3);
}

std::uint16_t retryApprovalChangeWrite(TaskRuntime& runtime, std::uint64_t taskId) noexcept {
  Workbench& wb = *runtime.workbench;
  if (anyDurableWriteJob(wb)) return errorNumber(Error::TaskBusy);
  TaskSlot* task = findTask(wb, taskId);
  if (task == nullptr) return errorNumber(Error::UnknownTask);
  ApprovalChangeRecord& change = task->approvalChange;
  if (change.present == 0 || change.state != 6) return errorNumber(Error::TaskBusy);
  if (change.hasWriteBytes == 0 || change.writeBytes == nullptr) return errorNumber(Error::ApprovalUnavailable);
  // The job gets a copy, so the kept bytes survive a retry that fails to start or brings no
  // answer.
  auto* copy = static_cast<char*>(wb.allocator->allocate(change.writeLength, 1));
  if (copy == nullptr) return errorNumber(Error::OutOfMemory);
  std::memcpy(copy, change.writeBytes, change.writeLength);
  DurableJobStart start;
  start.taskKey = taskId;
  start.identity[0] = change.identity;
  start.bytes = copy;
  start.length = change.writeLength;
  start.write.store = wb.historyFile.store;
  // Goes through the store's `resolve`, not the `writeTracked` of a first write: the same image
  // may already have been stored.
  start.write.write = wb.historyFile.available == 0 ? nullptr : wb.historyFile.resolve;
  start.retry = true;
  start.completion = ownerWakeCompletion(runtime);
  start.spawn = executorJobSpawn(runtime.executor);
  const std::uint16_t e = startDurableJob(runtime, start);
  if (e != 0) {
    std::memset(copy, 0, change.writeLength);
    wb.allocator->free(copy, change.writeLength, 1);
  }
  return e;
}

// Returns whether any change moved, was written or ended. It does nothing during a shutdown.
bool advanceApprovalChanges(TaskRuntime& runtime) noexcept {
  Workbench& wb = *runtime.workbench;
  if (taskRuntimeShuttingDown(runtime) || wb.shuttingDown != 0) return false;
  bool changed = false;
  for (TaskSlot& task : wb.tasks) {
    if (task.present == 0 || task.approvalChange.present == 0 || slotHoldsTask(wb, task.id)) continue;
    std::uint8_t state = task.approvalChange.state;
    if (state == 0 || state == 7) {
      changed |= advanceRequested(runtime, task);
      // A change the engine needs no part in is written in the same pass.
      if (task.approvalChange.present == 0 || slotHoldsTask(wb, task.id)) continue;
      state = task.approvalChange.state;
    } else if (state == 5) {
      changed |= advanceRecovering(runtime, task);
      continue;
    }
    // 1 and 3 wait for their export, 6 for the history's recovery (retryApprovalChangeWrite).
    if (state != 2 && state != 4) continue;
    // One history write at a time. Each image holds the whole Workbench, and a change is undone in
    // memory until its write is confirmed; a second image made meanwhile would lack the first
    // change and overwrite it. Tasks held back here are taken up on a later pass.
    if (wb.pendingHistoryBytes != nullptr || hasDurableWriteInFlight(wb) || anyDurableWriteJob(wb)) continue;
    startChangeWrite(runtime, task);
    changed = true;
  }
  return changed;
}

}  // namespace app
