// Run status notices and their console rendering.
//
// A run tells its host what is happening through RunStatusNotice records handed one at a time
// to its UserMessageQueue's reportStatus operation. The facade forwards them as host events;
// child runs of TaskBatch give them to renderRunStatus, which turns the kinds with a textual
// form into console lines (with or without colour) for a line sink.
//
// Payload texts are views: a notice is only valid during the reportStatus call it is passed to.
// renderRunStatus holds no state of its own and may be called from several threads for
// different sinks; a sink's usage totals are not locked (one sink per child run).
//
//   StatusLineSink sink{.lineContext = &out, .line = appendLine};
//   sink.colour.store(1);
//   renderRunStatus(sink, tag, RunStatusNotice::retry(1001, 3, 5));
//   // "\x1b[2mRetrying in 2s… (attempt 3/5)\x1b[0m\n"
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace engine::tools {
// Owned by the file-change code: one recorded change.
struct FileChange;
// Owned by the tool contract: the file a file-tool call read or changed.
struct ToolFileReference;
}  // namespace engine::tools

namespace engine::run {

// The notice kinds whose payload is fixed here. Other kinds (0..37) carry payloads of the loop.
enum class NoticeKind : std::uint8_t {
  TextChunk = 0,
  ThinkingChunk = 1,
  // The model stream of a turn opened; no payload.
  ColourStart = 2,
  ToolCallStart = 3,
  StatusLine = 4,
  SearchProgress = 5,
  // The turn began (empty tool name), or the first call of a batch is about to run.
  Progress = 6,
  StatusLineCleared = 7,
  ToolResult = 8,
  FileChanges = 9,
  Usage = 10,
  AgentEventA = 13,
  AgentEventB = 14,
  ContextWarning = 15,
  CompactionReport = 16,
  Microcompact = 17,
  RetryNotice = 18,
  EnvironmentFault = 19,
  LineEnd = 20,
  SegmentBegin = 21,
  SegmentEnd = 22,
  PendingCall = 23,
  TurnContext = 26,
  // The turn's progress: turn number and tool calls so far.
  TurnEnded = 27,
  RequestOutcome = 28,
  SummaryRequestFinished = 29,
  CompactionStarted = 30,
  CompactionFinished = 31,
  BatchFinished = 32,
  ToolLoop = 33,
  CacheBreak = 34,
  Continuation = 35,
  ToolDecision = 36,
  RunFinished = 37,
};
inline constexpr std::uint8_t kMaxNoticeKind = 37;

// A run's tag: 24 bytes the host chose, handed back with every queue operation.
using RunTag = std::array<std::uint8_t, 24>;

// Kinds 0, 1 and 4.
struct TextPayload {
  std::string_view text;
};
// Kind 3: one queued call, refused ones included.
struct ToolCallPayload {
  std::string_view first;  // the tool_use id
  std::string_view toolName;
  std::string_view input{};
};
struct SearchProgressPayload {
  std::uint64_t word0 = 0;
  std::uint64_t word1 = 0;
  std::string_view status;
};
struct FileChangesPayload {
  std::string_view toolUseId;
  std::string_view toolName;
  std::span<const tools::FileChange> changes;
  bool overflowed = false;
  bool lost = false;
};
using UsageCounters = std::array<std::uint64_t, 4>;
struct UsagePayload {
  UsageCounters counters{};
};
struct AgentEventPayload {
  std::string_view event;
  std::string_view reporterIdentity;
};
// Kind 15. The compaction driver reports its warning threshold in the second field.
struct ContextWarningPayload {
  std::uint64_t usedTokens = 0;
  std::uint64_t contextWindow = 0;
  std::uint64_t autoCompactThreshold = 0;
  std::uint64_t blockingThreshold = 0;
  std::string_view level{};  // "medium" from the compaction driver
};
// Kind 16: the two words are the estimates before and after.
struct CompactionPayload {
  std::uint64_t loopField0 = 0;
  std::uint64_t loopField1 = 0;
  std::string_view cause;
  std::uint32_t dropped = 0;
  std::uint32_t kept = 0;
};
// Kind 17: tool results cleared or trimmed in place.
struct MicrocompactPayload {
  std::string_view name{};  // "stale_tool_result_microcompact"
  std::uint64_t bytesBefore = 0;
  std::uint64_t bytesAfter = 0;
  std::string_view cause{};
  std::uint32_t resultsChanged = 0;  // cleared plus trimmed, saturated
  std::uint32_t activeMessages = 0;  // message count minus active start, saturated
};
// Kind 29: the summary request of a compaction ended.
struct SummaryRequestFinishedPayload {
  std::uint64_t elapsedMs = 0;
  std::string_view status{};  // "success", "degraded" or "aborted"
  std::string_view cause{};
  std::int32_t turn = 0;
  std::string_view runIdentity{};  // 12 bytes
  std::uint8_t optionByte = 0;
};
// Kind 30: a summary compaction begins.
struct CompactionStartedPayload {
  std::string_view cause{};
  std::int32_t turn = 0;
  std::string_view runIdentity{};
  std::uint8_t optionByte = 0;
};
// Kind 31: a summary compaction ended.
struct CompactionFinishedPayload {
  std::uint64_t elapsedMs = 0;
  // "compacted", "degraded", "no_change", "aborted" or "api_error"
  std::string_view result{};
  std::string_view cause{};
  std::int32_t turn = 0;
  std::string_view runIdentity{};
  std::uint8_t optionByte = 0;
};
struct RetryPayload {
  std::uint64_t delayMs = 0;
  std::uint32_t attempt = 0;
  std::uint32_t maxAttempts = 0;
  // Why the attempt failed, when the client knew: "http_status" (reasonValue the status),
  // "no_answer" (reasonValue the idle limit in seconds) or "unreachable"; empty otherwise.
  std::string_view reason{};
  std::uint64_t reasonValue = 0;
};
struct EnvironmentFaultPayload {
  std::string_view firstLabel;
  std::string_view secondLabel;
  std::string_view detail;
  std::uint32_t count = 0;
  std::uint32_t limit = 0;
};
struct TurnEndedPayload {
  std::uint32_t turn = 0;
  std::uint32_t further = 0;
  std::string_view runIdentity;
  std::uint8_t optionByte = 0;
};
struct RunFinishedPayload {
  std::string_view stopReason;
  double costUsd = 0;
  std::string_view runIdentity;
  std::uint8_t optionByte = 0;
  std::uint32_t turns = 0;
  std::uint32_t toolCalls = 0;
};

// In the payloads below, runIdentity is the run's 12-character request tag and optionByte its
// child-run flag.

// Kind 6: the turn start (empty tool name and input), or the first call of a batch to run.
struct ProgressPayload {
  std::string_view toolName{};
  std::string_view input{};
  std::uint32_t turn = 0;
  std::uint32_t toolCalls = 0;
};
// Kind 8: one call's result as the model will see it.
struct ToolResultPayload {
  std::string_view toolUseId;
  std::string_view toolName;
  std::string_view input;
  std::string_view output;
  std::uint64_t durationMs = 0;
  std::uint32_t fileChanges = 0;
  bool marker = false;
  bool isError = false;
  // The file the call read or changed (zero or one reference); empty for other tools.
  std::span<const tools::ToolFileReference> fileReferences{};
};
// Kind 21: an output segment begins.
struct SegmentBeginPayload {
  std::uint32_t index = 0;
  std::uint32_t turn = 0;
  std::uint32_t group = 0;
};
// Kind 22: an output segment ended with a disposition (the SegmentClose number).
struct SegmentEndPayload {
  std::uint32_t index = 0;
  std::uint32_t turn = 0;
  std::uint32_t group = 0;
  std::uint8_t disposition = 0;
  std::uint64_t textBytes = 0;
};
// Kind 23: the call a suspended run waits on.
struct PendingCallPayload {
  std::string_view toolUseId;
  std::string_view json;
};
// Kind 26.
struct TurnContextPayload {
  std::uint32_t turn = 0;
  std::string_view runIdentity;
  std::uint8_t optionByte = 0;
};
// Kind 28: how one request attempt ended ("success", "stream_error", "context_window_exceeded",
// "aborted", "api_error").
struct RequestOutcomePayload {
  std::uint64_t elapsedMs = 0;
  std::string_view outcome;
  std::uint32_t turn = 0;
  std::uint32_t recoveries = 0;
  std::string_view runIdentity;
  std::uint8_t optionByte = 0;
};
// Kind 32: a tool batch finished.
struct BatchFinishedPayload {
  std::uint64_t elapsedMs = 0;
  std::uint32_t turn = 0;
  std::uint32_t calls = 0;
  std::string_view runIdentity;
  std::uint8_t optionByte = 0;
};
// Kind 33: the run stops for repeated environment faults.
struct ToolLoopPayload {
  std::uint32_t faultCount = 0;
  std::string_view runIdentity;
  std::uint8_t optionByte = 0;
};
// Kind 34: the provider's prompt cache broke.
struct CacheBreakPayload {
  std::uint64_t cacheReadTokens = 0;
  std::uint64_t cacheCreationTokens = 0;
  std::string_view runIdentity;
  std::uint8_t optionByte = 0;
};
// Kind 35: a reply cut at the output-token limit is continued.
struct ContinuationPayload {
  std::uint32_t continuation = 0;
  std::uint32_t budget = 0;
  std::string_view runIdentity;
  std::uint8_t optionByte = 0;
};
// Kind 36: what was decided about one tool call, and by whom.
struct ToolDecisionPayload {
  std::string_view toolUseId;
  std::string_view toolName;
  std::string_view decision;  // "allow", "deny", "ask", "deferred"
  std::string_view source;
  std::string_view runIdentity;
  std::uint8_t optionByte = 0;
  std::uint8_t allowed = 0;
};

using NoticePayload =
    std::variant<std::monostate, TextPayload, ToolCallPayload, SearchProgressPayload,
                 FileChangesPayload, UsagePayload, AgentEventPayload, ContextWarningPayload,
                 CompactionPayload, RetryPayload, EnvironmentFaultPayload, TurnEndedPayload,
                 RunFinishedPayload, MicrocompactPayload, SummaryRequestFinishedPayload,
                 CompactionStartedPayload, CompactionFinishedPayload, ProgressPayload,
                 ToolResultPayload, SegmentBeginPayload, SegmentEndPayload, PendingCallPayload,
                 TurnContextPayload, RequestOutcomePayload, BatchFinishedPayload,
                 ToolLoopPayload, CacheBreakPayload, ContinuationPayload, ToolDecisionPayload>;

// One notice: its payload and its kind byte (0..37; a larger kind is a broken invariant).
struct RunStatusNotice {
  NoticePayload payload;
  std::uint8_t kind = 0;

