// The session journal's container: a 16-byte preamble ("ZUREDIZO" and the build's journal-format
// constant), then frames of a u8 record kind, a u32 little-endian payload length and the payload,
// with no padding, checksum or trailer. The first frame is the session header, the last the end
// record, which repeats the counts of the counted kinds.
//
// stageJournalFrame is the one step both the writer and the reader take: it reads or builds a
// preamble or a frame head and keeps the running counts; it never touches a file. Payloads are
// the recorder's (session_recorder.h), the event codec's (event_record.h) and the effect
// reader's (effect_record.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ui/runtime/platform_error.h"

namespace ui {

enum class SessionRecordKind : std::uint8_t {
  sessionHeader = 1,
  event = 2,
  effectResult = 3,
  checkpoint = 4,
  screenshot = 5,
  end = 6,
  windowChrome = 7,
};

inline constexpr std::uint32_t kMaxSessionRecordBytes = 1'114'112;
inline constexpr std::uint64_t kMaxSessionJournalBytes = 134'217'728;  // frames; the preamble is not counted
inline constexpr std::size_t kJournalPreambleBytes = 16;
inline constexpr std::size_t kJournalFrameHeadBytes = 5;
inline constexpr std::string_view kJournalMagic = "ZUREDIZO";

enum class JournalStageMode : std::uint8_t {
  readPreamble = 0,
  admitFrame = 1,
  readNextFrame = 2,
  checkCounts = 3,
  writePreamble = 4,
};

enum class JournalReadStatus : std::uint8_t {
  ok = 0,
  badMagic = 1,
  formatMismatch = 2,
  truncated = 3,
  corrupt = 4,
  overBudget = 5,
  missingHeader = 6,
  countMismatch = 7,
  cleanEnd = 8,
};

// Index of a counted kind in the five counts: events, effect results, checkpoints, screenshots,
// window-chrome records.
enum JournalCount : std::size_t {
  kCountEvents = 0,
  kCountEffects = 1,
  kCountCheckpoints = 2,
  kCountScreenshots = 3,
  kCountWindowChrome = 4,
  kJournalCountKinds = 5,
};

struct JournalStageState {
  std::uint64_t total;     // reading: the bytes available; admitting: the payload length
  std::uint64_t position;  // reading: the next unread byte; admitting: the payload length + 5
  std::uint64_t formatConstant;
  std::uint64_t counts[kJournalCountKinds];
  std::uint64_t announced[kJournalCountKinds];  // from the end record
  const std::uint8_t* bytes;                    // reading: the whole journal
  std::uint32_t recordLimit;
  bool headerSeen, endSeen;
  std::uint8_t kindToWrite;  // admitting
};

struct JournalStageResult {
  std::uint64_t newPosition;
  std::uint64_t counts[kJournalCountKinds];
  std::uint32_t payloadLength;
  JournalReadStatus status;
  std::uint8_t kind;
  std::uint8_t frameHead[kJournalFrameHeadBytes];
  std::uint8_t preamble[kJournalPreambleBytes];
};

JournalStageResult stageJournalFrame(JournalStageMode mode, const JournalStageState& state) noexcept;

// Mode 1's rule on its own, for the writer's hot path: the head of a frame of that kind and
// payload length; overBudget past the record limit. Inline: the recorder calls it for every event.
inline JournalReadStatus admitJournalFrame(std::uint8_t kind, std::uint64_t length, std::uint32_t recordLimit,
                                           std::uint8_t (&head)[kJournalFrameHeadBytes]) noexcept {
  if (length > recordLimit) return JournalReadStatus::overBudget;
  head[0] = kind;
  for (int i = 0; i < 4; ++i) head[1 + i] = static_cast<std::uint8_t>(length >> (8 * i));  // little-endian u32
  return JournalReadStatus::ok;
}

struct JournalFrame {
  JournalReadStatus status;
  std::uint8_t kind;
  std::uint32_t payloadLength;
};

// Mode 2's rule on its own, for replay's hot path: the status, kind and payload length of the
// frame at state.position; when ok, state.position moves past the frame and state.counts counts
// it, as the result of mode 2 would say. Nothing changes otherwise.
JournalFrame readJournalFrame(JournalStageState& state) noexcept;

// The PlatformError a refusing status ends a replay with (172 to 178); Success for 0 and 8.
PlatformError journalStatusError(JournalReadStatus status) noexcept;
// The refusal text replay prints for a status 1 to 7 (and for an error 172 to 178); empty else.
std::string_view journalRefusalText(PlatformError error) noexcept;

}  // namespace ui
