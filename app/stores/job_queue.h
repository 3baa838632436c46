// JobQueue: a fixed-capacity ring of jobs served by a fixed set of worker threads, the one queue
// every background pool of the application uses (store writes, diff blobs, file previews,
// attachment operations, task runs).
//
// Guarantees:
// - A producer never blocks: a full ring refuses at once with QueueFull, a stopping queue with
//   ExecutorShuttingDown; either way the producer keeps its job.
// - Exactly one of `run` and `cancel` is called for every accepted job, and ownership of its
//   context passes to that callback. `run` is called on a worker thread; `cancel` on the thread
//   that closed the queue or cancelled the job by key. Callbacks run without the lock held, so
//   they may enqueue into or cancel on the same queue (a cancel called by close must not wait
//   for that close).
// - Jobs start in submission order; with more than one worker they may run at the same time.
// - closeJobQueue cancels every job not yet started (in queue order), waits for the running ones
//   and joins every thread. It may be called from several threads: a second caller waits until
//   the first has finished. A closed queue stays closed.
//
// The lock and the condition are 32-bit futex words waited on and woken through the I/O
// interface, which also starts and joins the threads, so a test can refuse a thread start.
//
//   auto q = createJobQueue(io, allocator, 2, 8);
//   if (!q) return std::unexpected(q.error());
//   if (auto e = enqueueWorkItem(*q, {key, ctx, runFn, cancelFn}); !e) ...  // still the caller's
//   destroyJobQueue(*q);
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>

#include "app/base/errors.h"
#include "app/base/io.h"
#include "app/base/state_allocator.h"

namespace app {

// The four words a producer hands over (32 bytes).
struct WorkItem {
  std::uint64_t key = 0;  // the caller's identity of the job, used only by cancelQueuedWorkItem
  void* context = nullptr;
  void (*run)(void* context) = nullptr;
  void (*cancel)(void* context) = nullptr;
};
static_assert(sizeof(WorkItem) == 32);

// One ring slot: the job and whether the slot holds one (zeroed when the job leaves it).
struct QueuedJob {
  WorkItem job;
  std::uint8_t occupied = 0;
};

struct JobQueue {
  IoInterface io;
  StateAllocator allocator;  // owns the record, the ring and the thread list
  QueuedJob* ring = nullptr;
  std::uint64_t capacity = 0;
  std::uint64_t head = 0;   // the oldest waiting job
  std::uint64_t tail = 0;   // the next free slot
  std::uint64_t count = 0;  // jobs waiting
  std::uint64_t* workerThreads = nullptr;
  std::uint64_t workerCount = 0;     // the most workers the queue runs
  std::uint64_t startedWorkers = 0;  // the entries of workerThreads that hold a thread
  bool onDemand = false;             // workers start with the jobs, not with the queue
  // 0 free, 1 held, 2 held with waiters.
  std::atomic<std::uint32_t> lock{0};
  // Low 16 bits: waiters; high 16 bits: waiters already signalled. Sleepers wait on `epoch`,
  // which every signal increments.
  std::uint32_t condition = 0;
  std::atomic<std::uint32_t> epoch{0};
  bool stopping = false;  // workers leave, enqueue refuses
  bool closing = false;   // a close is in progress
  bool closed = false;    // the close has finished
};

// A running queue, or InvalidLimits (0 threads or 0 capacity; nothing allocated or started),
// OutOfMemory, or Unexpected when a thread cannot be started (the threads already started are
// stopped and joined, everything freed).
[[nodiscard]] std::expected<JobQueue*, Error> createJobQueue(IoInterface io, const StateAllocator& allocator,
                                                             std::uint64_t threadCount, std::uint64_t capacity);

// The same queue with no worker at first: an enqueue that finds no idle worker starts one, up
// to threadCount. For a pool whose size only bounds how many jobs run at once (the Executor),
// so that an idle program holds no idle threads. Fails as createJobQueue, starting nothing.
[[nodiscard]] std::expected<JobQueue*, Error> createOnDemandJobQueue(IoInterface io, const StateAllocator& allocator,
                                                                     std::uint64_t threadCount, std::uint64_t capacity);

// Queues the job at the tail and wakes one worker. Never waits for room.
[[nodiscard]] std::expected<void, Error> enqueueWorkItem(JobQueue* queue, const WorkItem& job);

// Removes the first waiting job with the key (the others keep their order) and calls its cancel,
// outside the lock. True when one was found; a job a worker has already taken is not found.
bool cancelQueuedWorkItem(JobQueue* queue, std::uint64_t key);

// Whether an enqueue would find room now: not stopping, a ring, and fewer jobs waiting than its
// capacity (read under the lock). False for a null queue.
[[nodiscard]] bool jobQueueHasRoom(JobQueue* queue);

// The routine of every worker thread; its argument is the JobQueue.
void runJobQueueWorker(void* queue);

// See the guarantees above. Returns at once for a closed queue.
void closeJobQueue(JobQueue* queue);

// closeJobQueue, then frees the record. The only way a queue record is freed.
void destroyJobQueue(JobQueue* queue);

// The stores' submit and cancel callbacks over a queue given as context: the error number of
// enqueueWorkItem (0 queued, 73 stopping, 74 full), and cancelQueuedWorkItem's answer.
[[nodiscard]] std::uint16_t submitStoreJob(void* queue, const WorkItem* job);
bool cancelQueuedJobCallback(void* queue, std::uint64_t key);

}  // namespace app
