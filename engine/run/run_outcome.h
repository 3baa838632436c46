// How a run ended: the stop reason, abort reason and finish verdict words, the run's outcome
// record and the one place that announces the end of a run to its queue.
//
// The words are part of the system's vocabulary (logs, the run-finished notice, subagent tool
// results, host run events); their values are fixed.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/run/run_status.h"
#include "engine/support/abort_flag.h"
#include "engine/support/abort_wake.h"

namespace engine::run {

// Why the loop stopped (4 bits; 11 to 15 never occur).
enum class StopReason : std::uint8_t {
  EndTurn = 0,
  MaxTurns = 1,
  Aborted = 2,
  ToolError = 3,
  ApiError = 4,
  ToolLoop = 5,
  Suspended = 6,
  Backgrounded = 7,
  Budget = 8,
  MaxTokensExhausted = 9,
  Stalled = 10,
};
inline constexpr std::uint8_t kMaxStopReason = 10;

// Why a caller asked the run to stop (values 0 to 7).
enum class AbortReason : std::uint8_t {
  NotAborted = 0,
  UserCtrlC = 1,
  Timeout = 2,
  MaxTurns = 3,
  ApiError = 4,
  UserInterrupt = 5,
  HostFailure = 6,
  EvaluationBudget = 7,
};

// What the finishing host check decided (3 bits, 0 to 5). The test-integrity verdict uses the
// same numbers.
enum class FinishVerdict : std::uint8_t {
  FinishPassed = 0,
  FinishTainted = 1,
  FinishUnavailable = 2,
  FinishExhausted = 3,
  RecordOnly = 4,
  ContinueRun = 5,
};

// "end_turn" ... "stalled". A value above 10 is a broken invariant and ends the process.
[[nodiscard]] std::string_view stopReasonName(StopReason reason) noexcept;
// "not_aborted" ... "host_failure" for 0 to 6; 7 and above give "evaluation_budget".
[[nodiscard]] std::string_view abortReasonName(std::uint8_t reason) noexcept;
[[nodiscard]] inline std::string_view abortReasonName(AbortReason reason) noexcept {
  return abortReasonName(static_cast<std::uint8_t>(reason));
}
// Only the low three bits count: 0 to 4 as named, 5, 6 and 7 give "continue_run".
[[nodiscard]] std::string_view finishVerdictName(std::uint8_t verdict) noexcept;
[[nodiscard]] inline std::string_view finishVerdictName(FinishVerdict verdict) noexcept {
  return finishVerdictName(static_cast<std::uint8_t>(verdict));
}

// The stop reason of a run stopped through its abort signal: Budget for EvaluationBudget,
// Aborted for every other reason. A reason of 8 or more is a broken invariant.
[[nodiscard]] StopReason stopReasonForAbort(std::uint8_t reason) noexcept;

// A run's abort signal: the flag every layer polls, and why it was raised.
struct AbortSignal {
  support::AbortFlag flag{0};
  std::atomic<std::uint8_t> reason{0};

  // Records the reason, then raises the flag (release), so a reader that sees the flag sees
  // the reason; then wakes the threads that sleep watching their flags.
  void raise(AbortReason why) noexcept {
    reason.store(static_cast<std::uint8_t>(why), std::memory_order_relaxed);
    flag.fetch_or(support::kAbortBit, std::memory_order_release);
    support::wakeAbortWaiters();
  }
  [[nodiscard]] bool raised() const noexcept { return support::abortRequested(&flag); }
};

// One call of a suspended run's batch that was not refused, as the host resumes it: its
// tool_use id, a text (the waiting call's pending text, else the call's result or "{}") and a
// flag (1 for the waiting call, else the call's result-is-error flag).
struct PendingCallEntry {
  std::string toolUseId{};
  std::string text{};
  std::uint8_t flag = 0;
};
struct PendingCallRecord {
  std::string toolName{};
  PendingCallEntry entry{};
  std::uint8_t flag = 0;
};

// The loop's result record. The pending fields are set only for a suspended run; the error is
// the loop call's error number, 0 when the run ended with a stop reason (the other fields then
// carry nothing).
struct RunOutcome {
  std::string pendingCallId{};
  std::string pendingText{};
  std::string pendingJson{};
  std::vector<PendingCallRecord> pendingCalls{};
  bool hasPendingCall = false;
  std::uint32_t turns = 0;
  std::uint32_t toolCalls = 0;
  std::uint32_t stalledFlag = 0;
  double costUsd = 0;
  StopReason stopReason = StopReason::EndTurn;
  std::uint16_t error = 0;
  // Why the provider failed, in words, for a run that stopped with ApiError ("" otherwise, or
  // when the stop had another cause).
  std::string providerError{};
};

// Announces the end of a run: a run-finished notice (kind 37) with the stop reason's word, the
// turns, tool calls and cost, the run identity and the option byte goes to the queue's
// reportStatus; then the outcome is copied into `result`.
void reportRunFinished(RunOutcome& result, const UserMessageQueue& queue, const RunTag& runTag,
                       std::string_view runIdentity, std::uint8_t optionByte,
                       const RunOutcome& outcome);

}  // namespace engine::run
