#include "engine/support/abort_wake.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>

namespace engine::support {
namespace {

// The registered watches: an intrusive list, so that registering never allocates.
std::mutex gWatchesLock;
AbortWakeWatch* gWatches = nullptr;

}  // namespace

AbortWakeWatch::AbortWakeWatch() noexcept {
  fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd_ < 0) return;
  std::lock_guard lock(gWatchesLock);
  next_ = gWatches;
  if (next_ != nullptr) next_->previous_ = this;
  gWatches = this;
}

AbortWakeWatch::~AbortWakeWatch() {
  if (fd_ < 0) return;
  {
    std::lock_guard lock(gWatchesLock);
    if (previous_ != nullptr) {
      previous_->next_ = next_;
    } else {
      gWatches = next_;
    }
    if (next_ != nullptr) next_->previous_ = previous_;
  }
  ::close(fd_);
}

void AbortWakeWatch::drain() noexcept {
  if (fd_ < 0) return;
  std::uint64_t count = 0;
  // Non-blocking: EAGAIN when there was nothing to drain.
  (void)!::read(fd_, &count, sizeof count);
}

void wakeAbortWaiters() noexcept {
  std::lock_guard lock(gWatchesLock);
  for (AbortWakeWatch* w = gWatches; w != nullptr; w = w->next_) {
    const std::uint64_t one = 1;
    // A counter at its limit is readable already: a failed write loses nothing.
    (void)!::write(w->fd_, &one, sizeof one);
  }
}

}  // namespace engine::support
