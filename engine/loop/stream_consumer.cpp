// Reading one open model stream: the open (notices, output segment, turnStarted), the events
// (text, thinking, tool calls with their early starts, web search, reasoning items, usage and
// cost), the five ways reading ends, and the stream's end: the finish announcement, the
// accepted-prompt memo, learned caps and the prompt-cache check, the outcome notice, and then
// the commit, a same-turn retry, the context-window recovery or the stop.
#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>

#include "engine/context/compaction_driver.h"
#include "engine/context/context_caps.h"
#include "engine/loop/internal/run_state.h"
#include "engine/loop/loop_messages.h"
#include "engine/loop/stream_end.h"
#include "engine/loop/tool_input_repair.h"
#include "engine/run/stream_diagnostics.h"
#include "engine/support/json_scan.h"
#include "engine/support/logger.h"
#include "engine/support/text.h"
#include "engine/tools/hooks/hook_runner.h"

namespace engine::loop {

// Drives one model stream from its first event to a StreamOutcome that tells the caller to use the
// reply, try again or stop. State passes between the steps through RunState: readEvents collects
// the reply in st.reply and names how reading ended, consumeModelStream turns empty or cut endings
// into failures and joins the early workers, and streamEnd judges the exit. On a failed stream,
// the decisions that look at st.reply have to be made before it is cleared for the next attempt.
// What outlasts a successful stream with usage is st.cacheBaseline, against which
// promptCacheBreakReason measures the next stream's cache reads.
std::optional<std::string_view> promptCacheBreakReason(const PromptCacheBaseline& baseline,
                                                       std::uint64_t cur,
                                                       const RequestFingerprints& current) noexcept {
  // Without a baseline there is nothing to compare, and an equal or larger count is no break. This
  // test also keeps the unsigned subtraction below from wrapping.
  if (!baseline.present || baseline.cacheReadTokens <= cur) return std::nullopt;
  const std::uint64_t prev = baseline.cacheReadTokens;
  const std::uint64_t drop = prev - cur;
  // A drop has to pass both the fixed minimum here and the five percent share below. With prev
  // 100000 the share is 5000, so a fall to 96000 (drop 4000) is ignored, while a fall to 94000
  // (drop 6000) passes the share test.
  if (drop < kCacheBreakMinimumDrop) return std::nullopt;
  // drop x 100 >= prev x 5 is drop >= ceil(prev / 20), which no count can overflow.
  if (drop < prev / 20 + (prev % 20 != 0 ? 1 : 0)) return std::nullopt;
  // The hashes are compared in a fixed order and the first difference wins: if both the model and
  // the tool schemas changed, only the model is named.
  if (baseline.fingerprints.modelHash != current.modelHash) return "model changed";
  if (baseline.fingerprints.systemPromptHash != current.systemPromptHash) {
    return "system prompt changed";
  }
  // Model and system prompt are known to match here, so equal tool schemas mean that all three
  // fingerprints are the same and the cause lies outside the request.
  if (baseline.fingerprints.toolSchemaHash == current.toolSchemaHash) {
    return "prompt unchanged (likely TTL expiry or server-side)";
  }
  return "tool schemas changed";
}

namespace internal {
namespace {

using support::LogLevel;

constexpr std::size_t kEarlyWorkerLimit = 8;

// Compares b with the room left above a, so the test itself cannot wrap. With a two below the
// maximum and b = 5, the result is the maximum and not 2.
std::uint64_t addSaturating(std::uint64_t a, std::uint64_t b) noexcept {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                            : a + b;
}

// Counts bytes, not characters, leaving out the space and the ASCII controls 9 to 13 (tab to
// carriage return). A two-byte UTF-8 letter adds 2, and bytes above 127 count whether char is
// signed or not.
std::uint64_t visibleBytes(std::string_view text) noexcept {
  return static_cast<std::uint64_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return c != ' ' && !(c >= 9 && c <= 13);
  }));
}

