// Durable jobs: every write that must reach disk off the UI thread runs as a job on an Executor
// worker, in one of the Workbench's eight durable-write slots: the task history written through
// the history store's callbacks, the export of a task's engine session into a checkpoint file,
// and the deletion of a superseded checkpoint file.
//
// A job holds one WorkerLease while it exists: a reference on the Executor's counter (jobs of no
// single task and checkpoint deletions) or on its task's counter. A counter reading all ones is
// closed and refuses new leases. The worker publishes the job's result, then its run latch with
// release ordering (2 finished), then wakes the owner once; collectDurableJobs reads the latch
// with acquire ordering on the UI thread, folds the result into the Workbench, releases the lease
// and frees the slot. A job the Executor drops unrun is finished by abandonDurableJob as failed
// with reason 0, so every started job reaches the collector.
//
// Everything but the job body and abandonDurableJob runs on the UI thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "app/base/errors.h"
#include "app/stores/history_image.h"
#include "app/stores/workbench.h"
#include "app/tasks/runtime/checkpoint_export.h"
#include "app/tasks/runtime/task_runtime.h"

namespace app {

// A job's result tags.
inline constexpr std::uint8_t kJobExported = 1;
inline constexpr std::uint8_t kJobCallbackResult = 2;
inline constexpr std::uint8_t kJobDeleted = 3;
inline constexpr std::uint8_t kJobFailed = 4;

// Job kinds.
inline constexpr std::uint8_t kJobCheckpointExport = 0;
inline constexpr std::uint8_t kJobDurableWrite = 1;
inline constexpr std::uint8_t kJobCheckpointDelete = 2;

// The identity of the task-history write (first word); the second word is 0. A task's
// approval-change jobs carry the change's identity as first word and 0 as second; a restore's
// commit carries 1 as second word.
inline constexpr std::uint64_t kHistoryWriteIdentity = 1;

// What a job wakes once it has published its result.
struct JobCompletion {
  void* context = nullptr;
  void (*fn)(void* context) noexcept = nullptr;
};

// The texts of an exported job's record come from the job's allocator and are freed with
// releaseCheckpointRecord.
void releaseCheckpointRecord(const StateAllocator& allocator, CheckpointRecord& record) noexcept;

// What an export job needs: the task's session slot (a reference the creator took), the store's
// outcome byte (non-zero: no exports), the limits and the facts the checkpoint must carry, and
// the permission mode to set first when changeMode is set.
struct CheckpointExportParameters {
  TaskSessionSlot* slot = nullptr;
  std::atomic<std::uint8_t>* storeOutcome = nullptr;
  CheckpointExportLimits limits;
  std::uint64_t bindingEpoch = 0;
  std::uint64_t anchor = 0;
  std::uint64_t lastRunId = 0;
  std::uint64_t lastCompactId = 0;
  char* modelName = nullptr;  // owned copy, 1..256 bytes
  std::uint64_t modelNameLength = 0;
  std::uint8_t expectedMode = 0;
  std::uint8_t newMode = 0;
  std::uint8_t changeMode = 0;
};

struct DurableWriteParameters {
  HistoryFileStore* store = nullptr;
  StoreWriteOutcome (*write)(HistoryFileStore*, const char*, std::size_t) = nullptr;
};

struct DurableJob {
  DurableJobRecord record;  // state 1 from the start until the collector takes the job
  const StateAllocator* allocator = nullptr;
  std::uint64_t* lease = nullptr;  // the counter this job holds a reference on; null once released
  JobCompletion completion;
  std::uint8_t kind = 0;
  std::uint64_t taskKey = 0;
  std::uint64_t identity[2] = {};
  char* bytes = nullptr;  // owned, zeroed before they are freed
  std::uint64_t length = 0;
  std::uint8_t retry = 0;
  DurableWriteParameters write;
  // A checkpoint deletion: the folder and the file's name under it. An export: the store root.
  IoInterface io;
  int folder = -1;
  char fileName[96] = {};
  CheckpointRecord deleteReference;  // a deletion by reference (numbers only), when fileName is empty
  CheckpointExportParameters exportInput;
  CheckpointRecord exported;  // tag 1
  // The result: tag, the code of a callback result, the reason and flag of a failure.
  std::uint8_t tag = 0;
  std::uint8_t code = 0;
  std::uint16_t reason = 0;
  std::uint8_t flag = 0;
  std::atomic<std::uint8_t> cancel{0};
  std::atomic<std::uint8_t> runLatch{0};  // 0 not started, 1 running, 2 finished
};

// The completion that wakes the runtime's owner (the UI thread's loop).
[[nodiscard]] JobCompletion ownerWakeCompletion(TaskRuntime& runtime) noexcept;

// How a job reaches the worker pool: the spawn gives the pool the record, its body and its drop
// function; the pool calls exactly one of them.
struct JobSpawn {
  void* context = nullptr;
  std::uint16_t (*spawn)(void* context, DurableJob* job, void (*body)(void*), void (*drop)(void*)) noexcept = nullptr;
};
// The Executor queue as a spawn (context: the JobQueue).
[[nodiscard]] JobSpawn executorJobSpawn(JobQueue* queue) noexcept;

// The job's body on a worker, and the pool's drop function. An export (kind 0) fails with
// reason 0 cancelled, 1 session busy, 2 checkpoint budget required for the mode change, 3 mode
// change failed, 4 write failed, 6 outcome unknown, 8 state mismatch; its flag is set when the
// session may have changed or was poisoned.
void runDurableJob(void* job) noexcept;
void abandonDurableJob(void* job) noexcept;

// The first free slot of the eight, or QueueFull.
[[nodiscard]] std::expected<std::size_t, Error> findFreeDurableSlot(const Workbench& workbench) noexcept;

// One WorkerLease on a counter: false on a closed counter (all ones).
[[nodiscard]] bool takeWorkerLease(std::uint64_t& counter) noexcept;
// Drops the job's lease; stops the process when it was already released.
void releaseJobLease(DurableJob& job) noexcept;
// The job's bytes zeroed and freed, its lease released, the record freed.
void releaseDurableJob(DurableJob* job) noexcept;

struct DurableJobStart {
  std::uint64_t taskKey = 0;
  std::uint64_t identity[2] = {};
  char* bytes = nullptr;  // ownership passes to the job, or back to the caller on failure
  std::uint64_t length = 0;
  DurableWriteParameters write;
  bool retry = false;
  JobCompletion completion;
  JobSpawn spawn;
};
// A kind-1 job in the first free slot: QueueFull, UnknownTask, WorkerLeaseOverflow, OutOfMemory
// or the spawn's error, each leaving slots, counters and the caller's bytes as they were.
[[nodiscard]] std::uint16_t startDurableJob(TaskRuntime& runtime, const DurableJobStart& start) noexcept;

// The Workbench's history encoded for a write: bytes of exactly their size from the Workbench's
// allocator, or the image builder's error, TaskStoreEncodeFailed (invariants, a known secret or
// the secret of a task with a session), OutOfMemory.
struct EncodedWrite {
  char* bytes = nullptr;
  std::uint64_t length = 0;
};
// With an override, one task's checkpoint is written in place of its own.
[[nodiscard]] std::expected<EncodedWrite, Error> encodeHistoryWriteImage(Workbench& workbench,
                                                                        const CheckpointOverride& override = {}) noexcept;

// A history write job. With retry, a copy of the kept image through the store's resolve callback
// (TaskBusy when none is kept); without, a fresh image through its tracked write. TaskBusy while a
// durable write holds a slot. A started first write clears the history dirty flag.
[[nodiscard]] std::uint16_t startHistoryWriteJob(TaskRuntime& runtime, bool retry) noexcept;

// A kind-2 job on the Executor's lease that deletes a checkpoint file under the folder; does
// nothing when no slot is free, the lease is closed or the record cannot be allocated.
void startCheckpointDeleteJob(TaskRuntime& runtime, int folder, std::string_view fileName) noexcept;
// The same for the file of a checkpoint reference, under the checkpoint store's root.
void startCheckpointDeleteJob(TaskRuntime& runtime, const CheckpointRecord& reference) noexcept;

// A checkpoint export (kind 0) of the task's idle session under a new lease on the task's
// counter, for an approval-mode change (identity {change, 0}): the job holds a reference on the
// task's session slot and a copy of its model name. QueueFull, UnknownTask, WorkerLeaseOverflow,
// SessionClosing (no slot reference), OutOfMemory or the spawn's error, leaving nothing behind.
struct CheckpointExportStart {
  std::uint64_t taskId = 0;
  std::uint64_t identity = 0;
  std::uint64_t anchor = 0;  // the approval revision the checkpoint is taken at
  std::uint8_t expectedMode = 0;
  std::uint8_t newMode = 0;
  bool changeMode = false;
};
[[nodiscard]] std::uint16_t startCheckpointExportJob(TaskRuntime& runtime, const CheckpointExportStart& start) noexcept;

// The collector pass: folds every finished job, releases it, and starts the next history write
// when one is due. True when something changed (the revision is then raised once).
bool collectDurableJobs(TaskRuntime& runtime) noexcept;

// The Executor-wide lease counter.
[[nodiscard]] std::uint64_t& executorLeaseCounter(Workbench& workbench) noexcept;

}  // namespace app
