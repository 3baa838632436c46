/*
 * Steps through a session journal one preamble or frame at a time, working on bytes in memory and
 * a state the caller owns. frameAt judges the frame at the current position; readNextFrame reports
 * the verdict in a result and leaves the state alone, while readJournalFrame applies it to the
 * state directly, so both routes refuse the same bytes. Neither sets headerSeen or endSeen: the
 * caller must do so after a header or end frame, as the next verdict depends on them. Refusals are
 * then mapped to an error code, and that code to a text.
 */
#include "ui/session_journal/journal_file.h"

#include <algorithm>
#include <cstring>

#include "ui/session_journal/internal/byte_order.h"

namespace ui {
namespace {

// Header and end records have no slot and give -1, as does an unknown kind, so callers test for a
// negative index before touching counts.
int countIndex(std::uint8_t kind) noexcept {
  switch (static_cast<SessionRecordKind>(kind)) {
    case SessionRecordKind::event: return kCountEvents;
    case SessionRecordKind::effectResult: return kCountEffects;
    case SessionRecordKind::checkpoint: return kCountCheckpoints;
    case SessionRecordKind::screenshot: return kCountScreenshots;
    case SessionRecordKind::windowChrome: return kCountWindowChrome;
    default: return -1;
  }
}

// The checks of the frame at s.position: its kind and payload length when it is whole and allowed.
[[gnu::always_inline]] inline JournalFrame frameAt(const JournalStageState& s) noexcept {
  using S = JournalReadStatus;
  // Past the end record only the exact end of the bytes is clean; a single extra byte is corrupt.
  // Running out of bytes before an end record falls through to truncated instead.
  if (s.endSeen) return {s.position == s.total ? S::cleanEnd : S::corrupt, 0, 0};
  // Unsigned subtraction would wrap to a huge count if position lay beyond total, so that case
  // counts as nothing left.
  const std::uint64_t remaining = s.total > s.position ? s.total - s.position : 0;
  if (remaining < kJournalFrameHeadBytes) return {S::truncated, 0, 0};
  const std::uint8_t* head = s.bytes + s.position;
  const std::uint8_t kind = head[0];
  if (kind < 1 || kind > 7) return {S::corrupt, kind, 0};
  const std::uint32_t length = loadLittle32(head + 1);
  // The limit is tested before the bytes at hand, so an absurd length reports overBudget even when
  // the data also ends early.
  if (length > s.recordLimit) return {S::overBudget, kind, length};
  // At least 5 bytes remain here, so the subtraction cannot wrap.
  if (remaining - kJournalFrameHeadBytes < length) return {S::truncated, kind, length};
  const bool header = kind == static_cast<std::uint8_t>(SessionRecordKind::sessionHeader);
  if (header && s.headerSeen) return {S::corrupt, kind, length};
  if (!header && !s.headerSeen) return {S::missingHeader, kind, length};
  return {S::ok, kind, length};
}

void readNextFrame(const JournalStageState& s, JournalStageResult& r) noexcept {
  const JournalFrame frame = frameAt(s);
  r.status = frame.status;
  if (r.status != JournalReadStatus::ok) return;
  r.kind = frame.kind;
  r.payloadLength = frame.payloadLength;
  // A frame at 16 with a 20-byte payload ends at 16 + 5 + 20 = 41, where the next head starts.
  r.newPosition = s.position + kJournalFrameHeadBytes + frame.payloadLength;
  if (const int index = countIndex(frame.kind); index >= 0) ++r.counts[index];
}

}  // namespace

JournalFrame readJournalFrame(JournalStageState& s) noexcept {
  const JournalFrame frame = frameAt(s);
  if (frame.status != JournalReadStatus::ok) return frame;
  s.position += kJournalFrameHeadBytes + std::uint64_t{frame.payloadLength};
  if (const int index = countIndex(frame.kind); index >= 0) ++s.counts[index];
  return frame;
}

JournalStageResult stageJournalFrame(JournalStageMode mode, const JournalStageState& s) noexcept {
  JournalStageResult r{};
  // Seeded for every mode, so a refused step still answers the unchanged counts and position.
  std::copy(std::begin(s.counts), std::end(s.counts), r.counts);
  r.newPosition = s.position;
  switch (mode) {
    case JournalStageMode::readPreamble:
      // The size test comes first so that memcmp and the constant at offset 8 stay within the
      // bytes; 15 bytes are therefore badMagic, even if they match so far.
      if (s.total < kJournalPreambleBytes || std::memcmp(s.bytes, kJournalMagic.data(), 8) != 0) {
        r.status = JournalReadStatus::badMagic;
      } else if (loadLittle64(s.bytes + 8) != s.formatConstant) {
        r.status = JournalReadStatus::formatMismatch;
      } else {
        r.newPosition = kJournalPreambleBytes;
      }
      return r;
    case JournalStageMode::admitFrame:
      r.status = admitJournalFrame(s.kindToWrite, s.total, s.recordLimit, r.frameHead);
      // The cast loses nothing: an admitted length is at most recordLimit, itself 32 bits wide.
      if (r.status == JournalReadStatus::ok) r.payloadLength = static_cast<std::uint32_t>(s.total);
      return r;
    case JournalStageMode::readNextFrame: readNextFrame(s, r); return r;
    case JournalStageMode::checkCounts:
      if (!std::equal(std::begin(s.counts), std::end(s.counts), std::begin(s.announced)))
        r.status = JournalReadStatus::countMismatch;
      return r;
    // Shares its branch with default, so a mode outside the enum also builds a preamble.
    case JournalStageMode::writePreamble:
    default:
      std::memcpy(r.preamble, kJournalMagic.data(), 8);
      storeLittle64(r.preamble + 8, s.formatConstant);
      return r;
  }
}

PlatformError journalStatusError(JournalReadStatus status) noexcept {
  switch (status) {
    case JournalReadStatus::badMagic: return PlatformError::JournalBadMagic;
    case JournalReadStatus::formatMismatch: return PlatformError::JournalFormatMismatch;
    case JournalReadStatus::truncated: return PlatformError::JournalTruncated;
    case JournalReadStatus::corrupt: return PlatformError::JournalCorrupt;
    case JournalReadStatus::overBudget: return PlatformError::JournalRecordOverBudget;
    case JournalReadStatus::missingHeader: return PlatformError::JournalMissingHeader;
    case JournalReadStatus::countMismatch: return PlatformError::JournalCountMismatch;
    default: return PlatformError::Success;
  }
}

std::string_view journalRefusalText(PlatformError error) noexcept {
  switch (error) {
    case PlatformError::JournalBadMagic:
      return "not a session journal (bad magic) - record one with DUREZI_ZAD_SESSION_RECORD=<path>";
    case PlatformError::JournalFormatMismatch:
      return "journal was recorded by a build whose journal format differs from this build's - re-record the "
             "session with the same build that replays it";
    case PlatformError::JournalTruncated:
      return "journal ends mid-record (the recording was cut off) - re-record, and keep the app running until it "
             "exits cleanly";
    case PlatformError::JournalCorrupt: return "journal payload does not decode (damaged or hand-edited bytes)";
    case PlatformError::JournalRecordOverBudget:
      return "journal claims a record beyond max_session_record_bytes - the file is damaged or hostile";
    case PlatformError::JournalMissingHeader: return "journal does not start with a session header record";
    case PlatformError::JournalCountMismatch:
      return "journal end-record counts disagree with its contents (records were lost or injected)";
    default: return {};
  }
}

}  // namespace ui
