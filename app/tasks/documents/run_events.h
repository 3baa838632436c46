// The engine's run-event documents: one JSON object with one member per event, the member's
// name the kind and its value the payload. parseRunEvent reads a document into a
// ParsedRunEvent that owns every text and list in its arena; a document of a kind this reader
// does not know is kept opaque (its name and its payload written again as JSON text).
//
// Errors of a record: MalformedJson (not UTF-8, not well-formed JSON), UnknownTag (a file
// locator of an unknown form), InvalidPayload (wrong shape, type, value or a failed check),
// OutOfMemory. A failed record owns nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "app/tasks/documents/document_reading.h"
#include "app/tasks/documents/prompt.h"

namespace app {

enum class RunEventKind : std::uint8_t {
  TextChunk = 0,
  ThinkingChunk = 1,
  OutputSegmentBegin = 2,
  OutputSegmentEnd = 3,
  ToolStart = 4,
  ToolProgress = 5,
  Progress = 6,
  ToolResult = 7,
  FileChanges = 8,
  Usage = 9,
  ContextWarning = 10,
  AutoCompact = 11,
  RetryNotice = 12,
  RunState = 13,
  PermissionProvenance = 14,
  PromptManifest = 15,
  StreamDone = 16,
};

[[nodiscard]] std::optional<RunEventKind> lookupRunEventKind(std::string_view name) noexcept;

// sourceBytes: the bytes of the text as the engine counted them for its segment (an ill-formed
// part replaced by U+FFFD, or a text cut before it was queued, is longer or shorter than that).
// cut: the text was cut before it was queued (cutShownTexts); the rest is not kept.
struct TextChunkEvent {
  DocText text;
  std::uint64_t sourceBytes = 0;
  std::uint8_t cut = 0;
};
struct ThinkingChunkEvent { DocText text; };
struct OutputSegmentBeginEvent { std::uint32_t index = 0, turn = 0, group = 0; };
// disposition: commentary 0, final 1, continued 2, partial 3, discarded 4.
struct OutputSegmentEndEvent {
  std::uint32_t index = 0, turn = 0, group = 0;
  std::uint8_t disposition = 0;
  std::uint64_t bytes = 0;
};
struct ToolStartEvent { DocText id, name, input; };
struct ToolProgressEvent { DocText id, text; };
struct ProgressEvent {
  std::uint32_t turn = 0;
  DocText toolName, toolInput;
  std::uint32_t toolCalls = 0;
};

// tag: workspace_path 0, absolute_path 1, uri 2.
struct FileLocator {
  std::uint8_t tag = 0;
  DocText text;
};
struct TextPosition { std::uint32_t line = 0, column = 0; };
struct EventTextRange { TextPosition start, end; };
struct EventFileRef {
  FileLocator locator;
  DocText title, kind;
  bool hasRange = false;
  EventTextRange range;
};
struct ToolResultEvent {
  DocText id, name, input, content;
  bool isError = false;
  std::uint64_t elapsedMs = 0;
  bool hasFileRefs = false;
  DocList<EventFileRef> fileRefs;
};

// kind: created 0, modified 1, deleted 2, moved 3; status: applied 0, no_change 1, failed 2,
// rejected 3, partial 4.
struct EventFileChange {
  FileLocator locator;
  bool hasFromLocator = false;
  FileLocator fromLocator;
  std::uint8_t kind = 0, status = 0;
  DocText tool, toolUseId;
  std::uint8_t agentDepth = 0;
  std::uint64_t beforeBytes = 0, afterBytes = 0;
  bool hasUnifiedDiff = false;
  DocText unifiedDiff;
  bool diffComplete = true;
};
struct FileChangesEvent {
  DocText id, name;
  DocList<EventFileChange> changes;
  bool overflow = false, lost = false;
};

struct UsageEvent {
  std::uint64_t inputTokens = 0, outputTokens = 0, cacheReadInputTokens = 0, cacheCreationInputTokens = 0;
};
struct ContextWarningEvent {
  std::uint64_t currentTokens = 0, warningThreshold = 0, autoCompactThreshold = 0, blockingLimit = 0;
  DocText level;
};
struct AutoCompactEvent {
  std::uint32_t dropped = 0, kept = 0;
  std::uint64_t beforeTokens = 0, afterTokens = 0;
  DocText cause;  // "trigger" when absent
};
struct RetryNoticeEvent {
  std::uint32_t attempt = 0, max = 0;
  std::uint64_t delayMs = 0;
  // Optional: why the attempt failed ("http_status", "no_answer", "unreachable"; empty when
  // not told) and its number (the status, or the idle limit in seconds).
  DocText reason;
  std::uint64_t reasonValue = 0;
};
struct InFlightTool { DocText toolCallId, name; };
// phase: starting 0, generating 1, executing_tools 2, waiting_ui 3, retrying 4, compacting 5,
// finalizing 6, completed 7, failed 8, aborted 9, poisoned 10.
struct RunStateEvent {
  std::uint64_t runId = 0, transitionSeq = 0;
  std::uint8_t phase = 0;
  std::uint32_t turn = 0, toolCalls = 0;
  DocList<InFlightTool> inFlightTools;
};

// namespace: builtin 0, host 1, mcp 2.
struct ToolIdentity {
  std::uint8_t toolNamespace = 0;
  DocText name, binding;
};
[[nodiscard]] bool checkToolIdentity(const ToolIdentity& tool) noexcept;

// decision: deny 0, ask 1, allow 2. source: core_safety 0, active_skill 1, explicit_deny 2,
// session_deny 3, explicit_ask 4, explicit_allow 5, session_allow 6, builtin_classification 7,
// mode_fallback 8, callback 9. outcome: answered 0, user_cancelled 1, unavailable 2,
// contract_failure 3. response: deny_once 0, deny_session 1, allow_once 2, allow_session 3.
struct PermissionProvenanceEvent {
  std::uint8_t decision = 0, source = 0;
  std::optional<DocText> matchedRuleId;
  DocText sessionId;
  std::uint64_t runId = 0;
  DocText toolCallId;
  std::optional<DocText> requestId;
  ToolIdentity tool;
  DocText canonicalArgumentsDigest;
  std::uint64_t policyGeneration = 0;
  bool usedSessionRule = false;
  std::optional<std::uint8_t> callbackOutcome;
  std::optional<std::uint8_t> response;
};
[[nodiscard]] bool checkPermissionProvenance(const PermissionProvenanceEvent& event) noexcept;

struct StreamDoneEvent {};

using RunEventPayload =
    std::variant<std::monostate, TextChunkEvent, ThinkingChunkEvent, OutputSegmentBeginEvent, OutputSegmentEndEvent,
                 ToolStartEvent, ToolProgressEvent, ProgressEvent, ToolResultEvent, FileChangesEvent, UsageEvent,
                 ContextWarningEvent, AutoCompactEvent, RetryNoticeEvent, RunStateEvent, PermissionProvenanceEvent,
                 PromptManifest, StreamDoneEvent>;

struct ParsedRunEvent {
  DocumentArena arena;  // inactive when error is set
  RunEventKind kind = RunEventKind::TextChunk;
  RunEventPayload payload;
  bool unrecognised = false;
  DocText unrecognisedName;
  DocText unrecognisedPayload;
  std::uint16_t error = 0;
};

[[nodiscard]] ParsedRunEvent parseRunEvent(const StateAllocator& allocator, std::string_view document) noexcept;

// Cuts the shown texts of a parsed event that are longer than `limit` bytes (no text the
// application state keeps is longer), so a large answer or tool call costs the queue and the
// state what is kept of it, not its whole size:
// - a text or thinking chunk keeps the part that fits, at a character boundary, with its cut
//   flag set (the projection writes the answer's own cut mark);
// - a tool's input, progress and output keep their beginning followed by a mark that gives the
//   whole size ("\n[The rest was cut: N bytes in all.]"), `limit` bytes in all;
// - a progress notice's copy of the tool input is not shown anywhere: it is cut to nothing.
// Ids, names, paths and diffs are left as they are (their readers bound them). Answers whether
// anything was cut; OutOfMemory leaves the event as it was.
[[nodiscard]] std::expected<bool, Error> cutShownTexts(ParsedRunEvent& event, std::uint64_t limit) noexcept;

// 0: a well-formed single-member object named "file_changes"; 1: one of any other name;
// 2: anything else. Reads with a 1,024-byte scratch area of its own and allocates nothing.
[[nodiscard]] std::uint8_t classifyRunEventDocument(std::string_view document) noexcept;

}  // namespace app
