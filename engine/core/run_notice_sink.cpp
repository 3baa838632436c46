/*
 * Turns each status notice of a Run into the matching run event and keeps the Session's run-state
 * record in step with it. A notice enters through runNoticeSink, which takes the runEvents lock
 * and builds a NoticeHandler for that single notice; handle prepares the record for the Run, track
 * picks the work by notice kind, and deliver sends the event. In track an event goes out before
 * the record is touched, so a failed delivery leaves the state as it was. Changes are gathered in
 * one flag, and a single run_state event follows if it was set. A false result means a failure and
 * is passed straight up to the caller.
 */
#include "engine/core/run_notice_sink.h"

#include <algorithm>
#include <new>
#include <optional>
#include <vector>

#include "engine/core/grants.h"
#include "engine/core/run_events.h"
#include "engine/core/session.h"
#include "engine/support/digest.h"
#include "engine/tools/core/change_set.h"
#include "engine/tools/core/tool_contract.h"

namespace engine::core {
namespace {

using run::NoticeKind;

// The string is sized before the call because the digits are written straight into its buffer
// through a span of fixed length.
std::string hex64(const Digest32& digest) {
  std::string out(support::kHexDigestLength, '0');
  support::hexDigest(digest, std::span<char, support::kHexDigestLength>(out.data(), out.size()));
  return out;
}

// The call's file references as the tool_result event writes them: views into the call's records,
// a reference without a title written with "title":null. No references: an empty list, which the
// event writes as "file_refs":null.
std::vector<FileReference> fileReferencesOf(std::span<const tools::ToolFileReference> references) {
  std::vector<FileReference> out;
  out.reserve(references.size());
  for (const tools::ToolFileReference& r : references) {
    // Only the low two bits of the tag choose the locator kind, so the cast gets a value from 0 to
    // 3; a tag of 5, for example, gives kind 1.
    FileReference ref{.locator = {.kind = static_cast<LocatorKind>(r.locator.tag & 0x3), .text = r.locator.text},
                      .kind = r.kind};
    if (r.title) ref.title = std::string_view(*r.title);
    if (r.range) {
      ref.range = TextRange{.start = {.line = r.range->start.line, .column = r.range->start.column},
                            .end = {.line = r.range->end.line, .column = r.range->end.column}};
    }
    out.push_back(ref);
  }
  return out;
}

// Null when the notice carries another payload type or none. The cases in track rely on this: they
// skip the event instead of reading a payload that is not there.
template <class Payload>
const Payload* payloadOf(const run::RunStatusNotice& notice) noexcept {
  return std::get_if<Payload>(&notice.payload);
}

// What one notice does to the run-state record, found before the record is touched.
struct StateChange {
  std::optional<RunPhase> phase;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> counters;  // turn, tool_calls
};

// Lives for one notice only and must not outlast it, since it keeps a reference to the Session and
// a view of the session id. What has to last between notices is in record_, which refers to the
// Session's own record. The caller must hold the runEvents lock for the handler's whole use.
class NoticeHandler {
 public:
  NoticeHandler(::Session& session, std::string_view sessionId, std::uint64_t runId)
      : session_(session), sessionId_(sessionId), runId_(runId), record_(session.runEvents.record) {}

  bool handle(const run::RunStatusNotice& notice) {
    // The first notice of a new Run finds the previous Run's record here. Without the reset, the
    // old phase, counters, tools in flight and overflow mark would carry over into the new Run.
    if (record_.runId != runId_) {
      resetRunState(record_, runId_);
      if (!emitRunStateEventLocked(session_, sessionId_, runId_)) return false;
    }
    // One notice may change the state in more than one step, so the steps only raise this flag and
    // at most one run_state is sent for them, after the notice's own event.
    bool stateChanged = false;
    if (!track(notice, stateChanged)) return false;  // an event failed
    if (stateChanged) return emitRunStateEventLocked(session_, sessionId_, runId_);
    return true;
  }

 private:
  bool deliver(const RunEvent& event) { return deliverRunEventLocked(session_, sessionId_, runId_, event); }

