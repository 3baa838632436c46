// The task runtime's lock and condition: 32-bit futex words waited on and woken through the
// application's I/O interface, so every sleep of the runtime goes through one seam.
//
// A lock word is 0 free, 1 held, 2 held with waiters: an acquirer tries 0 to 1, else swaps in 2
// and sleeps on the word until its swap returns 0; the releaser swaps in 0 and wakes one sleeper
// when the old value was 2.
//
// A condition pairs with a lock: `counts` holds the waiters in its low 16 bits and the pending
// signals in its high 16 bits, and waiters sleep on `sequence`. A waiter adds itself, releases
// the lock, sleeps while the sequence word is unchanged, consumes one signal and retakes the
// lock; a broadcast sets the signals to the number of waiters, advances the sequence word and
// wakes the difference. Callers re-check their predicate in a loop.
#pragma once

#include <atomic>
#include <cstdint>

#include "app/base/io.h"

namespace app {

struct FutexCondition {
  std::atomic<std::uint32_t> counts{0};
  std::atomic<std::uint32_t> sequence{0};
};

void lockFutexWord(IoInterface io, std::atomic<std::uint32_t>& word) noexcept;
void unlockFutexWord(IoInterface io, std::atomic<std::uint32_t>& word) noexcept;

// With `lock` held: sleeps until a broadcast, then holds `lock` again.
void waitFutexCondition(IoInterface io, std::atomic<std::uint32_t>& lock, FutexCondition& condition) noexcept;
// Wakes every waiter registered so far. Callers hold the paired lock.
void notifyAllWaiters(IoInterface io, FutexCondition& condition) noexcept;

// RAII over a lock word.
class FutexGuard {
 public:
  FutexGuard(IoInterface io, std::atomic<std::uint32_t>& word) noexcept : io_(io), word_(word) {
    lockFutexWord(io_, word_);
  }
  FutexGuard(const FutexGuard&) = delete;
  FutexGuard& operator=(const FutexGuard&) = delete;
  ~FutexGuard() {
    if (held_) unlockFutexWord(io_, word_);
  }
  void unlock() noexcept {
    if (held_) unlockFutexWord(io_, word_);
    held_ = false;
  }
  void lock() noexcept {
    if (!held_) lockFutexWord(io_, word_);
    held_ = true;
  }
  void wait(FutexCondition& condition) noexcept { waitFutexCondition(io_, word_, condition); }

 private:
  IoInterface io_;
  std::atomic<std::uint32_t>& word_;
  bool held_ = true;
};

}  // namespace app
