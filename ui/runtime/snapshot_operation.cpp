/*
 * Answers numbered operations on a SnapshotQuery, whose fields a to h and result words r change
 * meaning with the operation. Without a hook, runSnapshotOperation computes the answer itself,
 * with nodeState and statistics for the longer cases. With a hook, the built-in code is bypassed:
 * askSnapshotHook packs the query into bytes, has checkSnapshotAnswer judge the reply, and unpacks
 * it into the same result type. A change to the range or layout of a result therefore has to be
 * made on both paths. No state is kept between calls.
 */
#include "ui/runtime/snapshot_operation.h"

#include <time.h>

#include <algorithm>
#include <cstring>

#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/panic.h"

namespace ui {

namespace {

constexpr std::uint64_t kU32Max = 0xFFFF'FFFFu;
constexpr std::uint32_t kCanvasRoleMask = 0x179000;  // kinds 12, 15, 16, 17, 18 and 20

// Limits instead of truncating: 0x1'0000'0005 becomes 0xFFFFFFFF, where a cast to 32 bits would
// give 5.
std::uint64_t saturate32(std::uint64_t v) noexcept { return std::min(v, kU32Max); }

// Nearest rank, rounded up: for n = 10 and 90 percent, (900 + 99) / 100 = 9, so sorted[8]. The
// samples must be in ascending order and n at least 1.
std::uint64_t rankOf(const std::uint32_t* sorted, std::uint64_t n, std::uint64_t percent) noexcept {
  const std::uint64_t rank = (percent * n + 99) / 100;
  return sorted[rank == 0 ? 0 : rank - 1];
}

// Condenses the query's flag word into six result bits. Bit 4 is inverted, set when 0x40 is clear,
// so an all-zero query answers with flags 4.
SnapshotResult nodeState(const SnapshotQuery& q) noexcept {
  SnapshotResult out{};
  const std::uint32_t w = q.flags;
  std::uint8_t f = 0;
  // The second way to get bit 1 needs a value of at least 0.5 and a kind in the mask. Testing g <
  // 21 first also keeps the shift below the width of the 32-bit mask, since g is a full 64-bit
  // word.
  if ((w & 1) != 0) {
    f |= 1;
  } else if ((w & 2) != 0 && q.value >= 0.5f && q.g < 21 && ((kCanvasRoleMask >> q.g) & 1) != 0) {
    f |= 1;
  }
  // Equality of a and b counts only when 0x10 and 0x20 are both set.
  if ((w & 8) != 0 || ((w & 0x30) == 0x30 && q.a == q.b)) f |= 2;
  if ((w & 0x40) == 0) f |= 4;
  // Zero never matches here or in the next line, otherwise an unset a would equal an unset c or d.
  if ((w & 0x80) != 0 || (q.a != 0 && q.a == q.c)) f |= 8;
  if ((w & 0x100) != 0 || (q.a != 0 && q.a == q.d)) f |= 16;
  // When e is not below f, r[0] stays 0 with bit 32 clear; the bit is what tells a real 0 from no
  // value.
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
  // The smallest of the three bounds, so the copy overruns neither the caller's samples nor the
  // local array.
  const std::uint64_t n = std::min({q.a, q.sampleCount, kMaxSnapshotSamples});
  if (n == 0 || q.samples == nullptr) return out;
  // Sorts a copy because the query's samples are read-only and keep their own order.
  std::uint32_t sorted[kMaxSnapshotSamples];
  std::copy(q.samples, q.samples + n, sorted);
  std::sort(sorted, sorted + n);
  out.r[0] = n;
  // The ascending order guarantees r[2] <= r[3] <= r[4], the same relation checkSnapshotAnswer
  // demands of a hook for operation 7.
  out.r[2] = rankOf(sorted, n, 50);
  out.r[3] = rankOf(sorted, n, 90);
  out.r[4] = sorted[n - 1];
  return out;
}

// The result words an operation writes: bit i for r[i].
std::uint32_t usedWords(std::uint32_t operation) noexcept {
  // A word outside the mask must come back as zero. Operations 1, 5 and 9 answer through flags
  // alone, so they fall to the default.
  switch (operation) {
    case 0:
    case 2:
    case 4:
    case 10:
    case 11:
    case 12:
    case 13:
    case 14:
    case 15: return 0b00001;
    case 3:
    case 7: return 0b11111;
    case 6: return 0b01111;
    default: return 0;
  }
}

// Returns an empty text for an acceptable answer, otherwise the message for the first rule broken.
// Flags sit in byte 0, the five words in bytes 8 to 47, the geometry in bytes 72 to 87; the rest
// must be zero.
std::string_view checkSnapshotAnswer(CompiledAnswerView a, std::uint32_t operation, const SnapshotQuery& q) noexcept {
  if (!a.zero(1, 8)) return "invalid compiled snapshot response";
  const std::uint8_t flags = a.u8(0);
  // The limits are bit masks in effect: 63 admits the six bits of nodeState, 7 three bits, 1 a
  // single yes or no.
  const std::uint8_t flagLimit = operation == 2 ? 63 : operation == 5 ? 7 : 1;
  if (flags > flagLimit) return "invalid compiled snapshot flags";
  std::uint64_t r[5];
  for (std::size_t i = 0; i < 5; ++i) r[i] = a.u64(8 + 8 * i);
  const std::uint32_t used = usedWords(operation);
  for (std::size_t i = 0; i < 5; ++i)
    if ((used & (1u << i)) == 0 && r[i] != 0) return "invalid compiled snapshot reserved word";
  if (!a.zero(48, 72) || !a.zero(88, 104)) return "invalid compiled snapshot reserved word";
  if (operation != 2 && !a.zero(72, 88)) return "invalid compiled snapshot reserved geometry";
  switch (operation) {
    case 0:
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:  // the other counts fill pools of the same room as the collection count
      // The built-in path gives min(a, b) at most, so a hook's count must fit both as well.
      if (r[0] > q.a || r[0] > q.b) return "invalid compiled snapshot capacity";
      break;
    case 2:
      // A hook may set bit 32 only if the query offered a parent through 0x400, and the index must
      // lie below f.
      if ((flags & 32) != 0 && ((q.flags & 0x400) == 0 || r[0] >= q.f)) return "invalid compiled snapshot parent";
      break;
    case 3:
      for (std::uint64_t v : r)
        if (v > kU32Max) return "invalid compiled snapshot range";
      break;
    case 6:
      // r[0] is a fill count and may equal the maximum; r[1] is a position in the ring and must
      // stay one below it.
      if (r[0] > kMaxSnapshotSamples || r[1] > kMaxSnapshotSamples - 1 || r[3] > kU32Max)
        return "invalid compiled profile ring";
      break;
    case 7:
      if (r[0] > kMaxSnapshotSamples || r[2] > r[3] || r[3] > r[4] || r[4] > kU32Max)
        return "invalid compiled profile statistics";
      break;
    default: break;
  }
  return "";
}

void putFloat(std::uint8_t* at, float v) noexcept { std::memcpy(at, &v, 4); }  // little-endian host

SnapshotResult askSnapshotHook(ExtensionHook hook, std::uint32_t operation, const SnapshotQuery& q) noexcept {
  const std::uint64_t n = q.samples != nullptr ? q.sampleCount : 0;
  // Stops before the copy into the fixed request array could overrun. The built-in operations cut
  // the number of samples down instead.
  if (n > kMaxSnapshotSamples) frameworkPanic("snapshot sample budget exceeded");
  // Zeroed so that bytes not written below, such as byte 3, do not carry stack contents to the
  // hook.
  std::uint8_t request[kSnapshotRequestHeadBytes + 4 * kMaxSnapshotSamples] = {};
  const std::uint16_t code = kSnapshotHookOperation;
  std::memcpy(request, &code, 2);
  request[2] = static_cast<std::uint8_t>(operation);
  std::memcpy(request + 4, &q.flags, 4);
  // The order is part of the layout: flags at 4, eight words from 8, then seven floats from 72,
  // and the samples after the head.
  const std::uint64_t words[8] = {q.a, q.b, q.c, q.d, q.e, q.f, q.g, q.h};
  std::memcpy(request + 8, words, sizeof words);
  putFloat(request + 72, q.value);
  putFloat(request + 76, q.first.x), putFloat(request + 80, q.first.y);
  putFloat(request + 84, q.second.x), putFloat(request + 88, q.second.y);
  putFloat(request + 92, q.third.x), putFloat(request + 96, q.third.y);
  if (n != 0) std::memcpy(request + kSnapshotRequestHeadBytes, q.samples, 4 * n);
  std::uint8_t answer[kSnapshotAnswerBytes];
  // Sends only the filled part: three samples add 12 bytes to the head. The lambda checks the
  // reply for this very operation and query.
  callCompiledHook(hook, request, kSnapshotRequestHeadBytes + 4 * n, answer,
                   exactAnswer("invalid compiled snapshot response"),
                   [&](CompiledAnswerView a) { return checkSnapshotAnswer(a, operation, q); });
  SnapshotResult out{};
  out.flags = answer[0];
  std::memcpy(out.r, answer + 8, sizeof out.r);
  // Non-zero for operation 2 only, as the check refuses geometry from the others.
  std::memcpy(&out.geometry[0].x, answer + 72, 4), std::memcpy(&out.geometry[0].y, answer + 76, 4);
  std::memcpy(&out.geometry[1].x, answer + 80, 4), std::memcpy(&out.geometry[1].y, answer + 84, 4);
  return out;
}

}  // namespace

SnapshotResult runSnapshotOperation(ExtensionHook hook, std::uint32_t operation, const SnapshotQuery& q) noexcept {
  if (hook != nullptr) return askSnapshotHook(hook, operation, q);
  SnapshotResult out{};
  const std::uint32_t w = q.flags;
  switch (operation) {
    case 0:
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
      // With w = 1, a = 300 and b = 256 the count is 256 and the flag stays 0; the flag is 1 when
      // a, b or w is zero.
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
    // A zero a counts as no start and gives 0; operation 10 lacks that rule, so a = 0 and b = 250
    // give 0 here but 250 there.
    case 4: out.r[0] = q.a != 0 && q.a <= q.b ? q.b - q.a : 0; return out;
    case 5: out.flags = static_cast<std::uint8_t>(w & 0xFF); return out;
    case 6:
      if (w == 1) {
        // The count grows by one until it reaches the maximum and then stays there, while the
        // position in r[1] wraps from the last slot to 0.
        out.r[0] = std::min<std::uint64_t>(q.b, kMaxSnapshotSamples - 1) + 1;
        out.r[1] = (q.c + 1) % kMaxSnapshotSamples;
        out.r[2] = q.d + 1;
        out.r[3] = saturate32(q.a / 1000);
        out.flags = 1;
      } else {
        // Nothing is recorded: count, position and r[2] return unchanged, and flags 0 says so.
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

// Nanoseconds for measuring intervals, not a time of day: 3 s and 5 ns give 3,000,000,005. A
// failed or negative reading yields 0.
std::uint64_t readMonotonicClock() noexcept {
  timespec ts{};
  if (::clock_gettime(CLOCK_MONOTONIC, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace ui
