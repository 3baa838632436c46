#include "app/oauth/exchange_guard.h"

#include <cerrno>
#include <ctime>
#include <new>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/http/client.h"
#include "platform/thread/thread_name.h"

namespace app::oauth {
namespace {

// Only the guard's own wake carries this bit, so the wake that stops the guard does not
// disturb other waiters of the caller's word more than a spurious wake-up would.
constexpr std::uint32_t kGuardBit = 0x4000'0000u;

void waitUntil(const std::atomic<std::uint32_t>* word, std::uint64_t deadlineNs) noexcept {
  timespec until{};
  until.tv_sec = static_cast<time_t>(deadlineNs / 1'000'000'000u);
  until.tv_nsec = static_cast<long>(deadlineNs % 1'000'000'000u);
  // FUTEX_WAIT_BITSET takes an absolute time on CLOCK_MONOTONIC; it returns at once when the
  // word is no longer 0, and on a wake, a signal or the deadline.
  syscall(SYS_futex, reinterpret_cast<const std::uint32_t*>(word), FUTEX_WAIT_BITSET_PRIVATE, 0u, &until, nullptr,
          FUTEX_BITSET_MATCH_ANY);
}

void wakeGuard(const std::atomic<std::uint32_t>* word) noexcept {
  syscall(SYS_futex, reinterpret_cast<const std::uint32_t*>(word), FUTEX_WAKE_BITSET_PRIVATE, INT32_MAX, nullptr,
          nullptr, kGuardBit);
}

}  // namespace

std::uint64_t monotonicNowNs() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

ExchangeGuard::ExchangeGuard(const std::atomic<std::uint32_t>* cancelWord, std::uint64_t deadlineNs)
    : cancelWord_(cancelWord), deadlineNs_(deadlineNs) {
  // A thread the system cannot start is a shortage of its resources, and nothing has been sent.
  if (!thread_.startOver<&ExchangeGuard::run>(*this)) throw std::bad_alloc();
  platform::nameThread(thread_.native_handle(), "orv-oauth-guard");
}

ExchangeGuard::~ExchangeGuard() { (void)finish(); }

bool ExchangeGuard::claim(GuardEvent e) noexcept {
  std::uint32_t none = 0;
  return event_.compare_exchange_strong(none, static_cast<std::uint32_t>(e), std::memory_order_acq_rel);
}

void ExchangeGuard::cutArmed() noexcept {
  openAbort_.store(true, std::memory_order_release);
  std::lock_guard lock(mutex_);
  if (request_ != nullptr) request_->cut();
}

bool ExchangeGuard::arm(platform::http::Request* request) noexcept {
  std::lock_guard lock(mutex_);
  request_ = request;
  const GuardEvent e = first();
  if (e == GuardEvent::Deadline || e == GuardEvent::Cancelled) {
    if (request_ != nullptr) request_->cut();
    return false;
  }
  return true;
}

void ExchangeGuard::run() noexcept {
  struct Exit {
    std::atomic<std::uint32_t>& flag;
    ~Exit() {
      flag.store(1, std::memory_order_release);
      syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&flag), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
  } exit{exited_};
  const std::atomic<std::uint32_t>* word = cancelWord_ != nullptr ? cancelWord_ : &ownWord_;
  for (;;) {
    if (event_.load(std::memory_order_acquire) != 0) return;
    if (cancelWord_ != nullptr && cancelWord_->load(std::memory_order_acquire) != 0) {
      if (claim(GuardEvent::Cancelled)) cutArmed();
      return;
    }
    if (monotonicNowNs() >= deadlineNs_) {
      if (claim(GuardEvent::Deadline)) cutArmed();
      return;
    }
    waitUntil(word, deadlineNs_);
  }
}

GuardEvent ExchangeGuard::finish() noexcept {
  (void)claim(GuardEvent::Finished);
  if (thread_.joinable()) {
    // The guard may be between its check of the event and its wait, so one wake can be lost:
    // wake again every millisecond until it has left its loop.
    const timespec step{0, 1'000'000};
    while (exited_.load(std::memory_order_acquire) == 0) {
      wakeGuard(cancelWord_ != nullptr ? cancelWord_ : &ownWord_);
      syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&exited_), FUTEX_WAIT_PRIVATE, 0u, &step, nullptr, 0);
    }
    thread_.join();
  }
  std::lock_guard lock(mutex_);
  request_ = nullptr;
  return first();
}

}  // namespace app::oauth
