#include "engine/support/clock.h"

#include <time.h>

namespace engine::support {

Int128 monotonicNanos() noexcept {
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  return static_cast<Int128>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::int64_t tickMillis() noexcept {
  // CLOCK_MONOTONIC cannot fail on Linux with a valid clock id; the boot-time clock stands in
  // for the tick count of systems where the precise counter is unavailable.
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0 && clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return 0;
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

std::uint64_t nowMonotonicMs() noexcept {
  const Int128 ns = monotonicNanos();
  return static_cast<std::uint64_t>(ns / 1'000'000);
}

}  // namespace engine::support
