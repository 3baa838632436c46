// The commit of a streamed reply and the road its turn takes: the tool calls (admission next), a
// continuation after a reply cut at the output-token limit, a reminder of a pending
// required-first activation, or the finish of a turn without tool calls.
#include "engine/loop/reply_commit.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "engine/loop/internal/run_state.h"
#include "engine/loop/loop_messages.h"
#include "engine/support/clock.h"
#include "engine/support/logger.h"

namespace engine::loop {

std::string requiredFirstReminderText(const RequiredFirstSpec& route) {
  std::string text =
      "Required-first activation is still pending. Before any answer or other tool, call `";
  text += route.name;
  text += "`";
  // A key without a value, or the reverse, drops the whole argument clause; the sentence then ends
  // right after the tool's name.
  if (!route.key.empty() && !route.value.empty()) {
    text += " exactly with {\"";
    text += route.key;
    text += "\":\"";
    text += route.value;
    text += "\"}";
  }
  text += ". Do not repeat the previous answer.";
  return text;
}

// Moving the strings out leaves toolUses at its old size with entries whose contents can't be
// relied on, so the caller has to clear it, as commitReply does.
std::vector<providers::ContentBlock> replyBlocks(std::string_view modelName,
                                                 const std::vector<std::string>& reasoningItems,
                                                 std::string_view thinking, std::string_view text,
                                                 std::vector<ReplyToolUse>& toolUses) {
  std::vector<providers::ContentBlock> blocks;
  // The 2 stands for the thinking and text blocks, each of which may be absent.
  blocks.reserve(reasoningItems.size() + 2 + toolUses.size());
  for (const std::string& item : reasoningItems) {
    blocks.push_back(providers::ContentBlock::reasoningItem(std::string(modelName), item));
  }
  if (!thinking.empty()) blocks.push_back(providers::ContentBlock::thinking(std::string(thinking)));
  if (!text.empty()) blocks.push_back(providers::ContentBlock::text(std::string(text)));
  for (ReplyToolUse& call : toolUses) {
    blocks.push_back(providers::ContentBlock::toolUse(std::move(call.id), std::move(call.name),
                                                      std::move(call.input)));
  }
  return blocks;
}

void logRequiredFirstRepair(std::string_view requestId, std::uint32_t n,
                            std::string_view toolName) noexcept {
  // The 2 in the text is a literal; a change of kRequiredFirstReminderBudget has to be made here
  // too.
  support::logCallSiteReq("agent", support::LogLevel::Warn, requestId,
                          "required-first route ignored; repair {}/2 tool={}", n, toolName);
}

void logMaxTokensContinuation(std::string_view requestId, std::uint32_t n) noexcept {
  // The escaped bytes are the UTF-8 arrow. The 3 is a literal that must follow
  // kContinuationBudget.
  support::logCallSiteReq("agent", support::LogLevel::Info, requestId,
                          "max_tokens truncation \xE2\x86\x92 continuation {}/3", n);
}

void logMaxTokensExhausted(std::string_view requestId) noexcept {
  support::logCallSiteReq("agent", support::LogLevel::Warn, requestId,
                          "max_tokens continuation budget exhausted without actionable output");
}

void logCandidateRefused(std::string_view requestId, std::uint32_t turn) noexcept {
  support::logCallSiteReq("agent", support::LogLevel::Warn, requestId,
                          "assembled candidate refused at commit, turn {}", turn);
}

namespace internal {
namespace {

using support::LogLevel;

// A corrective message ends the turn: the early work and the reply's buffers go, and the next
// turn starts with the message as the newest user message.
Flow injectAndEndTurn(RunState& st, std::string_view text) {
  // Appending comes first, so on failure the run fails without the early jobs or the reply being
  // touched here.
  if (auto appended = appendUserMessage(st.transcript, text); !appended) {
    return failRun(st, appended.error());
  }
  context::releaseToolCallJobs(st.early, st.earlyWorkers);
  st.reply = ResponseAccumulator{};
  return Flow::NextTurn;
}

// The order of the gates matters: an exhausted, textless reply stops the run even while a required
// activation is pending, and a pending activation takes precedence over continuing a cut reply.
// Whatever passes all gates finishes the turn.
Flow replyWithoutTools(RunState& st) {
  const std::string& req = st.localRequestId;
  const bool cutOff = st.stopReason == providers::ModelStopReason::MaxTokens;

  // Three cut replies are continued; a fourth without text stops here. A fourth with text goes on
  // and, with no activation pending, finishes as an ordinary answer.
  if (cutOff && st.continuations >= kContinuationBudget && st.reply.text.empty()) {
    logMaxTokensExhausted(req);
    closeSegment(st, run::SegmentClose::Fallback, {});
    return stopRun(st, run::StopReason::MaxTokensExhausted, st.turn);
  }

  if (st.requiredFirstPending && st.requiredFirst) {
    // Two reminders are sent, so the third reply that ignores the route stops the run, or an
    // earlier one if the shared nudge budget is used up.
    if (st.requiredFirstReminders >= kRequiredFirstReminderBudget || st.nudgeCount >= kNudgeBudget) {
      closeSegment(st, run::SegmentClose::Fallback, {});
      reportTurnProgress(st);
      return stopRun(st, run::StopReason::ToolLoop, st.turn);
    }
    // The text must be handed over now, because injectAndEndTurn replaces st.reply.
    closeSegment(st, run::SegmentClose::Drop, st.reply.text);
    const std::string reminder = requiredFirstReminderText(*st.requiredFirst);
    ++st.requiredFirstReminders;
    logRequiredFirstRepair(req, st.requiredFirstReminders, st.requiredFirst->name);
    reportTurnProgress(st);
    const Flow flow = injectAndEndTurn(st, reminder);
    // Stops at 255, since wrapping to 0 would open the nudge budget again.
    if (st.nudgeCount < std::numeric_limits<std::uint8_t>::max()) ++st.nudgeCount;
    return flow;
  }

  if (cutOff && st.continuations < kContinuationBudget) {
    closeSegment(st, run::SegmentClose::Keep, st.reply.text);
    // Incremented before use, so the log and the notice count 1, 2, 3.
    const std::uint32_t n = ++st.continuations;
    logMaxTokensContinuation(req, n);
    st.report(run::RunStatusNotice::make(
        run::NoticeKind::Continuation,
        run::ContinuationPayload{.continuation = n, .budget = kContinuationBudget,
                                 .runIdentity = st.requestTag, .optionByte = st.childFlag()}));
    const Flow flow = injectAndEndTurn(st, kContinuationText);
    st.skipQueuedInputOnce = true;
    return flow;
  }
  return finishTurnWithoutTools(st);
}

}  // namespace

// Turns the finished reply into one assistant message, ends the turn, and chooses the road: Go
// when tools were asked for, otherwise whatever replyWithoutTools decides.
Flow commitReply(RunState& st) {
  ResponseAccumulator& reply = st.reply;
  // Reasoning with neither text nor a tool call is not committed. Thinking is left alone and can
  // still form a message by itself.
  if (reply.toolUses.empty() && reply.text.empty()) reply.reasoningItems.clear();
  // Has to be read before the calls are moved and cleared below; afterwards every reply would look
  // as if it had no tools.
  const bool askedForTools = !reply.toolUses.empty();
  std::vector<providers::ContentBlock> blocks =
      replyBlocks(st.modelText(), reply.reasoningItems, reply.thinking, reply.text, reply.toolUses);
  reply.toolUses.clear();

  // A true result from the checkpoint means refusal: nothing enters the transcript and the run
  // finishes. It is asked only for an open turn with something to commit.
  if (st.turnOpen && !blocks.empty() && st.options.eventSinkOps->turnCheckpoint != nullptr &&
      st.options.eventSinkOps->turnCheckpoint(st.options.eventSinkContext, st.turnRecord)) {
    logCandidateRefused(st.localRequestId, st.turn);
    return finishRunOnBudget(st);
  }
  if (!blocks.empty()) {
    providers::TranscriptMessage message;
    message.blocks = std::move(blocks);
    message.assistant = true;
    {
      // Message and generation change under one exclusive lock, so a reader holding the shared
      // lock never sees one without the other. The scope releases it before endTurn.
      std::unique_lock guard(st.transcript.lock);
      st.transcript.messages.push_back(std::move(message));
      ++st.transcript.generation;
    }
    endTurn(st, kTurnCommitted);
  } else {
    // An empty reply adds no message but still passes the gates below, so an empty reply cut at
    // the limit can be continued.
    endTurn(st, kTurnEmptyReply);
  }

  // The progress update's silent rounds, whatever its switches say.
  noteCommittedRound(st.progress, askedForTools, reply.visibleTextBytes, support::monotonicNanos());
  if (!askedForTools) return replyWithoutTools(st);
  closeSegment(st, run::SegmentClose::Drop, reply.text);
  return Flow::Go;
}

}  // namespace internal
}  // namespace engine::loop
