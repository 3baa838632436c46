// The turn boundary: before every turn, in this order, the abort flag, the cost budget, the move
// to the background, the user messages the host queued while the previous turn ran, the notices
// of ended background jobs, and the delivery-cadence and progress-update nudges. The first check
// that stops the run ends the boundary; a stop here counts the turns completed so far, never the
// turn that would have begun.
#include <atomic>

#include "engine/loop/internal/run_state.h"
#include "engine/loop/job_notices.h"
#include "engine/loop/loop_messages.h"
#include "engine/loop/run_nudges.h"
#include "engine/support/clock.h"
#include "engine/support/logger.h"

namespace engine::loop::internal {
namespace {

using support::LogLevel;

std::string_view trimQueuedText(std::string_view text) noexcept {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Every message queued at this moment, in queue order, each as one user message; an interrupt
// stops the run.
Flow takeQueuedMessages(RunState& st, std::uint64_t next) {
  const std::uint32_t completed = st.turn;
  for (;;) {
    run::PolledUserInput input = st.queue.poll(st.options.runTag);
    if (input.kind == run::PolledUserInput::Kind::Empty) break;
    if (input.kind == run::PolledUserInput::Kind::Interrupt) {
      support::logCallSite("agent", LogLevel::Warn, "interrupt from UI backend before turn {}: {}",
                           next, run::abortReasonName(input.cause));
      return stopRun(st, run::stopReasonForAbort(input.cause), completed);
    }
    const std::string_view text = trimQueuedText(input.text);
    if (text.empty()) continue;
    if (auto appended = appendUserMessage(st.transcript, text); !appended) {
      return failRun(st, appended.error());
    }
    support::logCallSite("agent", LogLevel::Info,
                         "queued user message consumed at turn {} boundary bytes={}", next,
                         text.size());
  }
  return Flow::Go;
}

}  // namespace

Flow runTurnBoundary(RunState& st) {
  const std::uint32_t completed = st.turn;
  const std::uint64_t next = std::uint64_t{completed} + 1;

  if (st.options.abortSignal != nullptr && st.options.abortSignal->raised()) {
    support::logCallSite("agent", LogLevel::Warn, "aborted before turn {}", next);
    return stopRun(st, abortStopReason(st), completed);
  }

  // An ordered comparison: a NaN on either side never stops the run.
  if (st.options.hasCostBudget && st.costDollars >= st.options.costBudgetDollars) {
    support::logCallSite("agent", LogLevel::Warn, "cost budget reached: ${:.4f} >= ${:.4f}",
                         st.costDollars, st.options.costBudgetDollars);
    return stopRun(st, run::StopReason::Budget, completed);
  }

  if (st.options.backgroundSignal != nullptr &&
      (st.options.backgroundSignal->load(std::memory_order_acquire) & 1) != 0) {
    support::logCallSite("agent", LogLevel::Info,
                         "background requested before turn {} \xE2\x86\x92 backgrounding", next);
    return stopRun(st, run::StopReason::Backgrounded, completed);
  }

  // Right after a max-tokens continuation the queue is left alone, so the continuation comes
  // before anything the user typed meanwhile; the next boundary takes those messages.
  if (st.skipQueuedInputOnce) {
    st.skipQueuedInputOnce = false;
  } else {
    if (Flow taken = takeQueuedMessages(st, next); taken != Flow::Go) return taken;
  }

  // Ended background jobs of the run's owner, each announced once.
  deliverJobNotifications(st.transcript, st.options.toolContext.jobTable,
                          st.options.toolContext.ownerKey, next, jobNoticeAnnouncer(st));

  // The turn-start nudges, the delivery cadence's first: both enter the transcript before the
  // turn's request.
  if (auto nudged = runDeliveryCadenceStep(st.cadence, st.options, st.nudgeCount, st.transcript);
      !nudged) {
    return failRun(st, nudged.error());
  }
  if (auto nudged = runProgressUpdateStep(st.progress, st.options, st.nudgeCount,
                                          support::monotonicNanos(), st.transcript);
      !nudged) {
    return failRun(st, nudged.error());
  }
  return Flow::Go;
}

}  // namespace engine::loop::internal