// True means the sink wants the stream stopped, which callers turn into StreamExit::SinkStop. A
// missing sink or a missing callback gives false, so reading goes on.
bool emit(RunState& st, SinkEventKind kind, std::string_view first, std::string_view second = {},
          std::string_view third = {}) {
  if (!st.hasSink() || st.options.eventSinkOps->emitStreamEvent == nullptr) return false;
  return st.options.eventSinkOps->emitStreamEvent(
      st.options.eventSinkContext, st.turnRecord,
      StreamSinkEvent{.kind = kind, .first = first, .second = second, .third = third});
}

std::size_t liveEarlyWorkers(const RunState& st) noexcept {
  return static_cast<std::size_t>(
      std::count_if(st.earlyWorkers.workers.begin(), st.earlyWorkers.workers.end(),
                    [](const auto& worker) { return worker && worker->started; }));
}

// While a required first call is pending, only a call that satisfies it may start early. A route
// with a name alone matches by name; a route with key and value also needs that string field in
// the input. With key "path" and value "a.txt", an input holding "b.txt" under "path" is refused.
bool requiredFirstAdmitsEarly(const RunState& st, const PendingToolUse& call) {
  if (!st.requiredFirstPending || !st.requiredFirst) return true;
  const RequiredFirstSpec& route = *st.requiredFirst;
  if (call.name != route.name) return false;
  if (route.key.empty() && route.value.empty()) return true;
  // A route with just one of key and value set cannot be checked against the input, so it admits
  // no early start.
  if (route.key.empty() || route.value.empty()) return false;
  const auto value = support::jsonStringField(call.input, route.key);
  return value && *value == route.value;
}

// Starts a read-only call while the reply still streams, when every condition holds.
void maybeStartEarly(RunState& st, const PendingToolUse& call) {
  // Each return from here on gives up only the head start: the call is already in
  // st.reply.toolUses and stays there.
  if (support::abortRequested(st.abortFlag())) return;
  // With any pre-tool hook configured, nothing starts early. The permission check further down
  // passes HookPass::AlreadyRan, which holds only because there is no such hook left to run.
  if (st.permissions.hooks != nullptr && !st.permissions.hooks->preToolUse.empty()) return;
  if (!requiredFirstAdmitsEarly(st, call)) return;
  // A worktree switch earlier in the reply changes where later calls run.
  for (std::size_t i = 0; i + 1 < st.reply.toolUses.size(); ++i) {
    // The last entry is the call being judged, since queueToolUse adds it before coming here, so
    // the loop stops one short. Writing i + 1 < size() also avoids an unsigned underflow on an
    // empty list.
    const std::string& name = st.reply.toolUses[i].name;
    if (name == "EnterWorktree" || name == "ExitWorktree") return;
  }
  // These two are kept out by name, whatever the read-only test below would say about them.
  if (call.name == "WebSearch" || call.name == "BashOutput") return;
  if (st.turnContext.toolSource != nullptr) {
    // When a tool source is present it must both find the tool and set its flag. Without a source,
    // the read-only name test decides alone.
    const tools::ToolDescription description = st.turnContext.toolSource->describeTool(call.name);
    if (!description.found || !description.flag) return;
  }
  if (!run::isReadOnlyToolName(call.name)) return;
  // Decoded once and shared: the permission check reads it here, and the job then takes over the
  // same decoded input.
  auto decoded = std::make_shared<const tools::OwnedToolInput>(call.input);
  // Anything but a plain Allow leaves the call unstarted, because no question can be put to the
  // user from this point.
  if (tools::decidePermission(st.permissions, call.name, decoded->input(), std::nullopt,
                              tools::HookPass::AlreadyRan) != tools::PermissionBehavior::Allow) {
    return;
  }
  // Checked just before starting, so at most eight started workers exist at once from this path. A
  // ninth eligible call simply waits in the queue.
  if (liveEarlyWorkers(st) >= kEarlyWorkerLimit) return;
  // Running out of memory here costs only the early start, so the outer handler swallows it and
  // the stream goes on.
  try {
    // The slot has to exist before the job, which holds its address. If starting the job then
    // fails, this slot is the newest one, which is why pop_back removes the right entry.
    context::ToolCallSlot& slot = context::newToolCallSlot(st.early, call.id, call.name);
    try {
      context::startToolCallJob(st.early, st.earlyWorkers,
                                context::ToolCallJob{.slot = &slot,
                                                     .context = &st.turnContext,
                                                     .input = call.input,
                                                     .decodedInput = std::move(decoded),
                                                     .requestId = st.localRequestId});
    } catch (const std::bad_alloc&) {
      // The job never started: no slot may stay behind for the batch to adopt.
      st.early.slots.pop_back();
    }
  } catch (const std::bad_alloc&) {
  }
}

