// The common shape of every streamed model response, whatever its wire family.
//
// A family's stream parser implements ModelStreamSource over its own state; the caller holds it
// through a ModelStream handle and pulls StreamEvents one at a time:
//
//   ModelStreamResult opened = record.sendMessageStream(...);
//   if (!opened) return std::unexpected(opened.error());   // no stream exists, nothing to close
//   ModelStream& stream = *opened;
//   TokenUsage usage;
//   for (;;) {
//     StreamEventResult next = stream.nextEvent();
//     if (!next) return std::unexpected(next.error());      // the stream failed
//     if (!*next) break;                                    // the stream ended
//     if (const auto* u = std::get_if<TokenUsage>(&(*next)->payload))
//       usage = largestPerCount(usage, *u);
//     ...                                                   // "done" does not end the loop
//   }
//   ModelStopReason why = stream.stopReason();
//   stream.close();
//
// Guarantees: a tool call arrives whole in one ToolUseStart event; a parser that finds several
// events in one server message hands them out on successive calls in the order found; every
// text in an event belongs to the receiver. Token usage arrives only as Usage events, possibly
// several per stream, each with the counts of its own report. The handle is move-only and
// closes its source exactly once (explicitly or when destroyed). A handle and its source belong
// to the thread that opened them; other threads reach a stream only through its abort flag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "engine/providers/api_error.h"
#include "engine/support/errors.h"

namespace engine::providers {

// Length of the request tag every request carries in its log lines.
inline constexpr std::size_t kLocalRequestIdLength = 12;
// A server request id longer than this is never kept.
inline constexpr std::size_t kServerRequestIdMaxBytes = 256;

// The event kinds, numbered as stored records and the host see them (3 bits).
enum class StreamEventKind : std::uint8_t {
  Text = 0,
  Thinking = 1,
  ToolUseStart = 2,
  WebSearchResult = 3,
  WebSearchQuery = 4,
  ReasoningItem = 5,
  Usage = 6,
  Done = 7,
};

// "text", "thinking", "tool_use_start", "web_search_result", "web_search_query",
// "reasoning_item", "usage", "done". Only the low 3 bits of the value are looked at.
[[nodiscard]] std::string_view streamEventKindName(StreamEventKind kind) noexcept;

// The token counts of one usage report. A count the server did not report is 0.
struct TokenUsage {
  std::uint64_t inputTokens = 0;  // not served from cache
  std::uint64_t outputTokens = 0;
  std::uint64_t cacheReadTokens = 0;
  std::uint64_t cacheCreationTokens = 0;

  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

// Each count the larger of the two: how a turn folds the several usage reports of one stream
// (a report at the start and one at the end must not lower what the first one said).
[[nodiscard]] TokenUsage largestPerCount(const TokenUsage& a, const TokenUsage& b) noexcept;

// Why the model stopped (3 bits).
enum class ModelStopReason : std::uint8_t {
  None = 0,  // not reported, or a word we do not know
  EndTurn = 1,
  ToolUse = 2,
  MaxTokens = 3,  // the output-token limit was reached
  StopSequence = 4,
  PauseTurn = 5,
  Refusal = 6,
};

// The messages API's "stop_reason" words, matched exactly: "end_turn", "tool_use", "max_tokens",
// "stop_sequence", "pause_turn", "refusal"; anything else is None.
[[nodiscard]] ModelStopReason stopReasonFromMessagesWord(std::string_view word) noexcept;

// A chat-completions "finish_reason": "stop" EndTurn, "tool_calls" ToolUse, "length" MaxTokens,
// any other text None. The raw value "null" is no report at all: nothing, so the stop reason
// seen so far stays.
[[nodiscard]] std::optional<ModelStopReason> stopReasonFromFinishReason(
    std::string_view finishReason) noexcept;

// The "reason" of a Responses API "response.incomplete" event: "max_output_tokens" is
// MaxTokens, anything else None.
[[nodiscard]] ModelStopReason stopReasonFromIncompleteReason(std::string_view reason) noexcept;

// A Gemini "finishReason": "STOP" EndTurn, "MAX_TOKENS" MaxTokens, anything else None (the
// family never reports ToolUse).
[[nodiscard]] ModelStopReason stopReasonFromGeminiFinishReason(
    std::string_view finishReason) noexcept;

// Payloads, one type per kind.
struct TextPiece {
  std::string text;  // a piece of the assistant's answer
  friend bool operator==(const TextPiece&, const TextPiece&) = default;
};
struct ThinkingPiece {
  std::string text;  // a piece of the model's visible reasoning
  friend bool operator==(const ThinkingPiece&, const ThinkingPiece&) = default;
};
struct ToolUseStart {
  std::string id;
  std::string name;
  std::string input;  // the call's arguments as JSON text, passed on as received
  friend bool operator==(const ToolUseStart&, const ToolUseStart&) = default;
};
struct WebSearchResult {
  std::string progress;  // the progress text shown to the user
  std::string content;   // the raw JSON array text of the results
  friend bool operator==(const WebSearchResult&, const WebSearchResult&) = default;
};
struct WebSearchQuery {
  std::string query;
  friend bool operator==(const WebSearchQuery&, const WebSearchQuery&) = default;
};
struct ReasoningItem {
  std::string item;  // raw JSON of one reasoning output item, echoed back verbatim later
  friend bool operator==(const ReasoningItem&, const ReasoningItem&) = default;
};
struct StreamDone {
  friend bool operator==(const StreamDone&, const StreamDone&) = default;
};

// The alternatives stand in StreamEventKind order, so the index is the kind.
using StreamEventPayload = std::variant<TextPiece, ThinkingPiece, ToolUseStart, WebSearchResult,
                                        WebSearchQuery, ReasoningItem, TokenUsage, StreamDone>;

struct StreamEvent {
  StreamEventPayload payload;

