// Time-ordered identifiers for Runs and other engine objects: 24 lower-case hex characters,
// 16 of the wall-clock milliseconds since 1970 (0 before 1970) and 8 of the low 32 bits of the
// monotonic nanoseconds plus a process-wide counter, modulo 2^32.
//
// Each id a process issues sorts strictly after the one it issued before, whatever the threads
// and whatever the clocks do: when the id computed from the readings would not sort after the
// last one (same millisecond with a smaller sum, a clock stepped back), the id is the last one
// plus one instead. The last id lives in one 64-bit atomic (the low 32 bits of its milliseconds
// above its 32-bit tail), moved on by compare-and-swap, so no lock is taken. Ids made later in
// wall time sort after earlier ones. Safe on any thread; never fails.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/support/int128.h"

namespace engine::support {

inline constexpr std::size_t kTimeOrderedIdLength = 24;

[[nodiscard]] std::string makeTimeOrderedId();

// A session id or lease id as teams carry them: exactly 24 bytes, each "0"-"9" or "a"-"f".
// Any other length, an upper-case hex digit or any other byte gives none.
[[nodiscard]] std::optional<std::array<char, kTimeOrderedIdLength>> parseLeaseId(std::string_view text) noexcept;

// The id for given clock readings and counter value, without the ordering against earlier ids
// (the pure part of makeTimeOrderedId).
[[nodiscard]] std::string formatTimeOrderedId(Int128 wallMs, Int128 monotonicNs, std::uint32_t counter);

// One issue of makeTimeOrderedId against a given ordering state instead of the process's: the
// id for the readings, or the one after `last` when that does not sort after it; `last` holds
// the issued id's ordering value afterwards (0 stands for "none issued yet").
[[nodiscard]] std::string issueTimeOrderedIdForTesting(std::atomic<std::uint64_t>& last, Int128 wallMs,
                                                       Int128 monotonicNs, std::uint32_t counter);

}  // namespace engine::support
