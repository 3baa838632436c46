/*
 * Gives a finished restore job's session to its task, or installs it closing. The sweep checks the
 * session against the current state and, where the job's binding generation differs from the
 * task's, drives a history commit that can span several passes. job.commitState carries the
 * progress: 0 not started, 1 running, 2 settled, 3 failed, 4 outcome unknown. foldRestoreCommit
 * writes the commit's result into that field and a later sweep acts on it. Until a decision is
 * reached, the job stays attached to the task.
 */
#include "app/tasks/runtime/restore_adoption.h"

#include "app/stores/secret_masking.h"

#include <cstring>
#include <limits>

#include "app/models/models_coordinator.h"
#include "app/models/provider_endpoint.h"
#include "app/stores/budget.h"
#include "app/stores/persist.h"
#include "app/tasks/runtime/checkpoint_coverage.h"
#include "app/tasks/runtime/session_release.h"
#include "app/tasks/runtime/task_admission.h"

namespace app {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::string_view textOf(const char* text, std::uint64_t length) noexcept {
  return text == nullptr ? std::string_view() : std::string_view(text, static_cast<std::size_t>(length));
}

TaskSlot* findTask(Workbench& wb, std::uint64_t id) noexcept {
  // Zero stands for no task, so it is never matched against a slot.
  if (id == 0) return nullptr;
  for (TaskSlot& t : wb.tasks)
    if (t.present != 0 && t.id == id) return &t;
  return nullptr;
}

const WorkspaceRow* findWorkspace(const Workbench& wb, std::uint64_t id) noexcept {
  for (const WorkspaceRow& row : wb.workspaces)
    if (row.present != 0 && row.id == id) return &row;
  return nullptr;
}

void advanceGeneration(TaskSlot& task) noexcept {
  // The counter stays at its maximum and raises the overflow flag: wrapping to 0 would let old
  // generation numbers come round again.
  if (task.sessionGeneration == kU64Max) {
    task.sessionGenerationOverflow = 1;
  } else {
    ++task.sessionGeneration;
  }
}

// The three history maxima the job captured, computed again.
bool historyMaximaEqual(const TaskSlot& task, const RestoreJob& job) noexcept {
  // An empty list gives 0 and so matches only a captured 0. Anything added since the capture with
  // a higher id makes its maximum differ.
  std::uint64_t run = 0, compact = 0, interaction = 0;
  for (const RunSlot& r : task.runs)
    if (r.present != 0 && r.id > run) run = r.id;
  for (const CompactionRow& c : task.compacts)
    if (c.present != 0 && c.id > compact) compact = c.id;
  for (std::uint8_t i = 0; i < task.uiHistory.count && i < kUiHistoryRing; ++i)
    if (task.uiHistory.entries[i].requestId > interaction) interaction = task.uiHistory.entries[i].requestId;
  return run == job.maxRunId && compact == job.maxCompactId && interaction == job.maxInteractionId;
}

// Whether the restored session still fits everything it was made for.
// A job made for a task on another source than the configuration's: that source still runs the
// task's model and protocol now, alone, at the generation the job was made for.
bool sourceStillRunsTask(const TaskRuntime& runtime, const TaskSlot& task, const RestoreJob& job) noexcept {
  if (runtime.models == nullptr || static_cast<std::uint8_t>(job.executionProtocol) != task.protocol) return false;
  const auto source = models::findTaskModelSource(runtime.models->store, task.model.view(),
                                                  static_cast<models::ProviderProtocol>(task.protocol));
  if (!source || source->sourceGeneration != job.elsewhereGeneration) return false;
  const std::string_view named = textOf(job.providerId, job.providerIdLength);
  // One source is named by its bare id, the others by a prefix and the id: source "abc" matches
  // only "custom_provider:abc", 16 + 3 = 19 bytes. The length is compared first, so a longer or
  // shorter name fails at once.
  if (source->sourceId == models::kSorvikSourceId) return named == source->sourceId;
  constexpr std::string_view kCustom = "custom_provider:";
  return named.size() == kCustom.size() + source->sourceId.size() && named.starts_with(kCustom) &&
         named.substr(kCustom.size()) == source->sourceId;
}

// Changes nothing, and is run again on each pass while a commit is pending, so a change to the
// task, its workspace or the execution slot during the wait still turns the answer to false.
bool restoredSessionFits(const TaskRuntime& runtime, const TaskSlot& task, const RestoreJob& job) noexcept {
  const Workbench& wb = *runtime.workbench;
  if (taskRuntimeShuttingDown(runtime) || task.archived != 0 || taskSessionState(task) != 0) return false;
  if (task.activeOperationKind != 3 || task.activeOperationId != job.attemptId || task.id != job.taskId ||
      task.bindingEpoch != job.bindingEpoch || task.workspaceId != job.workspaceId ||
      task.workspaceEpoch != job.workspaceEpoch) {
    return false;
  }
  const WorkspaceRow* row = findWorkspace(wb, job.workspaceId);
  if (row == nullptr || row->epoch != job.workspaceEpoch || row->removalState != 0 || row->pendingRemoval != 0 ||
      row->canonicalRoot.view() != textOf(job.workspaceRoot, job.workspaceRootLength) ||
      (row->owningTask != 0 && row->owningTask != task.id)) {
    return false;
  }
  // Owned means an automatic workspace whose owner is this task. A row with owningTask 0 passes
  // the check above but counts as 0 here, and the job must have captured the same value.
  const std::uint8_t owned = row->automatic != 0 && row->owningTask == task.id ? 1 : 0;
  if (owned != job.workspaceOwned) return false;
  const ExecutionConfigSlot* exec = runtime.execution;
  if (exec == nullptr || !executionBindingUsable(*exec) || exec->revision != job.bindingGeneration) return false;
  // elsewhereGeneration 0 means the task runs on the configured binding itself; any other value is
  // the generation the separate source must still have.
  if (job.elsewhereGeneration == 0 ? !executionBindingMatches(*exec, task.protocol, task.model.view(), true, true)
                                   : !sourceStillRunsTask(runtime, task, job)) {
    return false;
  }
  if (task.executionGeneration != job.taskExecutionGeneration ||
      task.model.view() != textOf(job.modelName, job.modelNameLength) || task.protocol != job.protocol) {
    return false;
  }
  // With a checkpoint, the current record must equal the captured one and still cover the task.
  // Without one, the task must still be fresh and its history maxima unmoved.
  if (job.hasCheckpoint != 0) {
    CheckpointRecord current;
    return taskCheckpointRecord(task, current) && sameCheckpoint(current, job.checkpoint) &&
           checkpointCoversTask(task, current);
  }
  return taskIsFresh(task) && historyMaximaEqual(task, job);
}

// The restored session becomes the task's open session.
bool adoptSession(Workbench& wb, TaskSlot& task, RestoreJob& job) noexcept {
  TaskSessionSlot* slot = job.slot;
  // The step that can fail comes before any change: on false, job.slot is still set and the task
  // is untouched, so the caller can hand the same job to discardSession.
  auto secret = dupeBudgetedString(wb, textOf(job.credential, job.credentialLength), 4096);
  if (!secret) return false;
  job.slot = nullptr;
  task.session = TaskSessionAttachment{job.host, slot, slot->sessionId, 0, 1};
  task.boundSessionKey = slot->serial;
  task.boundBinding = TaskBindingRecord{2, slot->sessionId, job.bindingGeneration, job.protocol};
  task.bindingState = 2;
  // The task takes the budgeted copy, not the job's buffer, because the sweep releases the job
  // right after the adoption.
  task.bindingSecret = ByteText{secret->pointer, secret->length};
  rememberTaskCredential(task);
  task.sessionClosing = 0;
  task.closeRequested = 0;
  task.catalogBindState = 0;
  task.restartSession = 0;
  task.releaseAskedRestart = 0;
  task.restoreOutcome = 0;
  task.recoveryFailed = 0;
  task.stopRequested = 0;
  task.pendingRequestId = 0;
  task.pendingRequestOrder = 0;
  task.sessionRestored = 1;
  task.mcpMode = job.mcpMode;  // the MCP selection the restore offered the session
  task.restorePermission.restoredRules = job.values.permissionRestored;
  task.restorePermission.invalidatedRules = job.values.permissionInvalidated;
  task.restorePermission.present = 1;
  // The job's hold on the slot ends: the task reaches it through its attachment from now on.
  releaseTaskSessionSlot(*slot);
  return true;
}

// The restored session is never used: its secret masked out of every stored text first, then
// installed closing with its restart asked, for the release thread to destroy.
void discardSession(Workbench& wb, TaskSlot& task, RestoreJob& job) noexcept {
  TaskSessionSlot* slot = job.slot;
  job.slot = nullptr;
  if (job.credential != nullptr && job.credentialLength != 0) {
    // Masking needs the readable credential, so it has to run before the memset; the other way
    // round it would search for zero bytes and leave the secret in the stored texts.
    redactSecretCallback(wb, textOf(job.credential, job.credentialLength));
    std::memset(job.credential, 0, job.credentialLength);
  }
  releaseTaskSessionSlot(*slot);
  task.session = TaskSessionAttachment{job.host, slot, slot->sessionId, 0, 1};
  task.boundSessionKey = slot->serial;
  task.bindingSecret = ByteText{};
  task.restartSession = 1;
  task.sessionClosing = 1;
  advanceGeneration(task);
  task.closeRequested = 1;
  task.releaseAskedRestart = 1;
}

// The 0x100 bit tells a recorded code 0 from no outcome at all: code 9 is stored as 0x109 and code
// 0 as 0x100, while a plain 0 is what a successful adoption leaves.
void setOutcome(TaskSlot& task, std::uint8_t code) noexcept { task.restoreOutcome = static_cast<std::uint16_t>(0x100 | code); }

bool encodeAndStartCommit(TaskRuntime& runtime, TaskSlot& task, RestoreJob& job) noexcept {
  auto encoded = encodeHistoryWriteImage(*runtime.workbench);
  if (!encoded) {
    job.commitState = 3;
    return false;
  }
  const std::uint16_t e = startRestoreCommitJob(runtime, task.id, *encoded, false);
  if (e == 0) {
    // QueueFull and TaskBusy match neither branch, so commitState stays 0 and the next pass
    // encodes and tries again; any other error is final.
    job.commitState = 1;
  } else if (e != errorNumber(Error::QueueFull) && e != errorNumber(Error::TaskBusy)) {
    job.commitState = 3;
  }
  return e == 0;
}

// Step 3: the commit a move to a new execution generation needs. True when the adoption can go
// on now (committed, or nothing to commit); `wait` when it waits for a later pass.
bool commitGenerationMove(TaskRuntime& runtime, TaskSlot& task, RestoreJob& job, bool fits, bool& wait) noexcept {
  Workbench& wb = *runtime.workbench;
  wait = false;
  switch (job.commitState) {
    case 0: {
      if (!fits) return false;
      // The move adds 1 to the epoch, so at the maximum there is no next value and the move is
      // refused before anything is encoded.
      if (task.bindingEpoch == kU64Max) {
        setOutcome(task, 9);
        return false;
      }
      // Task and checkpoint epochs move up together, so they must start equal and non-zero: 4 and
      // 4 become 5 and 5, while 4 and 3 is refused with code 10.
      if (task.hasCheckpoint != 0 && (task.bindingEpoch == 0 || task.bindingEpoch != task.checkpoint.bindingEpoch)) {
        setOutcome(task, 10);
        return false;
      }
      const std::uint8_t health = wb.historyHealth & 7;
      if (health == 0 && wb.historyFile.available == 0) {
        job.commitState = 2;  // nothing to commit to
        break;
      }
      // A pending image or a write in flight fails this test but leaves commitState at 0, so the
      // pass ends in waiting and the commit is tried again later.
      if ((health == 1 || health == 2) && wb.pendingHistoryBytes == nullptr && !hasDurableWriteInFlight(wb)) {
        // The commit carries the move; the Workbench keeps the old values until it is committed.
        const std::uint64_t epoch = task.bindingEpoch;
        const std::uint64_t checkpointEpoch = task.checkpoint.bindingEpoch;
        const std::uint64_t generation = task.executionGeneration;
        // encodeHistoryWriteImage reads the live Workbench, so the new values must be in place
        // during the call.
        task.bindingEpoch = epoch + 1;
        if (task.hasCheckpoint != 0) task.checkpoint.bindingEpoch = checkpointEpoch + 1;
        task.executionGeneration = job.bindingGeneration;
        (void)encodeAndStartCommit(runtime, task, job);
        // Restored whatever the call returned. While the commit is pending, restoredSessionFits
        // compares the task with the epoch and generation the job captured, and would reject the
        // session because of its own move if the new values stayed.
        task.bindingEpoch = epoch;
        task.checkpoint.bindingEpoch = checkpointEpoch;
        task.executionGeneration = generation;
      } else if (health != 1 && health != 2) {
        job.commitState = 3;
      }
      if (job.commitState == 3) break;
      wait = true;
      return false;
    }
    case 2: break;
    case 3: break;
    // States 1 and 4 wait: the write is running or its outcome is unknown, so the session can be
    // neither adopted nor discarded yet.
    default:
      wait = true;
      return false;
  }
  if (job.commitState == 3) {
    const std::uint16_t outcome = task.restoreOutcome;
    // Code 11 and a marked 0 were left by foldRestoreCommit and say more than the general code 10,
    // so they are kept.
    if (!((outcome & 0x100) != 0 && ((outcome & 0xFF) == 11 || (outcome & 0xFF) == 0))) setOutcome(task, 10);
    return false;
  }
  // Committed: the move is applied for real.
  task.bindingEpoch = task.bindingEpoch == kU64Max ? kU64Max : task.bindingEpoch + 1;
  if (task.hasCheckpoint != 0) ++task.checkpoint.bindingEpoch;
  task.executionGeneration = job.bindingGeneration;
  return true;
}

}  // namespace

