/*
 * Runs a journal step through an extension hook by packing the state into a fixed little-endian
 * request, calling the hook and unpacking its answer into the same result type the built-in step
 * gives. Before anything is unpacked, checkStageAnswer holds the answer against the mode and the
 * state that was sent. Without a hook the call goes straight to the built-in step, so callers need
 * not tell the two apart.
 */
#include "ui/session_journal/journal_stage_hook.h"

#include <algorithm>
#include <cstring>

#include "ui/runtime/compiled_hook.h"
#include "ui/session_journal/internal/byte_order.h"

namespace ui {
namespace {

constexpr std::string_view kPlan = "invalid compiled journal plan";
constexpr std::string_view kStage = "invalid compiled journal stage result";

bool statusAllowed(std::uint8_t mode, std::uint8_t status) noexcept {
  switch (mode) {
    case 0: return status <= 2;
    case 1: return status == 0 || status == 5;
    case 2: return status == 0 || (status >= 3 && status <= 6) || status == 8;
    case 3: return status == 0 || status == 7;
    default: return status == 0;
  }
}

// Gives the refusal text, or an empty view for an accepted answer. The order decides which text a
// doubly broken answer gets: ranges first, then fields the mode must leave zero, then its allowed
// statuses, and bounds last.
std::string_view checkStageAnswer(CompiledAnswerView a, std::uint8_t mode, const JournalStageState& s) noexcept {
  const std::uint8_t status = a.u8(0), kind = a.u8(1);
  if (status >= 9 || kind >= 8) return kPlan;
  if (!a.zero(2, 4) || !a.zero(61, 64)) return kStage;
  if ((mode != 2 && kind != 0) || (mode != 1 && mode != 2 && a.u32(4) != 0)) return kStage;
  if (mode != 1 && !a.zero(56, 61)) return kStage;
  if (mode != 4 && !a.zero(64, 80)) return kStage;
  // Modes above 4 are judged as mode 4, matching the built-in step's default branch.
  if (!statusAllowed(mode > 4 ? 4 : mode, status)) return kStage;
  if (mode == 0 && status == 0 && a.u64(8) != kJournalPreambleBytes) return "invalid compiled journal preamble bounds";
  // An admitted frame advances by 5 plus its length: its head names the kind and the length to
  // be written, so a head the hook invents cannot put a frame the reader would misparse.
  if (mode == 1 && status == 0) {
    const std::uint64_t length = a.u32(4);
    const bool head = a.u8(56) == s.kindToWrite && a.u32(57) == s.total;
    // For admission the position sent is already the length plus 5, so the answer must simply echo
    // it.
    if (length != s.total || !head || length > s.recordLimit || a.u64(8) != s.position)
      return "invalid compiled journal frame bounds";
  }
  if (mode == 2 && status == 0) {
    const std::uint64_t length = a.u32(4), next = a.u64(8);
    // The first test guards the subtraction from wrapping. At position 16 of 53 bytes, a length of
    // 20 needs 25 of the 37 left and must answer 41.
    const bool advances = s.position <= s.total && kJournalFrameHeadBytes + length <= s.total - s.position &&
                          next == s.position + kJournalFrameHeadBytes + length;
    if (!advances || length > s.recordLimit || kind == 0) return "invalid compiled journal frame bounds";
  }
  return "";
}

}  // namespace

JournalStageResult stageJournalFrame(ExtensionHook hook, JournalStageMode mode, const JournalStageState& s) noexcept {
  if (hook == nullptr) return stageJournalFrame(mode, s);
  const auto m = static_cast<std::uint8_t>(mode);
  // Zero-filled so that the padding and the unused tail of the peek area go out as zeros.
  std::uint8_t request[kJournalStageRequestBytes] = {};
  storeLittle16(request, kJournalStageOperation);
  request[2] = m;
  request[3] = s.headerSeen ? 1 : 0;
  request[4] = s.endSeen ? 1 : 0;
  request[5] = s.kindToWrite;
  storeLittle64(request + 8, s.total);
  storeLittle64(request + 16, s.position);
  storeLittle64(request + 24, s.formatConstant);
  for (std::size_t i = 0; i < kJournalCountKinds; ++i) {
    storeLittle64(request + 32 + 8 * i, s.counts[i]);
    storeLittle64(request + 72 + 8 * i, s.announced[i]);
  }
  storeLittle32(request + 112, s.recordLimit);
  std::size_t peek = 0;
  if ((mode == JournalStageMode::readPreamble || mode == JournalStageMode::readNextFrame) && s.bytes != nullptr &&
      s.position <= s.total) {
    const std::uint64_t from = mode == JournalStageMode::readPreamble ? 0 : s.position;
    // At most 16 bytes, fewer near the end: 53 bytes read from 41 give 12. The condition above
    // keeps the subtraction from wrapping.
    peek = static_cast<std::size_t>(std::min<std::uint64_t>(kJournalStagePeekBytes, s.total - from));
    if (peek != 0) std::memcpy(request + 120, s.bytes + from, peek);
  }
  storeLittle32(request + 116, static_cast<std::uint32_t>(peek));
  std::uint8_t answer[kJournalStageAnswerBytes];
  callCompiledHook(hook, request, sizeof request, answer, exactAnswer(kPlan),
                   [&](CompiledAnswerView a) { return checkStageAnswer(a, m, s); });
  JournalStageResult r{};
  r.status = static_cast<JournalReadStatus>(answer[0]);
  r.kind = answer[1];
  r.payloadLength = loadLittle32(answer + 4);
  r.newPosition = loadLittle64(answer + 8);
  for (std::size_t i = 0; i < kJournalCountKinds; ++i) r.counts[i] = loadLittle64(answer + 16 + 8 * i);
  std::memcpy(r.frameHead, answer + 56, kJournalFrameHeadBytes);
  std::memcpy(r.preamble, answer + 64, kJournalPreambleBytes);
  return r;
}

}  // namespace ui
