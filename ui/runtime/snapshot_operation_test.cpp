#include "ui/runtime/snapshot_operation.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "ui/runtime/frame_profile.h"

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
  EXPECT_NE(readMonotonicClock(), 0u);
}

// A test extension answering the built-in rules: it reads the query back from the request at
// the documented offsets and writes the built-in result at the documented answer offsets. With
// gTamper set it then overwrites one answer byte range.
std::size_t gTamperAt = 0;
std::string gTamper;
std::size_t gReport = kSnapshotAnswerBytes;
std::size_t gRequestLength = 0;
std::size_t builtinSnapshotHook(const void* request, std::size_t length, void* answer, std::size_t capacity) {
  const auto* r = static_cast<const std::uint8_t*>(request);
  gRequestLength = length;
  std::uint16_t code;
  std::memcpy(&code, r, 2);
  if (code != kSnapshotHookOperation || r[3] != 0 || capacity != kSnapshotAnswerBytes) return 0;
  SnapshotQuery q{};
  std::memcpy(&q.flags, r + 4, 4);
  std::uint64_t w[8];
  std::memcpy(w, r + 8, sizeof w);
  q.a = w[0], q.b = w[1], q.c = w[2], q.d = w[3], q.e = w[4], q.f = w[5], q.g = w[6], q.h = w[7];
  std::memcpy(&q.value, r + 72, 4);
  std::memcpy(&q.first, r + 76, 8);
  std::memcpy(&q.second, r + 84, 8);
  std::memcpy(&q.third, r + 92, 8);
  q.samples = reinterpret_cast<const std::uint32_t*>(r + kSnapshotRequestHeadBytes);
  q.sampleCount = (length - kSnapshotRequestHeadBytes) / 4;
  const SnapshotResult out = runSnapshotOperation(nullptr, r[2], q);
  auto* a = static_cast<std::uint8_t*>(answer);
  std::memset(a, 0, kSnapshotAnswerBytes);
  a[0] = out.flags;
  std::memcpy(a + 8, out.r, sizeof out.r);
  std::memcpy(a + 72, out.geometry, sizeof out.geometry);
  if (!gTamper.empty()) std::memcpy(a + gTamperAt, gTamper.data(), gTamper.size());
  return gReport;
}

class SnapshotHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    gTamper.clear();
    gReport = kSnapshotAnswerBytes;
  }
};

std::string u64Bytes(std::uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }

