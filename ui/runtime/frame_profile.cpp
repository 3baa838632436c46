#include "ui/runtime/frame_profile.h"

#include <algorithm>

namespace ui {
namespace {

constexpr std::string_view kPhaseNames[kFrameProfilePhaseCount] = {
    "rebuild", "layout", "reconcile", "emit", "a11y", "plan", "patch", "encode", "present", "host_decode",
    "host_draw", "interval"};

bool active(const FrameProfileStore& store) noexcept { return (store.enabled & 1) != 0 && store.hook == nullptr; }

// The element at rank ceil(percent n / 100), counted from 1, of the sorted samples.
std::uint64_t nearestRank(const std::uint32_t* sorted, std::size_t n, std::size_t percent) noexcept {
  const std::size_t rank = (percent * n + 99) / 100;
  return sorted[rank == 0 ? 0 : rank - 1];
}

}  // namespace

std::string_view frameProfilePhaseName(std::size_t phase) noexcept {
  return phase < kFrameProfilePhaseCount ? kPhaseNames[phase] : std::string_view();
}

void recordProfileSample(FrameProfileStore& store, std::uint32_t phase, std::uint64_t durationNs) noexcept {
  if (!active(store)) return;
  const std::uint32_t index = phase % 16;
  if (index >= kFrameProfilePhaseCount) return;
  const std::uint64_t micros = std::min<std::uint64_t>(durationNs / 1000, 0xFFFF'FFFFu);
  store.rings[index][store.next[index]] = static_cast<std::uint32_t>(micros);
  store.next[index] = static_cast<std::uint16_t>((store.next[index] + 1) % kFrameProfileRingSize);
  if (store.counts[index] < kFrameProfileRingSize) ++store.counts[index];
  ++store.totals[index];
}

void setFrameProfiling(FrameProfileStore& store, bool enabled) noexcept {
  if (enabled) {
    std::fill(std::begin(store.totals), std::end(store.totals), 0);
    std::fill(std::begin(store.counts), std::end(store.counts), 0);
    std::fill(std::begin(store.next), std::end(store.next), 0);
    store.enabled |= 1;
  } else {
    store.enabled = static_cast<std::uint8_t>(store.enabled & ~1u);
  }
}

FrameProfileStatistics summariseFrameProfile(const FrameProfileStore& store,
                                             FrameProfilePhaseStats (&rows)[kFrameProfilePhaseCount]) noexcept {
  if (!active(store)) return {nullptr, 0, false};
  for (std::size_t phase = 0; phase < kFrameProfilePhaseCount; ++phase) {
    FrameProfilePhaseStats& row = rows[phase];
    row = {kPhaseNames[phase], 0, 0, 0, store.totals[phase]};
    const std::size_t n = std::min<std::size_t>(store.counts[phase], kFrameProfileRingSize);
    if (n == 0) continue;
    std::uint32_t sorted[kFrameProfileRingSize];
    std::copy(store.rings[phase], store.rings[phase] + n, sorted);
    std::sort(sorted, sorted + n);
    row.p50 = nearestRank(sorted, n, 50);
    row.p90 = nearestRank(sorted, n, 90);
    row.max = sorted[n - 1];
  }
  return {rows, kFrameProfilePhaseCount, true};
}

}  // namespace ui
