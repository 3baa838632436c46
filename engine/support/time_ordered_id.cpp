#include "engine/support/time_ordered_id.h"

#include <time.h>

#include <atomic>
#include <cstdint>

#include "engine/support/clock.h"

namespace engine::support {

namespace {

std::atomic<std::uint32_t> gIdCounter{0};

Int128 wallClockMs() noexcept {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
  return static_cast<Int128>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void appendHex(std::string& out, std::uint64_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(value >> (i * 4)) & 0xF]);
}

}  // namespace

std::string formatTimeOrderedId(Int128 wallMs, Int128 monotonicNs, std::uint32_t counter) {
  const std::uint64_t ms = wallMs < 0 ? 0 : static_cast<std::uint64_t>(wallMs);
  const auto low = static_cast<std::uint32_t>(static_cast<std::uint64_t>(monotonicNs) & 0xFFFFFFFFu);
  const std::uint32_t tail = low + counter;  // wraps modulo 2^32
  std::string id;
  id.reserve(kTimeOrderedIdLength);
  appendHex(id, ms, 16);
  appendHex(id, tail, 8);
  return id;
}

std::string makeTimeOrderedId() {
  const std::uint32_t counter = gIdCounter.fetch_add(1, std::memory_order_relaxed) + 1;
  return formatTimeOrderedId(wallClockMs(), monotonicNanos(), counter);
}

}  // namespace engine::support
