#include "ui/runtime/snapshot_operation.h"

#include <time.h>

#include <algorithm>

namespace ui {

namespace {

constexpr std::uint64_t kU32Max = 0xFFFF'FFFFu;
constexpr std::uint32_t kCanvasRoleMask = 0x179000;  // kinds 12, 15, 16, 17, 18 and 20

std::uint64_t saturate32(std::uint64_t v) noexcept { return std::min(v, kU32Max); }

std::uint64_t rankOf(const std::uint32_t* sorted, std::uint64_t n, std::uint64_t percent) noexcept {
  const std::uint64_t rank = (percent * n + 99) / 100;
  return sorted[rank == 0 ? 0 : rank - 1];
}

SnapshotResult nodeState(const SnapshotQuery& q) noexcept {
  SnapshotResult out{};
  const std::uint32_t w = q.flags;
  std::uint8_t f = 0;
  if ((w & 1) != 0) {
    f |= 1;
  } else if ((w & 2) != 0 && q.value >= 0.5f && q.g < 21 && ((kCanvasRoleMask >> q.g) & 1) != 0) {
    f |= 1;
  }
  if ((w & 8) != 0 || ((w & 0x30) == 0x30 && q.a == q.b)) f |= 2;
  if ((w & 0x40) == 0) f |= 4;
  if ((w & 0x80) != 0 || (q.a != 0 && q.a == q.c)) f |= 8;
  if ((w & 0x100) != 0 || (q.a != 0 && q.a == q.d)) f |= 16;
  if ((w & 0x400) != 0 && q.e < q.f) {
    out.r[0] = q.e;
    f |= 32;
  }
  out.flags = f;
  out.geometry[0] = {q.first.x + q.third.x, q.first.y + q.third.y};
  out.geometry[1] = q.second;
  return out;
}

SnapshotResult statistics(const SnapshotQuery& q) noexcept {
  SnapshotResult out{};
  out.r[1] = q.b;
  const std::uint64_t n = std::min({q.a, q.sampleCount, kMaxSnapshotSamples});
  if (n == 0 || q.samples == nullptr) return out;
  std::uint32_t sorted[kMaxSnapshotSamples];
  std::copy(q.samples, q.samples + n, sorted);
  std::sort(sorted, sorted + n);
  out.r[0] = n;
  out.r[2] = rankOf(sorted, n, 50);
  out.r[3] = rankOf(sorted, n, 90);
  out.r[4] = sorted[n - 1];
  return out;
}

}  // namespace

SnapshotResult runSnapshotOperation(const void* hook, std::uint32_t operation, const SnapshotQuery& q) noexcept {
  SnapshotResult out{};
  if (hook != nullptr) {
    out.status = PlatformError::UnsupportedService;
    return out;
  }
  const std::uint32_t w = q.flags;
  switch (operation) {
    case 0:
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
      out.r[0] = w == 1 ? std::min(q.a, q.b) : 0;
      out.flags = q.a == 0 || q.b == 0 || w == 0 ? 1 : 0;
      return out;
    case 1: out.flags = w == 3 && q.a == q.b ? 1 : 0; return out;
    case 2: return nodeState(q);
    case 3:
      if (w != 1) return out;
      out.r[0] = saturate32(q.a), out.r[1] = saturate32(q.b), out.r[2] = saturate32(q.c), out.r[3] = saturate32(q.d);
      out.r[4] = saturate32(q.a - q.b);
      out.flags = 1;
      return out;
    case 4: out.r[0] = q.a != 0 && q.a <= q.b ? q.b - q.a : 0; return out;
    case 5: out.flags = static_cast<std::uint8_t>(w & 0xFF); return out;
    case 6:
      if (w == 1) {
        out.r[0] = std::min<std::uint64_t>(q.b, kMaxSnapshotSamples - 1) + 1;
        out.r[1] = (q.c + 1) % kMaxSnapshotSamples;
        out.r[2] = q.d + 1;
        out.r[3] = saturate32(q.a / 1000);
        out.flags = 1;
      } else {
        out.r[0] = q.b, out.r[1] = q.c, out.r[2] = q.d;
      }
      return out;
    case 7: return statistics(q);
    case 9:
      for (std::uint64_t i = 0; i < std::min(q.sampleCount, kMaxSnapshotSamples) && q.samples != nullptr; ++i)
        if (q.samples[i] != 0) out.flags = 1;
      return out;
    case 10: out.r[0] = q.b >= q.a ? q.b - q.a : 0; return out;
    default: return out;  // 8, 16 and beyond: nothing
  }
}

std::uint64_t readMonotonicClock() noexcept {
  timespec ts{};
  if (::clock_gettime(CLOCK_MONOTONIC, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace ui
