// Divisions: the shallow JSON scans; the chunk scanners (usage, function calls); the parser;
// the stream source; the request.
#include "engine/providers/gemini_stream.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <atomic>
#include <new>
#include <span>
#include <vector>
#include <utility>

#include <fmt/format.h>

#include "engine/providers/connect_retry.h"
#include "engine/providers/gemini_body.h"
#include "engine/providers/internal/chunk_walk.h"
#include "engine/providers/internal/stream_setup.h"
#include "engine/providers/internal/string_blocks.h"
#include "engine/providers/model_limits.h"
#include "engine/providers/openai_stream.h"
#include "engine/support/json_escape.h"
#include "engine/support/json_scan.h"
#include "engine/support/logger.h"
#include "platform/http/status_words.h"
#include "platform/http/url.h"

namespace engine::providers {

namespace {

using engine::support::LogLevel;
using engine::support::logCallSiteReq;
namespace http = platform::http;

constexpr std::string_view kModule = kGeminiLogModule;

bool isJsonSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The index just after the closing quote of the string whose opening quote is at i, or npos.
// A quote ends the string when an even run of backslashes (inside the string) stands before
// it: the same as stepping over each backslash and the byte it escapes.
std::size_t afterString(std::string_view t, std::size_t i) noexcept {
  std::size_t from = i + 1;
  while (from < t.size()) {
    const void* q = std::memchr(t.data() + from, '"', t.size() - from);
    if (q == nullptr) break;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(q) - t.data());
    std::size_t run = at;
    while (run > i + 1 && t[run - 1] == '\\') --run;
    if ((at - run) % 2 == 0) return at + 1;
    from = at + 1;
  }
  return std::string_view::npos;
}

// The index just after the bracket that closes the one at i (either kind nests, strings are
// honoured), or npos.
std::size_t afterBrackets(std::string_view t, std::size_t i) noexcept {
  std::size_t depth = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (c == '"') {
      i = afterString(t, i);
      if (i == std::string_view::npos) return i;
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
    ++i;
  }
  return std::string_view::npos;
}

// afterBrackets(t, i) read over the string blocks of the text from i; byte by byte where the
// blocks could read it differently (a backslash outside a string).
std::size_t afterBracketsOverBlocks(std::string_view t, std::size_t i) noexcept {
  internal::StringBlocks blocks(t.substr(i));
  const std::size_t after = blocks.afterBrackets(0);
  if (!blocks.exact()) return afterBrackets(t, i);
  return after == internal::StringBlocks::kNone ? std::string_view::npos : i + after;
}

}  // namespace

// ---- Shallow JSON scans ----

std::optional<std::size_t> jsonValueEnd(std::string_view text, std::size_t position) noexcept {
  if (position >= text.size()) return std::nullopt;
  const char c = text[position];
  std::size_t end = std::string_view::npos;
  if (c == '"') {
    end = afterString(text, position);
  } else if (c == '{' || c == '[') {
    end = afterBrackets(text, position);
  } else if (isJsonSpace(c) || c == ',' || c == ':' || c == ']' || c == '}') {
    return std::nullopt;
  } else {
    end = position;
    while (end < text.size() && !isJsonSpace(text[end]) && text[end] != ',' &&
           text[end] != ']' && text[end] != '}') {
      ++end;
    }
  }
  if (end == std::string_view::npos) return std::nullopt;
  return end;
}