void reportText(RunState& st, run::NoticeKind kind, std::string_view text) {
  st.report(run::RunStatusNotice::make(kind, run::TextPayload{text}));
}

constexpr std::string_view kNoStopReasonText = "the stream ended without a stop reason";
// The words of a Run whose stream ended before the family's end of answer.
constexpr std::string_view kCutAnswerText = "The provider's answer was cut off";

// A stream that failed while its answer came in, in the words a failed Run shows.
std::string streamFailureText(Error error) {
  // Errors of a lost connection share one sentence and keep the error's name in brackets for
  // diagnosis. A stall has its own words, and everything else falls to the general text.
  switch (error) {
    case Error::EndOfStream:
    case Error::HttpConnectionClosing:
    case Error::ConnectionResetByPeer:
    case Error::BrokenPipe:
    case Error::ReadFailed:
    case Error::TransferFailed:
    case Error::UnexpectedReadFailure:
    case Error::RequestFailed:
    case Error::TransientNetwork:
      return fmt::format("The connection closed in the middle of the answer ({})", errorName(error));
    case Error::StreamStalled:
      return "The answer stopped coming in the middle: nothing more arrived within the idle limit";
    default:
      return fmt::format("The provider's answer could not be read ({})", errorName(error));
  }
}

// A stream that ended normally with no stop reason and no event at all: an empty 200, an HTML
// page or another family's stream. Nothing says the model answered, so it is a stream failure,
// never an empty end_turn.
bool endedWithoutAnything(RunState& st) noexcept {
  const ResponseAccumulator& r = st.reply;
  // A usage event counts as something received even if all its numbers are zero, so such a stream
  // is not treated as empty here. It can still fail the cutShort test in consumeModelStream.
  return st.stream.stopReason() == providers::ModelStopReason::None && r.text.empty() && r.toolUses.empty() &&
         r.thinking.empty() && r.reasoningItems.empty() && !r.usageSeen;
}

