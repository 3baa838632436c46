// Divisions: text lookups; stall lines and ids; the parser (line loop, chat chunks, tool-call
// flushing, Responses events, reasoning items).
#include "engine/providers/internal/key_scan.h"
#include "engine/providers/internal/responses_keys.h"
#include "engine/providers/internal/stream_setup.h"
#include "engine/providers/openai_stream.h"

#include <string.h>

#include <array>
#include <atomic>
#include <cstring>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "engine/providers/messages_once.h"
#include "engine/providers/transport.h"
#include "engine/support/json_escape.h"
#include "engine/support/json_scan.h"
#include "engine/support/logger.h"

namespace engine::providers {

namespace {

using engine::support::LogLevel;
using engine::support::logCallSiteReq;

constexpr std::string_view kModule = kOpenAiLogModule;

std::atomic<std::uint64_t> gGeneratedCallIds{0};

bool isJsonSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The position of the first `"key":` in the text at or after `from`, or npos. memmem looks for
// the whole pattern at once; a search that starts at every double quote of a payload costs
// several times more, since payloads are mostly quotes.
std::size_t findKey(std::string_view text, std::string_view key, std::size_t from = 0) noexcept {
  if (key.size() >= engine::support::kJsonScanMaxKeyLength || from >= text.size()) {
    return std::string_view::npos;
  }
  char pattern[engine::support::kJsonScanMaxKeyLength + 3];
  pattern[0] = '"';
  std::memcpy(pattern + 1, key.data(), key.size());
  pattern[key.size() + 1] = '"';
  pattern[key.size() + 2] = ':';
  const void* at = ::memmem(text.data() + from, text.size() - from, pattern, key.size() + 3);
  if (at == nullptr) return std::string_view::npos;
  return static_cast<std::size_t>(static_cast<const char*>(at) - text.data());
}

// Whether the text holds `"key"` followed by optional white space and a colon: the keys that
// the member lookups accept. One pattern search per quoted occurrence of the key.
bool hasKeyMember(std::string_view text, std::string_view key) noexcept {
  if (key.size() >= engine::support::kJsonScanMaxKeyLength) return false;
  char pattern[engine::support::kJsonScanMaxKeyLength + 2];
  pattern[0] = '"';
  std::memcpy(pattern + 1, key.data(), key.size());
  pattern[key.size() + 1] = '"';
  const std::size_t patternSize = key.size() + 2;
  std::size_t from = 0;
  while (from < text.size()) {
    const void* at = ::memmem(text.data() + from, text.size() - from, pattern, patternSize);
    if (at == nullptr) return false;
    std::size_t i = static_cast<std::size_t>(static_cast<const char*>(at) - text.data()) + patternSize;
    while (i < text.size() && isJsonSpace(text[i])) ++i;
    if (i < text.size() && text[i] == ':') return true;
    from = i;
  }
  return false;
}

// Key string: the raw string value after the first `"key":` (jsonStringField's rule, found
// with findKey first).
std::optional<std::string_view> keyString(std::string_view text, std::string_view key) noexcept {
  const std::size_t at = findKey(text, key);
  if (at == std::string_view::npos) return std::nullopt;
  return internal::keyStringAt(text, at, key);
}

// Calls visit(element) for every object element of the array text (which starts at "[").
// Elements that are not objects are stepped over; an unterminated element ends the walk.
template <typename Visit>
void forEachObjectElement(std::string_view array, Visit&& visit) {
  if (array.empty() || array.front() != '[') return;
  std::size_t i = 1;
  while (i < array.size()) {
    const char c = array[i];
    if (isJsonSpace(c) || c == ',') {
      ++i;
    } else if (c == ']') {
      return;
    } else if (c == '{' || c == '[') {
      const BracketEnd end = findBracketEnd(array, i);
      if (!end.found) return;
      if (c == '{') visit(array.substr(i, end.end - i));
      i = end.end;
    } else if (c == '"') {
      // A string element: step to its closing quote.
      ++i;
      while (i < array.size() && array[i] != '"') i += array[i] == '\\' ? 2 : 1;
      ++i;
    } else {
      ++i;  // a scalar
    }
  }
}

// The array after the first `"key":` (white space allowed), anywhere in the text, brackets included.
std::optional<std::string_view> arrayAfterKey(std::string_view text, std::string_view key) {
  const std::size_t at = findKey(text, key);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = at + key.size() + 3;
  while (i < text.size() && isJsonSpace(text[i])) ++i;
  if (i >= text.size() || text[i] != '[') return std::nullopt;
  const BracketEnd end = findBracketEnd(text, i);
  return text.substr(i, end.end - i);  // an unterminated array is walked as far as it goes
}

std::optional<std::string_view> objectMember(std::string_view object, std::string_view key) {
  auto v = topLevelValueField(object, key);
  if (!v || v->front() != '{') return std::nullopt;
  return v;
}

// Whether any `"type":` string inside the text is "reasoning".
bool hasReasoningType(std::string_view item) noexcept {
  for (std::size_t at = findKey(item, "type"); at != std::string_view::npos;
       at = findKey(item, "type", at + 1)) {
    if (internal::keyStringAt(item, at, "type") == std::optional<std::string_view>("reasoning")) {
      return true;
    }
  }
  return false;
}


}  // namespace

// ---- Text lookups ----

std::uint64_t jsonKeyNumber(std::string_view text, std::string_view key) noexcept {
  return internal::keyNumberAt(text, findKey(text, key), key);
}

std::optional<std::string_view> responsesEventType(std::string_view payload) noexcept {
  for (std::size_t at = findKey(payload, "type"); at != std::string_view::npos;
       at = findKey(payload, "type", at + 1)) {
    const auto value = internal::keyStringAt(payload, at, "type");
    if (value && (value->starts_with("response.") || *value == "error")) return value;
  }
  return std::nullopt;
}

std::optional<TokenUsage> chatChunkUsage(std::string_view chunk) noexcept {
  // Most chunks carry no usage: one pattern search spares them the structural walks. The
  // search takes white space before the colon, as the member lookups below do.
  if (!hasKeyMember(chunk, "usage")) return std::nullopt;
  std::optional<std::string_view> usage = objectMember(chunk, "usage");
  if (!usage) {
    if (auto choices = topLevelValueField(chunk, "choices"); choices && choices->front() == '[') {
      forEachObjectElement(*choices, [&](std::string_view element) {
        if (!usage) usage = objectMember(element, "usage");
      });
    }
  }
  if (!usage) return std::nullopt;
  const std::uint64_t cached = jsonKeyNumber(*usage, "cached_tokens");
  const std::uint64_t prompt = jsonKeyNumber(*usage, "prompt_tokens");
  return TokenUsage{
      .inputTokens = cached > prompt ? 0 : prompt - cached,
      .outputTokens = jsonKeyNumber(*usage, "completion_tokens"),
      .cacheReadTokens = cached,
      .cacheCreationTokens = 0,
  };
}

bool isTokenExpiredBody(std::string_view text) noexcept { return hasTokenExpiredCode(text); }

// ---- Stall lines and ids ----

void reportBodyStall(std::string_view localRequestId, const StallInfo& stall) noexcept {
  logStreamStall(kModule, localRequestId, stall);
}

void reportHeadStall(std::string_view localRequestId, std::uint64_t idleMs,
                     std::uint64_t limitMs) noexcept {
  logHeadStall(kModule, localRequestId, idleMs, limitMs);
}

std::string generatedToolCallId(std::string_view localRequestId) {
  const std::uint64_t n = gGeneratedCallIds.fetch_add(1, std::memory_order_relaxed);
  return fmt::format("call_{}_{}", localRequestId, n);
}

// ---- The parser ----

namespace {

StreamEvent eventOf(StreamEventPayload payload) { return StreamEvent{std::move(payload)}; }

// What one payload gave: an event to hand out now, nothing (read the next line), or a failure.
struct Outcome {
  std::optional<StreamEvent> event;
  std::optional<Error> error;
};

class Parser {
 public:
  explicit Parser(OpenAiStreamState& s) : s_(s) {}

