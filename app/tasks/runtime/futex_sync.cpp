/*
 * Builds a lock and a broadcast condition on futex words. A lock word is 0 when free, 1 when held
 * and 2 when held with possible waiters, so an unlock enters the kernel only for 2. A condition
 * pairs a sequence to sleep on with counts, which hold waiters in the low 16 bits and signals in
 * the high 16.
 */
#include "app/tasks/runtime/futex_sync.h"

namespace app {
namespace {

void futexWait(IoInterface io, const std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept {
  std::uint8_t timedOut = 0;
  (void)io.operations->futexWait(io.context, &word, expected, -1, &timedOut);
}

}  // namespace

void lockFutexWord(IoInterface io, std::atomic<std::uint32_t>& word) noexcept {
  std::uint32_t expected = 0;
  if (word.compare_exchange_strong(expected, 1, std::memory_order_acquire)) return;
  // A thread that had to wait takes the lock as 2, since others may still be asleep.
  if (expected == 2) futexWait(io, word, 2);
  while (word.exchange(2, std::memory_order_acquire) != 0) futexWait(io, word, 2);
}

void unlockFutexWord(IoInterface io, std::atomic<std::uint32_t>& word) noexcept {
  if (word.exchange(0, std::memory_order_release) == 2) (void)io.operations->futexWake(io.context, &word, 1);
}

void waitFutexCondition(IoInterface io, std::atomic<std::uint32_t>& lock, FutexCondition& condition) noexcept {
  // Read while the caller holds the lock, so a broadcast after the unlock moves the sequence and
  // the wait returns at once.
  std::uint32_t seen = condition.sequence.load(std::memory_order_acquire);
  condition.counts.fetch_add(1, std::memory_order_acq_rel);
  unlockFutexWord(io, lock);
  for (;;) {
    futexWait(io, condition.sequence, seen);
    // Read the sequence before looking for a signal: a broadcast after this read moves the word,
    // so the next wait returns at once instead of sleeping past it.
    seen = condition.sequence.load(std::memory_order_acquire);
    std::uint32_t counts = condition.counts.load(std::memory_order_acquire);
    bool taken = false;
    while ((counts >> 16) != 0) {
      // One signal and one waiter fewer, in one step.
      if (condition.counts.compare_exchange_weak(counts, counts - 0x10001u, std::memory_order_acq_rel)) {
        taken = true;
        break;
      }
    }
    if (taken) break;
  }
  lockFutexWord(io, lock);
}

void notifyAllWaiters(IoInterface io, FutexCondition& condition) noexcept {
  std::uint32_t counts = condition.counts.load(std::memory_order_acquire);
  for (;;) {
    const std::uint32_t waiters = counts & 0xFFFFu;
    const std::uint32_t signalled = counts >> 16;
    if (signalled >= waiters) return;
    // Three waiters turn 0x00000003 into 0x00030003, and each one leaving subtracts 0x10001.
    // Signals are stored before the sequence moves, so a woken waiter finds one.
    if (condition.counts.compare_exchange_weak(counts, (waiters << 16) | waiters, std::memory_order_acq_rel)) {
      condition.sequence.fetch_add(1, std::memory_order_acq_rel);
      (void)io.operations->futexWake(io.context, &condition.sequence, waiters - signalled);
      return;
    }
  }
}

}  // namespace app
