/*
 * Bounds how many jobs a file worker has in flight and carries finished ones back. Submission
 * takes a place under the lock and then enqueues; the worker thread puts the finished job in the
 * ring and calls the wake, and the consumer takes it out and gives the place back in a separate
 * call. Keep that order: a place given back before its completion was taken could admit a job for
 * which the ring has no free slot.
 */
#include "app/attachments/file_worker.h"

namespace app::attachments {

namespace {

class WorkerLock {
 public:
  explicit WorkerLock(FileWorker& w) noexcept : w_(w) {
    std::uint32_t expected = 0;
    if (w_.lock.compare_exchange_strong(expected, 1, std::memory_order_acquire)) return;
    // Storing 2 before sleeping tells the holder that somebody must be woken. A thread that gets
    // the lock here leaves it at 2 even when nobody else waits: that costs at most a needless
    // wake, whereas 1 could leave another sleeper behind.
    while (w_.lock.exchange(2, std::memory_order_acquire) != 0) {
      std::uint8_t timedOut = 0;
      (void)w_.io.operations->futexWait(w_.io.context, &w_.lock, 2, -1, &timedOut);
    }
  }
  ~WorkerLock() {
    if (w_.lock.exchange(0, std::memory_order_release) == 2)
      (void)w_.io.operations->futexWake(w_.io.context, &w_.lock, 1);
  }
  WorkerLock(const WorkerLock&) = delete;
  WorkerLock& operator=(const WorkerLock&) = delete;

 private:
  FileWorker& w_;
};

}  // namespace

bool admitFileWorkerJob(FileWorker& worker) noexcept {
  WorkerLock hold(worker);
  if (!worker.accepting || worker.activeCount >= worker.activeLimit) return false;
  ++worker.activeCount;
  return true;
}

void releaseFileWorkerPlace(FileWorker& worker) noexcept {
  WorkerLock hold(worker);
  if (worker.activeCount > 0) --worker.activeCount;
}

std::expected<void, Error> submitFileWorkerJob(FileWorker& worker, const WorkItem& job) {
  if (!admitFileWorkerJob(worker)) {
    // The failed admission has already released the lock, so the reason is read under it anew; a
    // stop that came in between turns a full worker's answer into ShuttingDown.
    WorkerLock hold(worker);
    return std::unexpected(worker.accepting ? Error::Capacity : Error::ShuttingDown);
  }
  auto queued = enqueueWorkItem(worker.queue, job);
  if (!queued) {
    releaseFileWorkerPlace(worker);
    return std::unexpected(queued.error() == Error::ExecutorShuttingDown ? Error::ShuttingDown : Error::Capacity);
  }
  return {};
}

void pushFileWorkerCompletion(FileWorker& worker, void* job) noexcept {
  {
    WorkerLock hold(worker);
    // At most activeLimit jobs exist and the ring holds as many, so it never overflows.
    worker.ring[(worker.head + worker.count) & (worker.ringSize - 1)] = job;
    ++worker.count;
  }
  if (worker.wake != nullptr) worker.wake(worker.wakeContext);
}

void* takeFileWorkerCompletion(FileWorker& worker) noexcept {
  WorkerLock hold(worker);
  if (worker.count == 0) return nullptr;
  void* job = worker.ring[worker.head];
  worker.ring[worker.head] = nullptr;
  // The mask wraps only because ringSize is a power of two: with 4 slots, head 3 moves to (3 + 1)
  // & 3 = 0.
  worker.head = (worker.head + 1) & (worker.ringSize - 1);
  --worker.count;
  return job;
}

void underFileWorkerLock(FileWorker& worker, void (*step)(void* context) noexcept, void* context) noexcept {
  WorkerLock hold(worker);
  step(context);
}

void stopAcceptingFileJobs(FileWorker& worker) noexcept {
  WorkerLock hold(worker);
  worker.accepting = false;
}

void stopAcceptingFileJobs(FileWorker& worker, void (*whileLocked)(void* context) noexcept, void* context) noexcept {
  WorkerLock hold(worker);
  worker.accepting = false;
  whileLocked(context);
}

void stopFileWorker(FileWorker& worker) {
  // Accepting is cleared first, so new submissions are already refused while closeJobQueue waits
  // for the running jobs.
  stopAcceptingFileJobs(worker);
  if (worker.queue != nullptr) closeJobQueue(worker.queue);
  worker.shutDown = true;
}

}  // namespace app::attachments