TEST_F(SnapshotHookTest, AHookAnsweringTheBuiltInRulesGivesTheBuiltInResults) {
  const std::uint32_t samples[10] = {10, 1, 9, 2, 8, 3, 7, 4, 6, 5};
  SnapshotQuery node = words(3, 3, 0x7B2);
  node.c = 3, node.e = 2, node.f = 9, node.g = 12, node.value = 0.75f;
  node.first = {1, 2}, node.second = {3, 4}, node.third = {10, 20};
  SnapshotQuery stats = words(10, 77, 0);
  stats.samples = samples, stats.sampleCount = 10;
  SnapshotQuery range = words(5'000'000'000, 3, 1);
  range.c = 7, range.d = 9;
  struct Case { std::uint32_t operation; SnapshotQuery query; };
  const Case cases[] = {{0, words(9, 4, 1)}, {1, words(4, 4, 3)}, {2, node},  {3, range},
                        {4, words(10, 25, 0)}, {5, words(0, 0, 0x105)}, {6, words(5'500, 127, 1)},
                        {7, stats}, {8, words(1, 2, 3)}, {9, stats}, {10, words(20, 50, 0)}, {16, words(1, 1, 1)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    const SnapshotResult want = runSnapshotOperation(nullptr, c.operation, c.query);
    const SnapshotResult got = runSnapshotOperation(builtinSnapshotHook, c.operation, c.query);
    EXPECT_EQ(got.status, PlatformError::Success);
    EXPECT_EQ(got.flags, want.flags);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(got.r[i], want.r[i]) << "r" << i;
    EXPECT_EQ(got.geometry[0].x, want.geometry[0].x);
    EXPECT_EQ(got.geometry[0].y, want.geometry[0].y);
    EXPECT_EQ(got.geometry[1].x, want.geometry[1].x);
    EXPECT_EQ(got.geometry[1].y, want.geometry[1].y);
    EXPECT_EQ(gRequestLength, kSnapshotRequestHeadBytes + 4 * (c.query.samples ? c.query.sampleCount : 0));
  }
  EXPECT_EQ(runSnapshotOperation(nullptr, 2, node).geometry[0].x, 11.0f);  // the geometry travels
}

TEST_F(SnapshotHookTest, TheProfileRingAndStatisticsGoThroughTheHook) {
  FrameProfileStore plain{}, hooked{};
  hooked.hook = builtinSnapshotHook;
  setFrameProfiling(plain, true);
  setFrameProfiling(hooked, true);
  for (std::uint64_t i = 1; i <= 130; ++i) {
    recordProfileSample(plain, kProfileLayout, i * 1'000);
    recordProfileSample(hooked, kProfileLayout, i * 1'000);
  }
  EXPECT_EQ(gRequestLength, kSnapshotRequestHeadBytes);  // a ring push carries no samples
  FrameProfilePhaseStats a[kFrameProfilePhaseCount], b[kFrameProfilePhaseCount];
  ASSERT_TRUE(summariseFrameProfile(plain, a).enabled);
  ASSERT_TRUE(summariseFrameProfile(hooked, b).enabled);
  EXPECT_EQ(gRequestLength, kSnapshotRequestHeadBytes + 4 * 128);
  for (std::size_t p = 0; p < kFrameProfilePhaseCount; ++p) {
    EXPECT_EQ(a[p].p50, b[p].p50);
    EXPECT_EQ(a[p].p90, b[p].p90);
    EXPECT_EQ(a[p].max, b[p].max);
    EXPECT_EQ(a[p].n, b[p].n);
  }
  EXPECT_EQ(b[kProfileLayout].n, 130u);
  EXPECT_EQ(b[kProfileLayout].max, 130u);
}

TEST_F(SnapshotHookTest, ABrokenAnswerEndsTheProcessWithItsText) {
  const std::uint32_t samples[4] = {1, 2, 3, 4};
  SnapshotQuery stats = words(4, 4, 0);
  stats.samples = samples, stats.sampleCount = 4;
  SnapshotQuery node = words(0, 0, 0);
  node.f = 9;
  struct Case { std::uint32_t operation; SnapshotQuery query; std::size_t at; std::string bytes; std::size_t report;
                const char* text; };
  const Case cases[] = {
      {7, stats, 24, u64Bytes(5), 104, "^invalid compiled profile statistics\n"},  // p50 above p90
      {7, stats, 8, u64Bytes(129), 104, "^invalid compiled profile statistics\n"},
      {1, words(0, 0, 0), 0, std::string(1, '\x02'), 104, "^invalid compiled snapshot flags\n"},
      {5, words(0, 0, 0), 0, std::string(1, '\x08'), 104, "^invalid compiled snapshot flags\n"},
      {2, node, 0, std::string(1, '\x40'), 104, "^invalid compiled snapshot flags\n"},
      {0, words(9, 4, 1), 16, u64Bytes(1), 104, "^invalid compiled snapshot reserved word\n"},
      {0, words(9, 4, 1), 56, u64Bytes(1), 104, "^invalid compiled snapshot reserved word\n"},
      {1, words(0, 0, 0), 72, std::string(1, '\x01'), 104, "^invalid compiled snapshot reserved geometry\n"},
      {0, words(9, 4, 1), 8, u64Bytes(5), 104, "^invalid compiled snapshot capacity\n"},
      {13, words(9, 4, 1), 8, u64Bytes(5), 104, "^invalid compiled snapshot capacity\n"},  // past the room
      {2, node, 0, std::string(1, '\x24'), 104, "^invalid compiled snapshot parent\n"},  // bit 5 without w bit 10
      {3, words(1, 1, 1), 8, u64Bytes(1ull << 32), 104, "^invalid compiled snapshot range\n"},
      {6, words(1, 1, 1), 16, u64Bytes(128), 104, "^invalid compiled profile ring\n"},
      {4, words(0, 0, 0), 1, std::string(1, '\x01'), 104, "^invalid compiled snapshot response\n"},
      {4, words(0, 0, 0), 0, "", 103, "^invalid compiled snapshot response\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    gTamperAt = c.at;
    gTamper = c.bytes;
    gReport = c.report;
    EXPECT_DEATH((void)runSnapshotOperation(builtinSnapshotHook, c.operation, c.query), c.text);
  }
  gTamper.clear();
  gReport = kSnapshotAnswerBytes;
  const std::uint32_t many[129] = {};
  SnapshotQuery over = words(129, 0, 0);
  over.samples = many, over.sampleCount = 129;
  EXPECT_DEATH((void)runSnapshotOperation(builtinSnapshotHook, 7, over), "^snapshot sample budget exceeded\n");
}

}  // namespace
}  // namespace ui