std::uint16_t startRestoreCommitJob(TaskRuntime& runtime, std::uint64_t taskId, EncodedWrite bytes, bool retry) noexcept {
  Workbench& wb = *runtime.workbench;
  // The bytes belong to this function from entry, so each refusal goes through here, which zeroes
  // them before giving them back to the allocator.
  auto refuse = [&](Error e) {
    if (bytes.bytes != nullptr) {
      std::memset(bytes.bytes, 0, bytes.length);
      wb.allocator->free(bytes.bytes, bytes.length, 1);
    }
    return errorNumber(e);
  };
  // A history write holding a slot blocks retries as well; the wider in-flight check after the
  // loop applies to first attempts only.
  for (const DurableWriteSlot& slot : wb.durableWrites) {
    const auto* job = reinterpret_cast<const DurableJob*>(slot.job);
    if (job != nullptr && job->kind == kJobDurableWrite) return refuse(Error::TaskBusy);
  }
  if (!retry && hasDurableWriteInFlight(wb)) return refuse(Error::TaskBusy);
  TaskSlot* task = findTask(wb, taskId);
  if (task == nullptr) return refuse(Error::UnknownTask);
  RestoreJob* restore = task->activeOperationKind == 3 ? task->restoreJob : nullptr;
  if (restore == nullptr || (retry && (restore->commitState != 4 || restore->commitBytes == nullptr))) {
    return refuse(Error::TaskBusy);
  }
  DurableJobStart start;
  start.taskKey = taskId;
  // foldRestoreCommit compares this with the restore job then attached to the task, so a result
  // from an earlier attempt is ignored.
  start.identity[0] = restore->attemptId;
  start.identity[1] = 1;
  start.bytes = bytes.bytes;
  start.length = bytes.length;
  start.write.store = wb.historyFile.store;
  // A retry goes through the store's resolve entry, a first attempt through writeTracked; without
  // an available store the function is null.
  start.write.write = wb.historyFile.available == 0 ? nullptr
                      : retry                       ? wb.historyFile.resolve
                                                    : wb.historyFile.writeTracked;
  start.retry = retry;
  // The callback only wakes the host. The result is applied later by foldRestoreCommit, so no task
  // state is touched here.
  start.completion = JobCompletion{runtime.host, [](void* context) noexcept {
                                     auto* host = static_cast<SessionHost*>(context);
                                     if (host != nullptr && host->wakeFn != nullptr) (void)host->wakeFn(host->wakeContext);
                                   }};
  start.spawn = executorJobSpawn(runtime.executor);
  const std::uint16_t e = startDurableJob(runtime, start);
  if (e != 0) return refuse(static_cast<Error>(e));
  return 0;
}

