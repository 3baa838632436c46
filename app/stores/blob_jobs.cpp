/*
 * Carries blob reads and writes to a worker and back. A submission reserves a slot, builds a job
 * and queues it; the worker does the file work, or a cancel skips it, and both routes put the job
 * in the finished ring and call the wake. The receiver pops the job, reads its result and releases
 * it, and only that release gives the slot back. File work runs outside the lock, which is held
 * just for slot, ring and flag updates.
 */
#include "app/stores/blob_jobs.h"

#include <cstring>
#include <new>

namespace app {
namespace {

void lockStore(FileChangeBlobStore* s) {
  // A failed exchange leaves the value it saw in c. Marking the lock 2 before sleeping tells the
  // holder to wake someone; if that exchange returns 0, the lock was freed meanwhile and is now
  // ours.
  std::uint32_t c = 0;
  if (s->lock.compare_exchange_strong(c, 1, std::memory_order_acquire)) return;
  if (c != 2) c = s->lock.exchange(2, std::memory_order_acquire);
  while (c != 0) {
    std::uint8_t timedOut = 0;
    (void)s->io.operations->futexWait(s->io.context, &s->lock, 2, -1, &timedOut);
    c = s->lock.exchange(2, std::memory_order_acquire);
  }
}

void unlockStore(FileChangeBlobStore* s) {
  // Going from 1 to 0 frees the lock with no wake. From 2 the subtraction leaves 1, still held, so
  // 0 must be stored before a waiter is woken.
  if (s->lock.fetch_sub(1, std::memory_order_release) != 1) {
    s->lock.store(0, std::memory_order_release);
    (void)s->io.operations->futexWake(s->io.context, &s->lock, 1);
  }
}

void wipeAndFree(const StateAllocator& allocator, std::uint8_t* bytes, std::size_t length) {
  if (bytes == nullptr) return;
  std::memset(bytes, 0, length);
  // Makes the compiler assume the zeroed bytes are read; otherwise it could drop the memset as a
  // dead store ahead of the free.
  asm volatile("" : : "r"(bytes) : "memory");
  allocator.free(bytes, length);
}

BlobReadState readStateOf(Error e) {
  switch (e) {
    case Error::InvalidIdentity:
    case Error::BlobMismatch:
    case Error::UnsupportedContent: return BlobReadState::corrupt;
    case Error::BlobMissing: return BlobReadState::missing;
    // Errors that say nothing about the blob's content, such as OutOfMemory or ReadFailed, must
    // not be reported as corruption.
    default: return BlobReadState::failed;
  }
}

}  // namespace

std::expected<std::uint32_t, Error> reserveBlobJobSlot(FileChangeBlobStore* s, std::uint64_t key) {
  lockStore(s);
  if (!s->open) {
    unlockStore(s);
    return std::unexpected(Error::ShuttingDown);
  }
  for (std::uint32_t i = 0; i < kBlobJobSlots; ++i) {
    if (!s->slots[i].used) {
      s->slots[i] = {key, true};
      s->usedSlots += 1;
      unlockStore(s);
      return i;
    }
  }
  unlockStore(s);
  return std::unexpected(Error::Capacity);
}

bool blobJobNamesTask(FileChangeBlobStore* s, std::uint64_t taskId) {
  if (s == nullptr || taskId == 0) return false;
  lockStore(s);
  bool named = false;
  for (const auto& slot : s->slots) named = named || (slot.used && slot.key == taskId);
  unlockStore(s);
  return named;
}

void releaseBlobJobSlot(FileChangeBlobStore* s, std::uint32_t slot) {
  lockStore(s);
  if (s->slots[slot].used) {
    s->slots[slot] = {};
    s->usedSlots -= 1;
  }
  unlockStore(s);
}

std::expected<void, Error> submitFileChangeBlobWrite(FileChangeBlobStore* s, const BlobWriteRequest& request) {
  // Slot, memory, queue: each failure undoes the steps before it and leaves request.bytes for the
  // caller to free.
  const auto slot = reserveBlobJobSlot(s, request.taskId);
  if (!slot) return std::unexpected(slot.error());
  void* memory = s->allocator.allocate(sizeof(FileChangeBlobJob), alignof(FileChangeBlobJob));
  if (memory == nullptr) {
    releaseBlobJobSlot(s, *slot);
    return std::unexpected(Error::OutOfMemory);
  }
  auto* job = new (memory) FileChangeBlobJob{};
  job->store = s;
  job->slot = *slot;
  job->mode = BlobJobMode::write;
  job->taskId = request.taskId;
  job->runGeneration = request.runGeneration;
  job->changeOrder = request.changeOrder;
  job->bytes = request.bytes;
  job->length = request.length;
  job->limit = request.limit;
  job->redacted = request.redacted;
  const WorkItem item{request.taskId, job, runFileChangeBlobJob, finishFileChangeBlobJob};
  // The job must be complete here: a worker may run it at once, and the drain may release it
  // before submit returns, so the success path must not touch job again.
  const std::uint16_t queued = s->submit(s->submitContext, &item);
  if (queued != 0) {
    job->~FileChangeBlobJob();
    s->allocator.free(job, sizeof(FileChangeBlobJob), alignof(FileChangeBlobJob));
    releaseBlobJobSlot(s, *slot);
    return std::unexpected(queued == errorNumber(Error::ExecutorShuttingDown) ? Error::ShuttingDown : Error::Capacity);
  }
  return {};
}

void runFileChangeBlobJob(void* context) {
  auto* job = static_cast<FileChangeBlobJob*>(context);
  FileChangeBlobStore* s = job->store;
  if (job->mode == BlobJobMode::write) {
    job->writeResult = storeFileChangeBlob(s->io, s->folder, s->allocator, job->taskId, job->runGeneration,
                                           job->changeOrder, job->bytes, job->length, job->limit);
  } else {
    const auto text = readVerifiedFileChangeBlob(s->io, s->folder, s->allocator, job->readIdentity, job->limit);
    if (text) {
      job->text = *text;
      job->readState = BlobReadState::read;
    } else {
      job->readState = readStateOf(text.error());
    }
  }
  finishFileChangeBlobJob(job);
}

void finishFileChangeBlobJob(void* context) {
  auto* job = static_cast<FileChangeBlobJob*>(context);
  // Copied out before the job is published. After the unlock the drain may free the job, yet the
  // wake still needs the store.
  FileChangeBlobStore* s = job->store;
  lockStore(s);
  // Every job holds a slot, so at most 16 are ever in the ring.
  s->finished[s->writeIndex] = job;
  s->writeIndex = (s->writeIndex + 1) % kBlobJobSlots;
  s->finishedCount += 1;
  unlockStore(s);
  if (s->wake != nullptr) s->wake(s->wakeContext);
}

FileChangeBlobJob* popFinishedBlobJob(FileChangeBlobStore* s) {
  lockStore(s);
  FileChangeBlobJob* job = nullptr;
  if (s->finishedCount > 0) {
    // The job leaves the ring but keeps its slot, so popping alone makes no room for a new
    // submission.
    job = s->finished[s->readIndex];
    s->finished[s->readIndex] = nullptr;
    s->readIndex = (s->readIndex + 1) % kBlobJobSlots;
    s->finishedCount -= 1;
  }
  unlockStore(s);
  return job;
}

void closeRunnerIntake(FileChangeBlobStore* s) {
  lockStore(s);
  s->open = false;
  unlockStore(s);
}

void releaseFileChangeBlobJob(FileChangeBlobJob* job) {
  FileChangeBlobStore* s = job->store;
  wipeAndFree(s->allocator, job->bytes, job->length);
  wipeAndFree(s->allocator, job->text.bytes, job->text.length);
  releaseBlobJobSlot(s, job->slot);
  job->~FileChangeBlobJob();
  s->allocator.free(job, sizeof(FileChangeBlobJob), alignof(FileChangeBlobJob));
}

}  // namespace app
