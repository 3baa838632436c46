/*
 * Builds a binding that captures the calling thread as owner, with a stateless wall clock that
 * ignores its null context.
 */
#include "app/account/platform_binding.h"

#include <ctime>

namespace app::account {
namespace {

WallNanoseconds realtimeNow(void*) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // One nanosecond before the epoch is tv_sec -1 and tv_nsec 999,999,999: ns is -1, giving high -1
  // and low 2^64 - 1.
  const std::int64_t ns = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  // Sign-extend the 64-bit count into the 96-bit form.
  return WallNanoseconds{ns < 0 ? -1 : 0, static_cast<std::uint64_t>(ns)};
}

}  // namespace

WallClock systemWallClock() noexcept { return WallClock{nullptr, &realtimeNow}; }

PlatformBinding bindPlatformOnThisThread(const ui::PlatformInterface* platform) noexcept {
  return PlatformBinding{platform, posixStoreIo(), systemWallClock(), pthread_self(), true};
}

}  // namespace app::account
