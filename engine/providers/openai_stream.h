// The OpenAI-style stream parser: the streamed body of one chat-completions or Responses answer
// (server-sent events) in, the engine's common StreamEvents out, one event per call.
//
// One parser serves both wire APIs; the state's `responses` flag chooses how a payload is
// read. Chat chunks give text, thinking (through the dialect's reasoning slot) and usage as
// they arrive; tool-call fragments are gathered per call index and handed out whole, after all
// text, at "[DONE]" or at the end of the body. Responses events give text deltas, reasoning
// items (each id once per stream) and, at "response.completed" / "response.incomplete", the
// gathered tool calls, the usage and a done event. Payloads are never parsed into a tree: every
// lookup is a shallow scan of the payload text.
//
// Guarantees: lines up to kMessagesMaxLineBytes are read (past that: StreamTooLong); several
// events found in one line are handed out on successive calls; after the end (or a failure)
// further calls return what is still queued and then no event. When the stream is registered in
// an InFlightRegistry, every line that is not keepalive traffic stamps model output, and a body
// the liveness monitor cut ends with StreamStalled.
//
// Threads: one thread calls nextOpenAiEvent for a state; only the abort flag is written by
// others. The state must not move once the first call has been made.
//
//   OpenAiStreamState state;
//   state.body = [&](std::span<char> out) { return request.read(out); };
//   state.localRequestId = tag;
//   state.responses = client.responses();
//   state.table = prepared.table;
//   for (;;) {
//     StreamEventResult next = nextOpenAiEvent(state);
//     if (!next || !*next) break;
//     ...
//   }
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/providers/dialect.h"
#include "engine/providers/in_flight.h"
#include "engine/providers/messages_stream.h"
#include "engine/providers/stream_event.h"
#include "engine/support/errors.h"

namespace engine::providers {

inline constexpr std::string_view kOpenAiLogModule = "openai";

// One tool call being gathered from its fragments.
struct ToolCallAccumulator {
  std::uint64_t key = 0;  // the chat "index" or the Responses "output_index"
  std::string id;
  std::string name;
  std::string arguments;  // raw contents of JSON strings, still escaped
};

// The state of one open OpenAI-style stream. The opener sets the inputs before the first call;
// the rest belongs to the parser.
struct OpenAiStreamState {
  // ---- inputs ----
  BodyReadFn body;                       // the decoded response body
  const AbortFlag* abortFlag = nullptr;  // may be null
  InFlightRegistry* registry = nullptr;  // null when the request is not registered
  const void* request = nullptr;         // the key of the stream's in-flight entry
  std::string localRequestId;            // the request tag every log line carries
  bool responses = false;                // Responses events rather than chat chunks
  DialectTable table{};                  // the request's dialect (its reasoning slot reads chunks)

  // ---- parser fields ----
  bool initialised = false;
  bool finished = false;     // no more lines are read
  bool donePending = false;  // a done event is owed
  bool cutShort = false;     // the body ended before "[DONE]" or a finish reason (chat), or
                             // before the completed or incomplete event (Responses)
  bool toolCallsSeen = false;
  bool toolCallsFlushed = false;
  ModelStopReason stopReason = ModelStopReason::None;
  std::deque<StreamEvent> queue;
  std::optional<TokenUsage> pendingUsage;
  std::vector<ToolCallAccumulator> toolCalls;  // in order of first appearance
  std::vector<std::string> seenReasoningIds;
  bool notesModelOutput = false;
  std::optional<ActivityReader> activity;
  SseLineReader reader;
  OutputStamper outputStamp;
};

// The next event, the end of the stream (no event), or the failure: Aborted, StreamStalled,
// StreamTooLong, ReadFailed, OutOfMemory, RequestFailed (a failed Responses answer) or an error
// of the dialect's reasoning slot.
[[nodiscard]] StreamEventResult nextOpenAiEvent(OpenAiStreamState& state);

// Whether an error body carries a "code" member whose value is the string "token_expired"
// (white space allowed around the colon).
[[nodiscard]] bool isTokenExpiredBody(std::string_view text) noexcept;

// The family's stall lines (module "openai"): the body stall of a cut stream, and the head
// stall the send writes when the head idle limit cut the connection.
void reportBodyStall(std::string_view localRequestId, const StallInfo& stall) noexcept;
void reportHeadStall(std::string_view localRequestId, std::uint64_t idleMs,
                     std::uint64_t limitMs) noexcept;

// The id a tool call without one gets: "call_" + request tag + "_" + the next value of a
// process-wide counter that starts at 0.
[[nodiscard]] std::string generatedToolCallId(std::string_view localRequestId);

// ---- Text lookups (shallow, on raw payload text) ----

// Key number: the first `"key":` anywhere, spaces and tabs skipped, then ASCII digits as an
// unsigned 64-bit number; 0 when missing, not digits or too large.
[[nodiscard]] std::uint64_t jsonKeyNumber(std::string_view text, std::string_view key) noexcept;

// The first string value of `"type":` (any depth) that begins "response." or equals "error".
[[nodiscard]] std::optional<std::string_view> responsesEventType(std::string_view payload) noexcept;

// The chat chunk's usage: {prompt - cached (0 when cached is larger), completion, cached, 0},
// from the top-level "usage" object, else the first "choices" element that has one.
[[nodiscard]] std::optional<TokenUsage> chatChunkUsage(std::string_view chunk) noexcept;

}  // namespace engine::providers
