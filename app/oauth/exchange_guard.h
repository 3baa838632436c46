// The guard of one blocking HTTP exchange: the exchange runs on the calling thread, and a guard
// thread waits on the caller's cancel word (FUTEX_WAIT_BITSET with the absolute CLOCK_MONOTONIC
// deadline) and cuts the request at the deadline or when the word turns non-zero.
//
// One compare-exchange claims the first event (the exchange finished, the deadline, the cancel
// word), so exactly one of them decides; the guard thread is joined before finish() returns, so
// no cut can reach a request after that.
//
//   ExchangeGuard guard(cancelWord, deadlineNs);
//   auto request = client.open(...);
//   if (!guard.arm(request->get())) ... the guard fired while opening: stop ...
//   ... send, receive, read ...
//   GuardEvent first = guard.finish();   // then destroy the request
//
// Before open() has returned there is no request to cut: the guard then raises openAbort(),
// which the HTTP client watches while it connects, so a stalled connect or TLS set-up ends too.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/thread/record_thread.h"

namespace platform::http {
class Request;
}

namespace app::oauth {

enum class GuardEvent : std::uint32_t { None = 0, Finished = 1, Deadline = 2, Cancelled = 3 };

// CLOCK_MONOTONIC in nanoseconds.
[[nodiscard]] std::uint64_t monotonicNowNs() noexcept;

class ExchangeGuard {
 public:
  // cancelWord may be null (no cancellation); deadlineNs is on CLOCK_MONOTONIC. Throws
  // std::bad_alloc when the guard thread cannot be started (its start takes no block of memory,
  // but the system's resources for a thread can run out), before anything is sent.
  ExchangeGuard(const std::atomic<std::uint32_t>* cancelWord, std::uint64_t deadlineNs);
  ExchangeGuard(const ExchangeGuard&) = delete;
  ExchangeGuard& operator=(const ExchangeGuard&) = delete;
  ~ExchangeGuard();  // finish() when not called yet

  // Names the request to cut. False when an event other than Finished already came; the
  // request is then cut at once.
  bool arm(platform::http::Request* request) noexcept;
  // The exchange is over: claims Finished unless another event came first, stops and joins the
  // guard thread and answers the event that came first. Idempotent.
  GuardEvent finish() noexcept;
  // Raised with the deadline or cancel event; hand it to RequestOptions::openAbort so a connect
  // or TLS set-up that stalls ends too.
  [[nodiscard]] const std::atomic<bool>* openAbort() const noexcept { return &openAbort_; }
  // The event claimed so far (None while nothing happened).
  [[nodiscard]] GuardEvent first() const noexcept { return static_cast<GuardEvent>(event_.load(std::memory_order_acquire)); }

 private:
  void run() noexcept;
  bool claim(GuardEvent e) noexcept;
  void cutArmed() noexcept;

  const std::atomic<std::uint32_t>* cancelWord_;
  std::uint64_t deadlineNs_;
  std::atomic<std::uint32_t> event_{0};
  std::atomic<bool> openAbort_{false};
  std::atomic<std::uint32_t> ownWord_{0};  // waited on when the caller gave no cancel word
  std::atomic<std::uint32_t> exited_{0};   // 1 once the guard thread left its loop
  std::mutex mutex_;
  platform::http::Request* request_ = nullptr;
  platform::RecordThread thread_;
};

}  // namespace app::oauth
