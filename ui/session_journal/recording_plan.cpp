/*
 * Packs the recorder's state and one step into a request, passes it to the recorder's hook and
 * returns the answer as a plan once its ranges hold. The recorder is only read here: its callers
 * apply the plan and refuse actions that do not fit their step. The check knows nothing of steps,
 * so it lets any action from 0 to 8 through.
 */
#include "ui/session_journal/recording_plan.h"

#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"
#include "ui/session_journal/session_recorder.h"

namespace ui {
namespace {

std::string_view checkPlan(CompiledAnswerView a) noexcept {
  const std::uint8_t suppressing = a.u8(kPlanAnswerAtSuppressing);
  // Depth counts staged levels, so 8 passes; the suppressing depth is a level index, so 8 fails
  // while 7 and 255 pass.
  if (a.u8(kPlanAnswerAtAction) > 8 || a.u8(kPlanAnswerAtDepth) > kMaxSessionEventDepth ||
      (suppressing >= kMaxSessionEventDepth && suppressing != kNoSuppressingDepth) || a.u8(kPlanAnswerAtCode) > 7 ||
      !a.zero(6, 8) || !a.zero(16, kRecordingPlanAnswerBytes))
    return "invalid compiled recording plan";
  if (a.u16(kPlanAnswerAtChrome) > kMaxPendingWindowChrome) return "invalid compiled recording chrome count";
  return "";
}

}  // namespace

RecordingPlan planRecordingStep(const SessionRecorder& r, RecordingStep step, std::uint8_t stepFlag, std::uint64_t a0,
                                std::uint64_t a1, std::uint64_t a2, std::uint64_t a3) noexcept {
  // Zeroed so that byte 11 and bytes 16 to 31, which are never set below, go out as zero.
  std::uint8_t q[kRecordingPlanRequestBytes] = {};
  put16(q + kPlanAtOperation, kRecordingPlanOperation);
  q[kPlanAtStep] = static_cast<std::uint8_t>(step);
  q[kPlanAtActive] = r.active ? 1 : 0;
  q[kPlanAtSealed] = r.sealed ? 1 : 0;
  q[kPlanAtStopped] = r.stopped ? 1 : 0;
  // The level staging fills, or the innermost staged one.
  std::uint64_t level = step == RecordingStep::stage ? r.depth : (r.depth > 0 ? r.depth - 1 : 0);
  // Staging at depth 8 has no level to fill: level 7 stands in to keep the array reads in bounds,
  // while the depth byte still tells the hook 8.
  if (level >= kMaxSessionEventDepth) level = kMaxSessionEventDepth - 1;
  q[kPlanAtSkip] = r.levels[level].skip ? 1 : 0;
  q[kPlanAtStepFlag] = stepFlag;
  q[kPlanAtDepth] = static_cast<std::uint8_t>(r.depth);
  q[kPlanAtSuppressing] = r.suppress ? static_cast<std::uint8_t>(r.suppressingDepth) : kNoSuppressingDepth;
  q[kPlanAtLevels] = static_cast<std::uint8_t>(kMaxSessionEventDepth);
  put16(q + kPlanAtChrome, static_cast<std::uint16_t>(r.levels[level].chromeCount));
  put16(q + kPlanAtChromeCapacity, static_cast<std::uint16_t>(kMaxPendingWindowChrome));
  put64(q + kPlanAtArguments, a0);
  put64(q + kPlanAtArguments + 8, a1);
  put64(q + kPlanAtArguments + 16, a2);
  put64(q + kPlanAtArguments + 24, a3);
  std::uint8_t answer[kRecordingPlanAnswerBytes];
  callCompiledHook(r.hook, q, sizeof q, answer, exactAnswer("invalid compiled recording plan"), checkPlan);
  const CompiledAnswerView a{answer, sizeof answer};
  return {a.u8(kPlanAnswerAtAction),   a.u8(kPlanAnswerAtDepth),   a.u8(kPlanAnswerAtSuppressing),
          a.u8(kPlanAnswerAtCode),     a.u16(kPlanAnswerAtChrome), a.u64(kPlanAnswerAtValue)};
}

}  // namespace ui
