// Frame-profile statistics: while profiling is on, the runtime keeps the durations of the last
// 128 occurrences of each of twelve frame phases, and a snapshot summarises each phase as the
// median, the 90th percentile and the maximum of that window (nearest rank, microseconds) with
// the number of samples recorded since the last reset.
//
// The store sits in the RuntimeState; the frame step records into it and the snapshot capture
// reads it, both on the UI thread. Fixed memory, no allocation: a summary sorts a stack copy of
// at most 128 values per phase.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ui/runtime/host_descriptor.h"

namespace ui {

inline constexpr std::size_t kFrameProfilePhaseCount = 12;
inline constexpr std::size_t kFrameProfileRingSize = 128;

// The phase names in index order: "rebuild" ... "interval".
std::string_view frameProfilePhaseName(std::size_t phase) noexcept;

// Phase indexes, in the order of the names.
inline constexpr std::uint32_t kProfileRebuild = 0, kProfileLayout = 1, kProfileReconcile = 2, kProfileEmit = 3,
                               kProfileA11y = 4, kProfilePlan = 5, kProfilePatch = 6, kProfileEncode = 7,
                               kProfilePresent = 8, kProfileHostDecode = 9, kProfileHostDraw = 10,
                               kProfileInterval = 11;

// While span tracing is on (the profiling flags byte exactly 1) every profiled span also joins
// a ring of the last 64 trace records, as a record of kind 6 with the span's own kind (the paint
// walk's spans are kind 10, the accessibility publication's kind 4).
// A trace event joins the same ring as a record of kind 7 carrying its channel and a value (for
// a failed paint walk, channel 3 and the ring index its span took).
inline constexpr std::size_t kProfileTraceRingSize = 64;
inline constexpr std::uint8_t kTraceRecordSpan = 6, kTraceRecordEvent = 7;
inline constexpr std::uint8_t kSpanPaintWalk = 10, kSpanAccessibility = 4;
inline constexpr std::uint8_t kTraceChannelPaintError = 3;

struct ProfileTraceRecord {
  std::uint64_t startNs, endNs;
  std::uint8_t recordKind;  // kTraceRecordSpan or kTraceRecordEvent
  std::uint8_t spanKind;    // spans
  std::uint8_t channel;     // events
  std::uint64_t value;      // events
};

struct FrameProfileStore {
  // An extension's snapshot hook: when set, the ring pushes and statistics are its answers.
  ExtensionHook hook;
  std::uint64_t totals[kFrameProfilePhaseCount];  // samples since the last reset
  std::uint32_t rings[kFrameProfilePhaseCount][kFrameProfileRingSize];  // whole microseconds
  std::uint16_t counts[kFrameProfilePhaseCount];  // valid samples in the ring, 0 to 128
  std::uint16_t next[kFrameProfilePhaseCount];    // next slot written, 0 to 127
  std::uint8_t enabled;  // bit 0
  ProfileTraceRecord traces[kProfileTraceRingSize];
  std::uint64_t traceIndex;  // trace records written; the next goes to traceIndex % 64
};

struct FrameProfilePhaseStats {
  std::string_view name;
  std::uint64_t p50, p90, max;  // microseconds
  std::uint64_t n;              // the phase's total since the reset, not the ring count
};

// What a capture receives: the twelve rows, 12 and 1; or nullptr, 0 and 0 while profiling is off.
struct FrameProfileStatistics {
  const FrameProfilePhaseStats* rows;
  std::uint64_t rowCount;
  bool enabled;
};

// Appends one sample (the duration in whole microseconds, saturated at 2^32 - 1) while the store
// is enabled. The phase index is taken modulo 16; 12 to 15 name no phase and record nothing.
void recordProfileSample(FrameProfileStore& store, std::uint32_t phase, std::uint64_t durationNs) noexcept;
// One span from start to end: its duration is a sample of the phase, and while span tracing is
// on it is appended to the trace ring under its kind. Returns the trace ring index the record
// took, or the unchanged index when none was written.
std::uint64_t recordProfileSpan(FrameProfileStore& store, std::uint8_t spanKind, std::uint32_t phase,
                                std::uint64_t startNs, std::uint64_t endNs) noexcept;
// While span tracing is on, appends an event record of the channel with the value to the trace
// ring; otherwise nothing.
void appendTraceEvent(FrameProfileStore& store, std::uint8_t channel, std::uint64_t value) noexcept;
// Switches profiling on (clearing counts, slots and totals) or off.
void setFrameProfiling(FrameProfileStore& store, bool enabled) noexcept;
// Fills rows (twelve entries) from the store.
FrameProfileStatistics summariseFrameProfile(const FrameProfileStore& store,
                                             FrameProfilePhaseStats (&rows)[kFrameProfilePhaseCount]) noexcept;

}  // namespace ui
