/*
 * Runs history writes, checkpoint exports and checkpoint deletions on a job queue and folds their
 * results back into the Workbench. A start takes a lease and a record, spawns the job, and fills a
 * slot only once the spawn succeeded. On the queue, runDurableJob or abandonDurableJob claims the
 * record through `runLatch`, which goes from 0 to 1 to 2, and then wakes the host.
 * collectDurableJobs picks up records at 2, folds them and releases what they hold. History
 * health, the deferred flag and the kept image together decide whether it starts the next write.
 */
#include "app/tasks/runtime/durable_jobs.h"

#include <atomic>
#include <cstring>
#include <new>

#include "app/stores/budget.h"
#include "app/stores/history_frames.h"
#include "app/stores/history_image.h"
#include "app/stores/history_invariants.h"
#include "app/stores/history_file_store.h"
#include "app/stores/job_queue.h"
#include "app/stores/persist.h"
#include "app/stores/checkpoint_store.h"
#include "app/tasks/runtime/approval_change.h"
#include "app/tasks/runtime/checkpoint_coverage.h"
#include "app/tasks/runtime/restore_adoption.h"
#include "app/tasks/runtime/run_checkpoint.h"
#include "app/tasks/runtime/session_permission_mode.h"
#include "app/tasks/runtime/session_restore.h"
#include "app/tasks/runtime/session_slot.h"