std::optional<std::string_view> jsonObjectMember(std::string_view object,
                                                 std::string_view key) noexcept {
  std::size_t i = 0;
  auto skipSpace = [&] {
    while (i < object.size() && isJsonSpace(object[i])) ++i;
  };
  skipSpace();
  if (i >= object.size() || object[i] != '{') return std::nullopt;
  ++i;
  for (;;) {
    skipSpace();
    if (i >= object.size() || object[i] != '"') return std::nullopt;
    const std::size_t keyEnd = afterString(object, i);
    if (keyEnd == std::string_view::npos) return std::nullopt;
    const std::string_view name = object.substr(i + 1, keyEnd - i - 2);
    i = keyEnd;
    skipSpace();
    if (i >= object.size() || object[i] != ':') return std::nullopt;
    ++i;
    skipSpace();
    const auto valueEnd = jsonValueEnd(object, i);
    if (!valueEnd) return std::nullopt;
    if (name == key) return object.substr(i, *valueEnd - i);
    i = *valueEnd;
    skipSpace();
    if (i >= object.size() || object[i] != ',') return std::nullopt;
    ++i;
  }
}

namespace {

// ---- Chunk scanners ----

// The three counts are found in one walk of the metadata.
TokenUsage usageOf(std::string_view metadata) {
  static constexpr std::array<std::string_view, 3> kCounts = {
      "cachedContentTokenCount", "promptTokenCount", "candidatesTokenCount"};
  const internal::KeyHits<3> hits = internal::firstKeyHits(metadata, kCounts);
  const std::uint64_t cached = internal::keyNumberAt(metadata, hits.at[0], kCounts[0]);
  const std::uint64_t prompt = internal::keyNumberAt(metadata, hits.at[1], kCounts[1]);
  return TokenUsage{
      .inputTokens = cached > prompt ? 0 : prompt - cached,
      .outputTokens = internal::keyNumberAt(metadata, hits.at[2], kCounts[2]),
      .cacheReadTokens = cached,
      .cacheCreationTokens = 0,
  };
}

std::atomic<std::uint64_t> gCallSequence{1};

constexpr std::string_view kFunctionCallKey = "\"functionCall\":";
constexpr std::string_view kArgsKey = "\"args\":";

// The raw arguments object of a call object, or "{}" when it has none.
std::string_view callArguments(std::string_view call) noexcept {
  const std::size_t at = call.find(kArgsKey);
  if (at == std::string_view::npos) return "{}";
  std::size_t i = at + kArgsKey.size();
  while (i < call.size() && (call[i] == ' ' || call[i] == '\t')) ++i;
  if (i >= call.size() || call[i] != '{') return "{}";
  const std::size_t end = afterBracketsOverBlocks(call, i);
  if (end == std::string_view::npos) return "{}";
  return call.substr(i, end - i);
}

// Appends a tool_use_start event for every named functionCall object of the chunk, in order;
// `calls` holds the positions of the chunk's `"functionCall":` keys.
void collectCalls(GeminiStreamState& s, std::string_view chunk, std::span<const std::size_t> calls,
                  std::vector<StreamEvent>& out) {
  std::size_t from = 0;
  for (const std::size_t at : calls) {
    if (at < from) continue;
    from = at + kFunctionCallKey.size();
    std::size_t i = from;
    while (i < chunk.size() && isJsonSpace(chunk[i])) ++i;
    if (i >= chunk.size() || chunk[i] != '{') continue;
    const std::size_t end = afterBracketsOverBlocks(chunk, i);
    if (end == std::string_view::npos) continue;
    const std::string_view call = chunk.substr(i, end - i);
    // The next call starts after this one, so a "functionCall" key inside its arguments is
    // never taken for a call of its own.
    from = end;
    const auto name = engine::support::jsonStringField(call, "name");
    if (!name) continue;
    ++s.callCounter;
    const std::uint64_t sequence = takeGeminiCallSequence();
    std::string id = fmt::format("call_{}_{}_{}", s.requestTag, sequence, s.callCounter);
    logCallSiteReq(kModule, LogLevel::Info, s.requestTag, "functionCall id={} name={}", id, *name);
    out.push_back(StreamEvent{
        ToolUseStart{std::move(id), std::string(*name), std::string(callArguments(call))}});
  }
}

// ---- The parser ----

StreamEvent usageEvent(const TokenUsage& usage) { return StreamEvent{usage}; }

// The answer once the body ended (failure = none) or its read failed.
StreamEventResult bodyEnded(GeminiStreamState& s, std::optional<Error> failure) {
  s.done = true;
  if (abortRequested(s.abortFlag)) return std::unexpected(Error::Aborted);
  if (s.registry != nullptr) {
    const StallInfo stall = s.registry->stallInfoFor(s.request);
    if (stall.fired) {
      logStreamStall(kModule, s.requestTag, stall);
      return std::unexpected(Error::StreamStalled);
    }
  }
  if (failure) return std::unexpected(*failure);
  s.cutShort = s.stopReason == ModelStopReason::None;
  if (s.pendingUsage) {
    const TokenUsage usage = *std::exchange(s.pendingUsage, std::nullopt);
    return usageEvent(usage);
  }
  return std::optional<StreamEvent>{};
}

std::string_view trimLine(std::string_view line) noexcept {
  auto isTrim = [](char c) { return c == ' ' || c == '\r' || c == '\n'; };
  while (!line.empty() && isTrim(line.front())) line.remove_prefix(1);
  while (!line.empty() && isTrim(line.back())) line.remove_suffix(1);
  return line;
}

// One chunk: an event to hand out now, nothing (read on), or a decoding failure. The chunk is
// walked once; each lookup starts at its key's first occurrence.
StreamEventResult handleChunk(GeminiStreamState& s, std::string_view chunk) {
  const internal::ChunkKeys keys = internal::ChunkWalk(chunk).run();
  auto stringAt = [&](std::size_t at, std::string_view key) -> std::optional<std::string_view> {
    if (at == std::string_view::npos) return std::nullopt;
    return internal::keyStringAt(chunk, at, key);
  };
  if (const auto reason = stringAt(keys.finishReason, "finishReason")) {
    s.stopReason = stopReasonFromGeminiFinishReason(*reason);
    logCallSiteReq(kModule, LogLevel::Debug, s.requestTag, "finishReason {}", *reason);
  }
  const auto text = stringAt(keys.text, "text");
  if (const auto& metadata = keys.usageMetadata; metadata && metadata->starts_with('{')) {
    const TokenUsage usage = usageOf(*metadata);
    if (!text && !keys.anyFunctionCall) return usageEvent(usage);
    s.pendingUsage = usage;
  }

  std::vector<StreamEvent> calls;
  if (!keys.calls.empty()) collectCalls(s, chunk, keys.calls, calls);
  if (!calls.empty()) {
    s.queue.clear();
    s.queueNext = 0;
    for (std::size_t k = 1; k < calls.size(); ++k) s.queue.push_back(std::move(calls[k]));
    return std::move(calls.front());
  }

  if (text && !text->empty()) {
    // Decoded as every stream parser decodes its texts: a malformed escape is kept or
    // repaired, never the end of the answer.
    return StreamEvent{TextPiece{engine::support::unescapeJsonString(*text)}};
  }
  return std::optional<StreamEvent>{};
}

StreamEventResult nextEventOf(GeminiStreamState& s) {
  if (s.queueNext < s.queue.size()) {
    StreamEvent event = std::move(s.queue[s.queueNext++]);
    if (s.queueNext == s.queue.size()) {
      s.queue.clear();
      s.queueNext = 0;
    }
    return event;
  }
  if (s.pendingUsage) {
    const TokenUsage usage = *std::exchange(s.pendingUsage, std::nullopt);
    return usageEvent(usage);
  }
  if (s.done) return std::optional<StreamEvent>{};
  if (!s.initialised) internal::setUpStreamReader(s);
  s.outputStamp.startCall();
  for (;;) {
    if (abortRequested(s.abortFlag)) return std::unexpected(Error::Aborted);
    auto taken = s.reader.take(kModule, s.requestTag);
    if (!taken) return bodyEnded(s, taken.error());
    if (!*taken) return bodyEnded(s, std::nullopt);
    const std::string_view raw = (*taken)->text;
    if (s.registry != nullptr) {
      s.outputStamp.noteUnlessKeepalive(*s.registry, s.request, s.reader.bodyReads(),
                                        [raw] { return isKeepaliveLine(raw); });
    }
    const std::string_view line = trimLine(raw);
    if (!line.starts_with("data:")) continue;
    std::string_view chunk = line.substr(5);
    while (!chunk.empty() && chunk.front() == ' ') chunk.remove_prefix(1);
    while (!chunk.empty() && chunk.back() == ' ') chunk.remove_suffix(1);
    StreamEventResult handled = handleChunk(s, chunk);
    if (!handled || *handled) return handled;
  }
}

}  // namespace

