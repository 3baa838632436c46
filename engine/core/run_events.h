// Run events: what a Run shows its host (streamed text, tool activity, usage, warnings, permission
// provenance, the prompt manifest and the Run's phase), one compact JSON document per event,
// handed synchronously to the Session's on_event callback with a RunEventHeaderV1.
//
// Documents: one object with one member, the kind's name, whose value is the event's value.
// Members come in a fixed order, absent optional members are written as null (never omitted),
// u64 values as plain decimal numbers at any size, texts with the short escapes for \b \t \n \f
// \r " and \\, \u00XX for the other control bytes and everything else as is; a text that is not
// valid UTF-8 is written as an array of its byte values instead of a string.
//
//   {"run_state":{"run_id":1,"transition_seq":1,"phase":"starting","turn":0,"tool_calls":0,
//                 "in_flight_tools":[]}}
//
// Delivery (deliverRunEvent): a Session without on_event drops the event (a success); a document
// that cannot be written sets the callback status to 2; a callback that answers false sets it to 8
// and marks the Session core's callback failure, which raises the Run's abort flag with abort
// code 6, so the turn loop stops at its next check and the Run fails with CallbackFailed. The
// callback status is set once (first writer wins) and, once set, no final run_state is sent.
//
// The run-state record (one per Session) counts the run_state events of the Run it describes,
// keeps its phase, turn, tool_calls and the tools in flight. Threads: every function here that
// takes the Session takes its run-event lock for the whole call, delivery included, so events
// reach the host one at a time and in order; the host's callback may be called from any thread
// that raises a notice and must not call back into the Session's event functions.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/core/duvadavaz_abi.h"
#include "engine/core/prompt_profiles_merge.h"
#include "engine/support/errors.h"