// Reads events until the stream ends, fails or the sink stops it.
StreamExit readEvents(RunState& st) {
  const std::string& req = st.localRequestId;
  ResponseAccumulator& reply = st.reply;
  for (;;) {
    // Three results are possible: an error, an empty optional for the normal end, or an event.
    providers::StreamEventResult next = st.stream.nextEvent();
    if (!next) {
      const Error error = next.error();
      // Aborted and ContextWindowExceeded are decided before the abort flag is looked at, so a
      // context-window refusal keeps its own exit even when an abort has been requested too.
      if (error == Error::Aborted) {
        support::logCallSiteReq("agent", LogLevel::Warn, req, "stream aborted mid-turn");
        return StreamExit::Aborted;
      }
      if (error == Error::ContextWindowExceeded) {
        support::logCallSiteReq("agent", LogLevel::Warn, req,
                                "stream returned context-window-exceeded at turn {}", st.turn);
        return StreamExit::ContextWindow;
      }
      // A cancel can surface as an ordinary read error. With the flag set it becomes Aborted, so
      // that streamEnd keeps the partial text and does not retry, and st.providerError stays
      // untouched.
      if (support::abortRequested(st.abortFlag())) {
        support::logCallSiteReq("agent", LogLevel::Warn, req,
                                "stream error {} after abort \xE2\x86\x92 treated as cancel",
                                errorName(error));
        return StreamExit::Aborted;
      }
      support::logCallSiteReq("agent", LogLevel::Error, req, "stream returned error {} at turn {}",
                              errorName(error), st.turn);
      st.providerError = streamFailureText(error);
      return StreamExit::Failed;
    }
    if (!*next) return StreamExit::Natural;
    providers::StreamEventPayload& payload = (*next)->payload;

    // A provider may send text that is not UTF-8 (a broken encoder, a stray byte): each bad byte
    // becomes U+FFFD here, where the text enters the Run, so the transcript, its checkpoints and
    // what the host is shown all hold valid text and the Run goes on.
    if (auto* text = std::get_if<providers::TextPiece>(&payload); text != nullptr && !support::isValidUtf8(text->text)) {
      // Repairing the piece in place, ahead of the branches below, makes the notice, the byte
      // counts, the reply and the sink all see the same bytes. U+FFFD takes three bytes in UTF-8,
      // so a two-byte piece with one bad byte is counted as four.
      text->text = support::sanitizeUtf8(text->text);
    } else if (auto* thinking = std::get_if<providers::ThinkingPiece>(&payload);
               thinking != nullptr && !support::isValidUtf8(thinking->text)) {
      thinking->text = support::sanitizeUtf8(thinking->text);
    }
    if (auto* text = std::get_if<providers::TextPiece>(&payload)) {
      reportText(st, run::NoticeKind::TextChunk, text->text);
      // The segment counts every byte, visibleTextBytes only those that are not whitespace: "Hi
      // there" with a newline adds 9 to the first and 7 to the second.
      st.segment.segmentValue = addSaturating(st.segment.segmentValue, text->text.size());
      reply.text.append(text->text);
      reply.visibleTextBytes = addSaturating(reply.visibleTextBytes, visibleBytes(text->text));
      support::logCallSiteReq("agent", LogLevel::Debug, req, "text chunk bytes={}", text->text.size());
      // The sink is asked last, so a piece it rejects has already been shown and is part of
      // st.reply.
      if (emit(st, SinkEventKind::TextChunk, text->text)) return StreamExit::SinkStop;
    } else if (auto* thinking = std::get_if<providers::ThinkingPiece>(&payload)) {
      reportText(st, run::NoticeKind::ThinkingChunk, thinking->text);
      reply.thinking.append(thinking->text);
      support::logCallSiteReq("agent", LogLevel::Debug, req, "thinking chunk bytes={}",
                              thinking->text.size());
      if (emit(st, SinkEventKind::ThinkingChunk, thinking->text)) return StreamExit::SinkStop;
    } else if (auto* call = std::get_if<providers::ToolUseStart>(&payload)) {
      if (queueToolUse(st, std::move(*call))) return StreamExit::SinkStop;
    } else if (auto* result = std::get_if<providers::WebSearchResult>(&payload)) {
      // Search progress is shown and stored as reply text, but it does not go to the sink and adds
      // nothing to visibleTextBytes.
      reportText(st, run::NoticeKind::TextChunk, result->progress);
      st.segment.segmentValue = addSaturating(st.segment.segmentValue, result->progress.size());
      reply.text.append(result->progress);
    } else if (auto* item = std::get_if<providers::ReasoningItem>(&payload)) {
      support::logCallSiteReq("agent", LogLevel::Debug, req, "reasoning item bytes={}",
                              item->item.size());
      // The sink must see the item before its string is moved away. The answer is held back until
      // after the push, so a rejected item is still recorded.
      const bool stop = emit(st, SinkEventKind::ReasoningItem, item->item);
      try {
        reply.reasoningItems.push_back(std::move(item->item));
      } catch (const std::bad_alloc&) {
        // Only this item is lost.
      }
      if (stop) return StreamExit::SinkStop;
    } else if (auto* usage = std::get_if<providers::TokenUsage>(&payload)) {
      st.report(run::RunStatusNotice::make(
          run::NoticeKind::Usage,
          run::UsagePayload{{usage->inputTokens, usage->outputTokens, usage->cacheReadTokens,
                             usage->cacheCreationTokens}}));
      reply.usage = providers::largestPerCount(reply.usage, *usage);
      // Two flags are kept because an all-zero report still counts as metering: usageSeen feeds
      // the attempt's metering and the ledger, while nonzeroUsageSeen alone lets
      // noteSuccessfulUsage run.
      reply.usageSeen = true;
      if (usage->inputTokens != 0 || usage->outputTokens != 0 || usage->cacheReadTokens != 0 ||
          usage->cacheCreationTokens != 0) {
        reply.nonzeroUsageSeen = true;
      }
      support::logCallSiteReq("agent", LogLevel::Info, req, "usage in={} out={} cache_r={} cache_w={}",
                              usage->inputTokens, usage->outputTokens, usage->cacheReadTokens,
                              usage->cacheCreationTokens);
      st.costDollars += usageCost(st.prices, *usage);
    }
    // web_search_query and done carry nothing the loop keeps.
  }
}