  [[nodiscard]] StreamEventKind kind() const noexcept {
    return static_cast<StreamEventKind>(payload.index());
  }
  friend bool operator==(const StreamEvent&, const StreamEvent&) = default;
};

// One pull: an error (the stream failed with it), no event (the stream ended normally), or the
// next event.
using StreamEventResult = std::expected<std::optional<StreamEvent>, Error>;

// What a wire family's parser implements over its own state. Destroying the source is the
// stream's close: it frees undelivered events, unregisters the request from the client's
// in-flight registry and ends the HTTP request, and must not throw.
class ModelStreamSource {
 public:
  virtual ~ModelStreamSource() = default;

  // Blocks until one event is ready, the stream ends or it fails. After the end every further
  // call returns no event; after a failure, no event or the same kind of failure, as the family
  // documents.
  [[nodiscard]] virtual StreamEventResult nextEvent() = 0;

  // The readers below never block and may be called before the first event and after the end.
  // The tool_use ids of tool results whose image the request body replaced by a text notice.
  [[nodiscard]] virtual std::span<const std::string> omittedImageToolIds() const noexcept = 0;
  [[nodiscard]] virtual ModelStopReason stopReason() const noexcept = 0;
  // kLocalRequestIdLength characters.
  [[nodiscard]] virtual std::string_view localRequestId() const noexcept = 0;
  // At most kServerRequestIdMaxBytes; empty when the server sent none.
  [[nodiscard]] virtual std::string_view serverRequestId() const noexcept = 0;
  [[nodiscard]] virtual std::uint16_t httpStatus() const noexcept = 0;
  [[nodiscard]] virtual std::uint32_t retryAttempt() const noexcept = 0;
  // The response's content-type header as sent; empty when it had none. Families that read
  // no response head keep this default.
  [[nodiscard]] virtual std::string_view contentType() const noexcept { return {}; }
  // Families whose streams carry no context-window refusal keep this default: every field
  // absent.
  [[nodiscard]] virtual ContextWindowDetails contextWindowDetails() const noexcept { return {}; }
  // True once the body ended cleanly before the family's end of answer: no "message_stop", no
  // "[DONE]" nor finish reason, no completed event, no finish reason. Such an end is not a
  // finished answer, whatever arrived before it. Sources that cannot tell keep this default.
  [[nodiscard]] virtual bool cutShort() const noexcept { return false; }
};

// The handle of one open stream. A request that failed before a stream existed yields an error
// instead of a handle (ModelStreamResult), so there is nothing to close.
//
// Once closed (or moved from), nextEvent reports the end and the readers give empty values.
class ModelStream {
 public:
  ModelStream() noexcept = default;
  explicit ModelStream(std::unique_ptr<ModelStreamSource> source) noexcept;

  ModelStream(ModelStream&&) noexcept = default;
  ModelStream& operator=(ModelStream&&) noexcept = default;  // closes the stream it replaces
  ModelStream(const ModelStream&) = delete;
  ModelStream& operator=(const ModelStream&) = delete;
  ~ModelStream() = default;

  // The source's next event. An allocation failure inside the parser is reported as
  // OutOfMemory rather than escaping as an exception.
  [[nodiscard]] StreamEventResult nextEvent() noexcept;

  // Releases the stream and everything it owns; later calls do nothing.
  void close() noexcept;
  [[nodiscard]] bool isOpen() const noexcept { return source_ != nullptr; }

  // Valid until close.
  [[nodiscard]] std::span<const std::string> omittedImageToolIds() const noexcept;
  [[nodiscard]] ModelStopReason stopReason() const noexcept;
  [[nodiscard]] std::string_view localRequestId() const noexcept;
  [[nodiscard]] std::string_view serverRequestId() const noexcept;
  [[nodiscard]] std::uint16_t httpStatus() const noexcept;
  [[nodiscard]] std::uint32_t retryAttempt() const noexcept;
  [[nodiscard]] std::string_view contentType() const noexcept;
  [[nodiscard]] ContextWindowDetails contextWindowDetails() const noexcept;
  [[nodiscard]] bool cutShort() const noexcept;

 private:
  std::unique_ptr<ModelStreamSource> source_;
};

// The result of opening a stream: the handle, or the error that kept the request from
// producing one.
using ModelStreamResult = std::expected<ModelStream, Error>;

}  // namespace engine::providers
