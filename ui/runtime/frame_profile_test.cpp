/*
 * Feeds samples, spans and events into a profile store and checks what comes back, partly through
 * the summary rows and partly through the store's own rings, totals and trace slots. Times go in
 * as nanoseconds and are kept as microseconds. Each test builds its own store, so no state passes
 * between tests. A new store is off, and recording starts only after setFrameProfiling switches it
 * on.
 */
#include "ui/runtime/frame_profile.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace ui {
namespace {

// Percentiles and max are in microseconds and describe the samples still in the ring, while n
// counts every sample since profiling was switched on, so n can exceed the ring's size.
struct Summary {
  std::uint64_t p50, p90, max, n;
  bool operator==(const Summary&) const = default;
};

// Needs a store that is switched on, as the two checks fail otherwise. The figures are copied out
// because rows is a local buffer. phase indexes it directly and must be below
// kFrameProfilePhaseCount.
Summary summarise(const FrameProfileStore& store, std::size_t phase) {
  FrameProfilePhaseStats rows[kFrameProfilePhaseCount];
  const FrameProfileStatistics stats = summariseFrameProfile(store, rows);
  EXPECT_TRUE(stats.enabled);
  EXPECT_EQ(stats.rowCount, 12u);
  return {rows[phase].p50, rows[phase].p90, rows[phase].max, rows[phase].n};
}

// Nearest rank picks an existing sample and never interpolates. For 5, 1, 3 the sorted order is 1,
// 3, 5: rank ceil(0.5 * 3) = 2 gives 3, and rank ceil(0.9 * 3) = 3 gives 5.
TEST(FrameProfile, NearestRankPercentilesOfTheRing) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> microseconds;
    Summary want;
  };
  const Case kCases[] = {
      {"none", {}, {0, 0, 0, 0}},
      {"one", {7}, {7, 7, 7, 1}},
      {"5 1 3", {5, 1, 3}, {3, 5, 5, 3}},
      {"1 to 10", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {5, 9, 10, 10}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_unique<FrameProfileStore>();
    setFrameProfiling(*store, true);
    for (std::uint64_t us : c.microseconds) recordProfileSample(*store, 3, us * 1000);
    EXPECT_EQ(summarise(*store, 3), c.want);
    // Phase 2 received nothing, so this shows that samples stay in their own phase and that an
    // empty phase reports zeros.
    EXPECT_EQ(summarise(*store, 2), (Summary{0, 0, 0, 0}));
  }
}

TEST(FrameProfile, RingKeepsTheLast128AndTheTotalCountsAll) {
  auto store = std::make_unique<FrameProfileStore>();
  setFrameProfiling(*store, true);
  // 0 is overwritten by the 129th sample; the window then holds 1 to 128.
  for (std::uint64_t us = 0; us <= 128; ++us) recordProfileSample(*store, 16 + 11, us * 1000);  // 27 % 16 = 11
  // The count stops at the ring's 128 slots, while next is the slot to be written next: 129 % 128
  // = 1.
  EXPECT_EQ(store->counts[11], 128);
  EXPECT_EQ(store->next[11], 1);
  // Over 1 to 128, p50 is rank 64 and p90 is rank ceil(115.2) = 116. Only n still includes the
  // overwritten sample.
  EXPECT_EQ(summarise(*store, 11), (Summary{64, 116, 128, 129}));
  EXPECT_EQ(frameProfilePhaseName(11), "interval");
}