// A successful stream with non-zero usage: the accepted-prompt memo, the learned caps and the
// prompt-cache check.
void noteSuccessfulUsage(RunState& st) {
  const providers::TokenUsage& u = st.reply.usage;
  // The prompt's size is the sum of its uncached, cache-read and cache-written tokens, without the
  // output: 200 + 9000 + 800 gives 10000.
  const std::uint64_t accepted =
      addSaturating(addSaturating(u.inputTokens, u.cacheReadTokens), u.cacheCreationTokens);
  // A report with output tokens only gives 0 here, and then the earlier anchor and memo stay as
  // they are.
  if (accepted != 0) {
    {
      // The lock makes the message count and the anchor one consistent pair. It is released before
      // the provider memo is updated.
      std::unique_lock guard(st.transcript.lock);
      st.transcript.usageAnchor = providers::UsageAnchor{
          .tokens = accepted, .messageCount = st.transcript.messages.size(), .present = true};
    }
    context::noteAcceptedPromptTokens(st.provider, st.modelText(), accepted);
  }
  // This must run before the baseline is replaced below, or the stream would be compared with
  // itself and no drop could show.
  if (auto reason = promptCacheBreakReason(st.cacheBaseline, u.cacheReadTokens, st.fingerprints)) {
    support::logCallSiteReq("cache", LogLevel::Warn, st.localRequestId,
                            "PROMPT CACHE BREAK: {} [cache_read {} creation {}]", *reason,
                            u.cacheReadTokens, u.cacheCreationTokens);
    st.report(run::RunStatusNotice::make(
        run::NoticeKind::CacheBreak,
        run::CacheBreakPayload{.cacheReadTokens = u.cacheReadTokens,
                               .cacheCreationTokens = u.cacheCreationTokens,
                               .runIdentity = st.requestTag,
                               .optionByte = st.childFlag()}));
  }
  // The baseline moves on even after a break, so one drop is reported once: if cache reads fall to
  // 0 and stay there, the next stream finds no further drop.
  st.cacheBaseline = PromptCacheBaseline{
      .present = true, .cacheReadTokens = u.cacheReadTokens, .fingerprints = st.fingerprints};
}

// Keeping an aborted reply: the text that arrived becomes the assistant's message.
Flow keepAbortedReply(RunState& st) {
  endTurn(st, kTurnAborted);
  closeSegment(st, run::SegmentClose::Fallback, {});
  run::joinRunWorkers(st.earlyWorkers);
  // Only text is kept; tool calls and thinking of an aborted reply are not added. An empty reply
  // adds no message, and a failed append fails the run instead of stopping it as aborted.
  if (!st.reply.text.empty()) {
    if (auto kept = appendTextMessage(st.transcript, true, st.reply.text); !kept) {
      return failRun(st, kept.error());
    }
  }
  return stopRun(st, abortStopReason(st), st.turn);
}

