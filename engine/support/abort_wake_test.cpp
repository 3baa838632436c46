#include "engine/support/abort_wake.h"

#include <poll.h>

#include <optional>
#include <thread>

#include <gtest/gtest.h>

namespace engine::support {
namespace {

bool readable(const AbortWakeWatch& watch, int timeoutMs) {
  pollfd p{watch.fd(), POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN) != 0;
}

TEST(AbortWake, WakesEveryWatchUntilDrained) {
  AbortWakeWatch first;
  std::optional<AbortWakeWatch> second;
  second.emplace();
  ASSERT_GE(first.fd(), 0);
  ASSERT_GE(second->fd(), 0);
  EXPECT_FALSE(readable(first, 0));
  wakeAbortWaiters();
  EXPECT_TRUE(readable(first, 0));
  EXPECT_TRUE(readable(*second, 0));
  first.drain();
  EXPECT_FALSE(readable(first, 0));
  // A watch that went away is no longer woken; the others still are.
  second.reset();
  {
    AbortWakeWatch third;
    wakeAbortWaiters();
    EXPECT_TRUE(readable(third, 0));
  }
  EXPECT_TRUE(readable(first, 0));
}

TEST(AbortWake, AWakeFromAnotherThreadEndsTheSleep) {
  AbortWakeWatch watch;
  std::thread waker([] { wakeAbortWaiters(); });
  // Ten minutes: only the wake can end the poll within the test's time.
  EXPECT_TRUE(readable(watch, 600000));
  waker.join();
}

}  // namespace
}  // namespace engine::support
