/*
 * Turns a Run's events into compact JSON documents and hands them to the Session's on_event
 * callback. appendRunEvent wraps the value in an object keyed by the kind's name and lets
 * std::visit pick the writeValue overload; serializeRunEvent gives it an owned buffer. Delivery
 * passes through deliverRunEventLocked, which needs the run-event lock held, so a function that
 * changes the run-state record can change and send it within one hold of the lock. Delivery
 * failures go into callbackStatus, where the first one stays, and a refusal by the host also
 * aborts the core.
 */
#include "engine/core/run_events.h"

#include <array>
#include <charconv>
#include <new>
#include <type_traits>
#include <utility>

#include "engine/core/internal/compact_json_writer.h"
#include "engine/core/session.h"
#include "engine/support/abort_wake.h"
#include "engine/support/digest.h"
#include "engine/support/json_escape.h"
#include "engine/support/text.h"

namespace engine::core {
namespace {

// Bounds check for the name tables: a number without an entry becomes an empty text instead of a
// read past the end. With the three decision names, index 2 gives "allow" and index 3 gives "".
// The views point at string literals, so they stay valid.
std::string_view nameAt(std::span<const std::string_view> names, std::size_t index) noexcept {
  return index < names.size() ? names[index] : std::string_view{};
}

// An entry's position is the number it stands for, here and in the tables below, so entries cannot
// be reordered: RunPhase::aborted is 9 and reads the tenth entry. The words go into the documents,
// so changing one changes what the host receives.
constexpr std::array<std::string_view, 11> kPhaseNames = {
    "starting",   "generating", "executing_tools", "waiting_ui", "retrying", "compacting",
    "finalizing", "completed",  "failed",          "aborted",    "poisoned"};
constexpr std::array<std::string_view, 5> kDispositionNames = {"commentary", "final", "continued", "partial",
                                                               "discarded"};
constexpr std::array<std::string_view, 4> kChangeKindNames = {"created", "modified", "deleted", "moved"};
constexpr std::array<std::string_view, 5> kChangeStatusNames = {"applied", "no_change", "failed", "rejected",
                                                                "partial"};
constexpr std::array<std::string_view, 3> kDecisionNames = {"deny", "ask", "allow"};
constexpr std::array<std::string_view, 10> kSourceNames = {
    "core_safety",    "active_skill",  "explicit_deny",          "session_deny", "explicit_ask",
    "explicit_allow", "session_allow", "builtin_classification", "mode_fallback", "callback"};
constexpr std::array<std::string_view, 3> kNamespaceNames = {"builtin", "host", "mcp"};
constexpr std::array<std::string_view, 4> kOutcomeNames = {"answered", "user_cancelled", "unavailable",
                                                           "contract_failure"};
constexpr std::array<std::string_view, 4> kResponseNames = {"deny_once", "deny_session", "allow_once",
                                                            "allow_session"};
constexpr std::array<std::string_view, 4> kSectionClassNames = {"locked", "replaceable", "removable", "generated"};
// Must follow the order of the alternatives in RunEvent, because runEventKindName indexes this
// table with the variant's index.
constexpr std::array<std::string_view, 17> kKindNames = {
    "text_chunk", "thinking_chunk",  "output_segment_begin", "output_segment_end", "tool_start",  "tool_progress",
    "progress",   "tool_result",     "file_changes",         "usage",              "context_warning",
    "auto_compact", "retry_notice",  "run_state",            "permission_provenance", "prompt_manifest",
    "stream_done"};
// Catches an event kind added on one side only. It compares counts, not order, so two swapped
// names would still compile.
static_assert(std::variant_size_v<RunEvent> == kKindNames.size());

using internal::CompactJsonWriter;

// Writes the value only, so the caller writes the key first. The kind picks the single member's
// key: kind uri with text "a:b" gives {"uri":"a:b"}.
void writeLocator(CompactJsonWriter& w, const EventLocator& locator) {
  static constexpr std::array<std::string_view, 3> kLocatorKeys = {"workspace_path", "absolute_path", "uri"};
  w.beginObject();
  w.textMember(nameAt(kLocatorKeys, static_cast<std::size_t>(locator.kind)), locator.text);
  w.endObject();
}

// The streamed texts are written as a bare string, not an object: the text hi becomes
// {"text_chunk":"hi"}.
void writeValue(CompactJsonWriter& w, const TextChunkEvent& e) { w.text(e.text); }
void writeValue(CompactJsonWriter& w, const ThinkingChunkEvent& e) { w.text(e.text); }

void writeValue(CompactJsonWriter& w, const OutputSegmentBeginEvent& e) {
  w.beginObject();
  w.numberMember("index", e.index);
  w.numberMember("turn", e.turn);
  w.numberMember("group", e.group);
  w.endObject();
}

void writeValue(CompactJsonWriter& w, const OutputSegmentEndEvent& e) {
  w.beginObject();
  w.numberMember("index", e.index);
  w.numberMember("turn", e.turn);
  w.numberMember("group", e.group);
  w.textMember("disposition", segmentDispositionName(e.disposition));
  w.numberMember("bytes", e.bytes);
  w.endObject();
}

void writeValue(CompactJsonWriter& w, const ToolStartEvent& e) {
  w.beginObject();
  w.textMember("id", e.id);
  w.textMember("name", e.name);
  w.textMember("input", e.input);
  w.endObject();
}

void writeValue(CompactJsonWriter& w, const ToolProgressEvent& e) {
  w.beginObject();
  w.textMember("id", e.id);
  w.textMember("text", e.text);
  w.endObject();
}

void writeValue(CompactJsonWriter& w, const ProgressEvent& e) {
  w.beginObject();
  w.numberMember("turn", e.turn);
  w.textMember("tool_name", e.toolName);
  w.textMember("tool_input", e.toolInput);
  w.numberMember("tool_calls", e.toolCalls);
  w.endObject();
}

// Unlike writeLocator, this writes its own key, so callers must not write one before it.
void writePosition(CompactJsonWriter& w, std::string_view name, const TextPosition& p) {
  w.key(name);
  w.beginObject();
  w.numberMember("line", p.line);
  w.numberMember("column", p.column);
  w.endObject();
}

void writeValue(CompactJsonWriter& w, const ToolResultEvent& e) {
  w.beginObject();
  w.textMember("id", e.id);
  w.textMember("name", e.name);
  w.textMember("input", e.input);
  w.textMember("content", e.content);
  w.boolMember("is_error", e.isError);
  w.numberMember("elapsed_ms", e.elapsedMs);
  // An absent list and an empty one stay distinct: no fileRefs gives null, a span of zero
  // references gives [].
  w.key("file_refs");
  if (!e.fileRefs) {
    w.null();
  } else {
    w.beginArray();
    for (const FileReference& ref : *e.fileRefs) {
      w.beginObject();
      w.key("locator");
      writeLocator(w, ref.locator);
      w.key("title");
      w.optionalText(ref.title);
      w.textMember("kind", ref.kind);
      w.key("range");
      if (!ref.range) {
        w.null();
      } else {
        w.beginObject();
        writePosition(w, "start", ref.range->start);
        writePosition(w, "end", ref.range->end);
        w.endObject();
      }
      w.endObject();
    }
    w.endArray();
  }
  w.endObject();
}

void writeValue(CompactJsonWriter& w, const FileChangesEvent& e) {
  w.beginObject();
  w.textMember("id", e.id);
  w.textMember("name", e.name);
  w.key("changes");
  w.beginArray();
  for (const FileChangeEntry& c : e.changes) {
    w.beginObject();
    w.key("locator");
    writeLocator(w, c.locator);
    // The key is written in either case, and exactly one value must follow it: the locator's
    // object or null.
    w.key("from_locator");
    if (c.fromLocator) {
      writeLocator(w, *c.fromLocator);
    } else {
      w.null();
    }
    w.textMember("kind", fileChangeKindName(c.kind));
    w.textMember("status", fileChangeStatusName(c.status));
    w.textMember("tool", c.tool);
    w.textMember("tool_use_id", c.toolUseId);
    w.numberMember("agent_depth", c.agentDepth);
    w.numberMember("before_bytes", c.beforeBytes);
    w.numberMember("after_bytes", c.afterBytes);
    w.key("unified_diff");
    w.optionalText(c.unifiedDiff);
    w.boolMember("diff_complete", c.diffComplete);
    w.endObject();
  }
  w.endArray();
  w.boolMember("overflow", e.overflow);
  w.boolMember("lost", e.lost);
  w.endObject();
}

void writeValue(CompactJsonWriter& w, const UsageEvent& e) {
  w.beginObject();
  w.numberMember("input_tokens", e.inputTokens);
  w.numberMember("output_tokens", e.outputTokens);
  w.numberMember("cache_read_input_tokens", e.cacheReadInputTokens);
  w.numberMember("cache_creation_input_tokens", e.cacheCreationInputTokens);
  w.endObject();
}

void writeValue(CompactJsonWriter& w, const ContextWarningEvent& e) {
  w.beginObject();
  w.numberMember("current_tokens", e.currentTokens);
  w.numberMember("warning_threshold", e.warningThreshold);
  w.numberMember("auto_compact_threshold", e.autoCompactThreshold);
  w.numberMember("blocking_limit", e.blockingLimit);
  w.textMember("level", e.level);
  w.endObject();
}

void writeValue(CompactJsonWriter& w, const AutoCompactEvent& e) {
  w.beginObject();
  w.numberMember("dropped", e.dropped);
  w.numberMember("kept", e.kept);
  w.numberMember("before_tokens", e.beforeTokens);
  w.numberMember("after_tokens", e.afterTokens);
  w.textMember("cause", e.cause);
  w.endObject();
}

void writeValue(CompactJsonWriter& w, const RetryNoticeEvent& e) {
  w.beginObject();
  w.numberMember("attempt", e.attempt);
  w.numberMember("max", e.max);
  w.numberMember("delay_ms", e.delayMs);
  // Here the two members are left out, not written as null, when the reason is unknown. An empty
  // reason also drops reasonValue, whatever it holds; the reason "http_status" with value 503
  // writes both.
  if (!e.reason.empty()) {
    w.textMember("reason", e.reason);
    w.numberMember("reason_value", e.reasonValue);
  }
  w.endObject();
}

void writeValue(CompactJsonWriter& w, const RunStateEvent& e) {
  w.beginObject();
  w.numberMember("run_id", e.runId);
  w.numberMember("transition_seq", e.transitionSeq);
  w.textMember("phase", runPhaseName(e.phase));
  w.numberMember("turn", e.turn);
  w.numberMember("tool_calls", e.toolCalls);
  w.key("in_flight_tools");
  w.beginArray();
  for (const InFlightTool& tool : e.inFlightTools) {
    w.beginObject();
    w.textMember("tool_call_id", tool.toolCallId);
    w.textMember("name", tool.name);
    w.endObject();
  }
  w.endArray();
  w.endObject();
}

void writeValue(CompactJsonWriter& w, const PermissionProvenanceEvent& e) {
  w.beginObject();
  w.textMember("decision", permissionDecisionName(e.decision));
  w.textMember("source", permissionSourceName(e.source));
  w.key("matched_rule_id");
  w.optionalText(e.matchedRuleId);
  w.textMember("session_id", e.sessionId);
  w.numberMember("run_id", e.runId);
  w.textMember("tool_call_id", e.toolCallId);
  w.key("request_id");
  w.optionalText(e.requestId);
  w.key("tool");
  w.beginObject();
  w.textMember("namespace", toolNamespaceName(e.toolNamespace));
  w.textMember("name", e.toolName);
  w.textMember("binding", e.binding);
  w.endObject();
  w.textMember("canonical_arguments_digest", e.canonicalArgumentsDigest);
  w.numberMember("policy_generation", e.policyGeneration);
  w.boolMember("used_session_rule", e.usedSessionRule);
  // Zero is a real value for both optional numbers (outcome 0 is "answered", response 0 is
  // "deny_once"), so absence is carried by the optional and shown as null.
  w.key("callback_outcome");
  if (e.callbackOutcome) {
    w.text(callbackOutcomeName(*e.callbackOutcome));
  } else {
    w.null();
  }
  w.key("response");
  if (e.response) {
    w.text(permissionResponseName(*e.response));
  } else {
    w.null();
  }
  w.endObject();
}

void writeValue(CompactJsonWriter& w, const PromptManifestEvent& e) {
  w.beginObject();
  w.textMember("sha256", e.sha256);
  w.key("sections");
  w.beginArray();
  for (const PromptManifestSectionEvent& s : e.sections) {
    w.beginObject();
    w.textMember("id", s.id);
    // The order is a signed 64-bit value and may be negative, hence the signed writer instead of
    // numberMember.
    w.key("order");
    w.signedNumber(s.order);
    // Any origin other than host is written as "kernel"; a new origin needs its own case here.
    w.textMember("origin", s.origin == PromptSectionOrigin::host ? "host" : "kernel");
    w.textMember("class", promptSectionClassName(s.sectionClass));
    w.textMember("sha256", s.sha256);
    w.endObject();
  }
  w.endArray();
  w.endObject();
}

// The kind carries no data but still needs a value to complete its member, so the document is
// {"stream_done":{}}.
void writeValue(CompactJsonWriter& w, const StreamDoneEvent&) {
  w.beginObject();
  w.endObject();
}

// Room for the whole document in one allocation for the streamed texts (an escape now and then
// fits the slack); a fixed start for the small structured kinds.
std::size_t reserveHint(const RunEvent& event) noexcept {
  if (const auto* text = std::get_if<TextChunkEvent>(&event)) return text->text.size() + text->text.size() / 8 + 32;
  if (const auto* thinking = std::get_if<ThinkingChunkEvent>(&event)) {
    return thinking->text.size() + thinking->text.size() / 8 + 32;
  }
  // Grows with the section count, since each section carries a 64-character digest besides its
  // other members: three sections reserve 128 + 3 * 192 = 704 bytes.
  if (const auto* manifest = std::get_if<PromptManifestEvent>(&event)) return 128 + manifest->sections.size() * 192;
  return 256;
}

}  // namespace

std::string_view runPhaseName(RunPhase phase) noexcept {
  return nameAt(kPhaseNames, static_cast<std::size_t>(phase));
}
std::string_view segmentDispositionName(std::uint8_t disposition) noexcept {
  return nameAt(kDispositionNames, disposition);
}
std::string_view fileChangeKindName(std::uint8_t kind) noexcept { return nameAt(kChangeKindNames, kind); }
std::string_view fileChangeStatusName(std::uint8_t status) noexcept { return nameAt(kChangeStatusNames, status); }
std::string_view permissionDecisionName(std::uint8_t decision) noexcept { return nameAt(kDecisionNames, decision); }
std::string_view permissionSourceName(std::uint8_t source) noexcept { return nameAt(kSourceNames, source); }
std::string_view toolNamespaceName(std::uint8_t toolNamespace) noexcept {
  return nameAt(kNamespaceNames, toolNamespace);
}
std::string_view callbackOutcomeName(std::uint8_t outcome) noexcept { return nameAt(kOutcomeNames, outcome); }
std::string_view permissionResponseName(std::uint8_t response) noexcept {
  return nameAt(kResponseNames, response);
}
std::string_view promptSectionClassName(std::uint8_t sectionClass) noexcept {
  return nameAt(kSectionClassNames, sectionClass);
}
std::string_view runEventKindName(const RunEvent& event) noexcept { return nameAt(kKindNames, event.index()); }

// The function is noexcept and turns only bad_alloc into an error, so a writeValue overload must
// let no other exception out; that would end the process. Text already in `out` is kept, and the
// document is added after it.
std::expected<void, Error> appendRunEvent(std::string& out, const RunEvent& event) noexcept {
  try {
    CompactJsonWriter w(out, internal::JsonTextEscapes::Short);
    // The kind's name goes in raw, without escaping, so the names in kKindNames must stay free of
    // quotes, backslashes and control bytes.
    w.raw("{\"");
    w.raw(runEventKindName(event));
    w.raw("\":");
    // Overload resolution picks the writer at compile time, so a new alternative in RunEvent needs
    // its own writeValue before this builds.
    std::visit([&w](const auto& value) { writeValue(w, value); }, event);
    w.raw("}");
    return {};
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<std::string, Error> serializeRunEvent(const RunEvent& event) noexcept {
  try {
    std::string out;
    // The reserve itself can throw, which is why this function has its own try around a call that
    // already reports its errors.
    out.reserve(reserveHint(event));
    if (auto r = appendRunEvent(out, event); !r) return std::unexpected(r.error());
    // Every text went in either escaped from valid UTF-8 or as an array of byte values, so the
    // document is valid UTF-8 as it stands and needs no second pass.
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// With the status at 2, a later attempt to set 8 changes nothing and returns false, so the first
// cause is the one that stays. `value` must not be 0, since 0 means that nothing has failed yet.
bool setCallbackStatus(std::atomic<std::uint32_t>& status, std::uint32_t value) noexcept {
  std::uint32_t expected = 0;
  return status.compare_exchange_strong(expected, value, std::memory_order_acq_rel);
}

// Takes no lock itself; beginRunState calls it under the run-event lock. The callback status lies
// outside the record and is not cleared here, so a failure outlasts the reset.
void resetRunState(RunStateRecord& record, std::uint64_t runId) noexcept {
  record.inFlight.clear();
  record.runId = runId;
  record.transitionSeq = 0;
  record.turn = 0;
  record.toolCalls = 0;
  record.phase = RunPhase::starting;
  record.inFlightOverflowed = false;
}

// deliverRunEventLocked calls this with the run-event lock held, so the order is run-event lock
// first, core lock second. Taking them the other way round on another thread can deadlock.
void markCoreCallbackFailed(SessionCore& core) noexcept {
  std::lock_guard guard(core.lock);
  // A repeated failure ends here, so the abort is raised and the waiters are woken by the first
  // call alone.
  if (core.hostCallbackFailed.load(std::memory_order_acquire)) return;
  core.hostCallbackFailed.store(true, std::memory_order_release);
  std::uint8_t expected = 0;
  // The code is replaced only while it is 0: an abort already recorded with another code keeps it,
  // though the callback-failed flag is set all the same.
  core.abortCode.compare_exchange_strong(expected, 6, std::memory_order_acq_rel);
  // Stored after the code, with release ordering, so a thread that reads the flag with acquire
  // also sees the code. The wake comes last; a waiter woken earlier could find the flag still down
  // and go back to sleep.
  core.abortFlag.store(support::kAbortBit, std::memory_order_release);
  support::wakeAbortWaiters();
}

// session_id borrows the caller's text and comes with a length, not a terminator, so the header
// must not outlive `sessionId`. The empty initialiser zeroes the members not set below.
RunEventHeaderV1 runEventHeader(::Session* session, std::string_view sessionId, std::uint64_t runId) noexcept {
  RunEventHeaderV1 header{};
  header.struct_size = 56;
  header.session = session;
  header.run_id = runId;
  header.session_id = reinterpret_cast<const std::uint8_t*>(sessionId.data());
  header.session_id_length = sessionId.size();
  return header;
}

// The caller must hold the run-event lock, and it stays held while the host's callback runs, so a
// slow callback holds up other threads that want to send events.
bool deliverRunEventLocked(::Session& session, std::string_view sessionId, std::uint64_t runId,
                           const RunEvent& event) noexcept {
  const SessionCallbacks& callbacks = session.callbacks;
  // Checked before serialising, so a Session without a callback pays nothing for the document and
  // cannot fail on its memory.
  if (callbacks.on_event == nullptr) return true;
  auto text = serializeRunEvent(event);
  // Unlike a refusal by the host, this sets the status only and does not touch the core's abort
  // flag; the caller learns of it through the false result.
  if (!text) {
    setCallbackStatus(session.runEvents.callbackStatus, kCallbackOutOfMemory);
    return false;
  }
  // The header and the document live on this stack frame, so the pointers given to the host are
  // good only until the callback returns.
  const RunEventHeaderV1 header = runEventHeader(&session, sessionId, runId);
  const auto* bytes = text->empty() ? nullptr : reinterpret_cast<const std::uint8_t*>(text->data());
  const bool accepted = callbacks.on_event(callbacks.user_data, &header, bytes, text->size()) != 0;
  if (accepted) return true;
  // The status goes in before the abort is raised, so a thread woken by the abort already finds a
  // non-zero status.
  setCallbackStatus(session.runEvents.callbackStatus, kCallbackContractFailure);
  // A Session may have no core; then the status and the false result are the only traces of the
  // refusal.
  if (session.core) markCoreCallbackFailed(*session.core);
  return false;
}

// For callers that do not hold the run-event lock. The mutex is not recursive, so code already
// holding it must use deliverRunEventLocked or it would block on itself.
bool deliverRunEvent(::Session& session, std::string_view sessionId, std::uint64_t runId,
                     const RunEvent& event) noexcept {
  std::lock_guard guard(session.runEvents.lock);
  return deliverRunEventLocked(session, sessionId, runId, event);
}

bool emitRunStateEventLocked(::Session& session, std::string_view sessionId, std::uint64_t runId) noexcept {
  RunStateRecord& record = session.runEvents.record;
  std::vector<InFlightTool> copy;
  try {
    // Copied before the sequence number moves, so a failed allocation uses up no number: a record
    // at 4 stays at 4 and nothing is sent. The event's span points into this copy, which lasts
    // until delivery returns.
    copy = record.inFlight;
  } catch (const std::bad_alloc&) {
    setCallbackStatus(session.runEvents.callbackStatus, kCallbackOutOfMemory);
    return false;
  }
  // After a reset the first event carries 1. The number counts as used even when the delivery
  // below fails or there is no callback.
  record.transitionSeq += 1;
  // The document's run_id comes from the record, while the header carries the `runId` argument.
  // They agree when the record describes that Run, which beginRunState brings about and
  // finishRunState checks.
  const RunStateEvent event{.runId = record.runId,
                            .transitionSeq = record.transitionSeq,
                            .phase = record.phase,
                            .turn = record.turn,
                            .toolCalls = record.toolCalls,
                            .inFlightTools = copy};
  return deliverRunEventLocked(session, sessionId, runId, event);
}

bool emitRunStateEvent(::Session& session, std::string_view sessionId, std::uint64_t runId) noexcept {
  std::lock_guard guard(session.runEvents.lock);
  return emitRunStateEventLocked(session, sessionId, runId);
}

// Reset and first event share one hold of the lock, so no other thread can send a run_state in
// between and take transition_seq 1.
bool beginRunState(::Session& session, std::string_view sessionId, std::uint64_t runId) noexcept {
  std::lock_guard guard(session.runEvents.lock);
  resetRunState(session.runEvents.record, runId);
  return emitRunStateEventLocked(session, sessionId, runId);
}

bool finishRunState(::Session& session, std::string_view sessionId, std::uint64_t runId,
                    RunPhase finalPhase) noexcept {
  std::lock_guard guard(session.runEvents.lock);
  // Tested before anything else, so after a callback failure the result is false even for a Run
  // whose phase is already final, and the record is left untouched.
  if (session.runEvents.callbackStatus.load(std::memory_order_acquire) != 0) return false;
  RunStateRecord& record = session.runEvents.record;
  // A late finish must not close a newer Run: with the record at run 8, finishing run 7 changes
  // nothing and counts as a success.
  if (record.runId != runId) return true;
  // Makes a second finish harmless: once the phase is completed (7), a later call with failed (8)
  // neither overwrites it nor sends another event.
  if (isFinalRunPhase(record.phase)) return true;
  record.inFlight.clear();
  // `finalPhase` is not checked, so the caller must pass one of 7 to 10; with a lower one the test
  // above would let a later call send again. The phase stays set even if the delivery fails.
  record.phase = finalPhase;
  return emitRunStateEventLocked(session, sessionId, runId);
}

bool emitPromptManifestEvent(::Session& session, std::string_view sessionId, std::uint64_t runId,
                             const platform::crypto::Sha256Digest& promptDigest,
                             std::span<const PromptManifestEntry> sections) noexcept {
  using Hex = std::array<char, support::kHexDigestLength>;
  std::vector<Hex> hex;
  std::vector<PromptManifestSectionEvent> entries;
  try {
    // Sized once and never resized afterwards, because the entries below hold views into these
    // arrays and a reallocation would leave them dangling.
    hex.resize(sections.size());
    // With the room reserved here, push_back in the loop does not allocate. That matters because
    // the loop is outside the try and the function is noexcept.
    entries.reserve(sections.size());
  } catch (const std::bad_alloc&) {
    setCallbackStatus(session.runEvents.callbackStatus, kCallbackOutOfMemory);
    return false;
  }
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const PromptManifestEntry& s = sections[i];
    support::hexDigest(s.digest, hex[i]);
    entries.push_back({.id = s.id,
                       .order = s.order,
                       .origin = s.origin,
                       .sectionClass = static_cast<std::uint8_t>(s.sectionClass),
                       .sha256 = std::string_view(hex[i].data(), hex[i].size())});
  }
  Hex promptHex;
  support::hexDigest(promptDigest, promptHex);
  const PromptManifestEvent event{.sha256 = std::string_view(promptHex.data(), promptHex.size()),
                                  .sections = entries};
  // Takes the run-event lock only now, after the hex texts are built, so the caller must not hold
  // it. Delivery is synchronous, so the local buffers behind the views live long enough.
  return deliverRunEvent(session, sessionId, runId, event);
}

}  // namespace engine::core
