// The dispatch of a reply's queued calls: the execution-policy pre-check, the batch's own tool
// context, the announcements, the adoption of results of calls that started while the reply
// streamed, the ReadArtifact recovery allowance, the batch itself (parallel where the executor
// allows), the trackers and the file-change report.
#include <limits>

#include "engine/loop/internal/run_state.h"
#include "engine/support/logger.h"
#include "engine/tools/core/result_commit.h"
#include "engine/tools/core/stall_round.h"
#include "engine/tools/shell/read_artifact.h"

namespace engine::loop::internal {
namespace {

using support::LogLevel;

bool toolEventsAnnounced(const RunState& st) noexcept {
  const std::uint8_t mode = st.options.toolNoticeMode;
  return mode == 1 || mode == 2 || (mode == 0 && !st.options.childRun && st.options.announceQueuedCalls);
}

void adoptEarlyResults(RunState& st) {
  for (tools::QueuedToolCall& call : st.queued) {
    if (call.status != tools::QueuedCallStatus::Pending) continue;
    for (const auto& slot : st.early.slots) {
      if (slot->consumed || slot->callId != call.toolUseId) continue;
      slot->consumed = true;
      if (slot->done && slot->outcome) {
        tools::takeCompletedResult(call, *slot->outcome);
        call.preExecuted = true;
      }
      slot->outcome.reset();
      break;
    }
  }
}

void applyRecoveryAllowance(RunState& st, const tools::ToolContext& context) {
  const tools::RecoveryPlan plan =
      tools::planRecoveryAllowance(st.queued, context.resultBudgetBytes, context.turnBudgetBytes);
  if (plan.deferred == 0) return;
  for (tools::QueuedToolCall& call : st.queued) {
    if (call.status != tools::QueuedCallStatus::Deferred) continue;
    if (call.preExecuted) {
      call.outputText.clear();
      call.preExecuted = false;
    }
    tools::releaseSealedResult(call.captures);
    call.outputText = tools::recoveryDeferralAnswer(call.input, plan);
    call.isError = true;
    reportToolDecision(st, call.toolUseId, call.toolName, "deferred", "recovery_allowance", false);
  }
}

// Only one call of a batch can wait for the host; every later one gets an error instead.
void refuseConcurrentSuspends(RunState& st) {
  bool waiting = false;
  for (tools::QueuedToolCall& call : st.queued) {
    if (!call.pending) continue;
    if (!waiting) {
      waiting = true;
      continue;
    }
    call.pending = false;
    call.pendingKind.clear();
    call.pendingPayload.clear();
    call.outputText = tools::concurrentSuspendError(call.toolName);
    call.isError = true;
  }
}

}  // namespace

Flow dispatchBatch(RunState& st, Int128 batchStart) {
  const std::string& req = st.localRequestId;
  if (tools::ExecutionPolicy* policy = st.turnContext.executionPolicy; policy != nullptr) {
    for (const tools::QueuedToolCall& call : st.queued) {
      if (call.status != tools::QueuedCallStatus::Pending) continue;
      if (policy->allowsToolCall(call.toolName, call.input)) continue;
      support::logCallSiteReq("permission", LogLevel::Warn, req, "execution policy DENY tool={}",
                              call.toolName);
      reportToolDecision(st, call.toolUseId, call.toolName, "deny", "execution_policy", false);
    }
  }

  // A context of its own: the early-started calls of the turn still hold the turn's.
  const tools::ToolContext context = makeToolContext(st);

  if (toolEventsAnnounced(st)) {
    for (const tools::QueuedToolCall& call : st.queued) {
      st.report(run::RunStatusNotice::make(
          run::NoticeKind::ToolCallStart,
          run::ToolCallPayload{.first = call.toolUseId, .toolName = call.toolName, .input = call.input}));
    }
  }
  for (const tools::QueuedToolCall& call : st.queued) {
    if (call.status != tools::QueuedCallStatus::Pending) continue;
    st.report(run::RunStatusNotice::make(
        run::NoticeKind::Progress,
        run::ProgressPayload{.toolName = call.toolName, .input = call.input, .turn = st.turn,
                             .toolCalls = st.toolCallCount}));
    break;
  }

  adoptEarlyResults(st);
  applyRecoveryAllowance(st, context);

  const std::expected<void, Error> ran = tools::runToolBatchParallel(st.queued, context, req);
  refuseConcurrentSuspends(st);

  if (const RunGateServices* gates = st.options.gateServices; gates != nullptr) {
    // The delivery cadence counts only while one of its switches is on.
    if ((st.options.deliveryCadenceEnforce || st.options.deliveryCadenceObserve) &&
        gates->countExplorationCalls) {
      gates->countExplorationCalls(st.queued);
    }
    if (gates->recordHostCheckMutations) gates->recordHostCheckMutations(st.queued);
    if (gates->recordTestIntegrityTouches) gates->recordTestIntegrityTouches(st.queued);
  }
  if (st.stall) {
    if (st.options.gateServices != nullptr && st.options.gateServices->pruneStallObservations) {
      st.options.gateServices->pruneStallObservations(*st.stall, st.transcript);
    }
    tools::recordStallGateRound(*st.stall, st.queued);
  }
  // Publishing frees each call's change entries, but the result checks after it (the
  // verification scan, the test-weakening records, the result notices) read them: they are
  // put back once published.
  std::vector<std::vector<tools::FileChange>> changes;
  changes.reserve(st.queued.size());
  for (const tools::QueuedToolCall& call : st.queued) changes.push_back(call.fileChanges);
  tools::publishBatchFileChanges(st.queued, context, st.queue, st.options.runTag, st.options.changeLog);
  for (std::size_t i = 0; i < st.queued.size(); ++i) {
    if (st.queued[i].fileChanges.empty()) st.queued[i].fileChanges = std::move(changes[i]);
  }
  if (!ran) return failRun(st, ran.error());
  return processToolResults(st, batchStart);
}

}  // namespace engine::loop::internal
