// The messages-API stream parser: the body of one streamed messages response (server-sent
// events) in, the engine's common StreamEvents out, one event per call.
//
// The parser reads the body line by line through an 8192-byte buffer and looks only at lines
// that begin "data: "; "event:" lines, comments and blank lines are skipped, and every payload
// is classified by the "type" member of its own JSON object. Payloads are never parsed into a
// tree: members are found by a shallow scan of one object's top level (topLevelStringField,
// topLevelValueField). A tool call is handed out once, whole, when its block stops; a server
// web search becomes a query event (when its block stops) and a result event (when its result
// block arrives). Error frames end the stream with ContextWindowExceeded or ApiError.
//
// Guarantees: a malformed payload never fails the stream (the line yields nothing); a line
// longer than kMessagesMaxLineBytes fails it with RequestFailed; memory stays bounded by that
// limit. When the stream is registered in an InFlightRegistry, lines that carry model output
// (not keepalives) refresh the entry's lastOutput, and a body the liveness monitor cut is
// reported as StreamStalled rather than as a plain read failure.
//
// Threads: one thread calls parseMessagesStream for a state; only the abort flag is written by
// others. The state must not move once the first call has been made (the reader it sets up
// refers to it).
//
//   MessagesStreamState state;
//   state.body = [&](std::span<char> out) { return request.read(out); };
//   state.localRequestId = tag;
//   for (;;) {
//     StreamEventResult next = parseMessagesStream(state);
//     if (!next || !*next) break;  // failed, or ended
//     ...
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/providers/api_error.h"
#include "engine/providers/in_flight.h"
#include "engine/providers/stream_event.h"
#include "engine/support/errors.h"
#include "platform/http/errors.h"

namespace engine::providers {

// Reads decoded body bytes into the buffer: how many (at least one), 0 at the clean end of the
// body, or the failure.
using BodyReadFn =
    std::function<std::expected<std::size_t, platform::http::Error>(std::span<char>)>;

inline constexpr std::size_t kMessagesReadBufferBytes = 8192;
// The longest line the parser takes; one byte more without a line feed is StreamTooLong.
inline constexpr std::size_t kMessagesMaxLineBytes = 16777216;
// The longest web-search query shown in the progress text, in bytes.
inline constexpr std::size_t kWebSearchProgressQueryBytes = 60;

enum class MessagesEventKind : std::uint8_t {
  MessageStart = 0,
  ContentBlockStart = 1,
  ContentBlockDelta = 2,
  ContentBlockStop = 3,
  MessageDelta = 4,
  MessageStop = 5,
  Ping = 6,
  Error = 7,
  Other = 8,  // no "type" member, or a type not listed
};

// The line reader behind a stream: lines are handed out as views into its 8192-byte buffer;
// only a line that does not fit is copied, into a buffer kept for reuse.
class SseLineReader {
 public:
  struct Line {
    std::string_view text;  // without its line feed; valid until the next take
  };
  // The failures of a take: ReadFailed (the body read failed), StreamTooLong (no line feed
  // within the limit) or OutOfMemory (the long-line buffer could not grow).
  using TakeResult = std::expected<std::optional<Line>, Error>;

  void reset(BodyReadFn body);
  // The next line; none at the end of the body. Copy failures of a long line log
  // "streamDelimiterLimit failed: {error}" under module and tag.
  [[nodiscard]] TakeResult take(std::string_view module, std::string_view tag);
  [[nodiscard]] std::size_t longLineCapacity() const noexcept { return longLine_.capacity(); }
  // The body reads that returned bytes so far.
  [[nodiscard]] std::uint64_t bodyReads() const noexcept { return bodyReads_; }

 private:
  [[nodiscard]] std::expected<bool, Error> fill();  // false at the end of the body
  [[nodiscard]] TakeResult takeLong(std::string_view module, std::string_view tag);

