// The recording plan: with a journal extension hook in the recorder, every decision of the
// recorder (arming, staging and commit, checkpoints, screenshots, the end record, record writes,
// file writes, the stop, count updates) is the hook's answer to one 64-byte question (operation
// 24), checked before it is used. Without a hook there is no plan and the recorder's built-in
// rules decide (session_recorder.cpp).
//
// Request, 64 bytes, little-endian:
//   0 u16 24            2 u8 step             3 u8 active          4 u8 sealed
//   5 u8 stopped        6 u8 the step level's skip flag            7 u8 the step's flag
//   8 u8 dispatch depth (0 to 8)              9 u8 suppressing depth (255: no suppression)
//  10 u8 8 (levels)    11 zero               12 u16 the step level's pending chrome count
//  14 u16 256 (chrome entries per level)     16 to 31 zero        32 four u64 step arguments
// The step level is the one staging fills (the depth) or the innermost staged one (depth - 1;
// level 0 at depth 0). The step's flag: staging, 1 when the event opens a suppression.
//
// Answer, exactly 32 bytes:
//   0 u8 action (0 to 8)   1 u8 depth (0 to 8)   2 u8 suppressing depth (0 to 7, 255 none)
//   3 u8 further code (0 to 7)                   4 u16 chrome count (at most 256)
//   6 u16 zero             8 u64 value           16 to 31 zero
// A wrong size or a field out of range ends the process with "invalid compiled recording plan",
// a chrome count above 256 with "invalid compiled recording chrome count".
//
// Steps, their arguments and the actions they take:
//   0 start: 1 arms the recorder.
//   1 staging (arg0 the event kind): 0 nothing, 1 encode into the level at the depth and take the
//     answer's depth, suppression and chrome count, 2 stop with the depth text, 8 skip the level
//     and take depth and suppression; else "invalid compiled event staging action".
//   2 commit: depth and suppression are taken first; 0 or 8 nothing more, 1 write the level the
//     new depth names (its chrome records, then the event); else "invalid compiled event commit
//     action".
//   4 checkpoint due (arg0 frame index, arg1 last checkpoint's), 5 checkpoint (arg0 frame index,
//     arg1 fingerprint), 6 screenshot (arg0 label length, arg1 PNG length), 8 end record: 1 takes
//     the step, anything else skips it.
//   9 record write (arg0 journal bytes, arg1 payload length, arg2 1,114,112, arg3 134,217,728):
//     0 skip, 1 write (value: the journal byte count afterwards), 6 and 7 stop with the record
//     and journal budget texts; else "invalid compiled record write action".
//  10 file write (arg0 0 frame head, 1 payload, 2 byte count update; arg1 bytes; arg2 journal
//     bytes): 1 takes it, anything else skips it.
//  11 stop: 0 ignores the failure, 1 stops (and says so) even when stopped already; else
//     "invalid compiled recording failure action".
//  12 count update (arg0 the count's index, events to window chrome; arg1 its value): 0 keeps
//     it, 1 takes the value; else "invalid compiled recording count action".
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/runtime/host_descriptor.h"

namespace ui {

struct SessionRecorder;

inline constexpr std::uint16_t kRecordingPlanOperation = 24;
inline constexpr std::size_t kRecordingPlanRequestBytes = 64;
inline constexpr std::size_t kRecordingPlanAnswerBytes = 32;
inline constexpr std::uint8_t kNoSuppressingDepth = 255;

enum class RecordingStep : std::uint8_t {
  start = 0,
  stage = 1,
  commit = 2,
  checkpointDue = 4,
  checkpoint = 5,
  screenshot = 6,
  end = 8,
  recordWrite = 9,
  fileWrite = 10,
  stop = 11,
  count = 12,
};

// Request offsets.
inline constexpr std::size_t kPlanAtOperation = 0, kPlanAtStep = 2, kPlanAtActive = 3, kPlanAtSealed = 4,
                             kPlanAtStopped = 5, kPlanAtSkip = 6, kPlanAtStepFlag = 7, kPlanAtDepth = 8,
                             kPlanAtSuppressing = 9, kPlanAtLevels = 10, kPlanAtChrome = 12,
                             kPlanAtChromeCapacity = 14, kPlanAtArguments = 32;
// Answer offsets.
inline constexpr std::size_t kPlanAnswerAtAction = 0, kPlanAnswerAtDepth = 1, kPlanAnswerAtSuppressing = 2,
                             kPlanAnswerAtCode = 3, kPlanAnswerAtChrome = 4, kPlanAnswerAtValue = 8;

struct RecordingPlan {
  std::uint8_t action;
  std::uint8_t depth;
  std::uint8_t suppressingDepth;  // kNoSuppressingDepth: none
  std::uint8_t code;
  std::uint16_t chromeCount;
  std::uint64_t value;
};

// Asks the recorder's hook (which must be set) about one step and checks its answer.
RecordingPlan planRecordingStep(const SessionRecorder& recorder, RecordingStep step, std::uint8_t stepFlag = 0,
                                std::uint64_t a0 = 0, std::uint64_t a1 = 0, std::uint64_t a2 = 0,
                                std::uint64_t a3 = 0) noexcept;

}  // namespace ui