TEST(FrameProfile, MicrosecondsTruncateAndSaturate) {
  auto store = std::make_unique<FrameProfileStore>();
  setFrameProfiling(*store, true);
  recordProfileSample(*store, 0, 999);
  // Divided by 1000 this is 4294967296, one more than 32 bits hold, so it is stored as the largest
  // value instead of wrapping to 0.
  recordProfileSample(*store, 1, 4'294'967'296'000ull);
  recordProfileSample(*store, 12, 5000);  // no phase 12: nothing
  EXPECT_EQ(store->rings[0][0], 0u);
  EXPECT_EQ(store->rings[1][0], 4'294'967'295u);
  // A sample that truncates to 0 microseconds still counts as a sample.
  EXPECT_EQ(summarise(*store, 0).n, 1u);
  for (std::size_t p = 2; p < kFrameProfilePhaseCount; ++p) EXPECT_EQ(store->totals[p], 0u);
}

TEST(FrameProfile, OffRecordsNothingAndEnablingAgainResets) {
  auto store = std::make_unique<FrameProfileStore>();
  recordProfileSample(*store, 0, 5000);
  EXPECT_EQ(store->totals[0], 0u);
  FrameProfilePhaseStats rows[kFrameProfilePhaseCount];
  const FrameProfileStatistics off = summariseFrameProfile(*store, rows);
  // The caller's buffer is not handed back while profiling is off, so a reader must look at
  // enabled or rowCount before using rows.
  EXPECT_EQ(off.rows, nullptr);
  EXPECT_EQ(off.rowCount, 0u);
  EXPECT_FALSE(off.enabled);

  setFrameProfiling(*store, true);
  recordProfileSample(*store, 0, 5000);
  setFrameProfiling(*store, false);
  recordProfileSample(*store, 0, 6000);
  setFrameProfiling(*store, true);
  // The 5000 sample was recorded but cleared by the second switch-on, and the 6000 one was dropped
  // while off.
  EXPECT_EQ(summarise(*store, 0), (Summary{0, 0, 0, 0}));
}

TEST(FrameProfile, ASpanIsAPhaseSampleAndWhileTracingATraceRecord) {
  auto store = std::make_unique<FrameProfileStore>();
  // The result is the trace index before the call, so 0 comes back both for a refused span and for
  // the first record. Only traceIndex and the totals tell them apart.
  EXPECT_EQ(recordProfileSpan(*store, kSpanPaintWalk, kProfileEmit, 1000, 9000), 0u);
  EXPECT_EQ(store->totals[kProfileEmit], 0u) << "profiling off: nothing";
  EXPECT_EQ(store->traceIndex, 0u);
  setFrameProfiling(*store, true);
  EXPECT_EQ(recordProfileSpan(*store, kSpanPaintWalk, kProfileEmit, 1000, 9000), 0u);
  EXPECT_EQ(recordProfileSpan(*store, kSpanAccessibility, kProfileA11y, 5000, 2000), 1u);
  EXPECT_EQ(store->rings[kProfileEmit][0], 8u);
  EXPECT_EQ(store->rings[kProfileA11y][0], 0u) << "an end before the start lasts 0";
  EXPECT_EQ(store->totals[kProfileA11y], 1u);
  ASSERT_EQ(store->traceIndex, 2u);
  EXPECT_EQ(store->traces[0].recordKind, kTraceRecordSpan);
  EXPECT_EQ(store->traces[0].spanKind, kSpanPaintWalk);
  EXPECT_EQ(store->traces[0].startNs, 1000u);
  EXPECT_EQ(store->traces[0].endNs, 9000u);
  EXPECT_EQ(store->traces[1].spanKind, kSpanAccessibility);
  // Other bits in the profiling flags keep the samples but write no trace record.
  store->enabled = 3;
  EXPECT_EQ(recordProfileSpan(*store, kSpanPaintWalk, kProfileEmit, 0, 1000), 2u);
  EXPECT_EQ(store->totals[kProfileEmit], 2u);
  EXPECT_EQ(store->traceIndex, 2u);
  // Set directly, because going off and on through setFrameProfiling would restart the ring and
  // lose the two records counted below.
  store->enabled = 1;
  for (std::uint64_t i = 0; i < kProfileTraceRingSize; ++i)
    (void)recordProfileSpan(*store, kSpanPaintWalk, kProfileEmit, i, i + 1);
  EXPECT_EQ(store->traceIndex, 2u + kProfileTraceRingSize);
  // traceIndex is not wrapped; only the slot is. Two records came first, so loop step i lands in
  // slot (2 + i) % size, and the last step, size - 1, lands in slot 1.
  EXPECT_EQ(store->traces[1].startNs, kProfileTraceRingSize - 1) << "the ring wraps onto its oldest records";
  setFrameProfiling(*store, false);
  setFrameProfiling(*store, true);
  EXPECT_EQ(store->traceIndex, 0u) << "switching profiling on starts the ring again";
}

// An event record carries its channel and value and no span's fields; once the ring wraps, a
// span written over an event's slot leaves none of the event's fields behind, and an event over
// a span's slot none of the span's.
TEST(FrameProfile, ARecordWrittenOverAnotherKeepsNothingOfIt) {
  auto store = std::make_unique<FrameProfileStore>();
  appendTraceEvent(*store, kTraceChannelPaintError, 7);
  EXPECT_EQ(store->traceIndex, 0u) << "profiling off: nothing";
  setFrameProfiling(*store, true);
  store->enabled = 3;
  appendTraceEvent(*store, kTraceChannelPaintError, 7);
  EXPECT_EQ(store->traceIndex, 0u) << "other bits in the flags: no event either";
  store->enabled = 1;
  appendTraceEvent(*store, kTraceChannelPaintError, 41);
  EXPECT_EQ(recordProfileSpan(*store, kSpanPaintWalk, kProfileEmit, 1000, 9000), 1u);
  // Starts at 2 because the event and the span hold slots 0 and 1. The ring ends exactly full,
  // with nothing overwritten yet.
  for (std::uint64_t i = 2; i < kProfileTraceRingSize; ++i) appendTraceEvent(*store, 9, i);
  ASSERT_EQ(store->traceIndex, kProfileTraceRingSize);
  // A reference into the ring, so it must be read before the next write reuses slot 0.
  const ProfileTraceRecord& first = store->traces[0];
  EXPECT_EQ(first.recordKind, kTraceRecordEvent);
  EXPECT_EQ(first.channel, kTraceChannelPaintError);
  EXPECT_EQ(first.value, 41u);

  EXPECT_EQ(recordProfileSpan(*store, kSpanAccessibility, kProfileA11y, 3000, 5000), kProfileTraceRingSize);
  const ProfileTraceRecord& span = store->traces[0];
  EXPECT_EQ(span.recordKind, kTraceRecordSpan);
  EXPECT_EQ(span.spanKind, kSpanAccessibility);
  EXPECT_EQ(span.startNs, 3000u);
  EXPECT_EQ(span.endNs, 5000u);
  EXPECT_EQ(span.channel, 0) << "the event's channel is gone";
  EXPECT_EQ(span.value, 0u) << "the event's value is gone";

  appendTraceEvent(*store, 5, 12);
  const ProfileTraceRecord& event = store->traces[1];
  EXPECT_EQ(event.recordKind, kTraceRecordEvent);
  EXPECT_EQ(event.channel, 5);
  EXPECT_EQ(event.value, 12u);
  EXPECT_EQ(event.spanKind, 0) << "the span's kind is gone";
  EXPECT_EQ(event.startNs, 0u);
  EXPECT_EQ(event.endNs, 0u);
  EXPECT_EQ(store->traceIndex, kProfileTraceRingSize + 2);
}

}  // namespace
}  // namespace ui