  // Each state change in track asks this first. After an overflow the phase and the counters
  // therefore freeze along with the list, and no more run_state events go out for the Run, while
  // the other events continue.
  bool tracking() const noexcept { return !record_.inFlightOverflowed; }

  // Setting the phase it already has is not a change, so repeated notices send no repeated
  // run_state. The flag is only ever raised, never cleared, so a change made earlier for the same
  // notice is kept.
  void setPhase(RunPhase phase, bool& changed) noexcept {
    if (record_.phase == phase) return;
    record_.phase = phase;
    changed = true;
  }
  // Generating unless a tool is still in flight.
  void generatingWhenIdle(bool& changed) noexcept {
    // With a tool in flight the phase is left as it is, whatever it is; it is not forced to
    // executing_tools. For that see toolsOrGenerating.
    if (record_.inFlight.empty()) setPhase(RunPhase::generating, changed);
  }
  // Works the phase out from the list alone, so it also leads back from a phase such as
  // waiting_ui: with one tool still in flight that becomes executing_tools, with none generating.
  void toolsOrGenerating(bool& changed) noexcept {
    setPhase(record_.inFlight.empty() ? RunPhase::generating : RunPhase::executing_tools, changed);
  }
  // Both counters are compared and stored together. Going from turn 1 with 2 calls to turn 2 with
  // 3 calls is one change, not two.
  void setCounters(std::uint32_t turn, std::uint32_t toolCalls, bool& changed) noexcept {
    if (record_.turn == turn && record_.toolCalls == toolCalls) return;
    record_.turn = turn;
    record_.toolCalls = toolCalls;
    changed = true;
  }

  // Adds the call unless it is there already; past the limit the tracking stops for the Run.
  void addInFlight(std::string_view id, std::string_view name) {
    // The search for a duplicate comes before the limit check, so a repeated id does not trip the
    // overflow when the list is full.
    for (const InFlightTool& t : record_.inFlight) {
      if (t.toolCallId == id) return;
    }
    // With a limit of 64, the 64th call is still stored; the 65th distinct one is dropped and sets
    // the mark. Nothing in this handler clears it except the reset for another Run.
    if (record_.inFlight.size() >= kMaxTrackedInFlightTools) {
      record_.inFlightOverflowed = true;
      return;
    }
    // The id and name are copied into strings, because the record outlives the notice they are
    // viewed from.
    record_.inFlight.push_back({std::string(id), std::string(name)});
  }
  void removeInFlight(std::string_view id) {
    // An id that is not in the list removes nothing, so a result whose start was never tracked
    // does no harm to the other entries.
    std::erase_if(record_.inFlight, [id](const InFlightTool& t) { return t.toolCallId == id; });
  }

  bool track(const run::RunStatusNotice& notice, bool& changed);
  bool fileChanges(const run::FileChangesPayload& payload);
  bool toolDecision(const run::ToolDecisionPayload& payload);