  [[nodiscard]] static RunStatusNotice make(NoticeKind kind, NoticePayload payload = {}) {
    return RunStatusNotice{.payload = payload, .kind = static_cast<std::uint8_t>(kind)};
  }
  [[nodiscard]] static RunStatusNotice text(std::string_view text) {
    return make(NoticeKind::TextChunk, TextPayload{text});
  }
  [[nodiscard]] static RunStatusNotice statusLine(std::string_view text) {
    return make(NoticeKind::StatusLine, TextPayload{text});
  }
  [[nodiscard]] static RunStatusNotice retry(std::uint64_t delayMs, std::uint32_t attempt,
                                             std::uint32_t maxAttempts) {
    return make(NoticeKind::RetryNotice, RetryPayload{delayMs, attempt, maxAttempts});
  }
};

// What pollUserMessage hands back: nothing queued, a message the user typed while the run
// worked (owned by the run from then on), or an interrupt with its abort reason (0 to 7).
struct PolledUserInput {
  enum class Kind : std::uint8_t { Empty = 0, Message = 1, Interrupt = 2 };
  Kind kind = Kind::Empty;
  std::string text;
  std::uint8_t cause = 0;
};

// The run's queue of user messages: its reportStatus and pollUserMessage operations with their
// context. The queue synchronises itself against the host's threads. An absent reportStatus
// drops every notice; an absent pollUserMessage never has anything queued.
using ReportStatusFn = void (*)(void* context, const RunTag& runTag,
                                const RunStatusNotice& notice);
using PollUserMessageFn = PolledUserInput (*)(void* context, const RunTag& runTag);
struct UserMessageQueue {
  void* context = nullptr;
  ReportStatusFn reportStatus = nullptr;
  PollUserMessageFn pollUserMessage = nullptr;

