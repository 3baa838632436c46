// Waking the threads that sleep while they watch an abort flag.
//
// An abort flag (abort_flag.h) is one atomic byte that its setters store into and its readers
// load: nothing wakes a reader that sleeps. A thread that sleeps on something else (a child's
// pidfd) and must also notice an abort holds an AbortWakeWatch for the time of its wait and
// polls the watch's descriptor beside the rest; a setter calls wakeAbortWaiters() after it
// raised a flag. Every watch is woken, whichever flag was raised: a woken waiter reads its own
// flag again and drains the watch before it sleeps again.
//
// The order that loses no abort: make the watch, read the flag, then sleep on the descriptor. A
// wake between the read and the sleep leaves the descriptor readable.
//
//   support::AbortWakeWatch watch;
//   if (support::abortRequested(flag)) return Aborted;
//   pollfd fds[] = {{job.pidfd(), POLLIN, 0}, {watch.fd(), POLLIN, 0}};
//   ::poll(fds, 2, timeoutMs);
//
// Threads: watches are made, woken and destroyed from any thread; a watch belongs to the thread
// that sleeps on it. Waking takes one process-wide lock and writes one eventfd per watch.
#pragma once

namespace engine::support {

class AbortWakeWatch {
 public:
  // Registers the watch; fd() is negative when no eventfd could be made (the waiter then
  // cannot be woken and must look at its flag on a timer).
  AbortWakeWatch() noexcept;
  ~AbortWakeWatch();
  AbortWakeWatch(const AbortWakeWatch&) = delete;
  AbortWakeWatch& operator=(const AbortWakeWatch&) = delete;

  // Readable once woken, until drained.
  [[nodiscard]] int fd() const noexcept { return fd_; }
  void drain() noexcept;

 private:
  friend void wakeAbortWaiters() noexcept;
  int fd_ = -1;
  AbortWakeWatch* previous_ = nullptr;
  AbortWakeWatch* next_ = nullptr;
};

// Wakes every registered watch. Safe from any thread, never blocks on a waiter.
void wakeAbortWaiters() noexcept;

}  // namespace engine::support