std::uint64_t takeGeminiCallSequence() noexcept {
  return gCallSequence.fetch_add(1, std::memory_order_relaxed);
}

StreamEventResult nextGeminiEvent(GeminiStreamState& state) {
  try {
    return nextEventOf(state);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// ---- The stream source ----

GeminiStream::GeminiStream(StreamingResponse response,
                           std::vector<std::string> omittedImageToolIds,
                           const AbortFlag* abortFlag)
    : response_(std::move(response)), omittedImageToolIds_(std::move(omittedImageToolIds)) {
  internal::attachResponse(state_, response_, abortFlag);
  state_.requestTag = response_.localRequestId;
}

GeminiStream::~GeminiStream() {
  // The entry goes before the request, so no cancel callback can reach a freed request. The
  // readers in the state only point at the request; nothing reads through them from here on.
  response_.close();
}

StreamEventResult GeminiStream::nextEvent() { return nextGeminiEvent(state_); }

std::span<const std::string> GeminiStream::omittedImageToolIds() const noexcept {
  return omittedImageToolIds_;
}
ModelStopReason GeminiStream::stopReason() const noexcept { return state_.stopReason; }
bool GeminiStream::cutShort() const noexcept { return state_.cutShort; }
std::string_view GeminiStream::localRequestId() const noexcept { return state_.requestTag; }
std::string_view GeminiStream::serverRequestId() const noexcept { return {}; }
std::uint16_t GeminiStream::httpStatus() const noexcept { return 0; }
std::uint32_t GeminiStream::retryAttempt() const noexcept { return 0; }
std::string_view GeminiStream::contentType() const noexcept {
  return internal::responseContentType(response_);
}

// ---- The request ----

std::string geminiStreamUrl(std::string_view baseUrl, std::string_view model) {
  std::string url;
  url.reserve(baseUrl.size() + model.size() + 64);
  url.append(baseUrl).append("/v1beta/models/").append(model).append(
      ":streamGenerateContent?alt=sse");
  return url;
}

namespace {

ModelStreamResult openGeminiStream(ProviderClient& client, const StreamRequestArgs& args) {
  // A.1: the body.
  const std::string_view model = args.modelOverride.empty() ? client.model() : args.modelOverride;
  const std::vector<RequestMessage> messages = requestMessagesOf(args.messages, args.requestMessages);
  GeminiClientSettings settings{
      .model = client.model(),
      .sampling = client.samplingOptions(),
      .reasoningEffort = client.reasoningEffort(),
      .dialectLookup = client.dialectLookup(),
      .cachedContents = &client.cachedContents(),
  };
  GeminiRequestInput input{
      .messages = messages,
      .system = args.system,
      .tools = args.tools,
      .toolChoice = args.toolChoice,
      .model = model,
  };
  auto written = writeGeminiBody(settings, input);
  if (!written) return std::unexpected(written.error());
  const std::string_view body = written->body;

  // A.2-A.4: the endpoint, the tag, the request line.
  const std::string endpoint =
      geminiStreamUrl(client.baseUrl().value_or(kDefaultGeminiEndpoint), model);
  const std::string tag = newRequestId();
  logCallSiteReq(kModule, LogLevel::Info, tag, "POST {} body_bytes={} cache_mode={}",
                 urlForLog(endpoint), body.size(), kGeminiCacheMode);
  auto url = http::parseUrl(endpoint);
  if (!url) return std::unexpected(Error::InvalidUrl);

  // A.5: the request, with the key in a buffer that is zeroed when it goes.
  http::RequestOptions options;
  const HeaderWipe wipeHeaders{options};
  options.method = http::Method::Post;
  options.url = std::move(*url);
  options.headers.reserve(2);
  options.headers.push_back({"content-type", "application/json"});
  appendSecretHeader(options, "x-goog-api-key", client.credential());
  options.bodyLength = body.size();
  // Never followed: the key header would go along to wherever a 3xx points.
  options.followRedirects = false;

  // A.6-A.7: a connection slot, then the connection.
  auto slot = acquireRequestSlot(modelRequestSlotGate(), args.abortFlag);
  if (!slot) return std::unexpected(slot.error());
  auto opened = client.http().open(options);
  if (!opened) {
    // This family hands the HTTP client's own error on: no failure is counted as ConnectFailed.
    const Error e = engineErrorOf(opened.error());
    logCallSiteReq(kModule, LogLevel::Error, tag, "request init failed: {}", errorName(e));
    return std::unexpected(e);
  }
  std::unique_ptr<http::Request> request = std::move(*opened);
  http::Request* requestKey = request.get();

  // A.8: in flight from here on.
  InFlightRegistry& registry = client.inFlight();
  if (auto reg = registry.registerInFlight(args.abortFlag, requestKey, &cancelInFlightRequest,
                                           client.headIdleLimitMs());
      !reg) {
    return std::unexpected(reg.error());
  }
  InFlightRegistration registration(registry, requestKey);

  // A.9-A.10: the body, then the head.
  if (auto sent = request->sendBody(body); !sent) {
    const Error e = engineErrorOf(sent.error());
    logCallSiteReq(kModule, LogLevel::Error, tag, "send body failed: {}", errorName(e));
    return std::unexpected(e);
  }
  auto head = request->receiveHead();
  if (!head) {
    const StallInfo stall = registry.stallInfoFor(requestKey);
    if (stall.fired) {
      logHeadStall(kModule, tag, stall.idleAtFire, client.headIdleLimitMs());
      return std::unexpected(Error::TransientNetwork);
    }
    const Error e = engineErrorOf(head.error());
    logCallSiteReq(kModule, LogLevel::Error, tag, "receiveHead failed: {}", errorName(e));
    return std::unexpected(e);
  }

  // A.11: the status; a refusal's body is not read.
  releaseRequestSlot(*slot);
  const std::uint16_t status = (*head)->status;
  if (status != 200) {
    logCallSiteReq(kModule, LogLevel::Error, tag, "HTTP {} {}", status, http::statusWord(status));
    return std::unexpected(Error::RequestFailed);
  }

  // A.12: the body phase.
  const std::uint32_t maxTokens = maxOutputTokensFor(client.limitsView(), model);
  registry.armBodyIdleLimit(
      requestKey, bodyIdleLimitFor(client.bodyIdleLimitMs(), client.headIdleLimitMs(), maxTokens));

  // A.13: the stream takes the open response over, still registered.
  std::vector<std::string> omitted = internal::ownedOmittedIds(written->accounting);
  StreamingResponse open;
  open.localRequestId = tag;
  open.head = *head;
  open.status = status;
  open.registry = &registry;
  open.request = std::move(request);
  registration.handOver();
  return ModelStream(
      std::make_unique<GeminiStream>(std::move(open), std::move(omitted), args.abortFlag));
}

}  // namespace

ModelStreamResult geminiStreamRequest(ProviderClient& client, const StreamRequestArgs& args) {
  try {
    return openGeminiStream(client, args);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace engine::providers