namespace app {
namespace {


// `length` has to be the size the block was allocated with, since both the wipe and the sized free
// use it.
void zeroAndFree(const StateAllocator& allocator, char* bytes, std::uint64_t length) noexcept {
  if (bytes == nullptr) return;
  std::memset(bytes, 0, length);
  allocator.free(bytes, length, 1);
}

TaskSlot* findTask(Workbench& wb, std::uint64_t id) noexcept {
  // Key 0 marks work that belongs to no task, so it must not match a task slot.
  if (id == 0) return nullptr;
  for (TaskSlot& t : wb.tasks)
    if (t.present != 0 && t.id == id) return &t;
  return nullptr;
}

// Slots store the address of the job's `record` member; the cast back holds only while `record`
// sits at offset 0 of DurableJob. An empty slot gives null.
DurableJob* slotJob(const DurableWriteSlot& slot) noexcept { return reinterpret_cast<DurableJob*>(slot.job); }

// Exports and deletions do not count. A finished write still counts until the collector has
// emptied its slot, because the latch is not looked at.
bool durableWriteSlotTaken(const Workbench& wb) noexcept {
  for (const DurableWriteSlot& slot : wb.durableWrites) {
    const DurableJob* job = slotJob(slot);
    if (job != nullptr && job->kind == kJobDurableWrite) return true;
  }
  return false;
}

void wakeHost(void* context) noexcept {
  auto* host = static_cast<SessionHost*>(context);
  if (host != nullptr && host->wakeFn != nullptr) (void)host->wakeFn(host->wakeContext);
}


// Answers 0 once the queue has taken the job. On any other answer the record is still the caller's
// to free.
std::uint16_t spawnOnQueue(void* context, DurableJob* job, void (*body)(void*), void (*drop)(void*)) noexcept {
  auto* queue = static_cast<JobQueue*>(context);
  if (queue == nullptr) return errorNumber(Error::ExecutorShuttingDown);
  auto r = enqueueWorkItem(queue, WorkItem{reinterpret_cast<std::uintptr_t>(job), job, body, drop});
  return r ? 0 : errorNumber(r.error());
}

// Publishes the result: latch 2 with release ordering, then the completion, read before the
// store so the record is not touched once the collector may take it.
void finishJob(DurableJob& job) noexcept {
  const JobCompletion completion = job.completion;
  job.runLatch.store(2, std::memory_order_release);
  if (completion.fn != nullptr) completion.fn(completion.context);
}

DurableJob* newJob(const StateAllocator& allocator) noexcept {
  void* block = allocator.allocate(sizeof(DurableJob), alignof(DurableJob));
  if (block == nullptr) return nullptr;
  auto* job = new (block) DurableJob();
  // Keeps the allocator's address, not a copy, so the allocator has to outlive the job.
  job->allocator = &allocator;
  return job;
}

void freeJobRecord(DurableJob* job) noexcept {
  // Read out first, because the destructor ends the record that holds the pointer.
  const StateAllocator* allocator = job->allocator;
  job->~DurableJob();
  allocator->free(job, sizeof(DurableJob), alignof(DurableJob));
}

void setWriteFailed(Workbench& wb) noexcept {
  // The revision rises only when the health really changes, so repeated failures are not announced
  // again.
  if (wb.historyHealth != kHistoryHealthWriteFailed) {
    wb.historyHealth = kHistoryHealthWriteFailed;
    raiseWorkbenchRevision(wb);
  }
}

// Moves the bytes from the job to the Workbench. Clearing the job's fields matters:
// releaseDurableJob would otherwise wipe and free the image that is now kept.
void keepHistoryImage(Workbench& wb, DurableJob& job) noexcept {
  if (wb.pendingHistoryBytes != nullptr) {
    zeroAndFree(*wb.allocator, const_cast<char*>(wb.pendingHistoryBytes), wb.pendingHistoryLength);
  }
  // The job's bytes come from the Workbench's allocator (encodeHistoryWriteImage).
  wb.pendingHistoryBytes = job.bytes;
  wb.pendingHistoryLength = job.length;
  job.bytes = nullptr;
  job.length = 0;
}

void dropKeptHistoryImage(Workbench& wb) noexcept {
  if (wb.pendingHistoryBytes == nullptr) return;
  zeroAndFree(*wb.allocator, const_cast<char*>(wb.pendingHistoryBytes), wb.pendingHistoryLength);
  wb.pendingHistoryBytes = nullptr;
  wb.pendingHistoryLength = 0;
}

// Folds a finished task-history write into the store's health and the kept image.
void foldHistoryWrite(Workbench& wb, DurableJob& job) noexcept {
  const bool retry = job.retry != 0;
  if (job.tag == kJobCallbackResult) {
    if (job.code == kStoreWriteUnknown) {
      // A first write hands over its bytes so that a retry can settle them later. A retry carries
      // only a copy of the kept image, which therefore stays.
      if (!retry) keepHistoryImage(wb, job);
      wb.historyPersistDeferred = 1;
      if (wb.historyHealth != kHistoryHealthOutcomeUnknown) {
        wb.historyHealth = kHistoryHealthOutcomeUnknown;
        raiseWorkbenchRevision(wb);
      }
      return;
    }
    if (retry) {
      // Resolved either way: what the file holds is known again, and the state is written anew.
      dropKeptHistoryImage(wb);
      wb.historyPersistDeferred = 1;
      // Ready, together with the deferred flag and no kept image, lets the collector start a fresh
      // write, even in the same pass.
      wb.historyHealth = kHistoryHealthReady;
      return;
    }
    if (job.code == kStoreWritten) {
      // The deferred flag is not touched: startHistoryWriteJob cleared it, so if it is set now,
      // another write has been asked for since.
      wb.historyHealth = kHistoryHealthReady;
      return;
    }
    wb.historyPersistDeferred = 1;
    setWriteFailed(wb);
    return;
  }
  // From here on the job was cancelled or abandoned and wrote nothing. A retry leaves the kept
  // image and the unknown health for another attempt.
  if (retry) return;
  wb.historyPersistDeferred = 1;
  // During shutdown only the deferred flag notes the write still owed; the health stays as it was.
  if (wb.shuttingDown == 0) setWriteFailed(wb);
}

// Reads the low four bits under the slot's lock. The answer may be out of date as soon as the lock
// is released.
std::uint8_t slotState(TaskSessionSlot& slot) noexcept {
  lockTaskSessionSlot(slot);
  const std::uint8_t state = slot.state & 15;
  unlockTaskSessionSlot(slot);
  return state;
}

// Null means either an empty text or a failed allocation, so a caller that takes null for failure
// also refuses empty text.
char* copyText(const StateAllocator& allocator, const char* text, std::size_t length) noexcept {
  if (length == 0) return nullptr;
  char* copy = static_cast<char*>(allocator.allocate(length, 1));
  if (copy != nullptr) std::memcpy(copy, text, length);
  return copy;
}

void failExport(DurableJob& job, std::uint16_t reason, std::uint8_t flag) noexcept {
  job.tag = kJobFailed;
  job.reason = reason;
  job.flag = flag;
}

// Exports the task's session into a checkpoint file of the store; the result lands in the job.
void runCheckpointExport(DurableJob& job) noexcept {
  CheckpointExportParameters& in = job.exportInput;
  const std::uint8_t changeMode = in.changeMode & 1;
  // `storeOutcome` is shared by the Workbench's exports. Once one commit of unknown outcome has
  // put 2 there, later exports stop here with reason 4.
  if (in.slot == nullptr || in.storeOutcome == nullptr || job.io.operations == nullptr ||
      in.storeOutcome->load(std::memory_order_acquire) != 0) {
    failExport(job, 4, 0);
    return;
  }
  // Opened before the permission mode is touched, so a store that cannot take the file leaves the
  // session's mode unchanged.
  auto opened = openCheckpointTempFile(job.io, job.folder, job.taskKey, in.limits.totalBytes);
  if (!opened) {
    failExport(job, 4, 0);
    return;
  }
  CheckpointTempFile temp = *opened;
  temp.cancel = &job.cancel;
  // Releases the temporary file on each way out below, after a successful commit too.
  struct TempGuard {
    CheckpointTempFile& file;
    ~TempGuard() { releaseCheckpointTemp(file); }
  } guard{temp};
  TaskSessionSlot& slot = *in.slot;

  std::uint64_t policyGeneration = 0;
  if (changeMode != 0) {
    const PermissionModeChange change = setSessionPermissionMode(slot, in.expectedMode, in.newMode);
    if (change.error != 0) {
      // The reasons tell the refusals apart: 1 for a session that is not idle, 2 for a missing
      // budget, 3 for anything else.
      std::uint16_t reason = 3;
      if (change.error == errorNumber(Error::PermissionModeBudgetRequired)) reason = 2;
      if (change.error == errorNumber(Error::SessionNotIdle)) reason = 1;
      failExport(job, reason, slotState(slot) == 7 ? 1 : 0);
      return;
    }
    // A requested change that altered nothing is a failure here, not a shortcut to the export.
    if (change.changed == 0) {
      failExport(job, 8, 1);
      return;
    }
    policyGeneration = change.policyGeneration;
  }
  // Last look at the cancel flag before the export. The mode may already be changed by now, so the
  // job's flag is 1 if a change was part of it.
  if (job.cancel.load(std::memory_order_acquire) != 0) {
    failExport(job, 0, changeMode);
    return;
  }
  const std::string_view model(in.modelName == nullptr ? "" : in.modelName,
                               in.modelName == nullptr ? 0 : in.modelNameLength);
  const SessionCheckpointExport exported =
      exportSessionCheckpoint(slot, in.limits, temp, in.lastRunId, in.lastCompactId, model);
  if (exported.error != 0) {
    failExport(job, 4, changeMode != 0 ? 1 : (slotState(slot) == 7 ? 1 : 0));
    return;
  }
  if (exported.failed) {
    failExport(job, exported.failureClass == 3 ? 1 : 4, (changeMode != 0 || exported.poisoned) ? 1 : 0);
    return;
  }
  const std::uint8_t askedMode = changeMode != 0 ? in.newMode : in.expectedMode;
  // Makes sure that the exported state is the one asked for. If the change answered policy
  // generation 5 and the export carries 6, the job ends with reason 8 before anything is
  // committed. Without a change only the mode's name is compared.
  if ((changeMode != 0 && exported.policyGeneration != policyGeneration) ||
      !permissionModeNamesEqual(exported.permissionMode, askedMode)) {
    failExport(job, 8, 1);
    return;
  }
  const StateAllocator& allocator = *job.allocator;
  CheckpointRecord record;
  // Both texts are copied before the commit, so running out of memory cannot leave a committed
  // file without a record for it.
  record.sessionId = copyText(allocator, exported.sessionId, exported.sessionIdLength);
  record.sessionIdLength = exported.sessionIdLength;
  record.modelName = copyText(allocator, exported.model, exported.modelLength);
  record.modelNameLength = exported.modelLength;
  if (record.sessionId == nullptr || record.modelName == nullptr) {
    releaseCheckpointRecord(allocator, record);
    failExport(job, 4, changeMode);
    return;
  }
  record.taskId = job.taskKey;
  record.generation = exported.generation;
  record.byteSize = exported.bytes;
  std::memcpy(record.digest, exported.digest.data(), 32);
  record.lastRunId = in.lastRunId;
  record.lastCompactId = in.lastCompactId;
  record.anchor = in.anchor;
  record.anchorKind = 2;
  record.bindingEpoch = in.bindingEpoch;
  const std::uint16_t committed = commitCheckpointFile(temp, exported.generation, exported.digest, exported.bytes);
  bool stored = committed == 0;
  if (committed == errorNumber(Error::PersistenceOutcomeUnknown)) {
    // Nobody knows whether the file is in place, so the shared word is set and the check at the
    // top turns later exports away.
    in.storeOutcome->store(2, std::memory_order_release);
    releaseCheckpointRecord(allocator, record);
    failExport(job, 6, changeMode);
    return;
  }
  if (committed == errorNumber(Error::BlobAlreadyExists)) {
    // The same generation and digest are stored already: good when the file is that image.
    CheckpointIdentity identity;
    identity.taskId = record.taskId;
    identity.generation = record.generation;
    identity.byteSize = record.byteSize;
    identity.digest = exported.digest;
    // Success hands back an open file, which is closed at once: only the proof that the stored
    // file matches is wanted.
    auto verified = verifyCheckpointBlob(job.io, job.folder, identity, &job.cancel);
    if (verified) {
      (void)job.io.operations->close(job.io.context, *verified);
      stored = true;
    }
  }
  if (!stored) {
    releaseCheckpointRecord(allocator, record);
    failExport(job, 4, changeMode);
    return;
  }
  // The job now owns the two strings. releaseDurableJob frees them only under the tag
  // kJobExported, so record and tag have to be set together.
  job.exported = record;
  job.tag = kJobExported;
  job.reason = 0;
  job.flag = 0;
}

}  // namespace

// Leaves null pointers and zero lengths, so a second call on the same record does nothing. A
// record with only one string allocated is fine too.
void releaseCheckpointRecord(const StateAllocator& allocator, CheckpointRecord& record) noexcept {
  if (record.sessionId != nullptr) allocator.free(record.sessionId, record.sessionIdLength, 1);
  if (record.modelName != nullptr) allocator.free(record.modelName, record.modelNameLength, 1);
  record.sessionId = nullptr;
  record.modelName = nullptr;
  record.sessionIdLength = 0;
  record.modelNameLength = 0;
}

// A null queue is accepted; the spawn then answers ExecutorShuttingDown.
JobSpawn executorJobSpawn(JobQueue* queue) noexcept { return {queue, &spawnOnQueue}; }

JobCompletion ownerWakeCompletion(TaskRuntime& runtime) noexcept { return {runtime.host, &wakeHost}; }

std::uint64_t& executorLeaseCounter(Workbench& wb) noexcept { return wb.executorLeaseCounter; }

// UINT64_MAX marks a closed counter, so the count may rise to UINT64_MAX - 1 and no further. From
// UINT64_MAX - 2 one more lease succeeds and the next is refused. A failed exchange reloads
// `value`, so both limits are tested again on each round.
bool takeWorkerLease(std::uint64_t& counter) noexcept {
  std::atomic_ref<std::uint64_t> ref(counter);
  std::uint64_t value = ref.load(std::memory_order_acquire);
  while (value != UINT64_MAX) {
    if (value == UINT64_MAX - 1) return false;  // one more would read as closed
    if (ref.compare_exchange_weak(value, value + 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

void releaseJobLease(DurableJob& job) noexcept {
  std::uint64_t* counter = job.lease;
  if (counter == nullptr) failTaskRuntime("WorkerLease released more than once");
  // The pointer doubles as proof of the lease: it is cleared on release, and a second release
  // stops the process instead of lowering the count twice.
  job.lease = nullptr;
  std::atomic_ref<std::uint64_t>(*counter).fetch_sub(1, std::memory_order_acq_rel);
}

// Frees whatever the job still owns, the lease after the session slot's reference. When the count
// falls, this job therefore no longer holds the session. The record goes last because the steps
// before it read it.
void releaseDurableJob(DurableJob* job) noexcept {
  if (job == nullptr) return;
  zeroAndFree(*job->allocator, job->bytes, job->length);
  job->bytes = nullptr;
  if (job->tag == kJobExported) releaseCheckpointRecord(*job->allocator, job->exported);
  if (job->kind == kJobCheckpointExport) {
    CheckpointExportParameters& in = job->exportInput;
    if (in.slot != nullptr) releaseTaskSessionSlot(*in.slot);
    in.slot = nullptr;
    if (in.modelName != nullptr) job->allocator->free(in.modelName, in.modelNameLength, 1);
    in.modelName = nullptr;
  }
  releaseJobLease(*job);
  freeJobRecord(job);
}

void runDurableJob(void* context) noexcept {
  auto& job = *static_cast<DurableJob*>(context);
  std::uint8_t expected = 0;
  // Whoever moves the latch from 0 to 1 owns the result. If abandonDurableJob was first, the job
  // is finished already and may not be touched.
  if (!job.runLatch.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return;
  if (job.cancel.load(std::memory_order_acquire) != 0) {
    job.tag = kJobFailed;
    job.reason = 0;
  } else if (job.kind == kJobDurableWrite) {
    // Without a store to write to, a first write failed; a retry leaves the earlier outcome
    // unknown (what the file holds is still not known, so the kept image stays).
    std::uint8_t outcome = job.retry != 0 ? kStoreWriteUnknown : kStoreWriteFailed;
    // Only the low two bits of the callback's answer carry the outcome.
    if (job.write.write != nullptr) outcome = job.write.write(job.write.store, job.bytes, job.length) & 3;
    job.tag = kJobCallbackResult;
    job.code = outcome;
  } else if (job.kind == kJobCheckpointDelete && job.fileName[0] == '\0') {
    // An empty file name is the sign that the file is to be found through the reference instead.
    deleteCheckpointFile(job.io, job.folder, job.deleteReference);
    job.tag = kJobDeleted;
  } else if (job.kind == kJobCheckpointDelete) {
    // As a deletion by reference: a file that cannot be removed is left, and the job ends deleted.
    if (job.io.operations != nullptr) (void)job.io.operations->deleteAt(job.io.context, job.folder, Text(job.fileName));
    job.tag = kJobDeleted;
  } else {
    runCheckpointExport(job);
  }
  finishJob(job);
}

void abandonDurableJob(void* context) noexcept {
  auto& job = *static_cast<DurableJob*>(context);
  // Raised before the claim: a job that is already running can notice it at its next check, while
  // one that has not started is finished below.
  job.cancel.store(1, std::memory_order_release);
  std::uint8_t expected = 0;
  if (!job.runLatch.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return;
  job.tag = kJobFailed;
  job.reason = 0;
  job.flag = 0;
  finishJob(job);
}

// Finds a slot but does not reserve it. It stays free until the starter fills it, so no other
// start may come in between.
std::expected<std::size_t, Error> findFreeDurableSlot(const Workbench& wb) noexcept {
  for (std::size_t i = 0; i < kDurableWriteSlots; ++i)
    if (wb.durableWrites[i].job == nullptr) return i;
  return std::unexpected(Error::QueueFull);
}

// On 0 the job owns `start.bytes` and the collector frees them; on an error they are still the
// caller's, and the lease and the record are undone here.
std::uint16_t startDurableJob(TaskRuntime& runtime, const DurableJobStart& start) noexcept {
  Workbench& wb = *runtime.workbench;
  auto slot = findFreeDurableSlot(wb);
  if (!slot) return errorNumber(slot.error());
  // Work without a task counts on the executor's counter, work for a task on that task's own.
  std::uint64_t* counter = &wb.executorLeaseCounter;
  if (start.taskKey != 0) {
    TaskSlot* task = findTask(wb, start.taskKey);
    if (task == nullptr) return errorNumber(Error::UnknownTask);
    counter = &task->leaseCounter;
  }
  if (!takeWorkerLease(*counter)) return errorNumber(Error::WorkerLeaseOverflow);
  DurableJob* job = newJob(*wb.allocator);
  if (job == nullptr) {
    // No record holds the lease yet, so the count is lowered directly.
    std::atomic_ref<std::uint64_t>(*counter).fetch_sub(1, std::memory_order_acq_rel);
    return errorNumber(Error::OutOfMemory);
  }
  job->record.state = 1;
  job->lease = counter;
  job->completion = start.completion;
  job->kind = kJobDurableWrite;
  job->taskKey = start.taskKey;
  job->identity[0] = start.identity[0];
  job->identity[1] = start.identity[1];
  job->bytes = start.bytes;
  job->length = start.length;
  job->retry = start.retry ? 1 : 0;
  job->write = start.write;
  // Every field has to be set by now, as a worker may run the job before the spawn returns.
  const std::uint16_t e =
      start.spawn.spawn == nullptr ? errorNumber(Error::ExecutorShuttingDown)
                                   : start.spawn.spawn(start.spawn.context, job, &runDurableJob, &abandonDurableJob);
  if (e != 0) {
    job->bytes = nullptr;  // still the caller's
    releaseJobLease(*job);
    freeJobRecord(job);
    return e;
  }
  wb.durableWrites[*slot].job = &job->record;
  wb.durableWrites[*slot].taskId = start.taskKey;
  return 0;
}

// Builds, checks and encodes the history, then returns an exactly sized block that the caller
// owns. Nothing is written to the store here.
std::expected<EncodedWrite, Error> encodeHistoryWriteImage(Workbench& wb, const CheckpointOverride& override) noexcept {
  auto built = buildTaskHistoryImage(wb, override);
  if (!built) return std::unexpected(built.error());
  WorkbenchImage image = *built;
  struct ImageGuard {
    WorkbenchImage& image;
    ~ImageGuard() { freeWorkbenchImage(image); }
  } freeImage{image};
  const HistoryLimits limits = buildHistoryLimits(wb);
  // A rejected image ends before encoding, so it cannot replace the stored history.
  if (validateWorkbenchImage(image, limits).rejected != 0) return std::unexpected(Error::TaskStoreEncodeFailed);
  const StateAllocator& a = *wb.allocator;
  char* scratch = static_cast<char*>(a.allocate(kHistorySaveBufferBytes, 1));
  if (scratch == nullptr) return std::unexpected(Error::OutOfMemory);
  auto encoded = encodeWorkbenchHistory(image, scratch, kHistorySaveBufferBytes, limits);
  std::expected<EncodedWrite, Error> result = std::unexpected(Error::TaskStoreEncodeFailed);
  if (!encoded) {
    result = std::unexpected(encoded.error());
  } else if (historyContainsSecret(wb, std::string_view(encoded->bytes, encoded->length))) {
    // One hit in the encoded bytes refuses the whole write; nothing is cut out or masked.
    result = std::unexpected(Error::TaskStoreEncodeFailed);
  } else {
    // Sized to the encoding, so the later wipe and sized free need only its length. An empty
    // encoding also ends as OutOfMemory.
    char* exact = encoded->length == 0 ? nullptr : static_cast<char*>(a.allocate(encoded->length, 1));
    if (exact == nullptr) {
      result = std::unexpected(Error::OutOfMemory);
    } else {
      std::memcpy(exact, encoded->bytes, encoded->length);
      result = EncodedWrite{exact, encoded->length};
    }
  }
  // A failed encode may have written anywhere in the block before it stopped: all of it is wiped.
  explicit_bzero(scratch, encoded ? encoded->length : kHistorySaveBufferBytes);
  a.free(scratch, kHistorySaveBufferBytes, 1);
  return result;
}

std::uint16_t startHistoryWriteJob(TaskRuntime& runtime, bool retry) noexcept {
  Workbench& wb = *runtime.workbench;
  const StateAllocator& a = *wb.allocator;
  // One durable write at a time, a task's included. The collector takes TaskBusy as "later", not
  // as a failed write.
  if (durableWriteSlotTaken(wb)) return errorNumber(Error::TaskBusy);
  EncodedWrite bytes;
  if (retry) {
    if (wb.pendingHistoryBytes == nullptr) return errorNumber(Error::TaskBusy);
    bytes.length = wb.pendingHistoryLength;
    // The job works on its own copy: its release wipes and frees the bytes, while the kept image
    // has to survive if the outcome is unknown again.
    bytes.bytes = bytes.length == 0 ? nullptr : static_cast<char*>(a.allocate(bytes.length, 1));
    if (bytes.bytes == nullptr) return errorNumber(Error::OutOfMemory);
    std::memcpy(bytes.bytes, wb.pendingHistoryBytes, bytes.length);
  } else {
    auto encoded = encodeHistoryWriteImage(wb);
    if (!encoded) return errorNumber(encoded.error());
    bytes = *encoded;
  }
  DurableJobStart start;
  start.identity[0] = kHistoryWriteIdentity;
  start.bytes = bytes.bytes;
  start.length = bytes.length;
  start.write.store = wb.historyFile.store;
  // A retry hands the same bytes to `resolve`, not to a second tracked write. With no store the
  // function is null, and runDurableJob chooses the outcome itself.
  start.write.write = wb.historyFile.available == 0 ? nullptr
                      : retry                       ? wb.historyFile.resolve
                                                    : wb.historyFile.writeTracked;
  start.retry = retry;
  start.completion = ownerWakeCompletion(runtime);
  start.spawn = executorJobSpawn(runtime.executor);
  const std::uint16_t e = startDurableJob(runtime, start);
  if (e != 0) {
    zeroAndFree(a, bytes.bytes, bytes.length);
    return e;
  }
  // Cleared only once the job is under way, so a refused start leaves the write owed.
  if (!retry) wb.historyPersistDeferred = 0;
  return 0;
}

namespace {

// Deletion is best effort: with no free slot, lease, memory or queue it just returns, and the file
// stays.
void spawnCheckpointDelete(TaskRuntime& runtime, int folder, std::string_view fileName,
                           const CheckpointRecord* reference) noexcept {
  Workbench& wb = *runtime.workbench;
  auto slot = findFreeDurableSlot(wb);
  // The name must be shorter than the array, which leaves room for the ending zero.
  if (!slot || fileName.size() >= sizeof(DurableJob::fileName)) return;
  if (!takeWorkerLease(wb.executorLeaseCounter)) return;
  DurableJob* job = newJob(*wb.allocator);
  if (job == nullptr) {
    std::atomic_ref<std::uint64_t>(wb.executorLeaseCounter).fetch_sub(1, std::memory_order_acq_rel);
    return;
  }
  job->record.state = 1;
  job->lease = &wb.executorLeaseCounter;
  job->completion = ownerWakeCompletion(runtime);
  job->kind = kJobCheckpointDelete;
  job->io = runtime.io;
  job->folder = folder;
  // No terminator is written, so this relies on the new record's name being all zeros.
  if (!fileName.empty()) std::memcpy(job->fileName, fileName.data(), fileName.size());
  if (reference != nullptr) {
    job->deleteReference = *reference;
    // The texts still belong to the caller and may be gone when the job runs, so the copied
    // reference must not point at them.
    job->deleteReference.sessionId = nullptr;
    job->deleteReference.modelName = nullptr;
    job->deleteReference.sessionIdLength = 0;
    job->deleteReference.modelNameLength = 0;
  }
  const JobSpawn spawn = executorJobSpawn(runtime.executor);
  if (spawn.spawn(spawn.context, job, &runDurableJob, &abandonDurableJob) != 0) {
    releaseJobLease(*job);
    freeJobRecord(job);
    return;
  }
  wb.durableWrites[*slot].job = &job->record;
  wb.durableWrites[*slot].taskId = 0;
}

}  // namespace

void startCheckpointDeleteJob(TaskRuntime& runtime, int folder, std::string_view fileName) noexcept {
  // An empty name would be taken by runDurableJob for a deletion by reference, with no reference
  // filled in.
  if (fileName.empty()) return;
  spawnCheckpointDelete(runtime, folder, fileName, nullptr);
}

void startCheckpointDeleteJob(TaskRuntime& runtime, const CheckpointRecord& reference) noexcept {
  // Without a task id or an open folder there is no file to name.
  if (reference.taskId == 0 || runtime.workbench->checkpointFolder < 0) return;
  spawnCheckpointDelete(runtime, runtime.workbench->checkpointFolder, {}, &reference);
}

// Takes the lease, then the session slot, then the memory; each failure gives back what was taken
// before it.
std::uint16_t startCheckpointExportJob(TaskRuntime& runtime, const CheckpointExportStart& start) noexcept {
  Workbench& wb = *runtime.workbench;
  auto slot = findFreeDurableSlot(wb);
  if (!slot) return errorNumber(slot.error());
  TaskSlot* task = findTask(wb, start.taskId);
  if (task == nullptr) return errorNumber(Error::UnknownTask);
  // 256 bytes pass, 257 do not. An empty name is refused here because copyText would answer null
  // for it, which reads as out of memory below.
  if (task->model.size == 0 || task->model.size > 256) return errorNumber(Error::InvalidArgument);
  if (!takeWorkerLease(task->leaseCounter)) return errorNumber(Error::WorkerLeaseOverflow);
  auto undoLease = [&] { std::atomic_ref<std::uint64_t>(task->leaseCounter).fetch_sub(1, std::memory_order_acq_rel); };
  auto retained = retainTaskSessionSlot(task->session);
  if (!retained) {
    undoLease();
    return errorNumber(Error::SessionClosing);
  }
  const StateAllocator& a = *wb.allocator;
  DurableJob* job = newJob(a);
  char* model = copyText(a, task->model.data, task->model.size);
  // Either allocation may have failed alone, so each is checked before it is freed.
  if (job == nullptr || model == nullptr) {
    if (model != nullptr) a.free(model, task->model.size, 1);
    if (job != nullptr) freeJobRecord(job);
    releaseTaskSessionSlot(**retained);
    undoLease();
    return errorNumber(Error::OutOfMemory);
  }
  job->record.state = 1;
  job->lease = &task->leaseCounter;
  job->completion = ownerWakeCompletion(runtime);
  job->kind = kJobCheckpointExport;
  job->taskKey = task->id;
  job->identity[0] = start.identity;
  job->io = runtime.io;
  job->folder = wb.checkpointFolder;
  // The task's values are copied now, so the worker does not read them from a task that may have
  // changed since. The session slot is held by the reference taken above.
  CheckpointExportParameters& in = job->exportInput;
  in.slot = *retained;
  in.storeOutcome = &wb.checkpointHealth;
  in.bindingEpoch = task->bindingEpoch;
  in.anchor = start.anchor;
  in.lastRunId = lastPublishedRunId(*task).id;
  in.lastCompactId = lastCompletedCompactId(*task);
  in.modelName = model;
  in.modelNameLength = task->model.size;
  in.expectedMode = start.expectedMode;
  in.newMode = start.newMode;
  in.changeMode = start.changeMode ? 1 : 0;
  const JobSpawn spawn = executorJobSpawn(runtime.executor);
  const std::uint16_t e = spawn.spawn(spawn.context, job, &runDurableJob, &abandonDurableJob);
  if (e != 0) {
    releaseDurableJob(job);  // the slot reference, the model copy and the lease
    return e;
  }
  wb.durableWrites[*slot].job = &job->record;
  wb.durableWrites[*slot].taskId = task->id;
  return 0;
}

bool collectDurableJobs(TaskRuntime& runtime) noexcept {
  Workbench& wb = *runtime.workbench;
  // A call that arrives while a pass is running does nothing, so a slot is not folded or released
  // twice.
  if (wb.durableCollectorBusy != 0) return false;
  wb.durableCollectorBusy = 1;
  bool changed = false;
  bool approvalCommitted = false;
  for (DurableWriteSlot& slot : wb.durableWrites) {
    DurableJob* job = slotJob(slot);
    // The acquire load pairs with the release store in finishJob: at 2, the result fields are
    // complete. Jobs at 0 or 1 wait for a later pass.
    if (job == nullptr || job->runLatch.load(std::memory_order_acquire) < 2) continue;
    // The order matters: a restore's commit is also a durable write and, with a task key, would
    // match the last branch as well. Deletions match none and are only released.
    if (job->taskKey == 0 && job->kind == kJobDurableWrite) {
      foldHistoryWrite(wb, *job);
    } else if (job->kind == kJobDurableWrite && job->identity[1] == 1) {
      foldRestoreCommit(wb, *job);
    } else if (job->taskKey != 0 && (job->kind == kJobDurableWrite || job->kind == kJobCheckpointExport)) {
      foldApprovalChangeJob(runtime, *job, approvalCommitted);
    }
    // Emptied before the record is freed, so no slot points at freed memory, and the slot can
    // serve a write started further down.
    slot.job = nullptr;
    slot.taskId = 0;
    releaseDurableJob(job);
    changed = true;
  }
  // At shutdown a restore's commit of unknown outcome is left to the history's own retry.
  if (wb.shuttingDown != 0) {
    for (TaskSlot& task : wb.tasks) {
      RestoreJob* restore = task.present != 0 && task.activeOperationKind == 3 ? task.restoreJob : nullptr;
      if (restore == nullptr || restore->commitState != 4) continue;
      // Moved only if no image is kept yet, since the Workbench holds just one; otherwise the
      // bytes stay with the restore. Clearing the restore's pointer leaves a single owner.
      if (restore->commitBytes != nullptr && wb.pendingHistoryBytes == nullptr) {
        wb.pendingHistoryBytes = restore->commitBytes;
        wb.pendingHistoryLength = restore->commitLength;
        restore->commitBytes = nullptr;
        restore->commitLength = 0;
      }
      restore->commitState = 3;
      changed = true;
    }
  }
  // Applied after all slots are folded, so a committed approval change has the last word over a
  // health set earlier in the pass.
  if (approvalCommitted && wb.historyHealth != kHistoryHealthReady) {
    wb.historyHealth = kHistoryHealthReady;
    changed = true;
  }
  if (advanceApprovalChanges(runtime)) changed = true;
  // A Run's or compaction's checkpoint waiting for its save goes first: that save writes the
  // whole history, and a write started here would hold it back again on the next pass.
  const std::uint8_t health = wb.historyHealth & 7;
  // Health WriteFailed or OutcomeUnknown keeps the owed write from starting here, so a broken
  // store is not tried on every pass. A kept image has to be resolved first.
  if (wb.historyPersistDeferred != 0 && wb.shuttingDown == 0 && (health == kHistoryHealthReady || health == kHistoryHealthDegraded) &&
      wb.pendingHistoryBytes == nullptr && !hasDurableWriteInFlight(wb) && !followUpAwaitsSave(wb)) {
    const std::uint16_t e = startHistoryWriteJob(runtime, false);
    if (e == 0) {
      // A full table or a busy writer only postpones: the deferred flag is still set, and a later
      // pass tries again. Other errors mark the history as failed.
      changed = true;
    } else if (e != errorNumber(Error::QueueFull) && e != errorNumber(Error::TaskBusy)) {
      setWriteFailed(wb);
    }
  }
  wb.durableCollectorBusy = 0;
  // Raised once for the whole pass, after the busy flag is clear; a pass that changed nothing does
  // not raise it here.
  if (changed) raiseWorkbenchRevision(wb);
  return changed;
}

}  // namespace app
