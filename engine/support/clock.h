// Monotonic clocks of the engine. Both read CLOCK_MONOTONIC, so they never go backwards within
// a process and are unaffected by changes of the wall clock.
#pragma once

#include <cstdint>

#include "engine/support/int128.h"

namespace engine::support {

// Nanoseconds of the monotonic clock; 0 when it cannot be read.
[[nodiscard]] Int128 monotonicNanos() noexcept;

// Milliseconds of the monotonic clock, for time-outs and elapsed times.
[[nodiscard]] std::int64_t tickMillis() noexcept;

// Milliseconds of the monotonic clock as an unsigned stamp; 0 when it cannot be read.
[[nodiscard]] std::uint64_t nowMonotonicMs() noexcept;

}  // namespace engine::support
