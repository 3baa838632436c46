/*
 * Runs each task body on its own thread and hands the results back through a queue that the
 * group's caller drains. A spawned thread stores its completion in its task record, appends the
 * record's pointer to the finish list under the queue lock and wakes the caller, which reads that
 * list with a cursor that only moves forward. Cancelling goes the other way, through a second lock
 * in each task's context. Records stay in the group until it is destroyed, so pointers in the
 * finish list remain valid.
 */
#include "engine/context/io_executor.h"

#include <chrono>
#include <new>
#include <system_error>
#include <utility>

#include "engine/support/clock.h"
#include "platform/thread/thread_name.h"

namespace engine::context {

bool IoTaskContext::cancelled() const noexcept {
  std::lock_guard guard(lock_);
  return cancelled_;
}

IoTaskContext::CancelHook IoTaskContext::onCancel(std::function<void()> hook) {
  std::lock_guard guard(lock_);
  if (cancelled_) {
    if (hook) hook();
  } else {
    hook_ = std::move(hook);
  }
  return CancelHook(*this);
}

// Taking the lock makes this wait for a hook that is running on another thread, so what the hook
// captured by reference may be destroyed once the guard is gone.
IoTaskContext::CancelHook::~CancelHook() {
  std::lock_guard guard(context_.lock_);
  context_.hook_ = nullptr;
}

bool IoTaskContext::waitUnlessCancelled(std::int64_t ms) {
  std::unique_lock guard(lock_);
  if (ms > 0) {
    // The predicate is tested before blocking and after every wake, so an earlier cancel returns
    // at once and a spurious wake does not end the sleep.
    wake_.wait_for(guard, std::chrono::milliseconds(ms), [this] { return cancelled_; });
  }
  return !cancelled_;
}

void IoTaskContext::cancel() noexcept {
  std::lock_guard guard(lock_);
  if (cancelled_) return;
  cancelled_ = true;
  if (hook_) {
    // The hook is a cut or a wake-up; neither throws, and a task must still end if one did.
    try {
      hook_();
    } catch (...) {
    }
    hook_ = nullptr;
  }
  wake_.notify_all();
}

std::optional<std::thread> startIoThread(std::function<void()> body) {
  try {
    std::thread thread(std::move(body));
    platform::nameThread(thread.native_handle(), "dvz-io");
    return thread;
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

IoExecutor::IoExecutor(IoExecutorOptions options) : options_(std::move(options)) {}

std::int64_t IoExecutor::now() const {
  return options_.now ? options_.now() : support::tickMillis();
}

bool IoExecutor::sleep(IoTaskContext& task, std::int64_t ms) const {
  if (ms <= 0) return !task.cancelled();
  return options_.sleep ? options_.sleep(task, ms) : task.waitUnlessCancelled(ms);
}

IoTaskGroup::IoTaskGroup(IoExecutor& executor) : executor_(executor) {}

IoTaskGroup::~IoTaskGroup() {
  // Cancelling all tasks before the first join lets them wind down side by side; with one combined
  // loop, later tasks would run on uncancelled while an earlier one is joined.
  for (auto& task : tasks_) task->context.cancel();
  for (auto& task : tasks_) {
    if (task->thread.joinable()) task->thread.join();
  }
}

IoTaskGroup::Task* IoTaskGroup::find(IoTaskId id) noexcept {
  for (auto& task : tasks_) {
    if (task->id == id) return task.get();
  }
  return nullptr;
}

std::expected<IoTaskId, Error> IoTaskGroup::spawn(Body body) {
  Task* task = nullptr;
  try {
    tasks_.push_back(std::make_unique<Task>());
    task = tasks_.back().get();
    std::lock_guard guard(queueLock_);
    // Entries are never erased from the finish list, so it needs one slot for each task: a third
    // spawn reserves three, even if two were already taken.
    finished_.reserve(tasks_.size());
  } catch (const std::bad_alloc&) {
    if (task != nullptr) tasks_.pop_back();
    return std::unexpected(Error::OutOfMemory);
  }
  task->id = nextId_++;

  executor_.live_.fetch_add(1, std::memory_order_acq_rel);
  auto run = [this, task, body = std::move(body)]() mutable {
    IoCompletion completion;
    try {
      completion = body(task->context);
    } catch (const std::bad_alloc&) {
      completion = IoCompletion{.error = Error::OutOfMemory};
    } catch (...) {
      completion = IoCompletion{.error = Error::Unexpected};
    }
    completion.task = task->id;
    {
      std::lock_guard guard(queueLock_);
      task->completion = std::move(completion);
      finished_.push_back(task);  // within the capacity reserved at spawn
    }
    queued_.notify_all();
    executor_.live_.fetch_sub(1, std::memory_order_acq_rel);
  };

  std::optional<std::thread> thread;
  try {
    thread = executor_.options_.startThread ? executor_.options_.startThread(std::move(run))
                                            : startIoThread(std::move(run));
  } catch (const std::bad_alloc&) {
    thread.reset();
  }
  if (!thread) {
    executor_.live_.fetch_sub(1, std::memory_order_acq_rel);
    // The failed task is still the last element, because only the caller's thread adds records.
    tasks_.pop_back();
    return std::unexpected(Error::SpawnFailed);
  }
  task->thread = std::move(*thread);
  return task->id;
}

IoCompletion IoTaskGroup::next() {
  std::unique_lock guard(queueLock_);
  for (;;) {
    queued_.wait(guard, [this] { return nextFinished_ < finished_.size(); });
    Task* task = finished_[nextFinished_++];
    if (task->taken) continue;  // dropped by cancelPendingTask
    task->taken = true;
    IoCompletion first = std::move(*task->completion);
    task->completion.reset();
    return first;
  }
}

void IoTaskGroup::cancel(IoTaskId id) noexcept {
  if (Task* task = find(id)) task->context.cancel();
}

void IoTaskGroup::await(IoTaskId id) noexcept {
  Task* task = find(id);
  if (task != nullptr && task->thread.joinable()) task->thread.join();
}

void IoTaskGroup::cancelPendingTask(IoTaskId id) noexcept {
  Task* task = find(id);
  if (task == nullptr) return;
  task->context.cancel();
  // Joined before taking the queue lock, which the task's thread needs to queue its completion;
  // holding it here would deadlock.
  if (task->thread.joinable()) task->thread.join();
  std::lock_guard guard(queueLock_);
  if (!task->taken) {
    // The pointer stays in the finish list, and this mark makes next() skip it.
    task->taken = true;
    task->completion.reset();  // a late body is freed here
  }
}

}  // namespace engine::context