namespace engine::core {

struct SessionCore;

// ---- Enumerations carried by events ----

enum class RunPhase : std::uint8_t {
  starting = 0,
  generating = 1,
  executing_tools = 2,
  waiting_ui = 3,
  retrying = 4,
  compacting = 5,
  finalizing = 6,
  completed = 7,
  failed = 8,
  aborted = 9,
  poisoned = 10,
};
[[nodiscard]] std::string_view runPhaseName(RunPhase phase) noexcept;
// Phases 7 to 10.
[[nodiscard]] constexpr bool isFinalRunPhase(RunPhase phase) noexcept {
  return static_cast<std::uint8_t>(phase) >= 7;
}

// The texts of the numbered enumerations; an unknown value gives "".
// disposition: "commentary", "final", "continued", "partial", "discarded".
[[nodiscard]] std::string_view segmentDispositionName(std::uint8_t disposition) noexcept;
// "created", "modified", "deleted", "moved".
[[nodiscard]] std::string_view fileChangeKindName(std::uint8_t kind) noexcept;
// "applied", "no_change", "failed", "rejected", "partial".
[[nodiscard]] std::string_view fileChangeStatusName(std::uint8_t status) noexcept;
// "deny", "ask", "allow".
[[nodiscard]] std::string_view permissionDecisionName(std::uint8_t decision) noexcept;
// "core_safety", "active_skill", "explicit_deny", "session_deny", "explicit_ask",
// "explicit_allow", "session_allow", "builtin_classification", "mode_fallback", "callback".
[[nodiscard]] std::string_view permissionSourceName(std::uint8_t source) noexcept;
// "builtin", "host", "mcp".
[[nodiscard]] std::string_view toolNamespaceName(std::uint8_t toolNamespace) noexcept;
// "answered", "user_cancelled", "unavailable", "contract_failure".
[[nodiscard]] std::string_view callbackOutcomeName(std::uint8_t outcome) noexcept;
// "deny_once", "deny_session", "allow_once", "allow_session".
[[nodiscard]] std::string_view permissionResponseName(std::uint8_t response) noexcept;
// "locked", "replaceable", "removable", "generated".
[[nodiscard]] std::string_view promptSectionClassName(std::uint8_t sectionClass) noexcept;

// ---- The events; texts are views that must outlive the call they are passed to ----

struct TextChunkEvent {
  std::string_view text{};
};
struct ThinkingChunkEvent {
  std::string_view text{};
};
struct OutputSegmentBeginEvent {
  std::uint32_t index = 0;
  std::uint32_t turn = 0;
  std::uint32_t group = 0;
};
struct OutputSegmentEndEvent {
  std::uint32_t index = 0;
  std::uint32_t turn = 0;
  std::uint32_t group = 0;
  std::uint8_t disposition = 0;
  std::uint64_t bytes = 0;
};
struct ToolStartEvent {
  std::string_view id{};
  std::string_view name{};
  std::string_view input{};
};
struct ToolProgressEvent {
  std::string_view id{};
  std::string_view text{};
};
struct ProgressEvent {
  std::uint32_t turn = 0;
  std::string_view toolName{};
  std::string_view toolInput{};
  std::uint32_t toolCalls = 0;
};

enum class LocatorKind : std::uint8_t { workspacePath = 0, absolutePath = 1, uri = 2 };
struct EventLocator {
  LocatorKind kind = LocatorKind::workspacePath;
  std::string_view text{};
};
struct TextPosition {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};
struct TextRange {
  TextPosition start{};
  TextPosition end{};
};
struct FileReference {
  EventLocator locator{};
  // Absent: "title":null.
  std::optional<std::string_view> title{};
  std::string_view kind{};
  std::optional<TextRange> range{};
};
struct ToolResultEvent {
  std::string_view id{};
  std::string_view name{};
  std::string_view input{};
  std::string_view content{};
  bool isError = false;
  std::uint64_t elapsedMs = 0;
  // Absent: "file_refs":null.
  std::optional<std::span<const FileReference>> fileRefs{};
};
struct FileChangeEntry {
  EventLocator locator{};
  std::optional<EventLocator> fromLocator{};
  std::uint8_t kind = 0;
  std::uint8_t status = 0;
  std::string_view tool{};
  std::string_view toolUseId{};
  std::uint8_t agentDepth = 0;
  std::uint64_t beforeBytes = 0;
  std::uint64_t afterBytes = 0;
  std::optional<std::string_view> unifiedDiff{};
  bool diffComplete = false;
};
struct FileChangesEvent {
  std::string_view id{};
  std::string_view name{};
  std::span<const FileChangeEntry> changes{};
  bool overflow = false;
  bool lost = false;
};
struct UsageEvent {
  std::uint64_t inputTokens = 0;
  std::uint64_t outputTokens = 0;
  std::uint64_t cacheReadInputTokens = 0;
  std::uint64_t cacheCreationInputTokens = 0;
};
struct ContextWarningEvent {
  std::uint64_t currentTokens = 0;
  std::uint64_t warningThreshold = 0;
  std::uint64_t autoCompactThreshold = 0;
  std::uint64_t blockingLimit = 0;
  std::string_view level{};
};
struct AutoCompactEvent {
  std::uint32_t dropped = 0;
  std::uint32_t kept = 0;
  std::uint64_t beforeTokens = 0;
  std::uint64_t afterTokens = 0;
  std::string_view cause{};
};
struct RetryNoticeEvent {
  std::uint32_t attempt = 0;
  std::uint32_t max = 0;
  std::uint64_t delayMs = 0;
  // Why the attempt failed ("http_status", "no_answer", "unreachable"); written as "reason"
  // and "reason_value" only when known.
  std::string_view reason{};
  std::uint64_t reasonValue = 0;
};

// One tool in flight: its tool_use id and name.
struct InFlightTool {
  std::string toolCallId{};
  std::string name{};
};

struct RunStateEvent {
  std::uint64_t runId = 0;
  std::uint64_t transitionSeq = 0;
  RunPhase phase = RunPhase::starting;
  std::uint32_t turn = 0;
  std::uint32_t toolCalls = 0;
  std::span<const InFlightTool> inFlightTools{};
};

struct PermissionProvenanceEvent {
  std::uint8_t decision = 0;  // permissionDecisionName
  std::uint8_t source = 0;    // permissionSourceName
  std::optional<std::string_view> matchedRuleId{};
  std::string_view sessionId{};
  std::uint64_t runId = 0;
  std::string_view toolCallId{};
  std::optional<std::string_view> requestId{};
  std::uint8_t toolNamespace = 0;  // toolNamespaceName
  std::string_view toolName{};
  std::string_view binding{};                   // 64 lower-case hex characters
  std::string_view canonicalArgumentsDigest{};  // 64 lower-case hex characters
  std::uint64_t policyGeneration = 0;
  bool usedSessionRule = false;
  std::optional<std::uint8_t> callbackOutcome{};  // callbackOutcomeName
  std::optional<std::uint8_t> response{};         // permissionResponseName
};

struct PromptManifestSectionEvent {
  std::string_view id{};
  std::int64_t order = 0;
  PromptSectionOrigin origin = PromptSectionOrigin::kernel;  // "kernel" / "host"
  std::uint8_t sectionClass = 0;                             // promptSectionClassName
  std::string_view sha256{};                                   // 64 lower-case hex characters
};
struct PromptManifestEvent {
  std::string_view sha256{};
  std::span<const PromptManifestSectionEvent> sections{};
};

struct StreamDoneEvent {};

// The tagged record: the alternative's index is the kind's tag (0 text_chunk .. 16 stream_done).
using RunEvent =
    std::variant<TextChunkEvent, ThinkingChunkEvent, OutputSegmentBeginEvent, OutputSegmentEndEvent,
                 ToolStartEvent, ToolProgressEvent, ProgressEvent, ToolResultEvent, FileChangesEvent,
                 UsageEvent, ContextWarningEvent, AutoCompactEvent, RetryNoticeEvent, RunStateEvent,
                 PermissionProvenanceEvent, PromptManifestEvent, StreamDoneEvent>;

// "text_chunk" ... "stream_done" by tag.
[[nodiscard]] std::string_view runEventKindName(const RunEvent& event) noexcept;

// ---- Serialisation ----

// Appends the event's document to `out`. OutOfMemory when the buffer cannot grow (`out` may then
// hold part of it).
[[nodiscard]] std::expected<void, Error> appendRunEvent(std::string& out, const RunEvent& event) noexcept;

// The event's document as an owned text (always valid UTF-8). OutOfMemory.
[[nodiscard]] std::expected<std::string, Error> serializeRunEvent(const RunEvent& event) noexcept;

// ---- The Session's run-event state ----

// Callback status values, set once per Session (first writer wins).
inline constexpr std::uint32_t kCallbackOutOfMemory = 2;
inline constexpr std::uint32_t kCallbackContractFailure = 8;
inline constexpr std::uint32_t kCallbackInternalFailure = 9;
inline constexpr std::uint32_t kCallbackResourceLimit = 10;

// More tracked tools than this set the overflow mark and stop the tracking for the Run.
inline constexpr std::size_t kMaxTrackedInFlightTools = 64;

struct RunStateRecord {
  std::uint64_t runId = 0;
  std::uint64_t transitionSeq = 0;  // run_state events sent for this Run
  std::vector<InFlightTool> inFlight{};
  std::uint32_t turn = 0;
  std::uint32_t toolCalls = 0;
  RunPhase phase = RunPhase::starting;
  bool inFlightOverflowed = false;
};

// Belongs to the Session record (Session::runEvents).
struct RunEventState {
  std::mutex lock{};  // the run-event lock: record and delivery
  RunStateRecord record;
  std::atomic<std::uint32_t> callbackStatus{0};
};

// Compare-and-swap from 0: true when this call set it.
bool setCallbackStatus(std::atomic<std::uint32_t>& status, std::uint32_t value) noexcept;

// The record reset for `runId`: no tools in flight, transition_seq 0, counters 0, phase starting.
void resetRunState(RunStateRecord& record, std::uint64_t runId) noexcept;

// The Session core's host-callback failure: the callback-failed flag set once, the abort code
// moved from 0 to 6 and the abort flag raised (release ordering). Safe from any thread.
void markCoreCallbackFailed(SessionCore& core) noexcept;

// The header of an event for this Session, Session id and run id.
[[nodiscard]] RunEventHeaderV1 runEventHeader(::Session* session, std::string_view sessionId,
                                              std::uint64_t runId) noexcept;

// ---- Delivery (each takes the Session's run-event lock) ----

// Delivers one event as described above; false when it failed (callback status set).
[[nodiscard]] bool deliverRunEvent(::Session& session, std::string_view sessionId, std::uint64_t runId,
                                   const RunEvent& event) noexcept;

// Sends the record as a run_state event with transition_seq + 1 (stored back).
[[nodiscard]] bool emitRunStateEvent(::Session& session, std::string_view sessionId, std::uint64_t runId) noexcept;

// The start of a Run: the record reset for `runId`, then its first run_state (phase starting,
// transition_seq 1).
[[nodiscard]] bool beginRunState(::Session& session, std::string_view sessionId, std::uint64_t runId) noexcept;

// The end of a Run: false when a callback already failed; true without sending when the record
// describes another run or its phase is final already; otherwise the in-flight list emptied,
// the final phase set and run_state sent.
[[nodiscard]] bool finishRunState(::Session& session, std::string_view sessionId, std::uint64_t runId,
                                  RunPhase finalPhase) noexcept;

// A prompt manifest as a prompt_manifest event: the prompt's digest and each section's, as 64
// lower-case hex characters.
[[nodiscard]] bool emitPromptManifestEvent(::Session& session, std::string_view sessionId, std::uint64_t runId,
                                           const platform::crypto::Sha256Digest& promptDigest,
                                           std::span<const PromptManifestEntry> sections) noexcept;

// ---- Internal to the event code and the notice sink: the caller holds the run-event lock ----

[[nodiscard]] bool deliverRunEventLocked(::Session& session, std::string_view sessionId, std::uint64_t runId,
                                         const RunEvent& event) noexcept;
[[nodiscard]] bool emitRunStateEventLocked(::Session& session, std::string_view sessionId,
                                           std::uint64_t runId) noexcept;

}  // namespace engine::core