// Gives up the failed stream for another attempt in the same turn.
void abandonStreamForRetry(RunState& st) {
  // Shared by the context recovery and the same-turn retry. The ledger gets a failed line with
  // zero usage, and the stream is closed, so anything needed from it has to be read beforehand.
  appendStreamLedgerLine(st, "failed", providers::TokenUsage{});
  st.stream.close();
  st.requestMessages.reset();
  ++st.turnRecord.streamsOpened;
}

StreamOutcome streamEnd(RunState& st, StreamExit exit) {
  const std::uint32_t current = st.turn;
  // A sink stop counts as success because the provider did its part; it was the host that ended
  // the reading. Its attempt is therefore announced as Succeeded and its usage is noted.
  const bool success = exit == StreamExit::Natural || exit == StreamExit::SinkStop;
  const bool failed = exit == StreamExit::Failed || exit == StreamExit::ContextWindow;
  const journal::ProviderAttemptOutcome effect =
      success                             ? journal::ProviderAttemptOutcome::Succeeded
      : exit == StreamExit::Aborted       ? journal::ProviderAttemptOutcome::Aborted
      : exit == StreamExit::ContextWindow ? journal::ProviderAttemptOutcome::ContextWindowExceeded
                                          : journal::ProviderAttemptOutcome::StreamError;

  st.streamOutcome = success ? "completed" : exit == StreamExit::Aborted ? "client_disconnect" : "failed";
  // With no open attempt there is nothing to announce as finished, so the run stops before any
  // usage is noted or reply handed over.
  if (st.attempts.openAttempt == 0) {
    stopRun(st, run::StopReason::ApiError, current);
    return StreamOutcome::Stop;
  }
  std::optional<journal::ProviderMetering> metering;
  // Metering stays absent when no usage event came, which keeps "not reported" apart from a
  // reported zero.
  if (st.reply.usageSeen) {
    const providers::TokenUsage& u = st.reply.usage;
    metering = journal::ProviderMetering{.inputTokens = u.inputTokens,
                                         .outputTokens = u.outputTokens,
                                         .cacheReadInputTokens = u.cacheReadTokens,
                                         .cacheCreationInputTokens = u.cacheCreationTokens};
  }
  // The attempt's end must be announced successfully before anything is built on the reply. If
  // that fails, even a complete answer is not passed on and the run stops.
  if (!announceAttemptFinished(st, effect, metering)) {
    stopRun(st, run::StopReason::ApiError, current);
    return StreamOutcome::Stop;
  }
  if (success && st.reply.nonzeroUsageSeen) noteSuccessfulUsage(st);

  const std::string_view outcomeWord = success                             ? "success"
                                       : exit == StreamExit::Aborted       ? "aborted"
                                       : exit == StreamExit::ContextWindow ? "context_window_exceeded"
                                                                           : "stream_error";
  st.report(run::RunStatusNotice::make(
      run::NoticeKind::RequestOutcome,
      run::RequestOutcomePayload{.elapsedMs = context::elapsedMsSince(st.requestSetupNs),
                                 .outcome = outcomeWord,
                                 .turn = st.turn,
                                 .recoveries = context::recoveryContextGeneration(st.recovery),
                                 .runIdentity = st.requestTag,
                                 .optionByte = st.childFlag()}));
  st.report(run::RunStatusNotice::make(run::NoticeKind::StatusLineCleared));
  // Taken from the stream now, since the retry paths below close it.
  st.stopReason = st.stream.stopReason();
  support::logCallSiteReq("agent", LogLevel::Info, st.localRequestId,
                          "stream finished text_bytes={} tool_uses={} aborted={} err={}",
                          st.reply.text.size(), st.reply.toolUses.size(),
                          exit == StreamExit::Aborted, failed);

  if (exit == StreamExit::SinkStop) {
    support::logCallSiteReq("agent", LogLevel::Warn, st.localRequestId,
                            "candidate response rejected by runtime policy at turn {}", current);
    finishRunOnBudget(st);
    return StreamOutcome::Stop;
  }
  if (exit == StreamExit::Natural) {
    // The one exit that returns Reply. Neither endTurn nor closeSegment is called on this path,
    // unlike on the aborted and failed ones.
    appendStreamLedgerLine(st, "completed", st.reply.usageSeen ? st.reply.usage : providers::TokenUsage{});
    return StreamOutcome::Reply;
  }
  if (exit == StreamExit::Aborted) {
    keepAbortedReply(st);
    return StreamOutcome::Stop;
  }

  // A failed stream: the turn ends toward the host, its partial output never enters the
  // transcript. The text the user saw stays as the Run's partial answer when no other attempt
  // follows to replace it; a retry or a recovery discards it.
  const bool nothingReceived = st.reply.text.empty() && st.reply.toolUses.empty() &&
                               st.reply.thinking.empty() && st.reply.reasoningItems.empty();
  // Recovery is only for a refusal that came before any output. A context-window error after some
  // text or a tool call goes through the ordinary retry count instead.
  const bool recovers = exit == StreamExit::ContextWindow && nothingReceived;
  const std::uint32_t limit = st.options.sameTurnRetryLimit;
  // With a limit of 2, the first and second failures retry and the third stops the run. A context
  // recovery does not use up this count, and an abort request rules out a retry.
  const bool retries = !recovers && st.sameTurnRetries < limit && !support::abortRequested(st.abortFlag());
  endTurn(st, kTurnStreamFailed);
  closeSegment(st,
               !recovers && !retries && !st.reply.text.empty() ? run::SegmentClose::Fallback
                                                                : run::SegmentClose::None,
               {});
  // Early jobs belong to calls of the discarded reply, so they are released together with it and
  // the next attempt begins with neither.
  context::releaseToolCallJobs(st.early, st.earlyWorkers);
  st.reply = ResponseAccumulator{};

  if (recovers) {
    // The details are read while the stream is still open. If it has none, the provider's record
    // of its last refusal is used, where the provider offers one.
    providers::ContextWindowDetails details = st.stream.contextWindowDetails();
    const providers::ProviderRecord& p = st.provider;
    if (!details.anyPresent() && p.lastContextWindowDetails != nullptr) {
      details = p.lastContextWindowDetails(p.client);
    }
    // Another attempt makes sense only after the recovery succeeded; otherwise the run stops with
    // the same reason as an exhausted retry.
    if (!recoverFromContextRefusal(st, details)) {
      stopRun(st, run::StopReason::ApiError, current);
      return StreamOutcome::Stop;
    }
    abandonStreamForRetry(st);
    return StreamOutcome::Retry;
  }
  if (!retries) {
    stopRun(st, run::StopReason::ApiError, current);
    return StreamOutcome::Stop;
  }
  ++st.sameTurnRetries;
  support::logCallSiteReq("agent", LogLevel::Warn, st.localRequestId,
                          "mid-stream failure \xE2\x86\x92 same-turn retry {}/{}", st.sameTurnRetries,
                          limit);
  abandonStreamForRetry(st);
  return StreamOutcome::Retry;
}

}  // namespace

