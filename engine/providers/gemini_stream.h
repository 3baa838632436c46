// The Gemini family's streaming request and its stream parser.
//
// geminiStreamRequest (slots 2 and 3 of the Gemini provider record) writes the body, posts it
// to "{base}/v1beta/models/{model}:streamGenerateContent?alt=sse" with the "x-goog-api-key"
// header, waits for the response head under the model-request slot gate and the head idle
// limit, and hands back a ModelStream whose events nextGeminiEvent makes from the "data:"
// lines of the body: text, tool_use_start (one per functionCall, each with an id of our own)
// and usage. There is no retry: any failure goes back to the caller at once, and the body of
// a refused request is never read.
//
// Guarantees:
// - Chunks are never parsed into a tree: each is scanned for "finishReason", "usageMetadata",
//   "functionCall" and "text". The only allocations are the texts handed out in events.
// - A body line may be up to kGeminiMaxLineBytes long (a functionCall arrives whole in one
//   line, however large its arguments); a longer one fails the stream with StreamTooLong.
// - Several calls in one chunk come out on successive nextEvent calls, in chunk order, before
//   that chunk's usage and before the next line is read. The usage of a chunk that carries
//   content is held back until its content is out (or the body ends).
// - The request stays registered in the client's in-flight registry until the handle closes,
//   so cancelRequests and the liveness monitor reach it while its events are pulled; only
//   lines that are not keepalives hold off the body idle limit.
// - The API key travels only in its header; the request options holding it are zeroed before
//   they are freed.
//
// Threads: a stream belongs to the thread that opened it; other threads reach it through the
// abort flag and the registry. The call sequence number in tool ids is process-wide (atomic).
//
//   ModelStreamResult opened = geminiStreamRequest(client, args);
//   if (!opened) return std::unexpected(opened.error());
//   for (;;) { auto next = opened->nextEvent(); if (!next || !*next) break; ... }
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/providers/in_flight.h"
#include "engine/providers/messages_stream.h"
#include "engine/providers/provider_client.h"
#include "engine/providers/stream_event.h"
#include "engine/providers/transport.h"

namespace engine::providers {

inline constexpr std::string_view kGeminiLogModule = "gemini";
// Same line limit as the other families' parsers.
inline constexpr std::size_t kGeminiMaxLineBytes = kMessagesMaxLineBytes;
// The Gemini family's server-side cache: a cached content object named in the body.
inline constexpr std::string_view kGeminiCacheMode = "stateful_object";

// ---- The request ----

// "{base}/v1beta/models/{model}:streamGenerateContent?alt=sse", joined as they are (nothing
// escaped).
[[nodiscard]] std::string geminiStreamUrl(std::string_view baseUrl, std::string_view model);

// Slots 2 and 3 of the Gemini record. args.modelOverride empty: the client's model. The retry
// arguments and the display query are not used by this family. Errors: the body writer's,
// InvalidUrl, Aborted, OutOfMemory, the HTTP client's own (opening, sending, the head),
// TransientNetwork (no head within the head idle limit), RequestFailed (a status other than
// 200; the body is not read).
[[nodiscard]] ModelStreamResult geminiStreamRequest(ProviderClient& client,
                                                    const StreamRequestArgs& args);

// ---- The parser ----

// The state of one open Gemini stream as the parser sees it. The opener sets the inputs before
// the first call; the rest belongs to the parser. Must not move after the first call.
struct GeminiStreamState {
  // ---- inputs ----
  BodyReadFn body;                       // the decoded response body
  const AbortFlag* abortFlag = nullptr;  // may be null
  InFlightRegistry* registry = nullptr;  // null when the request is not registered
  const void* request = nullptr;         // the key of the stream's in-flight entry
  std::string requestTag;                // kLocalRequestIdLength characters

  // ---- parser fields ----
  bool initialised = false;
  bool done = false;  // the body ended or failed
  bool cutShort = false;  // the body ended before any chunk carried a finish reason
  std::vector<StreamEvent> queue;  // later calls of the last chunk
  std::size_t queueNext = 0;
  std::optional<TokenUsage> pendingUsage;
  std::uint32_t callCounter = 0;
  ModelStopReason stopReason = ModelStopReason::None;
  std::optional<ActivityReader> activity;  // in front of body when registered
  SseLineReader reader;
  OutputStamper outputStamp;
};

// The next event, the end of the stream (no event; every later call answers the same), or the
// failure: Aborted, StreamStalled, StreamTooLong, ReadFailed, InvalidEscape (a text whose
// escapes do not decode), OutOfMemory.
[[nodiscard]] StreamEventResult nextGeminiEvent(GeminiStreamState& state);

// The next number of the process-wide call sequence (starts at 1).
[[nodiscard]] std::uint64_t takeGeminiCallSequence() noexcept;

// The source behind a Gemini ModelStream. Destroying it is the stream's close: queued events
// go, the request is unregistered and then ended.
class GeminiStream final : public ModelStreamSource {
 public:
  GeminiStream(StreamingResponse response, std::vector<std::string> omittedImageToolIds,
               const AbortFlag* abortFlag);
  ~GeminiStream() override;
  GeminiStream(const GeminiStream&) = delete;
  GeminiStream& operator=(const GeminiStream&) = delete;

  [[nodiscard]] StreamEventResult nextEvent() override;
  [[nodiscard]] std::span<const std::string> omittedImageToolIds() const noexcept override;
  [[nodiscard]] ModelStopReason stopReason() const noexcept override;
  [[nodiscard]] bool cutShort() const noexcept override;
  [[nodiscard]] std::string_view localRequestId() const noexcept override;
  // Always empty, 0 and 0 for this family.
  [[nodiscard]] std::string_view serverRequestId() const noexcept override;
  [[nodiscard]] std::uint16_t httpStatus() const noexcept override;
  [[nodiscard]] std::uint32_t retryAttempt() const noexcept override;
  [[nodiscard]] std::string_view contentType() const noexcept override;

 private:
  StreamingResponse response_;
  std::vector<std::string> omittedImageToolIds_;
  GeminiStreamState state_;
};

// ---- Shallow JSON scans (shared with the OpenAI-style parser) ----

// The raw text of the value of the top-level member `key` of a JSON object text, or none: when
// the text (after white space) does not start with "{", the key is absent at the top level, or
// the text is malformed before it. Keys compare byte for byte, undecoded; nested keys never
// match.
[[nodiscard]] std::optional<std::string_view> jsonObjectMember(std::string_view object,
                                                               std::string_view key) noexcept;

// The position just after the JSON value that starts at `position`, or none: a string ends
// after its closing quote, an object or array after its matching bracket (strings inside
// honoured), a scalar at the first comma, white space, "]" or "}". None at the end of the
// text, at white space, ",", ":", "]" or "}", and for an unterminated string or bracket.
[[nodiscard]] std::optional<std::size_t> jsonValueEnd(std::string_view text,
                                                      std::size_t position) noexcept;

}  // namespace engine::providers
