#include "ui/runtime/snapshot_operation.h"

#include <gtest/gtest.h>

namespace ui {
namespace {

SnapshotQuery words(std::uint64_t a, std::uint64_t b, std::uint32_t flags) {
  SnapshotQuery q{};
  q.a = a, q.b = b, q.flags = flags;
  return q;
}

TEST(SnapshotOperation, ArithmeticOperations) {
  EXPECT_EQ(runSnapshotOperation(nullptr, 10, words(50, 20, 0)).r[0], 0u);  // end before start
  EXPECT_EQ(runSnapshotOperation(nullptr, 10, words(20, 50, 0)).r[0], 30u);
  SnapshotQuery range = words(5'000'000'000, 3, 1);
  range.c = 7, range.d = 1ull << 40;
  const SnapshotResult r = runSnapshotOperation(nullptr, 3, range);
  EXPECT_EQ(r.r[0], 4'294'967'295u);
  EXPECT_EQ(r.r[1], 3u);
  EXPECT_EQ(r.r[3], 4'294'967'295u);
  EXPECT_EQ(r.r[4], 4'294'967'295u);
  EXPECT_EQ(r.flags, 1);
  EXPECT_EQ(runSnapshotOperation(nullptr, 3, words(1, 2, 0)).r[0], 0u);
  EXPECT_EQ(runSnapshotOperation(nullptr, 0, words(9, 4, 1)).r[0], 4u);
  EXPECT_EQ(runSnapshotOperation(nullptr, 13, words(9, 0, 1)).flags, 1);
  EXPECT_EQ(runSnapshotOperation(nullptr, 1, words(4, 4, 3)).flags, 1);
  EXPECT_EQ(runSnapshotOperation(nullptr, 1, words(4, 4, 1)).flags, 0);
  EXPECT_EQ(runSnapshotOperation(nullptr, 4, words(10, 25, 0)).r[0], 15u);
  EXPECT_EQ(runSnapshotOperation(nullptr, 4, words(0, 25, 0)).r[0], 0u);
  EXPECT_EQ(runSnapshotOperation(nullptr, 5, words(0, 0, 0x1A5)).flags, 0xA5);
}

TEST(SnapshotOperation, NodeStateBits) {
  SnapshotQuery q = words(0, 0, 2 | 0x40);
  q.value = 0.5f;
  q.g = 17;
  EXPECT_EQ(runSnapshotOperation(nullptr, 2, q).flags & 1, 1);
  q.g = 21;
  EXPECT_EQ(runSnapshotOperation(nullptr, 2, q).flags & 1, 0);
  q.g = 12;
  q.value = 0.49f;
  EXPECT_EQ(runSnapshotOperation(nullptr, 2, q).flags & 1, 0);
  SnapshotQuery p = words(7, 7, 0x30 | 0x400);
  p.c = 7, p.e = 3, p.f = 9;
  p.first = {1, 2}, p.second = {30, 40}, p.third = {10, 20};
  const SnapshotResult r = runSnapshotOperation(nullptr, 2, p);
  EXPECT_EQ(r.flags, 2 | 4 | 8 | 32);
  EXPECT_EQ(r.r[0], 3u);
  EXPECT_FLOAT_EQ(r.geometry[0].x, 11);
  EXPECT_FLOAT_EQ(r.geometry[0].y, 22);
  EXPECT_FLOAT_EQ(r.geometry[1].x, 30);
}

TEST(SnapshotOperation, RingPushAndStatistics) {
  SnapshotQuery push = words(4'294'967'296'000, 128, 1);
  push.c = 127, push.d = 500;
  const SnapshotResult r = runSnapshotOperation(nullptr, 6, push);
  EXPECT_EQ(r.r[0], 128u);
  EXPECT_EQ(r.r[1], 0u);
  EXPECT_EQ(r.r[2], 501u);
  EXPECT_EQ(r.r[3], 4'294'967'295u);
  const std::uint32_t samples[10] = {10, 1, 9, 2, 8, 3, 7, 4, 6, 5};
  SnapshotQuery stats = words(10, 77, 0);
  stats.samples = samples;
  stats.sampleCount = 10;
  const SnapshotResult s = runSnapshotOperation(nullptr, 7, stats);
  EXPECT_EQ(s.r[0], 10u);
  EXPECT_EQ(s.r[1], 77u);
  EXPECT_EQ(s.r[2], 5u);
  EXPECT_EQ(s.r[3], 9u);
  EXPECT_EQ(s.r[4], 10u);
  const std::uint32_t zeros[3] = {0, 0, 4};
  SnapshotQuery any{};
  any.samples = zeros;
  any.sampleCount = 2;
  EXPECT_EQ(runSnapshotOperation(nullptr, 9, any).flags, 0);
  any.sampleCount = 3;
  EXPECT_EQ(runSnapshotOperation(nullptr, 9, any).flags, 1);
  static const int hook = 0;
  EXPECT_EQ(runSnapshotOperation(&hook, 10, words(1, 2, 0)).status, PlatformError::UnsupportedService);
  EXPECT_NE(readMonotonicClock(), 0u);
}

}  // namespace
}  // namespace ui
