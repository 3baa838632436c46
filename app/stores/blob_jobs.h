// The file-change blob store's job machinery: the store record with its 16 in-flight slots and
// its ring of finished jobs, the write submission, and the run and cancel functions its JobQueue
// calls. The worker touches only the job it runs and, under the store's futex lock, the ring and
// the slots; everything else is the UI thread's.
//
// A slot covers a job's whole life (queued, running, waiting in the ring), so at most 16 jobs
// exist and the ring can never overflow. A job that is cancelled (its queue closed) lands in the
// ring as it was submitted: a write not stored, a read in state 3 (failed).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>

#include "app/base/errors.h"
#include "app/base/io.h"
#include "app/base/state_allocator.h"
#include "app/stores/blob_store.h"
#include "app/stores/job_queue.h"

namespace app {

inline constexpr std::size_t kBlobJobSlots = 16;

struct FileChangeBlobJob;

struct FileChangeBlobStore {
  IoInterface io;
  StateAllocator allocator;  // the jobs and their buffers
  int folder = -1;           // the open "file-change-blobs" folder
  void* wakeContext = nullptr;
  void (*wake)(void* context) = nullptr;  // asks the UI thread to drain
  void* submitContext = nullptr;          // the store's JobQueue
  std::uint16_t (*submit)(void* context, const WorkItem* job) = submitStoreJob;
  // Under `lock` only:
  FileChangeBlobJob* finished[kBlobJobSlots] = {};
  std::uint32_t readIndex = 0, writeIndex = 0, finishedCount = 0;
  struct Slot {
    std::uint64_t key = 0;
    bool used = false;
  } slots[kBlobJobSlots];
  std::uint32_t usedSlots = 0;
  bool open = false;
  std::atomic<std::uint32_t> lock{0};  // 0 free, 1 held, 2 held with waiters
};

enum class BlobJobMode : std::uint8_t { write = 0, read = 1 };

// Read outcomes: 0 read, 1 missing, 2 corrupt, 3 failed.
enum class BlobReadState : std::uint8_t { read = 0, missing = 1, corrupt = 2, failed = 3 };

struct FileChangeBlobJob {
  FileChangeBlobStore* store = nullptr;
  std::uint32_t slot = 0;
  BlobJobMode mode = BlobJobMode::write;
  // Write request: the owned copy of the diff (already redacted) and its limit.
  std::uint64_t taskId = 0, runGeneration = 0, changeOrder = 0;
  std::uint8_t* bytes = nullptr;
  std::size_t length = 0;
  std::uint64_t limit = 0;
  bool redacted = false;
  BlobWriteResult writeResult;  // stored false until the job succeeds
  // Read request and result.
  void* replyContext = nullptr;
  FileChangeBlobIdentity readIdentity;
  bool diffComplete = false, readRedacted = false;
  BlobText text;
  BlobReadState readState = BlobReadState::failed;
};

struct BlobWriteRequest {
  std::uint64_t taskId = 0, runGeneration = 0, changeOrder = 0;
  std::uint8_t* bytes = nullptr;  // owned by the job once the submission succeeds
  std::size_t length = 0;
  std::uint64_t limit = 0;
  bool redacted = false;
};

// Marks the first free slot used with the key: ShuttingDown when the store is not open, Capacity
// when all 16 are used.
[[nodiscard]] std::expected<std::uint32_t, Error> reserveBlobJobSlot(FileChangeBlobStore* store, std::uint64_t key);
void releaseBlobJobSlot(FileChangeBlobStore* store, std::uint32_t slot);
// Whether a used slot names the task (read under the store's lock): a task with a blob job in
// flight is not removed yet. False without a store.
[[nodiscard]] bool blobJobNamesTask(FileChangeBlobStore* store, std::uint64_t taskId);

// Reserves a slot, makes the job and hands it to the queue. Errors: ShuttingDown, Capacity,
// OutOfMemory; on any error the diff buffer stays the caller's.
[[nodiscard]] std::expected<void, Error> submitFileChangeBlobWrite(FileChangeBlobStore* store,
                                                                   const BlobWriteRequest& request);

// The job's run function (worker thread) and cancel function; both end with the job in the ring
// and the wake called after the lock is released.
void runFileChangeBlobJob(void* job);
void finishFileChangeBlobJob(void* job);

// The oldest finished job, or null; the drain's side of the ring (UI thread).
[[nodiscard]] FileChangeBlobJob* popFinishedBlobJob(FileChangeBlobStore* store);

// Clears the open flag: later reservations fail with ShuttingDown.
void closeRunnerIntake(FileChangeBlobStore* store);

// Wipes and frees the job's buffers, releases its slot and frees the job.
void releaseFileChangeBlobJob(FileChangeBlobJob* job);

}  // namespace app
