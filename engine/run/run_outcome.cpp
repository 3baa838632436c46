/*
 * Maps the codes for how a run ended to fixed words and publishes the final outcome. The name
 * lookups treat out-of-range input differently: a bad stop reason ends the process, while abort
 * reasons and verdicts fall back to the last word of their table. reportRunFinished looks up the
 * stop word first, then notifies the queue, then fills the caller's result, so a bad stop reason
 * ends the process before either effect.
 */
#include "engine/run/run_outcome.h"

#include <array>
#include <cstdio>
#include <cstdlib>

namespace engine::run {
namespace {

// Indexed by the enum's number, so the order must match StopReason. A word too few would still
// compile and leave an empty view at the end.
constexpr std::array<std::string_view, kMaxStopReason + 1> kStopWords = {
    "end_turn", "max_turns", "aborted",  "tool_error",           "api_error", "tool_loop",
    "suspended", "backgrounded", "budget", "max_tokens_exhausted", "stalled"};

constexpr std::array<std::string_view, 8> kAbortWords = {
    "not_aborted",    "user_ctrl_c",  "timeout",     "max_turns",
    "api_error",      "user_interrupt", "host_failure", "evaluation_budget"};

constexpr std::array<std::string_view, 6> kVerdictWords = {
    "finish_passed", "finish_tainted", "finish_unavailable",
    "finish_exhausted", "record_only", "continue_run"};

[[noreturn]] void brokenInvariant(const char* what) {
  std::fprintf(stderr, "broken invariant: %s\n", what);
  std::abort();
}

}  // namespace

std::string_view stopReasonName(StopReason reason) noexcept {
  const auto value = static_cast<std::uint8_t>(reason);
  if (value > kMaxStopReason) brokenInvariant("stop reason above 10");
  return kStopWords[value];
}

std::string_view abortReasonName(std::uint8_t reason) noexcept {
  return reason < kAbortWords.size() ? kAbortWords[reason] : kAbortWords.back();
}

std::string_view finishVerdictName(std::uint8_t verdict) noexcept {
  // Higher bits are masked off before the lookup: 12 becomes 4, "record_only", while 6 stays 6, is
  // past the table and gives "continue_run".
  const std::uint8_t low = verdict & 0x7;
  return low < kVerdictWords.size() ? kVerdictWords[low] : kVerdictWords.back();
}

StopReason stopReasonForAbort(std::uint8_t reason) noexcept {
  if (reason >= 8) brokenInvariant("abort reason of 8 or more");
  // Abort reasons 3 (MaxTurns) and 4 (ApiError) also give Aborted, not the stop reasons of the
  // same name.
  return reason == static_cast<std::uint8_t>(AbortReason::EvaluationBudget) ? StopReason::Budget
                                                                            : StopReason::Aborted;
}

void reportRunFinished(RunOutcome& result, const UserMessageQueue& queue, const RunTag& runTag,
                       std::string_view runIdentity, std::uint8_t optionByte,
                       const RunOutcome& outcome) {
  const std::string_view word = stopReasonName(outcome.stopReason);
  // The payload holds views: the word points at static text, but runIdentity must stay alive until
  // report returns.
  queue.report(runTag, RunStatusNotice::make(NoticeKind::RunFinished,
                                             RunFinishedPayload{.stopReason = word,
                                                                .costUsd = outcome.costUsd,
                                                                .runIdentity = runIdentity,
                                                                .optionByte = optionByte,
                                                                .turns = outcome.turns,
                                                                .toolCalls = outcome.toolCalls}));
  result = outcome;
}

}  // namespace engine::run