// Only one segment may be open at a time, so one left over is closed first. That has to come
// before the new values are written, since both live in st.segment.
void openOutputSegment(RunState& st) {
  if (st.segment.open) {
    support::logCallSite("agent", LogLevel::Warn,
                         "output segment leaked open across turns; closing as partial (missing "
                         "close at a loop exit)");
    closeSegment(st, run::SegmentClose::Fallback, {});
  }
  // The index grows with each segment opened, so a retry within the same turn gets a new index
  // under the same turn number.
  const std::uint32_t index = st.nextSegmentIndex++;
  const std::uint32_t group = st.segment.countedClosings;
  st.segment.values = {index, st.turn, group};
  st.segment.segmentValue = 0;
  st.segment.open = true;
  st.report(run::RunStatusNotice::make(
      run::NoticeKind::SegmentBegin,
      run::SegmentBeginPayload{.index = index, .turn = st.turn, .group = group}));
}

void closeSegment(RunState& st, run::SegmentClose kind, std::string_view text) {
  run::closeOutputSegment(st.segment, kind, text);
}

bool queueToolUse(RunState& st, providers::ToolUseStart&& call) {
  const std::string& req = st.localRequestId;
  // From here on only the repaired input is used: for the queue, the sink and the early start.
  std::string settled = repairToolInput(call.input);
  // The comparison and the log lines need the call's own strings, so they come before the moves
  // into the queue.
  if (settled != call.input) {
    // The raw input is logged whole: the log file is private to the user (0600).
    support::logCallSiteReq("agent", LogLevel::Warn, req, "tool input repaired name={}: {} \xE2\x86\x92 {}",
                            call.name, call.input, settled);
  }
  support::logCallSiteReq("agent", LogLevel::Info, req, "tool_use queued id={} name={} input_bytes={}",
                          call.id, call.name, settled.size());
  st.reply.toolUses.push_back(
      PendingToolUse{.id = std::move(call.id), .name = std::move(call.name), .input = std::move(settled)});
  // This reference is valid only until the next push_back into toolUses, so it must not be kept
  // beyond this function.
  const PendingToolUse& queued = st.reply.toolUses.back();
  // The sink decides before the early start, so a call it rejects never begins to run. The
  // rejected call is nevertheless already in the reply.
  if (emit(st, SinkEventKind::ToolUse, queued.id, queued.name, queued.input)) return true;
  maybeStartEarly(st, queued);
  return false;
}