  StreamEventResult next();

 private:
  std::string_view tag() const noexcept { return s_.localRequestId; }
  void setUp();
  bool stalled();
  std::optional<StreamEvent> takeQueued();
  StreamEventResult endOfBody();
  StreamEventResult readFailure(Error error);
  StreamEventResult afterDone();
  Outcome chatChunk(std::string_view chunk);
  void chatToolCalls(std::string_view chunk);
  Outcome responsesEvent(std::string_view payload);
  Outcome finishResponse(std::string_view payload);
  std::optional<StreamEvent> reasoningItem(std::string_view item);
  ToolCallAccumulator* accumulator(std::uint64_t key);
  void flushToolCalls();

  OpenAiStreamState& s_;
};

void Parser::setUp() { internal::setUpStreamReader(s_); }

bool Parser::stalled() {
  if (s_.registry == nullptr) return false;
  const StallInfo stall = s_.registry->stallInfoFor(s_.request);
  if (!stall.fired) return false;
  reportBodyStall(tag(), stall);
  return true;
}

std::optional<StreamEvent> Parser::takeQueued() {
  if (s_.queue.empty()) return std::nullopt;
  StreamEvent e = std::move(s_.queue.front());
  s_.queue.pop_front();
  return e;
}

StreamEventResult Parser::endOfBody() {
  s_.finished = true;
  // A chat stream may end its last chunk with a finish reason and no "[DONE]"; a Responses
  // stream that got its completed event never reads on to here.
  s_.cutShort = s_.responses || s_.stopReason == ModelStopReason::None;
  if (abortRequested(s_.abortFlag)) return std::unexpected(Error::Aborted);
  if (stalled()) return std::unexpected(Error::StreamStalled);
  if (s_.toolCallsSeen && !s_.toolCallsFlushed) flushToolCalls();
  return takeQueued();
}

// Any failed take (a failed read, a line past the limit, a long-line buffer that could not
// grow): an abort or a stall cut that came first is what the caller hears.
StreamEventResult Parser::readFailure(Error error) {
  s_.finished = true;
  if (abortRequested(s_.abortFlag)) return std::unexpected(Error::Aborted);
  if (stalled()) return std::unexpected(Error::StreamStalled);
  return std::unexpected(error);
}

// "[DONE]": the gathered calls, else the done event.
StreamEventResult Parser::afterDone() {
  s_.finished = true;
  if (s_.toolCallsSeen && !s_.toolCallsFlushed) flushToolCalls();
  if (auto e = takeQueued()) return e;
  return eventOf(StreamDone{});
}

StreamEventResult Parser::next() {
  if (s_.pendingUsage) {
    const TokenUsage u = *s_.pendingUsage;
    s_.pendingUsage.reset();
    return eventOf(u);
  }
  if (auto e = takeQueued()) return e;
  if (s_.donePending) {
    s_.donePending = false;
    s_.finished = true;
    return eventOf(StreamDone{});
  }
  if (s_.finished) return std::optional<StreamEvent>{};
  if (!s_.initialised) setUp();
  s_.outputStamp.startCall();
  for (;;) {
    if (abortRequested(s_.abortFlag)) {
      s_.finished = true;
      return std::unexpected(Error::Aborted);
    }
    auto taken = s_.reader.take(kModule, tag());
    if (!taken) return readFailure(taken.error());
    if (!*taken) return endOfBody();
    const std::string_view raw = (*taken)->text;
    if (s_.notesModelOutput) {
      s_.outputStamp.noteUnlessKeepalive(*s_.registry, s_.request, s_.reader.bodyReads(),
                                         [raw] { return isKeepaliveLine(raw); });
    }

    std::string_view line = raw;
    auto isTrim = [](char c) { return c == ' ' || c == '\r' || c == '\n'; };
    while (!line.empty() && isTrim(line.front())) line.remove_prefix(1);
    while (!line.empty() && isTrim(line.back())) line.remove_suffix(1);
    if (line.size() < 5 || !line.starts_with("data:")) continue;
    std::string_view payload = line.substr(5);
    while (!payload.empty() && payload.front() == ' ') payload.remove_prefix(1);
    while (!payload.empty() && payload.back() == ' ') payload.remove_suffix(1);
    if (payload == "[DONE]") return afterDone();

    Outcome outcome;
    try {
      outcome = s_.responses ? responsesEvent(payload) : chatChunk(payload);
    } catch (const std::bad_alloc&) {
      s_.finished = true;
      return std::unexpected(Error::OutOfMemory);
    }
    if (outcome.error) {
      s_.finished = true;
      return std::unexpected(*outcome.error);
    }
    if (outcome.event) return std::move(outcome.event);
    // A finished response owes its queue and done event: hand them out now.
    if (!s_.queue.empty() || s_.donePending) return next();
  }
}

// ---- Chat chunks ----

// The chunk's keys are found in one walk; each lookup then starts at its key's first
// occurrence, which is where its own search over the whole chunk would have stopped.
Outcome Parser::chatChunk(std::string_view chunk) {
  static constexpr std::array<std::string_view, 4> kKeys = {"usage", "finish_reason", "content",
                                                            "tool_calls"};
  const internal::KeyHits<4> hits = internal::firstKeyHits(chunk, kKeys);
  auto from = [&](std::size_t k) { return chunk.substr(hits.at[k]); };
  // Only a chunk where `"usage"` is followed by a colon or white space can carry usage.
  const std::optional<TokenUsage> usage =
      hits.at[0] != internal::kKeyNotFound || hits.spaced[0] ? chatChunkUsage(chunk) : std::nullopt;
  if (hits.at[1] != internal::kKeyNotFound) {
    if (const auto finish = internal::keyStringAt(chunk, hits.at[1], "finish_reason")) {
      if (const auto reason = stopReasonFromFinishReason(*finish)) s_.stopReason = *reason;
    }
  }
  if (hits.at[2] != internal::kKeyNotFound) {
    if (const auto content = internal::keyStringAt(chunk, hits.at[2], "content");
        content && !content->empty()) {
      std::string text = engine::support::unescapeJsonString(*content);
      if (!text.empty()) {
        s_.pendingUsage = usage;
        return {eventOf(TextPiece{std::move(text)}), std::nullopt};
      }
    }
  }
  if (s_.table.reasoningTextOfChunk != nullptr) {
    auto reasoning = s_.table.reasoningTextOfChunk(s_.table.context, chunk);
    if (!reasoning) return {std::nullopt, reasoning.error()};
    if (*reasoning && !(*reasoning)->empty()) {
      s_.pendingUsage = usage;
      return {eventOf(ThinkingPiece{std::move(**reasoning)}), std::nullopt};
    }
  }
  if (hits.at[3] != internal::kKeyNotFound) chatToolCalls(from(3));
  if (usage) return {eventOf(*usage), std::nullopt};
  return {};
}

// `calls` starts at the chunk's first `"tool_calls":`.
void Parser::chatToolCalls(std::string_view calls) {
  const auto array = arrayAfterKey(calls, "tool_calls");
  if (!array) return;
  s_.toolCallsSeen = true;
  forEachObjectElement(*array, [&](std::string_view element) {
    ToolCallAccumulator* acc = accumulator(jsonKeyNumber(element, "index"));
    if (acc == nullptr) return;
    if (const auto id = keyString(element, "id"); id && !id->empty() && acc->id.empty()) {
      acc->id.assign(*id);
    }
    if (const auto name = keyString(element, "name")) acc->name.append(*name);
    if (const auto args = keyString(element, "arguments")) acc->arguments.append(*args);
  });
}

// The accumulator of a key, made at the end of the table when missing; null when it cannot be
// made (the fragment is skipped).
ToolCallAccumulator* Parser::accumulator(std::uint64_t key) {
  for (ToolCallAccumulator& acc : s_.toolCalls) {
    if (acc.key == key) return &acc;
  }
  try {
    s_.toolCalls.push_back(ToolCallAccumulator{key, {}, {}, {}});
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return &s_.toolCalls.back();
}

void Parser::flushToolCalls() {
  s_.toolCallsFlushed = true;
  for (ToolCallAccumulator& acc : s_.toolCalls) {
    if (acc.name.empty()) continue;
    // A call that cannot be finished is dropped alone; the stream goes on.
    try {
      ToolUseStart call;
      call.id = acc.id.empty() ? generatedToolCallId(tag()) : std::move(acc.id);
      call.name = std::move(acc.name);
      call.input = acc.arguments.empty() ? std::string("{}")
                                         : engine::support::unescapeJsonString(acc.arguments);
      s_.queue.push_back(eventOf(std::move(call)));
    } catch (const std::bad_alloc&) {
    }
  }
  s_.toolCalls.clear();
}

// ---- Responses events ----

// The payload is walked once for its type and the keys read at its top; each lookup then starts
// at its key's first occurrence.
Outcome Parser::responsesEvent(std::string_view payload) {
  const internal::ResponsesKeys keys = internal::scanResponsesPayload(payload);
  const std::optional<std::string_view>& type = keys.type;
  if (!type) return {};
  auto stringAt = [&](internal::ResponsesKey k) -> std::optional<std::string_view> {
    if (keys.hits.at[k] == internal::kKeyNotFound) return std::nullopt;
    return internal::keyStringAt(payload, keys.hits.at[k], internal::kResponsesKeys[k]);
  };
  const auto outputIndex = [&] {
    return internal::keyNumberAt(payload, keys.hits.at[internal::kOutputIndex],
                                     internal::kResponsesKeys[internal::kOutputIndex]);
  };
  if (*type == "response.output_text.delta") {
    const auto delta = stringAt(internal::kDelta);
    if (!delta || delta->empty()) return {};
    std::string text = engine::support::unescapeJsonString(*delta);
    if (text.empty()) return {};
    return {eventOf(TextPiece{std::move(text)}), std::nullopt};
  }
  if (*type == "response.output_item.added") {
    const auto item = objectMember(payload, "item");
    if (!item || keyString(*item, "type") != std::optional<std::string_view>("function_call")) {
      return {};
    }
    s_.toolCallsSeen = true;
    ToolCallAccumulator* acc = accumulator(outputIndex());
    if (acc == nullptr) return {};
    if (const auto id = keyString(*item, "call_id"); id && acc->id.empty()) acc->id.assign(*id);
    if (const auto name = keyString(*item, "name"); name && acc->name.empty()) {
      acc->name.assign(*name);
    }
    return {};
  }
  if (*type == "response.output_item.done") {
    const auto item = objectMember(payload, "item");
    if (!item || !hasReasoningType(*item)) return {};
    return {reasoningItem(*item), std::nullopt};
  }
  if (*type == "response.function_call_arguments.delta") {
    const auto delta = stringAt(internal::kDelta);
    if (!delta) return {};
    if (ToolCallAccumulator* acc = accumulator(outputIndex())) {
      acc->arguments.append(*delta);
    }
    return {};
  }
  if (*type == "response.function_call_arguments.done") {
    const auto args = stringAt(internal::kArguments);
    if (!args) return {};
    if (ToolCallAccumulator* acc = accumulator(outputIndex())) {
      acc->arguments.assign(*args);
    }
    return {};
  }
  if (*type == "response.completed") {
    s_.stopReason = s_.toolCallsSeen ? ModelStopReason::ToolUse : ModelStopReason::EndTurn;
    return finishResponse(payload);
  }
  if (*type == "response.incomplete") {
    s_.stopReason = stopReasonFromIncompleteReason(stringAt(internal::kReason).value_or(""));
    return finishResponse(payload);
  }
  if (*type == "response.failed" || *type == "error") {
    logCallSiteReq(kModule, LogLevel::Error, tag(), "responses stream failed: {}",
                   stringAt(internal::kMessage).value_or("unknown"));
    return {std::nullopt, Error::RequestFailed};
  }
  return {};
}

// The reasoning items of the final output (those not yet handed out), the gathered tool calls,
// then the usage; the done event follows the queue.
Outcome Parser::finishResponse(std::string_view payload) {
  const auto response = objectMember(payload, "response");
  if (response) {
    if (const auto output = topLevelValueField(*response, "output"); output && output->front() == '[') {
      forEachObjectElement(*output, [&](std::string_view item) {
        if (!hasReasoningType(item)) return;
        if (auto e = reasoningItem(item)) s_.queue.push_back(std::move(*e));
      });
    }
  }
  if (!s_.toolCallsFlushed) flushToolCalls();
  s_.donePending = true;
  if (!response) return {};
  const auto usage = objectMember(*response, "usage");
  if (!usage) return {};
  const std::uint64_t cached = jsonKeyNumber(*usage, "cached_tokens");
  const std::uint64_t input = jsonKeyNumber(*usage, "input_tokens");
  return {eventOf(TokenUsage{
              .inputTokens = cached > input ? 0 : input - cached,
              .outputTokens = jsonKeyNumber(*usage, "output_tokens"),
              .cacheReadTokens = cached,
              .cacheCreationTokens = 0,
          }),
          std::nullopt};
}

// A reasoning item's event, once per id (the whole item text stands for the id when it has
// none). An item that cannot be copied is dropped with a warning: the stream goes on, but the
// model loses its reasoning continuity for this turn.
std::optional<StreamEvent> Parser::reasoningItem(std::string_view item) {
  const std::string_view id = keyString(item, "id").value_or(item);
  for (const std::string& seen : s_.seenReasoningIds) {
    if (seen == id) return std::nullopt;
  }
  try {
    StreamEvent e = eventOf(ReasoningItem{std::string(item)});
    s_.seenReasoningIds.emplace_back(id);
    return e;
  } catch (const std::bad_alloc&) {
    logCallSiteReq(kModule, LogLevel::Warn, tag(),
                   "reasoning item dropped (allocation failed); continuity for this turn is lost");
    return std::nullopt;
  }
}

}  // namespace

StreamEventResult nextOpenAiEvent(OpenAiStreamState& state) {
  try {
    return Parser(state).next();
  } catch (const std::bad_alloc&) {
    state.finished = true;
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace engine::providers
