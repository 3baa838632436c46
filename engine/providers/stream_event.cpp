/*
 * Turns provider stop words and event kinds into shared enums and names, and forwards calls on a
 * stream handle to the source it owns. The word functions scan small constant tables, so each wire
 * family keeps its own vocabulary. The handle's methods share one owning pointer: while it is set
 * they delegate, and once it is null they answer with an end of stream or an empty value. Pulling
 * an event also turns a failed allocation into an error value.
 */
#include "engine/providers/stream_event.h"

#include <algorithm>
#include <array>
#include <new>
#include <type_traits>
#include <utility>
#include <variant>

namespace engine::providers {
namespace {

// The payload alternatives must stand in kind order, since kind() is the variant index.
template <StreamEventKind kKind, typename Payload>
constexpr bool kKindHolds = std::is_same_v<
    std::variant_alternative_t<static_cast<std::size_t>(kKind), StreamEventPayload>, Payload>;
// A ninth kind needs more than a new count here: the name table holds eight entries and
// streamEventKindName masks the value to 3 bits.
static_assert(std::variant_size_v<StreamEventPayload> == 8);
static_assert(kKindHolds<StreamEventKind::Text, TextPiece> &&
              kKindHolds<StreamEventKind::Thinking, ThinkingPiece> &&
              kKindHolds<StreamEventKind::ToolUseStart, ToolUseStart> &&
              kKindHolds<StreamEventKind::WebSearchResult, WebSearchResult> &&
              kKindHolds<StreamEventKind::WebSearchQuery, WebSearchQuery> &&
              kKindHolds<StreamEventKind::ReasoningItem, ReasoningItem> &&
              kKindHolds<StreamEventKind::Usage, TokenUsage> &&
              kKindHolds<StreamEventKind::Done, StreamDone>);

// Indexed by the enum's numeric value. The assertions above do not cover this order, so a kind
// that moves must move here too.
constexpr std::array<std::string_view, 8> kKindNames = {
    "text",           "thinking", "tool_use_start", "web_search_result", "web_search_query",
    "reasoning_item", "usage",    "done",
};

struct WordReason {
  std::string_view word;
  ModelStopReason reason;
};

constexpr std::array<WordReason, 6> kMessagesWords = {{
    {"end_turn", ModelStopReason::EndTurn},
    {"tool_use", ModelStopReason::ToolUse},
    {"max_tokens", ModelStopReason::MaxTokens},
    {"stop_sequence", ModelStopReason::StopSequence},
    {"pause_turn", ModelStopReason::PauseTurn},
    {"refusal", ModelStopReason::Refusal},
}};

constexpr std::array<WordReason, 3> kFinishReasonWords = {{
    {"stop", ModelStopReason::EndTurn},
    {"tool_calls", ModelStopReason::ToolUse},
    {"length", ModelStopReason::MaxTokens},
}};

// Matching is case-sensitive, so "STOP" is found here while "stop" is found only in
// kFinishReasonWords.
constexpr std::array<WordReason, 2> kGeminiWords = {{
    {"STOP", ModelStopReason::EndTurn},
    {"MAX_TOKENS", ModelStopReason::MaxTokens},
}};

template <std::size_t N>
ModelStopReason lookUp(const std::array<WordReason, N>& table, std::string_view word) noexcept {
  for (const WordReason& entry : table) {
    if (entry.word == word) return entry.reason;
  }
  return ModelStopReason::None;
}

}  // namespace

std::string_view streamEventKindName(StreamEventKind kind) noexcept {
  // The mask keeps the index within 0 to 7 for whatever value is cast to the enum: 14 & 7 is 6,
  // which gives "usage".
  return kKindNames[static_cast<std::size_t>(kind) & 7u];
}

TokenUsage largestPerCount(const TokenUsage& a, const TokenUsage& b) noexcept {
  // Each field is compared alone, so the result may equal neither input: {1, 9, 2, 8} and {9, 1,
  // 8, 2} give {9, 9, 8, 8}.
  return TokenUsage{
      .inputTokens = std::max(a.inputTokens, b.inputTokens),
      .outputTokens = std::max(a.outputTokens, b.outputTokens),
      .cacheReadTokens = std::max(a.cacheReadTokens, b.cacheReadTokens),
      .cacheCreationTokens = std::max(a.cacheCreationTokens, b.cacheCreationTokens),
  };
}

ModelStopReason stopReasonFromMessagesWord(std::string_view word) noexcept {
  return lookUp(kMessagesWords, word);
}

std::optional<ModelStopReason> stopReasonFromFinishReason(std::string_view finishReason) noexcept {
  // Must come before the lookup, which would turn "null" into None and so overwrite a reason
  // already seen.
  if (finishReason == "null") return std::nullopt;
  return lookUp(kFinishReasonWords, finishReason);
}

ModelStopReason stopReasonFromIncompleteReason(std::string_view reason) noexcept {
  return reason == "max_output_tokens" ? ModelStopReason::MaxTokens : ModelStopReason::None;
}

ModelStopReason stopReasonFromGeminiFinishReason(std::string_view finishReason) noexcept {
  return lookUp(kGeminiWords, finishReason);
}

// A null source is accepted and gives a handle that behaves as closed.
ModelStream::ModelStream(std::unique_ptr<ModelStreamSource> source) noexcept
    : source_(std::move(source)) {}

StreamEventResult ModelStream::nextEvent() noexcept {
  // This is a success value holding no event, so a pull loop on a closed handle ends normally
  // instead of failing.
  if (!source_) return std::optional<StreamEvent>{};
  // Parsers allocate the texts they hand out; a failed allocation must reach the caller as a
  // value, like every other stream failure.
  try {
    // Only bad_alloc is caught below. Any other exception leaving a source would meet noexcept and
    // terminate the process.
    return source_->nextEvent();
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

void ModelStream::close() noexcept { source_.reset(); }

std::span<const std::string> ModelStream::omittedImageToolIds() const noexcept {
  return source_ ? source_->omittedImageToolIds() : std::span<const std::string>{};
}

// After close, None no longer tells an unreported reason from a lost one, so read it before
// closing.
ModelStopReason ModelStream::stopReason() const noexcept {
  return source_ ? source_->stopReason() : ModelStopReason::None;
}

std::string_view ModelStream::localRequestId() const noexcept {
  return source_ ? source_->localRequestId() : std::string_view{};
}

std::string_view ModelStream::serverRequestId() const noexcept {
  return source_ ? source_->serverRequestId() : std::string_view{};
}

std::uint16_t ModelStream::httpStatus() const noexcept {
  return source_ ? source_->httpStatus() : std::uint16_t{0};
}

std::uint32_t ModelStream::retryAttempt() const noexcept {
  return source_ ? source_->retryAttempt() : 0u;
}

std::string_view ModelStream::contentType() const noexcept {
  return source_ ? source_->contentType() : std::string_view{};
}

ContextWindowDetails ModelStream::contextWindowDetails() const noexcept {
  return source_ ? source_->contextWindowDetails() : ContextWindowDetails{};
}

// False does not prove a finished answer: a closed handle and a source that keeps the default both
// give it.
bool ModelStream::cutShort() const noexcept { return source_ ? source_->cutShort() : false; }

}  // namespace engine::providers