  BodyReadFn body_;
  std::string buffer_;  // kMessagesReadBufferBytes bytes once reset
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::size_t scanned_ = 0;  // bytes after start_ known to hold no line feed
  bool ended_ = false;
  std::uint64_t bodyReads_ = 0;
  std::string longLine_;
};

// The state of one open messages-API stream, as the parser sees it. The opener sets the fields
// under "inputs" before the first call; the rest belongs to the parser.
struct MessagesStreamState {
  // ---- inputs ----
  BodyReadFn body;                      // the decoded response body
  const AbortFlag* abortFlag = nullptr;  // the caller's abort flag; may be null
  InFlightRegistry* registry = nullptr;  // null when the request is not registered
  const void* request = nullptr;         // the key of the stream's in-flight entry
  std::string localRequestId;            // the request tag every log line carries
  std::string displayQuery;              // replaces the model's web-search query when set

  // ---- parser fields ----
  bool initialised = false;
  bool terminal = false;  // message_stop, end of body, read failure or error frame seen
  bool finished = false;  // every further call ends at once
  bool cutShort = false;  // the body ended before "message_stop"
  ModelStopReason stopReason = ModelStopReason::None;
  std::string toolId;
  std::string toolName;
  std::string toolInput;
  bool toolInProgress = false;
  std::string serverToolInput;
  bool serverToolInProgress = false;
  std::optional<std::uint64_t> serverToolStartMs;
  ContextWindowDetails contextWindowDetails{};
  bool notesModelOutput = false;  // noteModelOutput runs per output line (registry present)
  std::optional<ActivityReader> activity;  // wraps body when registered
  SseLineReader reader;
  OutputStamper outputStamp;
};

// The next event, the end of the stream (no event), or the failure: Aborted, StreamStalled,
// RequestFailed, ApiError or ContextWindowExceeded. After the end every call ends at once.
[[nodiscard]] StreamEventResult parseMessagesStream(MessagesStreamState& state);

// Whether one raw body line is keepalive traffic (blank, a comment, "event: ping" or a ping
// data frame) rather than model output. Shared by every family's parser.
[[nodiscard]] bool isKeepaliveLine(std::string_view line) noexcept;

// The WARN line of a stream that the liveness monitor cut, under the caller's module ("stream",
// "client", "openai", "gemini").
void logStreamStall(std::string_view module, std::string_view localRequestId,
                    const StallInfo& stall) noexcept;

// Stamps model output (and transport) on the stream's in-flight entry, at most once per body
// read unless the last stamp is a few milliseconds old (OutputStamper); none: nothing.
void noteModelOutput(MessagesStreamState& state);

[[nodiscard]] MessagesEventKind classifyMessagesEvent(std::string_view payload) noexcept;

// Shallow lookups in the top level of one JSON object. topLevelStringField: a string value
// without its quotes and undecoded, or a scalar trimmed of spaces and tabs (an object or array
// means none). topLevelValueField: an object or array value with its brackets (strings and
// scalars are passed over). Keys compare byte for byte, undecoded.
[[nodiscard]] std::optional<std::string_view> topLevelStringField(std::string_view object,
                                                                  std::string_view key) noexcept;
[[nodiscard]] std::optional<std::string_view> topLevelValueField(std::string_view object,
                                                                 std::string_view key) noexcept;

// The four counts of a usage object; a missing or unreadable count is 0.
[[nodiscard]] TokenUsage parseMessagesUsage(std::string_view usage) noexcept;

// "\n⏺ Web Search(\"{query}\")\n  ⎿  Did 1 search in {duration}\n" for the open server tool.
// OutOfMemory when the text cannot be made.
[[nodiscard]] std::expected<std::string, Error> formatWebSearchProgress(
    const MessagesStreamState& state);
// The same with the duration measured up to nowMs (nowMonotonicMs milliseconds).
[[nodiscard]] std::expected<std::string, Error> formatWebSearchProgressAt(
    const MessagesStreamState& state, std::uint64_t nowMs);

// Ok when the text is exactly one complete JSON document; InvalidJson otherwise.
[[nodiscard]] std::expected<void, Error> isCompleteJson(std::string_view text);

}  // namespace engine::providers