void foldRestoreCommit(Workbench& wb, DurableJob& job) noexcept {
  TaskSlot* task = findTask(wb, job.taskKey);
  RestoreJob* restore = task != nullptr && task->activeOperationKind == 3 ? task->restoreJob : nullptr;
  if (restore == nullptr || restore->attemptId != job.identity[0]) return;
  const bool retry = job.retry != 0;
  auto dropKept = [&] {
    if (restore->commitBytes != nullptr && restore->commitAllocator != nullptr) {
      std::memset(restore->commitBytes, 0, restore->commitLength);
      restore->commitAllocator->free(restore->commitBytes, restore->commitLength, 1);
    }
    restore->commitBytes = nullptr;
    restore->commitLength = 0;
  };
  if (job.tag == kJobCallbackResult) {
    if (job.code == kStoreWriteUnknown) {
      restore->commitState = 4;
      // A first attempt with unknown outcome hands its bytes and their allocator to the restore
      // job for a later retry, and the job's pointer is cleared so that the two do not both own
      // them. A retry that is again unknown leaves the kept bytes as they are.
      if (!retry) {
        dropKept();
        restore->commitBytes = job.bytes;
        restore->commitLength = job.length;
        restore->commitAllocator = job.allocator;
        job.bytes = nullptr;
        job.length = 0;
      }
      wb.historyHealth = kHistoryHealthOutcomeUnknown;
      task->restoreOutcome = 0x100 | 11;
      return;
    }
    dropKept();
    if (job.code == kStoreWritten) {
      restore->commitState = 2;
      task->restoreOutcome = 0;
      wb.historyHealth = kHistoryHealthReady;
    } else {
      restore->commitState = 3;
      task->restoreOutcome = 0x100 | 10;
      if (retry) {
        wb.historyHealth = kHistoryHealthReady;
      } else if (wb.historyHealth != kHistoryHealthWriteFailed) {
        wb.historyHealth = kHistoryHealthWriteFailed;
        raiseWorkbenchRevision(wb);
      }
    }
    return;
  }
  // A retry that ended without a store result changes nothing: state 4 and the kept bytes remain,
  // which is what startRestoreCommitJob asks of another retry.
  if (retry) return;
  restore->commitState = 3;
  if (job.tag == kJobFailed && job.reason == 0) {
    task->restoreOutcome = 0x100 | 0;
  } else if (wb.shuttingDown == 0 && wb.historyHealth != kHistoryHealthWriteFailed) {
    wb.historyHealth = kHistoryHealthWriteFailed;
    raiseWorkbenchRevision(wb);
  }
}

