/*
 * Runs a group of calls chunk by chunk: one slot is built per call, the slots of a chunk are
 * handed to threads that run runQueuedCall, and the chunk's slots are read for failures only after
 * the join. ChunkWorkers holds the threads and joins them. When the slot list cannot be allocated,
 * the calls run one after another on the caller's thread instead.
 */
#include "engine/tools/core/parallel_batch.h"
#include "platform/thread/thread_name.h"

#include <array>
#include <cstdlib>
#include <new>
#include <vector>

#include <pthread.h>

namespace engine::tools {
namespace {

// The slot carries both the arguments and the failure flags of the call, so the thread's return
// value is unused.
void* workerMain(void* arg) {
  runQueuedCall(*static_cast<BatchCallSlot*>(arg));
  return nullptr;
}

// Starts a worker with the large stack; false when the system refuses the thread.
bool startWorker(BatchCallSlot& slot, pthread_t& thread) noexcept {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  // A refused stack size short-circuits the creation, so no worker ever runs on a stack of another
  // size.
  bool started = pthread_attr_setstacksize(&attr, kWorkerStackBytes) == 0 &&
                 pthread_create(&thread, &attr, workerMain, &slot) == 0;
  if (started) platform::nameThread(thread, "dvz-tool-batch");
  pthread_attr_destroy(&attr);
  return started;
}

// The workers of one chunk; joins whatever is still running when it goes out of scope.
class ChunkWorkers {
 public:
  ChunkWorkers() = default;
  ChunkWorkers(const ChunkWorkers&) = delete;
  ChunkWorkers& operator=(const ChunkWorkers&) = delete;
  ~ChunkWorkers() { joinAll(); }

  // Has no bounds check: a chunk has at most kParallelChunkSize slots, and each is added at most
  // once.
  void add(pthread_t thread) noexcept { threads_[count_++] = thread; }

  // A worker that cannot be joined breaks the guarantee that no worker outlives its chunk.
  void joinAll() noexcept {
    for (std::size_t i = 0; i < count_; ++i) {
      if (pthread_join(threads_[i], nullptr) != 0) std::abort();
    }
    // Lets the destructor run after an explicit joinAll without joining a thread twice, which is
    // undefined.
    count_ = 0;
  }

 private:
  std::array<pthread_t, kParallelChunkSize> threads_{};
  std::size_t count_ = 0;
};

// Needs no list, just one slot on the stack at a time. It stops at the first failing call, whereas
// workers already started in a chunk run to their end.
std::expected<void, Error> runSequentially(std::span<QueuedToolCall> calls,
                                           const ToolContext& context,
                                           std::string_view requestId) {
  for (QueuedToolCall& call : calls) {
    if (call.status != QueuedCallStatus::Pending) continue;
    BatchCallSlot slot{&call, &context, requestId};
    runQueuedCall(slot);
    if (slot.fatal) return std::unexpected(Error::HostToolFatal);
    if (slot.outOfMemory) return std::unexpected(Error::OutOfMemory);
  }
  return {};
}

}  // namespace

std::expected<void, Error> runParallelGroup(std::span<QueuedToolCall> calls,
                                            const ToolContext& context, std::string_view requestId,
                                            const ParallelGroupOptions& options) {
  std::vector<BatchCallSlot> slots;
  try {
    // The list's only allocation: the push_backs below stay within this capacity, so they need no
    // handler of their own.
    slots.reserve(calls.size());
  } catch (const std::bad_alloc&) {
    return runSequentially(calls, context, requestId);
  }
  for (QueuedToolCall& call : calls) slots.push_back(BatchCallSlot{&call, &context, requestId});

  for (std::size_t begin = 0; begin < slots.size(); begin += kParallelChunkSize) {
    const std::size_t end = std::min(begin + kParallelChunkSize, slots.size());
    // One past the last slot that ran; it shrinks when a failing inline run cuts the chunk short.
    std::size_t stop = end;
    {
      ChunkWorkers workers;
      for (std::size_t i = begin; i < end; ++i) {
        BatchCallSlot& slot = slots[i];
        pthread_t thread{};
        const bool refused =
            options.refuseWorkerStartForTesting && options.refuseWorkerStartForTesting(i);
        if (!refused && startWorker(slot, thread)) {
          workers.add(thread);
          continue;
        }
        runQueuedCall(slot);
        if (slot.fatal || slot.outOfMemory) {
          // In the first chunk, i = 2 makes stop 3: slots 3 to 7 were not started and are left out
          // of the check below.
          stop = i + 1;
          break;
        }
      }
      // The join also makes the workers' writes to their slots visible to this thread; reading the
      // flags earlier would be a data race.
      workers.joinAll();
    }
    bool fatal = false;
    bool outOfMemory = false;
    for (std::size_t i = begin; i < stop; ++i) {
      fatal = fatal || slots[i].fatal;
      outOfMemory = outOfMemory || slots[i].outOfMemory;
    }
    // Fatal wins when a chunk holds both failures, whichever slot comes first.
    if (fatal) return std::unexpected(Error::HostToolFatal);
    if (outOfMemory) return std::unexpected(Error::OutOfMemory);
  }
  return {};
}

}  // namespace engine::tools
