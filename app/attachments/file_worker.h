// The pattern the three file workers share (previews, attachment operations, diff blobs): the UI
// thread admits a job while the worker accepts work and has a free active place, hands it to the
// worker's JobQueue, and later takes the finished job back from a small completion ring after the
// worker thread has pushed it there and posted a wake.
//
// One futex word (0 free, 1 held, 2 held with waiters) guards `accepting`, the active count and
// the ring; it is held only for those short updates, never across file work, a callback or the
// wake. The UI thread is the only consumer of the ring.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>

#include "app/base/errors.h"
#include "app/base/io.h"
#include "app/stores/job_queue.h"

namespace app::attachments {

inline constexpr std::size_t kMaxFileWorkerRing = 16;

struct FileWorker {
  IoInterface io;
  JobQueue* queue = nullptr;
  void* wakeContext = nullptr;
  void (*wake)(void* context) = nullptr;
  std::uint64_t activeLimit = 0;  // 8 previews, 4 attachment operations, 16 blob jobs
  std::uint64_t ringSize = 0;     // a power of two, at most kMaxFileWorkerRing
  void* ring[kMaxFileWorkerRing] = {};
  std::uint64_t head = 0;
  std::uint64_t count = 0;
  std::uint64_t activeCount = 0;
  std::atomic<std::uint32_t> lock{0};
  bool accepting = true;
  bool shutDown = false;  // set once the worker was stopped and its queue closed
};

// Takes an active place: false when the worker does not accept or all places are taken.
[[nodiscard]] bool admitFileWorkerJob(FileWorker& worker) noexcept;
// Gives an active place back (after delivery, or when a submission failed).
void releaseFileWorkerPlace(FileWorker& worker) noexcept;
// Admits and enqueues: Capacity without a place or when the queue is full, ShuttingDown when the
// worker or its queue is stopping. A refused job is still the caller's and holds no place.
[[nodiscard]] std::expected<void, Error> submitFileWorkerJob(FileWorker& worker, const WorkItem& job);
// Worker thread, at the end of a job's run or cancel: pushes the job and calls the wake.
void pushFileWorkerCompletion(FileWorker& worker, void* job) noexcept;
// UI thread: the oldest finished job, or null.
[[nodiscard]] void* takeFileWorkerCompletion(FileWorker& worker) noexcept;
// Calls step while holding the lock (a short update of what the lock guards).
void underFileWorkerLock(FileWorker& worker, void (*step)(void* context) noexcept, void* context) noexcept;
// Clears accepting under the lock.
void stopAcceptingFileJobs(FileWorker& worker) noexcept;
// The same, and while the lock is still held calls whileLocked (a short update of what the lock
// guards, such as marking the admitted jobs cancelled).
void stopAcceptingFileJobs(FileWorker& worker, void (*whileLocked)(void* context) noexcept, void* context) noexcept;
// stopAccepting, then closes the queue (queued jobs get their cancel, running ones finish, the
// threads are joined) and marks the worker shut down. The caller drains the ring afterwards.
void stopFileWorker(FileWorker& worker);

}  // namespace app::attachments
