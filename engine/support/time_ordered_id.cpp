#include "engine/support/time_ordered_id.h"

#include <time.h>

#include "engine/support/clock.h"

namespace engine::support {

namespace {

std::atomic<std::uint32_t> gIdCounter{0};
// The last id this process issued (see issueAfter); 0 before the first.
std::atomic<std::uint64_t> gLastIssued{0};

Int128 wallClockMs() noexcept {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
  return static_cast<Int128>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void appendHex(std::string& out, std::uint64_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(value >> (i * 4)) & 0xF]);
}

std::uint64_t clampedMs(Int128 wallMs) noexcept { return wallMs < 0 ? 0 : static_cast<std::uint64_t>(wallMs); }

std::uint32_t tailOf(Int128 monotonicNs, std::uint32_t counter) noexcept {
  const auto low = static_cast<std::uint32_t>(static_cast<std::uint64_t>(monotonicNs) & 0xFFFFFFFFu);
  return low + counter;  // wraps modulo 2^32
}

std::string formatParts(std::uint64_t ms, std::uint32_t tail) {
  std::string id;
  id.reserve(kTimeOrderedIdLength);
  appendHex(id, ms, 16);
  appendHex(id, tail, 8);
  return id;
}

// The full milliseconds do not fit beside the tail in 64 bits, so the ordering value keeps
// their low 32 bits only and compares as a serial number: a value is after another when their
// difference, read as signed, is positive. That holds while an issued id stays within 2^31 ms
// (24 days) of the wall clock: ids run ahead of the clock only by the ids issued within one
// millisecond, or by as much as the clock was stepped back, until it catches up.
std::uint64_t orderingValue(std::uint64_t ms, std::uint32_t tail) noexcept {
  return (ms << 32) | tail;
}

std::string issueAfter(std::atomic<std::uint64_t>& last, std::uint64_t ms, std::uint32_t tail) {
  const std::uint64_t computed = orderingValue(ms, tail);
  std::uint64_t previous = last.load(std::memory_order_relaxed);
  std::uint64_t issued = 0;
  do {
    const bool after = previous == 0 || static_cast<std::int64_t>(computed - previous) > 0;
    issued = after ? computed : previous + 1;
  } while (!last.compare_exchange_weak(previous, issued, std::memory_order_relaxed));
  // Back to full milliseconds: the issued value's low 32 bits lie within 2^31 of the clock's.
  const auto ahead = static_cast<std::int32_t>(static_cast<std::uint32_t>(issued >> 32) -
                                               static_cast<std::uint32_t>(ms));
  const auto issuedMs = static_cast<std::int64_t>(ms) + ahead;
  return formatParts(issuedMs < 0 ? 0 : static_cast<std::uint64_t>(issuedMs),
                     static_cast<std::uint32_t>(issued & 0xFFFFFFFFu));
}

}  // namespace

std::string formatTimeOrderedId(Int128 wallMs, Int128 monotonicNs, std::uint32_t counter) {
  return formatParts(clampedMs(wallMs), tailOf(monotonicNs, counter));
}

std::string issueTimeOrderedIdForTesting(std::atomic<std::uint64_t>& last, Int128 wallMs, Int128 monotonicNs,
                                         std::uint32_t counter) {
  return issueAfter(last, clampedMs(wallMs), tailOf(monotonicNs, counter));
}

std::string makeTimeOrderedId() {
  const std::uint32_t counter = gIdCounter.fetch_add(1, std::memory_order_relaxed) + 1;
  return issueAfter(gLastIssued, clampedMs(wallClockMs()), tailOf(monotonicNanos(), counter));
}

std::optional<std::array<char, kTimeOrderedIdLength>> parseLeaseId(std::string_view text) noexcept {
  if (text.size() != kTimeOrderedIdLength) return std::nullopt;
  std::array<char, kTimeOrderedIdLength> id{};
  for (std::size_t i = 0; i < kTimeOrderedIdLength; ++i) {
    const char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    id[i] = c;
  }
  return id;
}

}  // namespace engine::support
