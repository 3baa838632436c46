// runSnapshotOperation: the small arithmetic decisions of frame profiling and of the runtime
// snapshot in one place (clamped picks, ranges, node-state bits, the profile ring push and its
// statistics, saturating durations), so that one optional extension hook could take all of them
// over. The hook exchange is not built yet: with a hook set, every operation answers
// UnsupportedService and an all-zero result.
//
// Pure functions of their query; the statistics sort a stack copy of at most 128 samples.
#pragma once

#include <cstdint>

#include "ui/runtime/platform_error.h"

namespace ui {

inline constexpr std::uint32_t kSnapshotOperationCount = 17;
inline constexpr std::uint64_t kMaxSnapshotSamples = 128;

struct SnapshotPair {
  float x, y;
};

struct SnapshotQuery {
  std::uint64_t a, b, c, d, e, f, g, h;
  const std::uint32_t* samples;
  std::uint64_t sampleCount;
  std::uint32_t flags;
  float value;
  SnapshotPair first, second, third;
};

struct SnapshotResult {
  std::uint64_t r[5];
  SnapshotPair geometry[2];  // operation 2 only
  std::uint8_t flags;
  PlatformError status;  // UnsupportedService while a hook is set
};

// Operations 0 to 16; a code above 16 answers like 8 (all zero).
[[nodiscard]] SnapshotResult runSnapshotOperation(const void* hook, std::uint32_t operation,
                                                  const SnapshotQuery& query) noexcept;

// CLOCK_MONOTONIC in nanoseconds; 0 when the clock cannot be read.
[[nodiscard]] std::uint64_t readMonotonicClock() noexcept;

}  // namespace ui