StreamOutcome consumeModelStream(RunState& st) {
  st.report(run::RunStatusNotice::make(run::NoticeKind::ColourStart));
  openOutputSegment(st);
  // turnOpen keeps turnStarted from being sent twice for a turn that is still open. It is set even
  // if the sink has no such callback.
  if (st.hasSink() && !st.turnOpen) {
    if (st.options.eventSinkOps->turnStarted != nullptr) {
      st.options.eventSinkOps->turnStarted(st.options.eventSinkContext, st.turnRecord);
    }
    st.turnOpen = true;
  }
  st.reply = ResponseAccumulator{};
  // This pessimistic value stands until streamEnd records the real outcome.
  st.streamOutcome = "failed";
  StreamExit exit = readEvents(st);
  // Only a natural end is questioned; a sink stop keeps its exit. The empty case is tested first,
  // so its message wins when the stream was also cut short.
  if (exit == StreamExit::Natural && endedWithoutAnything(st)) {
    support::logCallSiteReq("agent", LogLevel::Error, st.localRequestId, "{} at turn {} (content type \"{}\")",
                            kNoStopReasonText, st.turn, st.stream.contentType());
    st.providerError = std::string(kNoStopReasonText);
    // Changing the exit to Failed sends the stream through streamEnd's failure path, where it can
    // be retried and its partial output is dropped.
    exit = StreamExit::Failed;
  } else if (exit == StreamExit::Natural && st.stream.cutShort()) {
    // The body ended before the answer's end event: what came is part of an answer, failed
    // like a connection lost in the middle of one, never a finished turn.
    support::logCallSiteReq("agent", LogLevel::Error, st.localRequestId,
                            "stream ended without its end event at turn {} text_bytes={} tool_uses={}",
                            st.turn, st.reply.text.size(), st.reply.toolUses.size());
    st.providerError = std::string(kCutAnswerText);
    exit = StreamExit::Failed;
  }
  // Early-started calls are joined as soon as the reply has ended, whatever follows.
  run::joinRunWorkers(st.earlyWorkers);
  return streamEnd(st, exit);
}

}  // namespace internal
}  // namespace engine::loop