  void report(const RunTag& runTag, const RunStatusNotice& notice) const {
    if (reportStatus != nullptr) reportStatus(context, runTag, notice);
  }
  [[nodiscard]] PolledUserInput poll(const RunTag& runTag) const {
    if (pollUserMessage == nullptr) return {};
    return pollUserMessage(context, runTag);
  }
};

using StatusLineFn = void (*)(void* context, std::string_view line);

// Where renderRunStatus sends its lines.
struct StatusLineSink {
  void* lineContext = nullptr;
  // Receives each finished line once; must be set.
  StatusLineFn line = nullptr;
  // Running usage totals that kind-10 notices add to; null: usage is ignored.
  UsageCounters* usageTotals = nullptr;
  // Non-zero: lines carry colour escapes. Read atomically (the host may switch it).
  std::atomic<std::uint8_t> colour{0};
  // Non-zero: a line per tool call.
  std::uint8_t showToolCalls = 0;
  // Retry lines are shown only when this is 1.
  std::uint8_t retryDisplayMode = 0;
};

// Renders one notice into at most one line for the sink; kinds without a textual form give
// none. A line that does not fit its fixed buffer is dropped. The run tag is not used.
void renderRunStatus(StatusLineSink& sink, const RunTag& runTag, const RunStatusNotice& notice);
// The same as a reportStatus operation whose context is a StatusLineSink.
void renderRunStatusOp(void* sink, const RunTag& runTag, const RunStatusNotice& notice);

// A line callback that drops the line (TaskBatch items: only the usage totals count).
void discardStatusLine(void* context, std::string_view line);

// Adds four usage counters to the totals, each saturating at 2^64 - 1.
void addUsage(UsageCounters& totals, const UsageCounters& usage) noexcept;

// ---- Line formatters: each writes into the caller's buffer and returns the line, or none
// when it does not fit. ----

inline constexpr std::size_t kRetryLineBuffer = 256;
inline constexpr std::size_t kToolLineBuffer = 256;
inline constexpr std::size_t kContextWarningBuffer = 256;
inline constexpr std::size_t kCompactionLineBuffer = 320;
inline constexpr std::size_t kEnvironmentFaultBuffer = 768;
// The detail of an environment fault line is cut to this many bytes.
inline constexpr std::size_t kEnvironmentFaultDetailBytes = 400;

[[nodiscard]] std::optional<std::string_view> formatRetryLine(std::span<char> buffer,
                                                              const RetryPayload& retry,
                                                              bool colour);
[[nodiscard]] std::optional<std::string_view> formatEnvironmentFaultLine(
    std::span<char> buffer, const EnvironmentFaultPayload& fault, bool colour);
[[nodiscard]] std::optional<std::string_view> formatAutoCompactedLine(
    std::span<char> buffer, const CompactionPayload& compaction);
[[nodiscard]] std::optional<std::string_view> formatContextRecoveryLine(
    std::span<char> buffer, const CompactionPayload& compaction);
[[nodiscard]] std::optional<std::string_view> formatToolCallLine(std::span<char> buffer,
                                                                 std::string_view toolName);
[[nodiscard]] std::optional<std::string_view> formatContextWarningLine(
    std::span<char> buffer, const ContextWarningPayload& warning);

}  // namespace engine::run