AdoptionSweep adoptFinishedRestores(TaskRuntime& runtime) noexcept {
  Workbench& wb = *runtime.workbench;
  AdoptionSweep out;
  for (TaskSlot& task : wb.tasks) {
    if (task.present == 0 || task.activeOperationKind != 3 || task.restoreJob == nullptr) continue;
    RestoreJob& job = *task.restoreJob;
    // The acquire load comes before any other read of the job's results: what was written before a
    // releasing store of the latch is then visible here.
    const std::uint8_t latch = job.latch.load(std::memory_order_acquire);
    if (latch < 2) continue;
    if (job.tag != 2 || job.slot == nullptr) {
      const std::uint8_t code = job.code & 15;
      setOutcome(task, code);
      if (code == 1) task.checkpointAnchor = 2;
      if (code == 2) task.checkpointAnchor = 3;
      if (code == 3) task.checkpointAttempt = 5;
      if (code == 12) wb.sessionHostSweep = 1;
      if (code == 5) out.mcpMismatch = true;
      // Code 0 leaves an outcome on the task but does not count as a failed recovery.
      if (code != 0) task.recoveryFailed = 1;
      if (code == 1 || code == 2 || code == 3) out.persist = true;
    } else {
      bool fits = restoredSessionFits(runtime, task, job);
      // With equal generations there is no move to record, so the decision falls in this pass
      // without a commit.
      if (job.taskExecutionGeneration != job.bindingGeneration) {
        bool wait = false;
        const bool go = commitGenerationMove(runtime, task, job, fits, wait);
        // The operation and the job stay on the task, so the next sweep finds them and checks the
        // fit afresh.
        if (wait) continue;
        fits = fits && go;
      }
      // adoptSession runs only for a session that fits; if it fails, the slot is still the job's
      // and discardSession takes it.
      if (!fits || !adoptSession(wb, task, job)) discardSession(wb, task, job);
    }
    task.activeOperationKind = 0;
    task.activeOperationId = 0;
    // The task lets go of the job before it is released, so no later step can reach it through the
    // task.
    task.restoreJob = nullptr;
    releaseRestoreJob(&job);
    out.changed = true;
  }
  return out;
}

}  // namespace app
