// Test-only: a journal extension hook standing in for an application's. It answers the journal
// codec's requests (operation 286) with the test codec of journal_test_codec.h; the recording
// plan's (24), the journal stage's (26), replay progress (25) and the effect plan (23) with the
// built-in rules, read back from the request alone. Knobs let a test change an answer (its bytes or the size reported) for one step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>

#include "ui/session_journal/internal/byte_order.h"
#include "ui/session_journal/journal_stage_hook.h"
#include "ui/session_journal/journal_test_codec.h"
#include "ui/session_journal/recording_plan.h"
#include "ui/session_journal/replay_plan.h"
#include <vector>

namespace ui::journal_testing {

// Called with the step (24) or mode (26), the answer and its size, after the built-in answer.
inline std::function<void(std::uint8_t step, std::uint8_t* answer, std::size_t* size)> gPlanTamper;
// The mode passed here is the request's raw third byte, so a test can change the answer for one
// mode and leave the others as built in.
inline std::function<void(std::uint8_t mode, std::uint8_t* answer, std::size_t* size)> gStageTamper;
inline std::function<void(std::uint8_t mode, std::uint8_t* answer, std::size_t* size)> gProgressTamper;
// The effect plan request has no step or mode to pass on, so a test that needs just one answer
// changed must count the calls itself.
inline std::function<void(std::uint8_t* answer, std::size_t* size)> gEffectPlanTamper;

// Replay progress: the built-in decision for the request's mode, arguments and candidates.
inline std::size_t builtinProgressHook(const std::uint8_t* r, std::size_t length, std::uint8_t* a, std::size_t capacity) {
  const std::uint32_t count = loadLittle32(r + kProgressAtCount);
  // The length must match the candidate count exactly: a request with trailing bytes or a cut
  // candidate gets 0 and the answer buffer stays untouched.
  if (length != kReplayProgressHeadBytes + kReplayCandidateBytes * count) return 0;
  std::vector<ReplayCandidate> candidates(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    // A candidate has a fixed size: a flag at byte 0, a small value at 1, the label length at 2, a
    // 64-bit value at 8 and the label from 16. The length is one byte, so a label has at most 255
    // characters.
    const std::uint8_t* c = r + kProgressAtCandidates + kReplayCandidateBytes * i;
    candidates[i] = {loadLittle64(c + 8), Text(reinterpret_cast<const char*>(c + 16), c[2]), c[0] != 0, c[1]};
  }
  ReplayProgressRequest q{static_cast<ReplayProgressMode>(r[kProgressAtMode]),
                          loadLittle64(r + kProgressAtA),
                          loadLittle64(r + kProgressAtA + 8),
                          loadLittle64(r + kProgressAtA + 16),
                          loadLittle64(r + kProgressAtA + 24),
                          Text(reinterpret_cast<const char*>(r + kProgressAtLabel), r[kProgressAtLabelLength]),
                          candidates,
                          r[kProgressAtFlag]};
  const ReplayProgress p = planReplayProgress(nullptr, q);
  // Clearing the whole answer first gives the bytes between the fields a fixed value of zero.
  std::memset(a, 0, kReplayProgressAnswerBytes);
  a[kProgressAnswerAtVerdict] = p.verdict;
  a[kProgressAnswerAtMismatch] = p.mismatch ? 1 : 0;
  // 255 stands for no index, and the second below uses all ones in the same way, so index 0 stays
  // a real answer.
  a[kProgressAnswerAtIndex] = p.index ? static_cast<std::uint8_t>(*p.index) : 255;
  storeLittle32(a + kProgressAnswerAtSecond, p.second ? static_cast<std::uint32_t>(*p.second) : 0xFFFF'FFFFu);
  storeLittle64(a + kProgressAnswerAtCounter, p.nextCounter);
  storeLittle64(a + kProgressAnswerAtTotal, p.nextTotal);
  std::size_t size = kReplayProgressAnswerBytes;
  if (gProgressTamper) gProgressTamper(r[kProgressAtMode], a, &size);
  // A size beyond the capacity is reported as capacity + 1, whatever its amount: with a capacity
  // of 64, a size of 1000 returns 65. The caller can tell the answer did not fit, and a tampered
  // size takes the same path.
  return size > capacity ? capacity + 1 : size;
}

// The effect plan: the built-in answer the request carries.
inline std::size_t builtinEffectPlanHook(const std::uint8_t* r, std::uint8_t* a, std::size_t capacity) {
  std::memset(a, 0, kEffectPlanAnswerBytes);
  // Keeps the low 16 bits of the 32-bit value and then the two bytes that follow it, so the
  // request bytes 12 34 00 00 05 06 give the answer 12 34 05 06.
  storeLittle16(a, static_cast<std::uint16_t>(loadLittle32(r + kEffectAtBuiltin)));
  a[2] = r[kEffectAtBuiltin + 4];
  a[3] = r[kEffectAtBuiltin + 5];
  std::size_t size = kEffectPlanAnswerBytes;
  if (gEffectPlanTamper) gEffectPlanTamper(a, &size);
  return size > capacity ? capacity + 1 : size;
}

// A decision before it is laid out as answer bytes. The depth and the suppressing depth have no
// default, so the code that builds one has to supply both.
struct PlanAnswer {
  std::uint8_t action = 0;
  std::uint8_t depth;
  std::uint8_t suppressing;
  std::uint64_t value = 0;
};

// The recorder's built-in rules, decided from the request's flags and arguments.
inline PlanAnswer builtinPlan(const std::uint8_t* q) {
  const bool active = q[kPlanAtActive] != 0, sealed = q[kPlanAtSealed] != 0, stopped = q[kPlanAtStopped] != 0;
  const bool writable = active && !sealed && !stopped;
  const std::uint8_t depth = q[kPlanAtDepth], suppressing = q[kPlanAtSuppressing];
  const std::uint64_t a0 = loadLittle64(q + kPlanAtArguments), a1 = loadLittle64(q + kPlanAtArguments + 8);
  // Starts as a refusal that changes nothing: action 0 with the depths echoed. The cases below
  // override only what they decide, so a step without a case also gets this answer.
  PlanAnswer a{0, depth, suppressing, 0};
  switch (static_cast<RecordingStep>(q[kPlanAtStep])) {
    case RecordingStep::start: a.action = !active && !stopped ? 1 : 0; break;
    case RecordingStep::stage:
      if (!writable) break;
      // Depth 7 may still grow to 8; at 8 the answer is action 2 and the depth stays, so a refused
      // stage must not be followed by a commit of its own.
      if (depth >= 8) {
        a.action = 2;
        break;
      }
      // The depth grows even when the stage is suppressed, because its commit lowers it again.
      a.depth = static_cast<std::uint8_t>(depth + 1);
      if (suppressing != kNoSuppressingDepth) {
        a.action = 8;
        break;
      }
      a.action = 1;
      // Stores the depth before the increment, which is the value commit reaches after its
      // decrement. Staging with the flag at depth 2 gives depth 3 and suppressing 2; a stage
      // nested in it gets action 8 and depth 4, and the commits go to 3, which does not match, and
      // then to 2, which ends the suppression.
      if (q[kPlanAtStepFlag] != 0) a.suppressing = depth;
      break;
    case RecordingStep::commit:
      if (!writable || depth == 0) break;
      a.depth = static_cast<std::uint8_t>(depth - 1);
      // A skipped commit lowers the depth but leaves the suppressing depth alone, so only a commit
      // without the skip flag can end a suppression.
      if (q[kPlanAtSkip] != 0) {
        a.action = 8;
        break;
      }
      if (suppressing == a.depth) a.suppressing = kNoSuppressingDepth;
      a.action = 1;
      break;
    // Due only outside every staged record, and only when the two arguments differ.
    case RecordingStep::checkpointDue: a.action = writable && depth == 0 && a0 != a1 ? 1 : 0; break;
    case RecordingStep::checkpoint:
    case RecordingStep::screenshot:
    case RecordingStep::end: a.action = writable ? 1 : 0; break;
    case RecordingStep::recordWrite:
      if (stopped) break;
      // The record limit is checked before the total, so a payload over both gets 6. The 5 is the
      // frame head, a kind byte and a four-byte length. With 100 bytes written and a payload of 20
      // the new total is 125: a total limit of 124 gives 7, one of 125 gives action 1 and value
      // 125.
      if (a1 > loadLittle64(q + kPlanAtArguments + 16)) a.action = 6;
      else if (a0 + 5 + a1 > loadLittle64(q + kPlanAtArguments + 24)) a.action = 7;
      else a.action = 1, a.value = a0 + 5 + a1;
      break;
    case RecordingStep::fileWrite: a.action = stopped ? 0 : 1; break;
    case RecordingStep::stop: a.action = stopped ? 0 : 1; break;
    // Counts from the second argument; the first is not used here.
    case RecordingStep::count:
      if (!stopped) a.action = 1, a.value = a1 + 1;
      break;
  }
  return a;
}

inline std::size_t builtinPlanHook(const std::uint8_t* q, std::uint8_t* out, std::size_t capacity) {
  const PlanAnswer a = builtinPlan(q);
  std::memset(out, 0, kRecordingPlanAnswerBytes);
  out[kPlanAnswerAtAction] = a.action;
  out[kPlanAnswerAtDepth] = a.depth;
  out[kPlanAnswerAtSuppressing] = a.suppressing;
  storeLittle64(out + kPlanAnswerAtValue, a.value);
  std::size_t size = kRecordingPlanAnswerBytes;
  if (gPlanTamper) gPlanTamper(q[kPlanAtStep], out, &size);
  return size > capacity ? capacity + 1 : size;
}

// The stage step's built-in result for the request's state (the peek bytes stand for the file
// around the position).
inline std::size_t builtinStageHook(const std::uint8_t* r, std::uint8_t* a, std::size_t capacity) {
  JournalStageState s{};
  const auto mode = static_cast<JournalStageMode>(r[2]);
  s.headerSeen = r[3] != 0, s.endSeen = r[4] != 0, s.kindToWrite = r[5];
  s.total = loadLittle64(r + 8), s.position = loadLittle64(r + 16), s.formatConstant = loadLittle64(r + 24);
  // The offsets leave room for five 8-byte counters in each table, 32 to 71 and 72 to 111. With
  // more kinds the tables would overlap, and so would the answer's counters and the frame head at
  // 56.
  for (std::size_t i = 0; i < kJournalCountKinds; ++i) {
    s.counts[i] = loadLittle64(r + 32 + 8 * i);
    s.announced[i] = loadLittle64(r + 72 + 8 * i);
  }
  s.recordLimit = loadLittle32(r + 112);
  // When reading the next frame the peek bytes begin at the position, so position and total are
  // shifted down to match them and the new position is shifted back up. Position 1000 of 1500
  // becomes 0 of 500, and a new position of 30 is answered as 1030. Other modes keep file offsets.
  const std::uint64_t base = mode == JournalStageMode::readNextFrame ? s.position : 0;
  s.bytes = r + 120;
  JournalStageState local = s;
  local.position -= base;
  local.total -= base;
  JournalStageResult out = stageJournalFrame(mode, local);
  out.newPosition += base;
  std::memset(a, 0, kJournalStageAnswerBytes);
  a[0] = static_cast<std::uint8_t>(out.status);
  a[1] = out.kind;
  storeLittle32(a + 4, out.payloadLength);
  storeLittle64(a + 8, out.newPosition);
  for (std::size_t i = 0; i < kJournalCountKinds; ++i) storeLittle64(a + 16 + 8 * i, out.counts[i]);
  std::memcpy(a + 56, out.frameHead, kJournalFrameHeadBytes);
  std::memcpy(a + 64, out.preamble, kJournalPreambleBytes);
  std::size_t size = kJournalStageAnswerBytes;
  if (gStageTamper) gStageTamper(r[2], a, &size);
  return size > capacity ? capacity + 1 : size;
}

inline std::size_t journalTestHook(const void* request, std::size_t length, void* answer, std::size_t capacity) {
  const auto* r = static_cast<const std::uint8_t*>(request);
  auto* out = static_cast<std::uint8_t*>(answer);
  if (length < 2) return 0;
  // Matched on the first byte alone, so it has to come before the switch on the two-byte
  // operation. It also gets the length, since its size varies with the candidates, while the
  // fixed-size requests are compared here.
  if (r[0] == kReplayProgressOperation) return builtinProgressHook(r, length, out, capacity);
  switch (loadLittle16(r)) {
    case kEffectPlanOperation:
      return length == kEffectPlanRequestBytes ? builtinEffectPlanHook(r, out, capacity) : 0;
    case kJournalCodecOperation: return testJournalCodec(request, length, answer, capacity);
    case kRecordingPlanOperation:
      return length == kRecordingPlanRequestBytes ? builtinPlanHook(r, out, capacity) : 0;
    case kJournalStageOperation: return length == kJournalStageRequestBytes ? builtinStageHook(r, out, capacity) : 0;
    default: return 0;
  }
}

}  // namespace ui::journal_testing
