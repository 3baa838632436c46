/*
 * Answers one decision step at a time and keeps nothing between calls: all inputs arrive in a
 * BlobPlanState, and the outcome is an action code plus, for some steps, a position, a counter or
 * text. runBlobStore clears the result, then has either builtinStep or askBlobHook fill it. The
 * hook path packs the state into a byte request and copies the answer out under the limits of
 * checkPlanAnswer, whose tables mirror what builtinStep produces, so a change to a built-in step
 * must be matched there.
 */
#include "ui/session_journal/blob_plan.h"

#include <algorithm>
#include <cstring>

#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/panic.h"
#include "ui/session_journal/internal/byte_order.h"

namespace ui {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// The empty test keeps memcmp from being handed the null pointer an empty span may hold.
bool sameBytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// Appends into the result's text; false when it does not fit.
bool appendText(BlobPlanResult& r, std::string_view piece) noexcept {
  // Written as a subtraction so that it cannot wrap: textLength starts at 0 and never passes the
  // capacity.
  if (piece.size() > kBlobPlanTextBytes - r.textLength) return false;
  std::memcpy(r.text + r.textLength, piece.data(), piece.size());
  r.textLength += piece.size();
  return true;
}

void formPath(BlobPlanResult& r, const BlobPlanState& s) noexcept {
  const std::string_view a(reinterpret_cast<const char*>(s.a.data()), s.a.size());
  const std::string_view b(reinterpret_cast<const char*>(s.b.data()), s.b.size());
  bool fits = appendText(r, a) && appendText(r, "/") && appendText(r, b);
  // Flag 1 adds 25 characters: a dot, N0 as 16 hex digits with the highest first, and the ending
  // without a terminator. N0 = 42 gives ".000000000000002a.partial".
  if (fits && s.flag == 1) {
    char suffix[1 + 16 + 8];
    suffix[0] = '.';
    for (int i = 0; i < 16; ++i) suffix[1 + i] = kHexDigits[(s.n[0] >> (60 - 4 * i)) & 0x0F];
    std::memcpy(suffix + 17, ".partial", 8);
    fits = appendText(r, std::string_view(suffix, sizeof suffix));
  }
  // N1 is the longest path accepted. A path over either limit is dropped whole, so no cut-off path
  // is left beside action 2.
  if (!fits || r.textLength > s.n[1]) {
    r.textLength = 0;
    r.action = 2;
    return;
  }
  r.action = 0;
}

void builtinStep(BlobPlanResult& r, std::uint8_t step, const BlobPlanState& s) noexcept {
  const std::uint64_t* n = s.n;
  const std::uint8_t f = s.flag;
  switch (step) {
    case 0:
    case 13:
    case 14:
    case 15:
    case 16: r.action = 1 <= n[0] && n[0] <= n[1] ? 0 : 5; return;
    case 1: r.action = n[0] > n[1] ? 1 : 0; return;
    case 2: r.action = f == 1 ? 8 : 14; return;
    case 3:
      if (f == 0) {
        r.action = 7;
      } else if (n[2] == 0) {
        r.action = n[1] == n[0] ? 6 : 7;
      } else {
        // The position is set even when the answer is 7. The test on N3 comes before the one for
        // the end: with N0 = 8192 and N3 = 4096, N1 = 4096 and N2 = 4096 answer 8 although
        // position 8192 equals N0, and the end is answered as 6 by the branch above, for N2 = 0
        // and N1 = 8192. A short piece ends at once: N0 = 5000, N1 = 4096, N2 = 904 gives 6.
        r.position = n[1] + n[2];
        r.action = n[0] < n[1] + n[2] || !sameBytes(s.a, s.b) ? 7 : n[2] >= n[3] ? 8 : n[1] + n[2] == n[0] ? 6 : 7;
      }
      return;
    case 4:
      if (f != 1) {
        if (!sameBytes(s.a, s.b)) {
          r.action = 7;
          return;
        }
        r.position = s.a.size() + n[0];
        r.action = n[1] == r.position ? 6 : 8;
      } else {
        // With flag 1 the byte strings are not compared and the position stays 0.
        r.action = n[1] != n[0] ? 7 : n[0] == 0 ? 6 : 8;
      }
      return;
    case 5:
      r.position = n[0];
      r.action = sameBytes(s.a, s.b) ? 13 : 8;
      return;
    case 6:
      if (n[1] < n[0]) {
        r.action = 1;
      } else if ((f & 1) != 0) {
        if ((f & 2) != 0) {
          // The one place a built-in step sets the counter.
          r.counter = n[4] + 1;
          r.action = 9;
        } else {
          r.position = n[2];
          r.action = 10;
        }
      } else if (n[2] == n[3]) {
        r.action = 2;
      } else {
        // Moves on by one until N2 reaches N3: N2 = 4 with N3 = 5 gives position 5 and action 11,
        // N2 = 5 gives action 2.
        r.position = n[2] + 1;
        r.action = 11;
      }
      return;
    case 7: r.action = f == 0 ? 3 : n[1] < n[0] ? 1 : 0; return;
    case 8:
      if ((f & 1) == 0) r.action = 2;
      else if ((f & 2) != 0) r.action = n[2] != 0 ? 1 : 0;
      else r.action = n[1] == n[0] ? 12 : 0;
      return;
    case 9: r.action = sameBytes(s.a, s.b) ? 0 : 4; return;
    case 10: r.action = f == 1 ? 0 : 2; return;
    case 11: formPath(r, s); return;
    case 12:
      // Sixteen bytes become 32 digits, which always fit, so the loop writes without appendText.
      if (s.a.size() != 16) frameworkPanic("invalid blob reference hash");
      for (std::uint8_t byte : s.a) {
        r.text[r.textLength++] = kHexDigits[byte >> 4];
        r.text[r.textLength++] = kHexDigits[byte & 0x0F];
      }
      r.action = 0;
      return;
    default: r.action = 0; return;
  }
}

// The actions a step may answer (bit per action); the probe chunk's caller checks its own.
std::uint32_t allowedActions(std::uint8_t step) noexcept {
  switch (step) {
    case 0:
    case 13:
    case 14:
    case 15:
    case 16: return 1u << 0 | 1u << 5;
    case 1: return 1u << 0 | 1u << 1;
    case 2: return 1u << 8 | 1u << 14;
    // Bits 0 to 14, every action that passes the range check.
    case 3: return 0x7FFF;
    case 4: return 1u << 6 | 1u << 7 | 1u << 8;
    case 5: return 1u << 8 | 1u << 13;
    case 6: return 1u << 1 | 1u << 2 | 1u << 9 | 1u << 10 | 1u << 11;
    case 7: return 1u << 0 | 1u << 1 | 1u << 3;
    case 8: return 1u << 0 | 1u << 1 | 1u << 2 | 1u << 12;
    case 9: return 1u << 0 | 1u << 4;
    case 10:
    case 11: return 1u << 0 | 1u << 2;
    case 12: return 1u << 0;
    default: return 1u << 0;
  }
}
// These are the steps whose built-in rules write a position; for others a non-zero one is refused.
bool usesPosition(std::uint8_t step) noexcept { return step >= 3 && step <= 6; }
bool usesText(std::uint8_t step) noexcept { return step == 11 || step == 12; }

std::string_view checkPlanAnswer(CompiledAnswerView a, std::uint8_t step, const BlobPlanState& s) noexcept {
  // An empty return accepts the answer. Testing the action's range first keeps the later shift by
  // it below 15 bits.
  if (a.u8(16) >= 15 || !a.zero(17, 20)) return "invalid compiled blob plan";
  const std::uint32_t textLength = a.u32(20);
  if (textLength > kBlobPlanTextBytes || textLength != a.size - kBlobPlanAnswerHeadBytes ||
      (textLength != 0 && !usesText(step)))
    return "invalid compiled blob text";
  if (a.u64(24) != 0) return "invalid compiled blob reserved result";
  if (a.u64(8) != 0 && step != 6) return "invalid compiled blob reserved counter";
  if (a.u64(0) != 0 && !usesPosition(step)) return "invalid compiled blob reserved position";
  if (step == 11 && textLength > s.n[1]) return "invalid compiled blob path capacity";
  if ((allowedActions(step) & (1u << a.u8(16))) == 0) return "invalid compiled blob action";
  return "";
}

void askBlobHook(BlobPlanResult& r, ExtensionHook hook, std::uint8_t step, const BlobPlanState& s) noexcept {
  if (s.a.size() > kBlobPlanChunkBytes || s.b.size() > kBlobPlanChunkBytes)
    frameworkPanic("blob copied chunk exceeds capacity");
  // Zero-filled, so the reserved bytes at 4 and 56 need no store of their own.
  std::uint8_t request[kBlobPlanRequestHeadBytes + 2 * kBlobPlanChunkBytes] = {};
  storeLittle16(request, kBlobPlanOperation);
  request[2] = step;
  request[3] = s.flag;
  for (std::size_t i = 0; i < 5; ++i) storeLittle64(request + 8 + 8 * i, s.n[i]);
  storeLittle32(request + 48, static_cast<std::uint32_t>(s.a.size()));
  storeLittle32(request + 52, static_cast<std::uint32_t>(s.b.size()));
  std::uint8_t* at = request + kBlobPlanRequestHeadBytes;
  if (!s.a.empty()) std::memcpy(at, s.a.data(), s.a.size());
  // B follows A without padding: lengths 5 and 3 put B at 69 and make a request of 72 bytes.
  if (!s.b.empty()) std::memcpy(at + s.a.size(), s.b.data(), s.b.size());
  std::uint8_t answer[kBlobPlanAnswerHeadBytes + kBlobPlanTextBytes];
  const std::size_t written = callCompiledHook(
      hook, request, kBlobPlanRequestHeadBytes + s.a.size() + s.b.size(), answer,
      {kBlobPlanAnswerHeadBytes, sizeof answer, "invalid compiled blob plan"},
      [&](CompiledAnswerView a) { return checkPlanAnswer(a, step, s); });
  r.position = loadLittle64(answer);
  r.counter = loadLittle64(answer + 8);
  r.action = answer[16];
  r.textLength = written - kBlobPlanAnswerHeadBytes;
  if (r.textLength != 0) std::memcpy(r.text, answer + kBlobPlanAnswerHeadBytes, r.textLength);
}

}  // namespace

void runBlobStore(BlobPlanResult& result, ExtensionHook hook, std::uint8_t step, const BlobPlanState& state) noexcept {
  // The built-in steps rely on this reset, since they append at textLength and leave unused fields
  // alone. The text bytes are not cleared; only the first textLength of them count.
  result.position = 0, result.counter = 0, result.action = 0, result.textLength = 0;
  if (hook != nullptr) {
    askBlobHook(result, hook, step, state);
    return;
  }
  builtinStep(result, step, state);
}

}  // namespace ui
