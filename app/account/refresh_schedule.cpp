#include "app/account/refresh_schedule.h"

#include <limits>

namespace app::account {

std::optional<std::uint64_t> refreshTimerDelayNs(std::int64_t expiresAt, std::int64_t now) {
  std::int64_t point = 0;
  if (__builtin_sub_overflow(expiresAt, kRefreshLeadSeconds, &point)) point = std::numeric_limits<std::int64_t>::min();
  if (now >= point) return std::nullopt;
  // point > now, so the difference is positive; it fits an unsigned 64-bit value.
  const std::uint64_t seconds = static_cast<std::uint64_t>(point) - static_cast<std::uint64_t>(now);
  std::uint64_t ns = 0;
  if (__builtin_mul_overflow(seconds, std::uint64_t{1'000'000'000}, &ns)) return std::numeric_limits<std::uint64_t>::max();
  return ns == 0 ? 1 : ns;
}

}  // namespace app::account
