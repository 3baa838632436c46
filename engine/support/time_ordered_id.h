// Time-ordered identifiers for Runs and other engine objects: 24 lower-case hex characters,
// 16 of the wall-clock milliseconds since 1970 (0 before 1970) and 8 of the low 32 bits of the
// monotonic nanoseconds plus a process-wide counter, modulo 2^32. Ids made later in wall time
// sort after earlier ones; ids made in the same millisecond differ through the counter. Safe
// on any thread; never fails.
#pragma once

#include <string>

#include "engine/support/int128.h"

namespace engine::support {

inline constexpr std::size_t kTimeOrderedIdLength = 24;

[[nodiscard]] std::string makeTimeOrderedId();

// The id for given clock readings and counter value (the pure part of makeTimeOrderedId).
[[nodiscard]] std::string formatTimeOrderedId(Int128 wallMs, Int128 monotonicNs, std::uint32_t counter);

}  // namespace engine::support