  ::Session& session_;
  std::string_view sessionId_;
  std::uint64_t runId_;
  RunStateRecord& record_;
};

// Returns false only when a delivery failed. A missing payload or an unlisted kind counts as
// handled, as a false result would make the caller give up on the notice.
bool NoticeHandler::track(const run::RunStatusNotice& notice, bool& changed) {
  switch (static_cast<NoticeKind>(notice.kind)) {
    case NoticeKind::TextChunk:
      if (const auto* text = payloadOf<run::TextPayload>(notice)) return deliver(TextChunkEvent{text->text});
      // Without a payload: a host request ended.
      if (tracking()) toolsOrGenerating(changed);
      return true;
    case NoticeKind::ThinkingChunk:
      if (const auto* text = payloadOf<run::TextPayload>(notice)) return deliver(ThinkingChunkEvent{text->text});
      return true;
    case NoticeKind::ColourStart:
      if (tracking()) generatingWhenIdle(changed);
      return true;
    case NoticeKind::ToolCallStart: {
      const auto* call = payloadOf<run::ToolCallPayload>(notice);
      if (call == nullptr) return true;
      if (!deliver(ToolStartEvent{.id = call->first, .name = call->toolName, .input = call->input})) return false;
      if (tracking()) {
        addInFlight(call->first, call->toolName);
        // Asked a second time because addInFlight may just have overflowed the list; the phase
        // must then stay frozen too.
        if (tracking()) setPhase(RunPhase::executing_tools, changed);
      }
      return true;
    }
    case NoticeKind::Progress: {
      const auto* progress = payloadOf<run::ProgressPayload>(notice);
      if (progress == nullptr) return true;
      if (!deliver(ProgressEvent{.turn = progress->turn,
                                 .toolName = progress->toolName,
                                 .toolInput = progress->input,
                                 .toolCalls = progress->toolCalls})) {
        return false;
      }
      if (tracking()) setCounters(progress->turn, progress->toolCalls, changed);
      return true;
    }
    case NoticeKind::StatusLineCleared:
      if (tracking()) toolsOrGenerating(changed);
      return true;
    case NoticeKind::ToolResult: {
      const auto* result = payloadOf<run::ToolResultPayload>(notice);
      if (result == nullptr) return true;
      // The list has to stay alive in this scope until deliver returns, since the event only holds
      // a span over it.
      const std::vector<FileReference> refs = fileReferencesOf(result->fileReferences);
      std::optional<std::span<const FileReference>> fileRefs;
      if (!refs.empty()) fileRefs = std::span<const FileReference>(refs);
      if (!deliver(ToolResultEvent{.id = result->toolUseId,
                                   .name = result->toolName,
                                   .input = result->input,
                                   .content = result->output,
                                   .isError = result->isError,
                                   .elapsedMs = result->durationMs,
                                   .fileRefs = fileRefs})) {
        return false;
      }
      if (tracking()) {
        // The call must leave the list before the idle check looks at it. With A and B in flight,
        // A's result leaves B and the phase stays; B's result empties the list and the phase
        // becomes generating.
        removeInFlight(result->toolUseId);
        generatingWhenIdle(changed);
      }
      return true;
    }
    case NoticeKind::FileChanges:
      if (const auto* payload = payloadOf<run::FileChangesPayload>(notice)) return fileChanges(*payload);
      return true;
    case NoticeKind::Usage:
      if (const auto* usage = payloadOf<run::UsagePayload>(notice)) {
        // The counters are taken by position: 0 input, 1 output, 2 cache read, 3 cache creation. A
        // change to the order in the payload would mix up the figures without a compile error.
        return deliver(UsageEvent{.inputTokens = usage->counters[0],
                                  .outputTokens = usage->counters[1],
                                  .cacheReadInputTokens = usage->counters[2],
                                  .cacheCreationInputTokens = usage->counters[3]});
      }
      return true;
    case NoticeKind::AgentEventA:
    case NoticeKind::AgentEventB:
      if (const auto* agent = payloadOf<run::AgentEventPayload>(notice)) {
        return deliver(ToolProgressEvent{.id = agent->reporterIdentity, .text = agent->event});
      }
      return true;
    case NoticeKind::ContextWarning:
      if (const auto* warning = payloadOf<run::ContextWarningPayload>(notice)) {
        return deliver(ContextWarningEvent{.currentTokens = warning->usedTokens,
                                           .warningThreshold = warning->contextWindow,
                                           .autoCompactThreshold = warning->autoCompactThreshold,
                                           .blockingLimit = warning->blockingThreshold,
                                           .level = warning->level});
      }
      return true;
    case NoticeKind::CompactionReport:
      if (const auto* compaction = payloadOf<run::CompactionPayload>(notice)) {
        return deliver(AutoCompactEvent{.dropped = compaction->dropped,
                                        .kept = compaction->kept,
                                        .beforeTokens = compaction->loopField0,
                                        .afterTokens = compaction->loopField1,
                                        .cause = compaction->cause});
      }
      return true;
    case NoticeKind::RetryNotice: {
      if (const auto* retry = payloadOf<run::RetryPayload>(notice)) {
        if (!deliver(RetryNoticeEvent{.attempt = retry->attempt,
                                   .max = retry->maxAttempts,
                                   .delayMs = retry->delayMs,
                                   .reason = retry->reason,
                                   .reasonValue = retry->reasonValue})) {
          return false;
        }
      }
      // Reached without a payload as well: the phase changes to retrying even when there are no
      // details to send as an event.
      if (tracking()) setPhase(RunPhase::retrying, changed);
      return true;
    }
    case NoticeKind::SegmentBegin:
      if (const auto* begin = payloadOf<run::SegmentBeginPayload>(notice)) {
        return deliver(OutputSegmentBeginEvent{.index = begin->index, .turn = begin->turn, .group = begin->group});
      }
      return true;
    case NoticeKind::SegmentEnd:
      if (const auto* end = payloadOf<run::SegmentEndPayload>(notice)) {
        return deliver(OutputSegmentEndEvent{.index = end->index,
                                             .turn = end->turn,
                                             .group = end->group,
                                             .disposition = end->disposition,
                                             .bytes = end->textBytes});
      }
      return true;
    case NoticeKind::PendingCall:
      if (tracking()) setPhase(RunPhase::waiting_ui, changed);
      return true;
    case NoticeKind::TurnEnded:
      if (const auto* turn = payloadOf<run::TurnEndedPayload>(notice); turn != nullptr && tracking()) {
        // The payload's further member is what the record keeps as tool_calls. No event of its own
        // is sent, so the host learns of the new counters through run_state alone.
        setCounters(turn->turn, turn->further, changed);
      }
      return true;
    case NoticeKind::RequestOutcome:
      // Sent for every notice of this kind without looking at its payload, and with no effect on
      // the phase.
      return deliver(StreamDoneEvent{});
    case NoticeKind::CompactionStarted:
      if (tracking()) setPhase(RunPhase::compacting, changed);
      return true;
    case NoticeKind::CompactionFinished:
      // Unlike the ColourStart case, this does not ask whether a tool is in flight; the phase
      // leaves compacting in either case.
      if (tracking()) setPhase(RunPhase::generating, changed);
      return true;
    case NoticeKind::ToolDecision:
      if (const auto* decision = payloadOf<run::ToolDecisionPayload>(notice)) return toolDecision(*decision);
      return true;
    case NoticeKind::RunFinished:
      if (tracking()) setPhase(RunPhase::finalizing, changed);
      return true;
    default:
      return true;
  }
}

bool NoticeHandler::fileChanges(const run::FileChangesPayload& payload) {
  // The entries are built from the payload and borrow from it, so both must last until the
  // delivery at the end has returned.
  std::vector<FileChangeEntry> entries;
  entries.reserve(payload.changes.size());
  auto locator = [](const tools::ChangeLocator& l) {
    return EventLocator{.kind = static_cast<LocatorKind>(static_cast<std::uint8_t>(l.tag) & 0x3), .text = l.text};
  };
  for (const tools::FileChange& c : payload.changes) {
    FileChangeEntry e{.locator = locator(c.locator),
                      .kind = static_cast<std::uint8_t>(c.kind),
                      .status = static_cast<std::uint8_t>(c.status),
                      .tool = c.tool,
                      .toolUseId = c.toolUseId,
                      .agentDepth = c.agentDepth,
                      .beforeBytes = c.beforeBytes,
                      .afterBytes = c.afterBytes,
                      .diffComplete = c.diffComplete};
    // The optional members stay unset when the change has none, so a diff that is present but
    // empty remains distinct from no diff.
    if (c.fromLocator) e.fromLocator = locator(*c.fromLocator);
    if (c.unifiedDiff) e.unifiedDiff = std::string_view(*c.unifiedDiff);
    entries.push_back(e);
  }
  return deliver(FileChangesEvent{.id = payload.toolUseId,
                                  .name = payload.toolName,
                                  .changes = entries,
                                  .overflow = payload.overflowed,
                                  .lost = payload.lost});
}

// The loop's decision words as the event's numbers: "deny" 0, "ask" 1 (a deferred call waits for
// an answer as well), "allow" 2. The rest comes from the Session's provenance record of that call,
// which the permission evaluation fills for every call it could identify. A call it could not
// (a tool the Run does not offer: its refusal goes back to the model as a tool error) has no tool
// identity, policy generation or arguments digest to report, so it has no provenance event: one
// with those members empty is not a provenance document, and the host that refuses it would end
// the Run.
bool NoticeHandler::toolDecision(const run::ToolDecisionPayload& payload) {
  // The flag is only the fallback for a word that is none of the four below. A known word
  // overrides it: "deny" with allowed set to 1 still gives 0.
  std::uint8_t decision = payload.allowed != 0 ? 2 : 0;
  if (payload.decision == "deny") decision = 0;
  else if (payload.decision == "ask" || payload.decision == "deferred") decision = 1;
  else if (payload.decision == "allow") decision = 2;

  const PermissionProvenance& p = session_.permission.provenance;
  // The Session holds a single provenance record, which may belong to another call, so run, tool
  // name and call id must all fit. A record without a call id is accepted on the run and the name
  // alone. When nothing fits, the notice is handled without an event.
  if (p.valid && p.runId == runId_ && p.toolName == payload.toolName &&
      (p.toolCallId.empty() || p.toolCallId == payload.toolUseId)) {
    // A call the host was asked about was decided by the host's answer: the loop still words
    // it "ask", but the decision taken is the answer's (allow for an allow, deny for a deny),
    // which is what a reader holds the answer to.
    if (p.source == PermissionSource::Callback && p.response) decision = *p.response >= kDecisionAllowOnce ? 2 : 0;
    // The digests are turned into text held by named locals, and rule and request are declared
    // outside the ifs that fill them, so that all four last until the event has been delivered.
    const std::string binding = hex64(p.binding.digest);
    const std::string arguments = hex64(p.argumentsDigest);
    std::string rule;
    std::string request;
    // The call id is taken from the payload, not from the record, because the check above also
    // lets through a record whose id is empty.
    PermissionProvenanceEvent event{.decision = decision,
                                    .source = static_cast<std::uint8_t>(p.source),
                                    .sessionId = sessionId_,
                                    .runId = runId_,
                                    .toolCallId = payload.toolUseId,
                                    .toolNamespace = p.binding.bindingNamespace,
                                    .toolName = payload.toolName,
                                    .binding = binding,
                                    .canonicalArgumentsDigest = arguments,
                                    .policyGeneration = p.policyGeneration,
                                    .usedSessionRule = p.usedSessionGrant,
                                    .callbackOutcome = p.callbackOutcome,
                                    .response = p.response};
    // The rule id is given only when the record marks it as present; otherwise the member stays
    // unset, instead of showing the hex of a digest that was never filled in. The request id below
    // is treated the same way.
    if (p.ruleIdPresent) {
      rule = hex64(p.ruleId);
      event.matchedRuleId = rule;
    }
    if (p.requestIdPresent) {
      request = hex64(p.requestId);
      event.requestId = request;
    }
    return deliver(event);
  }

  return true;
}

}  // namespace

bool runNoticeSink(::Session& session, std::string_view sessionId, std::uint64_t runId,
                   const run::RunStatusNotice& notice) noexcept {
  // Notices may come from several threads. Holding the lock from the first look at the record to
  // the last delivery keeps one notice's event and its run_state together. It is taken outside the
  // try, so the handler below still holds it when it sets the callback status.
  std::lock_guard guard(session.runEvents.lock);
  try {
    NoticeHandler handler(session, sessionId, runId);
    return handler.handle(notice);
  } catch (const std::bad_alloc&) {
    // Building the lists and strings can run out of memory, and the function is noexcept, so the
    // exception has to end here. It becomes a callback status and a false result, like a failed
    // delivery.
    setCallbackStatus(session.runEvents.callbackStatus, kCallbackOutOfMemory);
    return false;
  }
}

// The context must point to a live ::Session: the cast checks nothing, and the pointer is
// dereferenced at once, so null is not allowed.
bool runNoticeSinkOp(void* session, std::string_view sessionId, std::uint64_t runId,
                     const run::RunStatusNotice& notice) noexcept {
  return runNoticeSink(*static_cast<::Session*>(session), sessionId, runId, notice);
}

}  // namespace engine::core
