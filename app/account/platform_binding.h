// The account's view of the platform, made on the UI thread at start-up: the platform
// interface (credentials, open-URL, timers), the I/O interface (random bytes, sleep, futex),
// the wall clock, and the thread that made it. Every credential, URL, timer and clock callback
// of the account and of the custom providers first compares the calling thread with
// ownerThread (pthread_equal) and refuses any other caller without reaching the platform.
#pragma once

#include <cstdint>
#include <pthread.h>

#include "app/base/io.h"
#include "ui/runtime/platform_interface.h"

namespace app::account {

// Nanoseconds since the Unix epoch as a signed 96-bit count: high * 2^64 + low.
struct WallNanoseconds {
  std::int64_t high = 0;
  std::uint64_t low = 0;
};

struct WallClock {
  void* context = nullptr;
  WallNanoseconds (*now)(void* context) = nullptr;
};

// CLOCK_REALTIME.
[[nodiscard]] WallClock systemWallClock() noexcept;

struct PlatformBinding {
  const ui::PlatformInterface* platform = nullptr;
  IoInterface io{};
  WallClock clock{};
  pthread_t ownerThread{};
  bool bound = false;
};

// A binding owned by the calling thread, over the POSIX I/O interface and the system clock.
[[nodiscard]] PlatformBinding bindPlatformOnThisThread(const ui::PlatformInterface* platform) noexcept;

[[nodiscard]] inline bool onOwnerThread(const PlatformBinding& b) noexcept {
  return pthread_equal(b.ownerThread, pthread_self()) != 0;
}

}  // namespace app::account
