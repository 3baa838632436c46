// runSnapshotOperation: the small arithmetic decisions of frame profiling and of the runtime
// snapshot in one place (clamped picks, ranges, node-state bits, the profile ring push and its
// statistics, saturating durations), so that one optional extension hook could take all of them
// over: with a hook set, the hook answers every operation (operation 283) and its answer is
// checked; a broken answer ends the process.
//
// Hook request, 104 + 4n bytes (n samples, at most 128: "snapshot sample budget exceeded"):
// u16 283 at 0, u8 operation at 2, u8 0 at 3, u32 flags word at 4, the words a to h (u64) at 8 to
// 71, f32 value at 72, the pairs first, second, third (two f32 each) at 76, 84 and 92, four zero
// bytes at 100, then the n samples (u32) from 104.
// Hook answer, exactly 104 bytes ("invalid compiled snapshot response"): u8 flags at 0, zero
// bytes 1 to 7, r0 to r4 (u64) at 8 to 47, three reserved zero u64 at 48 to 71, the geometry
// (two f32 pairs) at 72 to 87, sixteen reserved zero bytes at 88 to 103.
//
// Pure functions of their query; the statistics sort a stack copy of at most 128 samples.
#pragma once

#include <cstdint>

#include "ui/runtime/host_descriptor.h"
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
  PlatformError status;  // always Success: a broken hook answer ends the process
};

inline constexpr std::uint16_t kSnapshotHookOperation = 283;
inline constexpr std::size_t kSnapshotRequestHeadBytes = 104;
inline constexpr std::size_t kSnapshotAnswerBytes = 104;

// Operations 0 to 16; a code above 16 answers like 8 (all zero). hook: the snapshot hook or null.
[[nodiscard]] SnapshotResult runSnapshotOperation(ExtensionHook hook, std::uint32_t operation,
                                                  const SnapshotQuery& query) noexcept;

// CLOCK_MONOTONIC in nanoseconds; 0 when the clock cannot be read.
[[nodiscard]] std::uint64_t readMonotonicClock() noexcept;

}  // namespace ui
