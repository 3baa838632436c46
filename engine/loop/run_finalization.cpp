// Every way out of a run: the stop with its run-finished notice, the budget stop after a
// response, the error exit, and the clean-up sequence all of them share (the ledger line of a
// request left without one, the stream, the request and the early work, the turn's buffers, the
// open turn, the gate summaries, the output segment), then the result.
#include <atomic>

#include "engine/loop/internal/run_state.h"
#include "engine/run/stall_gate.h"
#include "engine/run/verification_gate.h"

namespace engine::loop::internal {

Flow stopRunWith(RunState& st, run::RunOutcome outcome, run::StopReason reason, std::uint32_t turns) {
  outcome.turns = turns;
  outcome.toolCalls = st.toolCallCount;
  outcome.costUsd = st.costDollars;
  outcome.stopReason = reason;
  outcome.error = 0;
  if (reason == run::StopReason::ApiError) outcome.providerError = st.providerError;
  RunExit exit;
  run::reportRunFinished(exit.outcome, st.queue, st.options.runTag, st.requestTag, st.childFlag(),
                         outcome);
  st.exit = std::move(exit);
  return Flow::Stop;
}

Flow stopRun(RunState& st, run::StopReason reason, std::uint32_t turns) {
  return stopRunWith(st, run::RunOutcome{}, reason, turns);
}

run::StopReason abortStopReason(const RunState& st) {
  if (st.options.abortSignal == nullptr) return run::StopReason::Aborted;
  return run::stopReasonForAbort(st.options.abortSignal->reason.load(std::memory_order_acquire));
}

Flow failRun(RunState& st, Error error) {
  RunExit exit;
  exit.error = error;
  st.exit = std::move(exit);
  return Flow::Stop;
}

void endTurn(RunState& st, const TurnEndCode& code) {
  if (!st.turnOpen) return;
  st.turnOpen = false;
  if (st.hasSink() && st.options.eventSinkOps->turnEnded != nullptr) {
    st.options.eventSinkOps->turnEnded(st.options.eventSinkContext, st.turnRecord, code);
  }
}

Flow finishRunOnBudget(RunState& st) {
  closeSegment(st, run::SegmentClose::None, st.reply.text);
  run::joinRunWorkers(st.earlyWorkers);
  st.reply = ResponseAccumulator{};
  endTurn(st, kTurnRefused);
  reportTurnProgress(st);
  return stopRun(st, run::StopReason::Budget, st.turn);
}

void releaseTurn(RunState& st) noexcept {
  st.requestMessages.reset();
  context::releaseToolCallJobs(st.early, st.earlyWorkers);
  for (tools::QueuedToolCall& call : st.queued) tools::releaseQueuedCall(call);
  st.queued.clear();
  st.facts.clear();
  st.replacementInputs.clear();
  st.reply = ResponseAccumulator{};
  releaseTurnToolsAndPrompt(st);
}

std::expected<run::RunOutcome, Error> finishRun(RunState& st) {
  if (!st.exit) st.exit = RunExit{.error = Error::OutOfMemory, .outcome = {}};
  // A finished run's final answer: whether it names the weakened test files the test-integrity
  // gate reported (its record tells a kept weakening that was cited from a silent one).
  if (!st.exit->error && st.exit->outcome.stopReason == run::StopReason::EndTurn &&
      st.options.testIntegrityEnabled) {
    run::answerMentionsTrackedPaths(st.testIntegrity.citations, st.reply.text);
  }
  try {
    if (st.stream.isOpen()) {
      // An error exit leaves its request failed, whatever the stream said so far.
      appendStreamLedgerLine(st, st.exit->error ? std::string_view("failed") : st.streamOutcome,
                             providers::TokenUsage{});
      st.stream.close();
    }
  } catch (...) {
    st.stream.close();
  }
  releaseTurn(st);
  endTurn(st, kTurnOtherEnd);
  emitRunEndGateRecords(st);
  closeSegment(st, run::SegmentClose::Fallback, {});
  if (st.exit->error) return std::unexpected(*st.exit->error);
  return std::move(st.exit->outcome);
}

void reportTurnProgress(const RunState& st) {
  st.report(run::RunStatusNotice::make(
      run::NoticeKind::TurnEnded,
      run::TurnEndedPayload{.turn = st.turn, .further = st.toolCallCount,
                            .runIdentity = st.requestTag, .optionByte = st.childFlag()}));
}

JobNoticeAnnouncer jobNoticeAnnouncer(const RunState& st) {
  if (st.options.childRun) return {};
  return [&st](const JobNotice& notice, std::string_view block) {
    if (notice.callId.empty()) return;
    st.report(run::RunStatusNotice::make(run::NoticeKind::AgentEventA,
                                         run::AgentEventPayload{.event = block, .reporterIdentity = notice.callId}));
  };
}

void reportToolDecision(const RunState& st, std::string_view toolUseId, std::string_view toolName,
                        std::string_view decision, std::string_view source, bool allowed) {
  st.report(run::RunStatusNotice::make(
      run::NoticeKind::ToolDecision,
      run::ToolDecisionPayload{.toolUseId = toolUseId,
                               .toolName = toolName,
                               .decision = decision,
                               .source = source,
                               .runIdentity = st.requestTag,
                               .optionByte = st.childFlag(),
                               .allowed = static_cast<std::uint8_t>(allowed ? 1 : 0)}));
}

}  // namespace engine::loop::internal
