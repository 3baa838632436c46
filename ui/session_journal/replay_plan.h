// Replay's decisions through the descriptor's compiled-plan hook: planReplayProgress (operation
// 25: counters, comparisons, blob admission and reads, the finish verdict, the window and
// screenshot-view selections) and planEffectReplay (operation 23: an effect result's refusal
// bits, regeneration and admission kind). Without a hook the built-in rules answer and replay
// takes its own fast road; with one, every answer is checked and a broken one ends the process.
//
// Progress request, 104 + 80 x candidates bytes, little-endian:
//   0 u8 25    1 u8 mode    2 u8 flag    3 u8 label length (mode 6)    4 u32 candidate count
//   8 u64 a   16 u64 b     24 u64 c     32 u64 d     40 64 label bytes (mode 6; zero else)
//   104 + 80 i: candidate i: u8 live flag, u8 view kind (5 bits), u8 label length, five zero
//   bytes, u64 identifier, 64 label bytes.
// (Four u64 arguments and a 64-byte label do not fit the 96-byte head the numbers ask; the head
// is 104 bytes so that each keeps its width.)
// Progress answer, exactly 32 bytes:
//   0 u8 verdict (below 5)   1 u8 mismatch flag (below 2)   2 u8 window index (at most 15, 255
//   none)   3 zero   4 u32 view index (all bits set: none)   8 u64 next counter   16 u64 next
//   total   24 to 31 zero.
// A wrong size or field: "invalid compiled replay progress plan"; an index at or past the
// candidate count: "invalid compiled replay selection".
//
// Effect plan request, 256 bytes: 0 u16 23, then the result's fields the shape rules read (see
// the offsets below) and, at 192, the built-in answer: u32 refusal bits, u8 regenerate, u8
// admission kind. Answer, exactly 8 bytes: u16 refusal bits (bits 0 to 14), u8 regenerate (0 or
// 1), u8 admission kind (0 none, 1 pty, 2 file, 3 image, 4 persist, 5 db), four zero bytes. A
// wrong size: "invalid compiled replay plan size"; a field out of range: "invalid compiled
// replay plan".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "ui/runtime/host_descriptor.h"
#include "ui/session_journal/effect_record.h"

namespace ui {

inline constexpr std::uint8_t kReplayProgressOperation = 25;
inline constexpr std::size_t kReplayProgressHeadBytes = 104;
inline constexpr std::size_t kReplayCandidateBytes = 80;
inline constexpr std::size_t kReplayProgressAnswerBytes = 32;
inline constexpr std::size_t kReplayLabelBytes = 64;
inline constexpr std::uint16_t kEffectPlanOperation = 23;
inline constexpr std::size_t kEffectPlanRequestBytes = 256;
inline constexpr std::size_t kEffectPlanAnswerBytes = 8;

enum class ReplayProgressMode : std::uint8_t {
  advance = 0,
  compare = 1,
  admitBlob = 2,
  checkBlobRead = 3,
  finish = 4,
  selectWindow = 5,
  selectScreenshotView = 6,
};

struct ReplayCandidate {
  std::uint64_t id;
  Text label;
  bool live;
  std::uint8_t viewKind;
};

struct ReplayProgressRequest {
  ReplayProgressMode mode;
  std::uint64_t a = 0, b = 0, c = 0, d = 0;
  Text label{};
  std::span<const ReplayCandidate> candidates{};
  std::uint8_t flag = 0;
};

struct ReplayProgress {
  std::optional<std::size_t> index;   // the window selection
  std::optional<std::size_t> second;  // the screenshot-view selection
  std::uint64_t nextCounter = 0;
  std::uint64_t nextTotal = 0;
  std::uint8_t verdict = 0;
  bool mismatch = false;
};

// The built-in decisions (hook null) or the hook's checked answer.
ReplayProgress planReplayProgress(ExtensionHook hook, const ReplayProgressRequest& request) noexcept;

// Progress request offsets.
inline constexpr std::size_t kProgressAtMode = 1, kProgressAtFlag = 2, kProgressAtLabelLength = 3,
                             kProgressAtCount = 4, kProgressAtA = 8, kProgressAtLabel = 40,
                             kProgressAtCandidates = 104;
// Progress answer offsets.
inline constexpr std::size_t kProgressAnswerAtVerdict = 0, kProgressAnswerAtMismatch = 1, kProgressAnswerAtIndex = 2,
                             kProgressAnswerAtSecond = 4, kProgressAnswerAtCounter = 8, kProgressAnswerAtTotal = 16;

struct EffectPlan {
  std::uint32_t refusals;  // the shape rules' bits, lowest first
  bool regenerate;
  std::uint8_t admissionKind;  // 0 none, 1 pty, 2 file, 3 image, 4 persist, 5 db
};

// Effect plan request offsets (u8 unless noted).
inline constexpr std::size_t kEffectAtKind = 2, kEffectAtExitReason = 3, kEffectAtChannelKind = 4,
                             kEffectAtVideoKind = 5, kEffectAtPtyKind = 6, kEffectAtPersistOutcome = 7,
                             kEffectAtImageOutcome = 8, kEffectAtFileEvent = 9, kEffectAtFileOp = 10,
                             kEffectAtFileOutcome = 11, kEffectAtFileExists = 12, kEffectAtFileRejected = 13,
                             kEffectAtVideoPlaying = 14, kEffectAtVideoBuffering = 15,
                             kEffectAtKey = 16,             // u64
                             kEffectAtPayloadLength = 24,   // u64
                             kEffectAtStderrLength = 32,    // u64
                             kEffectAtBlobLengths = 40,     // five u64: file, image, pty, persist, db
                             kEffectAtImageSize = 80,       // two u64: width, height
                             kEffectAtVideoScalars = 96,    // five u64: position, duration, width, height, token
                             kEffectAtAudioScalars = 136,   // two u64: position, duration
                             kEffectAtSecretLength = 152,   // u64
                             kEffectAtCredentials = 160,    // u8 operation, u8 outcome, u8 salt set, u8 digest set
                             kEffectAtCode = 164,           // three u32: code, pty signal, pty dropped writes
                             kEffectAtFileTotals = 176,     // two u64: total, mtime
                             kEffectAtBuiltin = 192;        // u32 bits, u8 regenerate, u8 admission kind

// The built-in plan of a record, and the hook's when one is set.
EffectPlan builtinEffectPlan(const EffectResult& result) noexcept;
EffectPlan planEffectReplay(ExtensionHook hook, const EffectResult& result) noexcept;

}  // namespace ui
