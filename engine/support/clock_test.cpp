#include "engine/support/clock.h"

#include <thread>

#include <gtest/gtest.h>

namespace engine::support {
namespace {

TEST(Clock, TickMillisNeverGoesBackwards) {
  std::int64_t last = tickMillis();
  EXPECT_GT(last, 0);
  for (int i = 0; i < 200'000; ++i) {
    const std::int64_t now = tickMillis();
    ASSERT_GE(now, last);
    last = now;
  }
}

TEST(Clock, ClocksAgreeAndAdvance) {
  const Int128 ns = monotonicNanos();
  const std::uint64_t ms = nowMonotonicMs();
  const std::int64_t tick = tickMillis();
  const Int128 nsAfter = monotonicNanos();
  ASSERT_GT(ns, 0);
  // The three are views of one clock: read in turn, each lies between the readings around it.
  EXPECT_LE(ns / 1'000'000, static_cast<Int128>(ms));
  EXPECT_LE(static_cast<std::int64_t>(ms), tick);
  EXPECT_LE(static_cast<Int128>(tick), nsAfter / 1'000'000);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(tickMillis() - tick, 20);
  EXPECT_GE(monotonicNanos() - ns, static_cast<Int128>(20'000'000));
}

}  // namespace
}  // namespace engine::support
