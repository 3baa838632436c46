/*
 * Records phase durations and trace records into a store the caller owns, and condenses the
 * durations into one row per phase. The arithmetic for counts, slots, totals and percentiles is
 * left to runSnapshotOperation, which gets the store's hook; this code stores the answers. Nothing
 * is recorded until setFrameProfiling has set bit 0 of enabled.
 */
#include "ui/runtime/frame_profile.h"

#include <algorithm>

#include "ui/runtime/snapshot_operation.h"

namespace ui {
namespace {

// The order must match the kProfile indexes, since a phase number is used directly as the position
// here.
constexpr std::string_view kPhaseNames[kFrameProfilePhaseCount] = {
    "rebuild", "layout", "reconcile", "emit", "a11y", "plan", "patch", "encode", "present", "host_decode",
    "host_draw", "interval"};

bool active(const FrameProfileStore& store) noexcept { return (store.enabled & 1) != 0; }

}  // namespace

std::string_view frameProfilePhaseName(std::size_t phase) noexcept {
  return phase < kFrameProfilePhaseCount ? kPhaseNames[phase] : std::string_view();
}

void recordProfileSample(FrameProfileStore& store, std::uint32_t phase, std::uint64_t durationNs) noexcept {
  if (!active(store)) return;
  // Phase 16 wraps to 0 and is recorded there, while 28 becomes 12 and is dropped.
  const std::uint32_t index = phase % 16;
  if (index >= kFrameProfilePhaseCount) return;
  // The ring push is snapshot operation 6: new count, next slot, total and the sample in µs.
  SnapshotQuery q{};
  q.a = durationNs, q.b = store.counts[index], q.c = store.next[index], q.d = store.totals[index];
  q.flags = 1;
  const SnapshotResult r = runSnapshotOperation(store.hook, 6, q);
  // The slot is written before next is replaced below; the other way round the sample would land
  // one slot too far.
  store.rings[index][store.next[index] % kFrameProfileRingSize] = static_cast<std::uint32_t>(r.r[3]);
  store.counts[index] = static_cast<std::uint16_t>(r.r[0]);
  store.next[index] = static_cast<std::uint16_t>(r.r[1]);
  store.totals[index] = r.r[2];
}

std::uint64_t recordProfileSpan(FrameProfileStore& store, std::uint8_t spanKind, std::uint32_t phase,
                                std::uint64_t startNs, std::uint64_t endNs) noexcept {
  if (!active(store)) return store.traceIndex;
  recordProfileSample(store, phase, endNs > startNs ? endNs - startNs : 0);
  // Sampling needs only bit 0, tracing the exact value 1: with enabled at 3 the sample above is
  // kept but no trace record is written.
  if (store.enabled != 1) return store.traceIndex;
  const std::uint64_t at = store.traceIndex;
  // traceIndex keeps counting and only the slot wraps: record 70 goes to slot 6, over record 6.
  // The caller gets 70.
  store.traces[at % kProfileTraceRingSize] = {startNs, endNs, kTraceRecordSpan, spanKind, 0, 0};
  store.traceIndex = at + 1;
  return at;
}

void appendTraceEvent(FrameProfileStore& store, std::uint8_t channel, std::uint64_t value) noexcept {
  if (store.enabled != 1) return;
  const std::uint64_t at = store.traceIndex;
  store.traces[at % kProfileTraceRingSize] = {0, 0, kTraceRecordEvent, 0, channel, value};
  store.traceIndex = at + 1;
}

void setFrameProfiling(FrameProfileStore& store, bool enabled) noexcept {
  if (enabled) {
    // Operation 8 answers the reset values (all zero) of every phase.
    for (std::size_t phase = 0; phase < kFrameProfilePhaseCount; ++phase) {
      // The rings keep their old samples; the zero counts mark them as no longer valid.
      const SnapshotResult r = runSnapshotOperation(store.hook, 8, SnapshotQuery{});
      store.counts[phase] = static_cast<std::uint16_t>(r.r[0]);
      store.next[phase] = static_cast<std::uint16_t>(r.r[1]);
      store.totals[phase] = r.r[2];
    }
    store.traceIndex = 0;
    store.enabled |= 1;
  } else {
    // Only bit 0 changes, here and when switching on, so the other flag bits survive.
    store.enabled = static_cast<std::uint8_t>(store.enabled & ~1u);
  }
}

FrameProfileStatistics summariseFrameProfile(const FrameProfileStore& store,
                                             FrameProfilePhaseStats (&rows)[kFrameProfilePhaseCount]) noexcept {
  if (!active(store)) return {nullptr, 0, false};
  for (std::size_t phase = 0; phase < kFrameProfilePhaseCount; ++phase) {
    FrameProfilePhaseStats& row = rows[phase];
    // Operation 7: nearest-rank percentiles and the maximum of the ring, and the phase's total.
    SnapshotQuery q{};
    q.a = std::min<std::size_t>(store.counts[phase], kFrameProfileRingSize);
    q.b = store.totals[phase];
    q.samples = store.rings[phase];
    q.sampleCount = kFrameProfileRingSize;
    const SnapshotResult r = runSnapshotOperation(store.hook, 7, q);
    // Answers 2, 3 and 4 are the median, 90th percentile and maximum; answer 1, the total, goes
    // last because n is the row's last field.
    row = {kPhaseNames[phase], r.r[2], r.r[3], r.r[4], r.r[1]};
  }
  // The result points into the caller's rows, so they must outlive it.
  return {rows, kFrameProfilePhaseCount, true};
}

}  // namespace ui
