#include "app/stores/job_queue.h"
#include "platform/thread/thread_name.h"

#include <cstring>
#include <limits>
#include <new>

namespace app {
namespace {

// --- The lock word: 0 free, 1 held, 2 held with waiters ---

void futexWait(JobQueue* q, std::atomic<std::uint32_t>* word, std::uint32_t expected) {
  std::uint8_t timedOut = 0;
  (void)q->io.operations->futexWait(q->io.context, word, expected, -1, &timedOut);
}

void futexWake(JobQueue* q, std::atomic<std::uint32_t>* word, std::uint32_t count) {
  (void)q->io.operations->futexWake(q->io.context, word, count);
}

void lockQueue(JobQueue* q) {
  std::uint32_t c = 0;
  if (q->lock.compare_exchange_strong(c, 1, std::memory_order_acquire)) return;
  // Contended: mark the word "held with waiters" and sleep until it is handed over free.
  if (c != 2) c = q->lock.exchange(2, std::memory_order_acquire);
  while (c != 0) {
    futexWait(q, &q->lock, 2);
    c = q->lock.exchange(2, std::memory_order_acquire);
  }
}

void unlockQueue(JobQueue* q) {
  if (q->lock.fetch_sub(1, std::memory_order_release) != 1) {
    q->lock.store(0, std::memory_order_release);
    futexWake(q, &q->lock, 1);
  }
}

// --- The condition: waiters and signalled counts, and the epoch sleepers wait on ---

std::uint32_t waiters(const JobQueue* q) { return q->condition & 0xffffu; }
std::uint32_t signalled(const JobQueue* q) { return q->condition >> 16; }
void setCondition(JobQueue* q, std::uint32_t w, std::uint32_t s) { q->condition = (s << 16) | (w & 0xffffu); }

// Entered and left with the lock held. May return without a signal: callers loop on their
// predicate.
void waitCondition(JobQueue* q) {
  setCondition(q, waiters(q) + 1, signalled(q));
  // The epoch is read under the lock, and every signal changes it under the lock, so a signal
  // given after this point makes the futex wait return at once.
  const std::uint32_t seen = q->epoch.load(std::memory_order_relaxed);
  unlockQueue(q);
  futexWait(q, &q->epoch, seen);
  lockQueue(q);
  const std::uint32_t s = signalled(q);
  setCondition(q, waiters(q) - 1, s > 0 ? s - 1 : 0);
}

void signalOne(JobQueue* q) {
  if (waiters(q) > signalled(q)) {
    setCondition(q, waiters(q), signalled(q) + 1);
    q->epoch.fetch_add(1, std::memory_order_relaxed);
    futexWake(q, &q->epoch, 1);
  }
}

void broadcast(JobQueue* q) {
  setCondition(q, waiters(q), waiters(q));
  q->epoch.fetch_add(1, std::memory_order_relaxed);
  // A waiter signalled earlier may still be asleep too: wake every sleeper of the word.
  futexWake(q, &q->epoch, std::numeric_limits<std::uint32_t>::max());
}

// --- The ring ---

// Takes the job at head (lock held, count > 0).
WorkItem takeHead(JobQueue* q) {
  QueuedJob& slot = q->ring[q->head];
  const WorkItem job = slot.job;
  slot = QueuedJob{};
  q->head = (q->head + 1) % q->capacity;
  q->count -= 1;
  return job;
}

void freeArrays(JobQueue* q) {
  q->allocator.free(q->ring, q->capacity * sizeof(QueuedJob), alignof(QueuedJob));
  q->allocator.free(q->workerThreads, q->workerCount * sizeof(std::uint64_t), alignof(std::uint64_t));
  q->ring = nullptr;
  q->workerThreads = nullptr;
}

void freeRecord(JobQueue* q) {
  const StateAllocator allocator = q->allocator;
  q->~JobQueue();
  allocator.free(q, sizeof(JobQueue), alignof(JobQueue));
}

void joinWorkers(JobQueue* q, std::uint64_t started) {
  for (std::uint64_t i = 0; i < started; ++i) {
    (void)q->io.operations->threadJoin(q->io.context, q->workerThreads[i]);
    q->workerThreads[i] = 0;
  }
}

}  // namespace

std::expected<JobQueue*, Error> createJobQueue(IoInterface io, const StateAllocator& allocator,
                                               std::uint64_t threadCount, std::uint64_t capacity) {
  if (threadCount == 0 || capacity == 0) return std::unexpected(Error::InvalidLimits);
  // A ring or thread list whose size overflows can never be allocated.
  constexpr std::uint64_t kMaxBytes = std::numeric_limits<std::size_t>::max();
  if (capacity > kMaxBytes / sizeof(QueuedJob) || threadCount > kMaxBytes / sizeof(std::uint64_t))
    return std::unexpected(Error::OutOfMemory);

  void* record = allocator.allocate(sizeof(JobQueue), alignof(JobQueue));
  if (record == nullptr) return std::unexpected(Error::OutOfMemory);
  auto* q = new (record) JobQueue{};
  q->io = io;
  q->allocator = allocator;
  q->capacity = capacity;
  q->workerCount = threadCount;
  q->ring = static_cast<QueuedJob*>(allocator.allocate(capacity * sizeof(QueuedJob), alignof(QueuedJob)));
  q->workerThreads =
      static_cast<std::uint64_t*>(allocator.allocate(threadCount * sizeof(std::uint64_t), alignof(std::uint64_t)));
  if (q->ring == nullptr || q->workerThreads == nullptr) {
    freeArrays(q);
    freeRecord(q);
    return std::unexpected(Error::OutOfMemory);
  }
  std::memset(static_cast<void*>(q->ring), 0, capacity * sizeof(QueuedJob));
  std::memset(q->workerThreads, 0, threadCount * sizeof(std::uint64_t));

  for (std::uint64_t i = 0; i < threadCount; ++i) {
    q->startedWorkers = i;
    if (ui::failed(io.operations->threadStart(io.context, runJobQueueWorker, q, &q->workerThreads[i]))) {
      // Stop and join the threads already running; none can hold a job, the ring is empty.
      lockQueue(q);
      q->stopping = true;
      broadcast(q);
      unlockQueue(q);
      joinWorkers(q, i);
      freeArrays(q);
      freeRecord(q);
      return std::unexpected(Error::Unexpected);
    }
  }
  q->startedWorkers = threadCount;
  return q;
}

std::expected<JobQueue*, Error> createOnDemandJobQueue(IoInterface io, const StateAllocator& allocator,
                                                       std::uint64_t threadCount, std::uint64_t capacity) {
  if (threadCount == 0 || capacity == 0) return std::unexpected(Error::InvalidLimits);
  // One eager worker is the smallest queue createJobQueue makes; it becomes the first on-demand
  // worker's slot, so the arrays and failure roads are shared.
  if (threadCount > std::numeric_limits<std::size_t>::max() / sizeof(std::uint64_t))
    return std::unexpected(Error::OutOfMemory);
  auto q = createJobQueue(io, allocator, 1, capacity);
  if (!q) return q;
  JobQueue* made = *q;
  void* list = allocator.allocate(threadCount * sizeof(std::uint64_t), alignof(std::uint64_t));
  if (list == nullptr) {
    destroyJobQueue(made);
    return std::unexpected(Error::OutOfMemory);
  }
  lockQueue(made);
  auto* threads = static_cast<std::uint64_t*>(list);
  std::memset(threads, 0, threadCount * sizeof(std::uint64_t));
  threads[0] = made->workerThreads[0];
  allocator.free(made->workerThreads, sizeof(std::uint64_t), alignof(std::uint64_t));
  made->workerThreads = threads;
  made->workerCount = threadCount;
  made->onDemand = true;
  unlockQueue(made);
  return made;
}

std::expected<void, Error> enqueueWorkItem(JobQueue* q, const WorkItem& job) {
  lockQueue(q);
  if (q->stopping) {
    unlockQueue(q);
    return std::unexpected(Error::ExecutorShuttingDown);
  }
  if (q->count == q->capacity) {
    unlockQueue(q);
    return std::unexpected(Error::QueueFull);
  }
  q->ring[q->tail] = QueuedJob{job, 1};
  q->tail = (q->tail + 1) % q->capacity;
  q->count += 1;
  // More jobs waiting than idle workers: one more worker, while the pool has room. A worker
  // that cannot be started leaves the job to the running ones (or the next enqueue's start).
  if (q->onDemand && q->startedWorkers < q->workerCount && q->count > waiters(q) - signalled(q) &&
      !ui::failed(q->io.operations->threadStart(q->io.context, runJobQueueWorker, q, &q->workerThreads[q->startedWorkers])))
    q->startedWorkers += 1;
  signalOne(q);
  unlockQueue(q);
  return {};
}

bool jobQueueHasRoom(JobQueue* q) {
  if (q == nullptr) return false;
  lockQueue(q);
  const bool room = !q->stopping && q->ring != nullptr && q->capacity != 0 && q->count < q->capacity;
  unlockQueue(q);
  return room;
}

bool cancelQueuedWorkItem(JobQueue* q, std::uint64_t key) {
  lockQueue(q);
  std::uint64_t found = q->count;
  for (std::uint64_t i = 0; i < q->count; ++i) {
    if (q->ring[(q->head + i) % q->capacity].job.key == key) {
      found = i;
      break;
    }
  }
  if (found == q->count) {
    unlockQueue(q);
    return false;
  }
  const WorkItem job = q->ring[(q->head + found) % q->capacity].job;
  // Close the gap: every later job moves one slot towards head, so the order is kept.
  for (std::uint64_t i = found; i + 1 < q->count; ++i)
    q->ring[(q->head + i) % q->capacity] = q->ring[(q->head + i + 1) % q->capacity];
  q->tail = (q->tail + q->capacity - 1) % q->capacity;
  q->ring[q->tail] = QueuedJob{};
  q->count -= 1;
  unlockQueue(q);
  if (job.cancel != nullptr) job.cancel(job.context);
  return true;
}

static std::atomic<std::uint64_t> gJobQueueWorkersStarted{0};  // numbers the workers of every queue

void runJobQueueWorker(void* queue) {
  platform::nameThisThread("orv-jobq", gJobQueueWorkersStarted.fetch_add(1, std::memory_order_relaxed));
  auto* q = static_cast<JobQueue*>(queue);
  for (;;) {
    lockQueue(q);
    while (q->count == 0 && !q->stopping) waitCondition(q);
    if (q->stopping) {
      // Jobs still waiting are the closer's to cancel.
      unlockQueue(q);
      return;
    }
    const WorkItem job = takeHead(q);
    unlockQueue(q);
    if (job.run != nullptr) job.run(job.context);
  }
}

void closeJobQueue(JobQueue* q) {
  lockQueue(q);
  if (q->closed) {
    unlockQueue(q);
    return;
  }
  if (q->closing) {
    while (!q->closed) waitCondition(q);
    unlockQueue(q);
    return;
  }
  q->stopping = true;
  q->closing = true;
  broadcast(q);
  while (q->count > 0) {
    const WorkItem job = takeHead(q);
    unlockQueue(q);
    if (job.cancel != nullptr) job.cancel(job.context);
    lockQueue(q);
  }
  unlockQueue(q);

  // Only the closer touches the thread list and the ring from here on: workers are leaving and
  // enqueue refuses.
  joinWorkers(q, q->startedWorkers);
  q->startedWorkers = 0;
  freeArrays(q);
  q->capacity = 0;
  q->workerCount = 0;
  q->head = q->tail = 0;

  lockQueue(q);
  q->closing = false;
  q->closed = true;
  broadcast(q);
  unlockQueue(q);
}

void destroyJobQueue(JobQueue* q) {
  if (q == nullptr) return;
  closeJobQueue(q);
  freeRecord(q);
}

std::uint16_t submitStoreJob(void* queue, const WorkItem* job) {
  const auto queued = enqueueWorkItem(static_cast<JobQueue*>(queue), *job);
  return queued ? 0 : errorNumber(queued.error());
}

bool cancelQueuedJobCallback(void* queue, std::uint64_t key) {
  return cancelQueuedWorkItem(static_cast<JobQueue*>(queue), key);
}

}  // namespace app
