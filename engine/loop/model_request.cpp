// One request attempt of a turn: the set-up time, the context budget's per-attempt steps, the
// fingerprints, the attempt budget, the digest and the first attempt's announcement, the call of
// sendMessageStream with its retry callbacks, and what happens when no stream could be opened
// (ledger line, finish announcement, request-outcome notice, then recovery or the stop).
#include <algorithm>
#include <limits>
#include <mutex>

#include "engine/context/compaction_driver.h"
#include "engine/journal/attempt_ids.h"
#include "engine/loop/internal/run_state.h"
#include "engine/loop/request_dispatch.h"
#include "engine/loop/request_ledger.h"
#include "engine/providers/transcript.h"
#include "engine/support/clock.h"
#include "engine/support/logger.h"

namespace engine::loop::internal {
namespace {

using support::LogLevel;

// Gets the run back from the context pointer that openModelStream puts in the retry observer. The
// result of the report goes back to the provider client unchanged.
bool onRetryScheduled(void* context, std::uint32_t attempt, std::uint32_t maxAttempts,
                      std::uint64_t delayMs) {
  return journal::reportAttemptRetry(static_cast<RunState*>(context)->attempts, attempt,
                                     maxAttempts, delayMs);
}

bool beforeAttempt(void* context, std::uint32_t attempt, std::uint32_t maxAttempts) {
  return journal::reportAttemptStarted(static_cast<RunState*>(context)->attempts, attempt,
                                       maxAttempts);
}

// Fills the tracker for the turn. The reporter keeps a reference to the run state that owns the
// tracker, so that state must not move while the tracker is in use.
void prepareAttemptTracker(RunState& st, std::uint32_t budget) {
  journal::ProviderAttemptTracker& t = st.attempts;
  t.enabled = st.options.executionEffectsEnabled;
  t.logicalTurn = st.turn;
  t.actorId = std::string(st.actorIdentity());
  t.maxAttempts = budget;
  if (t.enabled) t.journalSink = st.options.executionEffect;
  t.statusReporter = [&st](std::uint32_t attempt, std::uint32_t maxAttempts, std::uint64_t delayMs) {
    run::RunStatusNotice notice = run::RunStatusNotice::retry(delayMs, attempt, maxAttempts);
    // The failed attempt's reason goes with the retry, so that the page can say why it waits.
    const providers::ProviderRecord& p = st.provider;
    const providers::ProviderFailure* failure = p.lastFailure != nullptr ? p.lastFailure(p.client) : nullptr;
    // The reason is added only when the client kept a failure; without one the notice goes out
    // with the delay and the attempt numbers alone.
    if (auto* retry = std::get_if<run::RetryPayload>(&notice.payload); retry != nullptr && failure != nullptr) {
      switch (failure->kind) {
        case providers::ProviderFailureKind::HttpStatus:
          retry->reason = "http_status";
          retry->reasonValue = failure->status;
          break;
        case providers::ProviderFailureKind::NoAnswer:
          retry->reason = "no_answer";
          // Rounds the idle time to the nearest second: 1,499 ms gives 1 and 1,500 ms gives 2.
          retry->reasonValue = (failure->idleMs + 500) / 1000;
          break;
        case providers::ProviderFailureKind::Unreachable:
          retry->reason = "unreachable";
          break;
        case providers::ProviderFailureKind::None:
          break;
      }
    }
    st.report(notice);
  };
}

std::string latestUserTextCopy(RunState& st) {
  // The text is copied while the shared lock is held, because another thread may append to the
  // transcript as soon as it is released.
  std::shared_lock guard(st.transcript.lock);
  return std::string(providers::latestUserText(st.transcript.messages));
}

// The request could not be opened: ledger, finish announcement, notice, then recovery or stop.
Flow handleFailedOpen(RunState& st, Error error, bool& retry) {
  retry = false;
  // The failed turn doesn't count as completed: a failure in turn 1 stops the run with 0.
  const std::uint32_t completed = st.turn - 1;
  const std::uint64_t elapsed = context::elapsedMsSince(st.requestSetupNs);
  {
    const providers::ProviderRecord& p = st.provider;
    // The provider's query functions are optional. One that is null counts as "nothing known",
    // here status 0, which leaves the HTTP part out of the message below.
    const std::uint16_t status = p.lastHttpStatus != nullptr ? p.lastHttpStatus(p.client) : 0;
    // The provider's own words for the last attempt when the client kept them; the attempt
    // count goes with them when the request was tried more than once.
    const providers::ProviderFailure* failure = p.lastFailure != nullptr ? p.lastFailure(p.client) : nullptr;
    std::string words = failure != nullptr ? providers::describeProviderFailure(*failure) : std::string();
    // Must be read before announceAttemptFinished, which sets openAttempt back to 0. A failure on
    // attempt 3 of 5 adds "attempt 3 of 5"; one on the first attempt adds nothing.
    const std::uint32_t attempt = st.attempts.openAttempt;
    const std::uint32_t attempts = st.attempts.maxAttempts;
    if (!words.empty() && attempt > 1 && attempts > 1) {
      words += fmt::format(" \xE2\x80\x94 attempt {} of {}", attempt, attempts);
    }
    if (!words.empty()) {
      st.providerError = std::move(words);
    } else {
      st.providerError = status != 0 ? fmt::format("the request failed: {} (HTTP {})", errorName(error), status)
                                     : fmt::format("the request failed: {}", errorName(error));
    }
  }
  // An empty protocol turns the ledger off. The line is written before the finish is announced, so
  // it exists even when the announcement stops the run, and a failed append is logged without
  // changing the outcome.
  if (!st.options.ledgerProtocol.empty()) {
    const providers::ProviderRecord& p = st.provider;
    RequestLedgerRecord record;
    record.ts = ledgerNowMs();
    record.sessionId = st.runTagText();
    record.protocol = st.options.ledgerProtocol;
    record.model = st.modelText();
    record.localRequestId = p.lastLocalRequestId != nullptr ? p.lastLocalRequestId(p.client) : "";
    record.serverRequestId =
        p.lastServerRequestId != nullptr ? p.lastServerRequestId(p.client) : "";
    record.httpStatus = p.lastHttpStatus != nullptr ? p.lastHttpStatus(p.client) : 0;
    record.retryAttempt = p.lastRetryAttempt != nullptr ? p.lastRetryAttempt(p.client) : 0;
    record.outcome = error == Error::Aborted ? "client_disconnect" : "failed";
    record.wallElapsedMs = elapsed;
    if (auto appended = appendRequestLedger(st.options.stateDirectory, record); !appended) {
      logFailedRequestLedgerAppendFailure(appended.error());
    }
  }
  if (st.attempts.openAttempt != 0) {
    const journal::ProviderAttemptOutcome outcome =
        error == Error::ContextWindowExceeded ? journal::ProviderAttemptOutcome::ContextWindowExceeded
        : error == Error::Aborted             ? journal::ProviderAttemptOutcome::Aborted
                                              : journal::ProviderAttemptOutcome::ApiError;
    // When the finish can't be recorded the run stops here, before the outcome notice and without
    // trying recovery.
    if (!announceAttemptFinished(st, outcome, std::nullopt)) {
      return stopRun(st, run::StopReason::ApiError, completed);
    }
  }
  st.report(run::RunStatusNotice::make(
      run::NoticeKind::RequestOutcome,
      run::RequestOutcomePayload{
          .elapsedMs = elapsed,
          .outcome = error == Error::ContextWindowExceeded ? "context_window_exceeded" : "api_error",
          .turn = st.turn,
          .recoveries = context::recoveryContextGeneration(st.recovery),
          .runIdentity = st.requestTag,
          .optionByte = st.childFlag()}));
  if (error == Error::ContextWindowExceeded) {
    const providers::ProviderRecord& p = st.provider;
    const providers::ContextWindowDetails details =
        p.lastContextWindowDetails != nullptr ? p.lastContextWindowDetails(p.client)
                                              : providers::ContextWindowDetails{};
    // Recovery comes after the finish announcement, so the tracker still holds the values the
    // attempt was started with. On success the caller's loop builds and sends the request again in
    // the same turn; otherwise the run stops.
    if (recoverFromContextRefusal(st, details)) {
      retry = true;
      return Flow::Go;
    }
    return stopRun(st, run::StopReason::ApiError, completed);
  }
  support::logCallSite("agent", LogLevel::Error, "sendMessageStream failed turn={}: {}", st.turn,
                       errorName(error));
  // An open ended by the abort flag is the run's abort, not a provider failure.
  if (error == Error::Aborted) return stopRun(st, abortStopReason(st), completed);
  return stopRun(st, run::StopReason::ApiError, completed);
}

}  // namespace

// Closes the open attempt and returns false when the record was refused or tracking is on without
// a sink to take it. With tracking off there is nothing to record and the result is true.
bool announceAttemptFinished(RunState& st, journal::ProviderAttemptOutcome outcome,
                             std::optional<journal::ProviderMetering> metering) {
  journal::ProviderAttemptTracker& t = st.attempts;
  const std::uint32_t attempt = t.openAttempt;
  // Cleared even when tracking is off, because openModelStream refuses to start a request while an
  // attempt is still open.
  t.openAttempt = 0;
  if (!t.enabled) return true;
  journal::ProviderAttemptRecord record;
  record.phase = journal::ProviderAttemptPhase::Finished;
  // The id is derived from the tracker's current values, so the digest, turn and context
  // generation must not change between the start of an attempt and its finish.
  record.attemptId = journal::deriveProviderAttemptId(t.actorId, t.requestSha256, t.logicalTurn,
                                                      t.contextGeneration, attempt);
  record.outcome = outcome;
  record.metering = metering;
  return st.options.executionEffect && st.options.executionEffect(record);
}

// Each pass of the loop is one complete request. It returns Go with st.stream ready to read, or
// the flow that ends the turn; only a successful recovery from a context refusal starts another
// pass.
Flow openModelStream(RunState& st) {
  const std::uint32_t completed = st.turn - 1;
  // A logicalTurn of 0 marks a tracker that isn't prepared yet; prepareAttemptTracker sets it to
  // the turn, so a later pass keeps the tracker as it is.
  bool firstAttempt = st.attempts.logicalTurn == 0;
  for (;;) {
    // Taken again on each pass, so the elapsed time in the ledger and the notice covers this
    // request alone and not the ones refused before it.
    st.requestSetupNs = support::monotonicNanos();
    applyImageWireCap(st);
    if (Flow flow = repairAndAdmit(st); flow != Flow::Go) return flow;

    const std::string_view system = st.turnSystemPrompt.value_or(std::string_view{});
    st.fingerprints = requestFingerprints(st.modelText(), system, st.turnTools);
    const std::uint32_t budget = attemptBudgetFromEnvironment(st.options.paidRequest);
    if (firstAttempt) {
      prepareAttemptTracker(st, budget);
      firstAttempt = false;
    }
    if (st.attempts.enabled) {
      // The digest goes into the attempt id, so it has to be in place before the attempt is
      // reported as started. It is worked out again on each pass, since recovery can change the
      // messages.
      auto digest = requestDigest(st.provider, st.requestMessages->messages, system,
                                  st.turnTools, st.options.modelOverride);
      if (!digest) return failRun(st, digest.error());
      st.attempts.requestSha256 = std::move(*digest);
    }
    // An attempt still open would have no finish record if a new one started over it, and a budget
    // of 0 allows no request at all. Both stop the run before anything is sent.
    if (st.attempts.openAttempt != 0 || budget == 0) {
      return stopRun(st, run::StopReason::ApiError, completed);
    }
    st.attempts.contextGeneration = context::recoveryContextGeneration(st.recovery);
    st.attempts.maxAttempts = budget;
    // Attempt 1 is reported before the provider is called, so a refused report means that no
    // request goes out.
    if (!journal::reportAttemptStarted(st.attempts, 1, budget)) {
      return stopRun(st, run::StopReason::ApiError, completed);
    }

    const std::string displayQuery = latestUserTextCopy(st);
    providers::StreamRequestArgs args;
    args.requestMessages = &st.requestMessages->messages;
    args.system = system;
    args.tools = st.turnTools;
    args.abortFlag = st.abortFlag();
    args.modelOverride = st.options.modelOverride;
    args.maxAttempts = budget;
    args.retryObserver = providers::RetryObserver{
        .context = &st, .onRetryScheduled = onRetryScheduled, .beforeAttempt = beforeAttempt,
        .present = true};
    args.displayQuery = displayQuery;
    providers::ModelStreamResult opened =
        st.provider.sendMessageStream != nullptr
            ? st.provider.sendMessageStream(st.provider.client, args)
            : providers::ModelStreamResult(std::unexpected(Error::NotImplemented));
    // The list borrows the transcript's texts; it goes before anything appends to the
    // transcript again.
    st.requestMessages.reset();

    if (opened) {
      st.stream = std::move(*opened);
      markDeliveredImages(st, st.stream.omittedImageToolIds());
      st.localRequestId = std::string(st.stream.localRequestId());
      // With the ledger off the line counts as already written, which makes appendStreamLedgerLine
      // return at once.
      st.streamLedgerDone = st.options.ledgerProtocol.empty();
      support::logCallSiteReq("agent", LogLevel::Info, st.localRequestId,
                              "stream opened, reading events");
      return Flow::Go;
    }
    bool retry = false;
    const Flow flow = handleFailedOpen(st, opened.error(), retry);
    if (!retry) return flow;
  }
}

void appendStreamLedgerLine(RunState& st, std::string_view outcome,
                            const providers::TokenUsage& usage) {
  if (st.streamLedgerDone) return;
  // Set before the append, so an opened stream gets at most one line: a later call with another
  // outcome does nothing, and a failed append is logged and not tried again.
  st.streamLedgerDone = true;
  RequestLedgerRecord record;
  record.ts = ledgerNowMs();
  record.sessionId = st.runTagText();
  record.protocol = st.options.ledgerProtocol;
  record.model = st.modelText();
  // The ids, status and retry count come from the open stream, so this has to be called while
  // st.stream is still the stream being recorded.
  record.localRequestId = st.stream.localRequestId();
  record.serverRequestId = st.stream.serverRequestId();
  record.httpStatus = st.stream.httpStatus();
  record.retryAttempt = st.stream.retryAttempt();
  record.outcome = outcome;
  record.inputTokens = usage.inputTokens;
  record.outputTokens = usage.outputTokens;
  record.cacheReadTokens = usage.cacheReadTokens;
  record.cacheCreationTokens = usage.cacheCreationTokens;
  record.wallElapsedMs = context::elapsedMsSince(st.requestSetupNs);
  if (auto appended = appendRequestLedger(st.options.stateDirectory, record); !appended) {
    logLedgerAppendFailure(appended.error());
  }
}

}  // namespace engine::loop::internal
