// The engine's I/O executor: concurrent tasks, each on a thread of its own, that report to one
// completion queue per task group; a clock the tasks read and a sleep that a cancel ends.
//
// A caller that must wait for the first of several slow things (an HTTP answer, a deadline, an
// abort) spawns one task per thing into an IoTaskGroup, takes the first completion with next(),
// and cancels and awaits the rest. The clock and the sleep are seams: tests hand in a clock of
// their own and a sleep that waits on it.
//
//   IoTaskGroup group(executor);
//   auto request = group.spawn([&](IoTaskContext& ctx) { ... return IoCompletion{...}; });
//   auto deadline = group.spawn([&](IoTaskContext& ctx) { executor.sleep(ctx, 500); ... });
//   IoCompletion first = group.next();
//   group.cancelPendingTask(first.task == *request ? *deadline : *request);
//
// Guarantees:
// - Every task runs exactly once, on a thread started for it, and queues exactly one
//   completion when its body returns (a body that throws queues OutOfMemory or Unexpected).
// - cancel() sets the task's cancelled state once, runs the hook the task registered (for
//   example cutting a blocked request) and wakes the executor's sleep; the task still ends by
//   itself and queues its completion.
// - No task outlives its group: the destructor cancels every task still running and joins
//   every thread, and the queued completions go with it.
//
// Threads: a group belongs to one caller thread (spawn, next, cancel, await); its tasks run on
// their own threads and touch only their own context. The executor may be shared by any number
// of groups on any threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/support/errors.h"

namespace engine::context {

using IoTaskId = std::uint32_t;

// What one task reports when it ends.
struct IoCompletion {
  IoTaskId task = 0;                 // filled by the group
  std::optional<Error> error{};      // none: the task's work succeeded
  std::uint16_t status = 0;          // an HTTP status, for tasks that have one
  std::string body{};                // the bytes the task read, owned by the completion
};

// A task's own view of its cancellation.
class IoTaskContext {
 public:
  [[nodiscard]] bool cancelled() const noexcept;

  // Runs `hook` once when the task is cancelled, on the cancelling thread, under this
  // context's lock: it must not block nor call back into the context. When the task is already
  // cancelled the hook runs at once, on this thread. One hook at a time; the guard removes it,
  // and once the guard is gone the hook never runs again.
  class CancelHook {
   public:
    CancelHook(CancelHook&&) = delete;
    CancelHook& operator=(CancelHook&&) = delete;
    ~CancelHook();

   private:
    friend class IoTaskContext;
    explicit CancelHook(IoTaskContext& context) : context_(context) {}
    IoTaskContext& context_;
  };
  [[nodiscard]] CancelHook onCancel(std::function<void()> hook);

  // Waits up to `ms` milliseconds of the steady clock or until the task is cancelled; false
  // when it was cancelled. The executor's default sleep.
  [[nodiscard]] bool waitUnlessCancelled(std::int64_t ms);

  // Cancels: see IoTaskGroup::cancel. Idempotent.
  void cancel() noexcept;

 private:
  mutable std::mutex lock_;
  std::condition_variable wake_;
  bool cancelled_ = false;
  std::function<void()> hook_;
};

// Starts a thread running the body, or answers nullopt when no thread can be started.
using IoThreadStarter = std::function<std::optional<std::thread>(std::function<void()> body)>;

// std::thread, with a failed start (std::system_error) answered by nullopt.
[[nodiscard]] std::optional<std::thread> startIoThread(std::function<void()> body);

struct IoExecutorOptions {
  // The clock tasks read, in milliseconds; empty: the monotonic clock (support::tickMillis).
  std::function<std::int64_t()> now{};
  // Sleeps `ms` milliseconds of that clock, or less when woken early; answers false when the
  // sleep failed or the task was cancelled. Empty: IoTaskContext::waitUnlessCancelled.
  std::function<bool(IoTaskContext& task, std::int64_t ms)> sleep{};
  // How a task's thread is started; empty: startIoThread.
  IoThreadStarter startThread{};
};

class IoExecutor {
 public:
  explicit IoExecutor(IoExecutorOptions options = {});
  IoExecutor(const IoExecutor&) = delete;
  IoExecutor& operator=(const IoExecutor&) = delete;

  [[nodiscard]] std::int64_t now() const;
  // Sleeps as the options say; a non-positive `ms` returns at once with !task.cancelled().
  [[nodiscard]] bool sleep(IoTaskContext& task, std::int64_t ms) const;

  // Tasks of all groups whose body has not yet returned.
  [[nodiscard]] std::size_t liveTasks() const noexcept { return live_.load(std::memory_order_acquire); }

 private:
  friend class IoTaskGroup;
  IoExecutorOptions options_;
  std::atomic<std::size_t> live_{0};
};

// A set of tasks reporting to one completion queue; see the header comment.
class IoTaskGroup {
 public:
  using Body = std::function<IoCompletion(IoTaskContext& task)>;

  explicit IoTaskGroup(IoExecutor& executor);
  IoTaskGroup(const IoTaskGroup&) = delete;
  IoTaskGroup& operator=(const IoTaskGroup&) = delete;
  // Cancels every task still running and joins every thread.
  ~IoTaskGroup();

  // Starts the body on a thread of its own. SpawnFailed when no thread starts, OutOfMemory
  // when the task cannot be recorded; the body never runs then.
  [[nodiscard]] std::expected<IoTaskId, Error> spawn(Body body);

  // Blocks until a completion is queued and takes the oldest. Only while a spawned task's
  // completion has not been taken yet (else it would wait for ever).
  [[nodiscard]] IoCompletion next();

  // Cancels one task (no effect once it has ended).
  void cancel(IoTaskId task) noexcept;
  // Waits until the task's body has returned and joins its thread. Its completion stays
  // queued until next() takes it.
  void await(IoTaskId task) noexcept;
  // Cancels and awaits the task, and drops its completion when it is still queued.
  void cancelPendingTask(IoTaskId task) noexcept;

 private:
  struct Task {
    IoTaskId id = 0;
    IoTaskContext context;
    std::thread thread;
    // Written once by the task's thread under queueLock_; taken by next() or dropped.
    std::optional<IoCompletion> completion;
    bool taken = false;
  };
  Task* find(IoTaskId id) noexcept;

  IoExecutor& executor_;
  std::vector<std::unique_ptr<Task>> tasks_;
  IoTaskId nextId_ = 1;
  std::mutex queueLock_;
  std::condition_variable queued_;
  // The completion queue: tasks in the order they finished. Its capacity is reserved at spawn,
  // so a finishing task never allocates and can always report.
  std::vector<Task*> finished_;
  std::size_t nextFinished_ = 0;
};

}  // namespace engine::context
