/*
 * Turns the JSON body of a finished model call into one plain-text answer with token counts and a
 * stop class, for four reply formats. readModelReply picks the reader by family, and each reader
 * runs inside withParsedReply, which owns the parsed document and the growing text buffer. A
 * reader checks the structure strictly, collects answer text through appendReplyText, maps the
 * stop reason, reads usage, and ends in finishModelReply, which copies the text into a block of
 * its exact size for the caller. Text buffers are zeroed before they go back to the allocator, so
 * a failed call leaves no partial answer behind.
 */
#include "app/modelcall/model_replies.h"

#include <cstring>
#include <string.h>

#include "app/base/state_memory_resource.h"
#include "platform/json/document.h"
#include "platform/json/utf8.h"

namespace app {

namespace json = platform::json;

namespace {

// The reply body is at most the 4 MiB reply buffer; nesting beyond this is no text answer.
constexpr json::Limits kReplyLimits{.maxBytes = kModelReplyBufferBytes, .maxDepth = 64};

// The two refusals differ in meaning: malformed is mostly for a body that breaks the expected
// shape, unsupported for one that is readable but carries something other than a single plain text
// answer, such as a tool call or an unknown stop reason.
std::unexpected<Error> malformed() { return std::unexpected(Error::MalformedResponse); }
std::unexpected<Error> unsupported() { return std::unexpected(Error::UnsupportedResponse); }

// Treats an absent key and an explicit null alike, since a reply may spell out an unused member
// such as "error": null.
bool presentNotNull(json::Node object, std::string_view key) noexcept {
  const std::optional<json::Node> v = object.find(key);
  return v && !v->isNull();
}

// A string member; MalformedResponse when absent or of another kind.
std::expected<std::string_view, Error> requiredString(json::Node object, std::string_view key) noexcept {
  const std::optional<json::Node> v = object.find(key);
  if (!v || !v->isString()) return malformed();
  // The view points into the parsed document, so it must be used or copied before withParsedReply
  // returns and wipes it.
  return *v->asString();
}

// Usage counters; ok holds the counter, errors pass up.
#define MODELCALL_COUNT(target, object, key)                  \
  do {                                                        \
    auto count_ = readOptionalTokenCount((object), (key));    \
    if (!count_) return std::unexpected(count_.error());      \
    (target) = *count_;                                       \
  } while (false)

// Returns from the enclosing function or lambda, so it fits only where the return type can take an
// Error. The do/while wrapper makes it one statement, which lets it stand as the body of an if
// without braces.
#define MODELCALL_TRY(expr)                                   \
  do {                                                        \
    auto tried_ = (expr);                                     \
    if (!tried_) return std::unexpected(tried_.error());      \
  } while (false)

// Parses the body and runs a reader body over its root object, with the text buffer released
// on every failure. The parsed document takes its blocks from the target's allocator and its
// copy of the body, where every string read from it lives, is zeroed on every way out, so no
// piece of the reply outlives the reader in freed memory.
template <typename Body>
std::expected<ModelReply, Error> withParsedReply(const StateAllocator& allocator, std::string_view body,
                                                 Body&& read) noexcept {
  // Declared outside the try block so that the catch handler can still reach and release it.
  ReplyTextBuffer text{.allocator = allocator};
  try {
    // Declaration order matters here: locals are destroyed in reverse, so the wipe runs first,
    // then the document gives its blocks back, and the memory resource goes last. Moving the guard
    // above the document, or the resource below it, would break that.
    StateMemoryResource memory(allocator);
    json::Document document(&memory);
    struct WipeOnExit {
      json::Document& document;
      ~WipeOnExit() { document.wipe(); }
    } wipeOnExit{document};
    auto root = document.parse(body, kReplyLimits);
    if (!root) {
      // Running out of memory says nothing about the body, so it stays a separate error. Other
      // parse failures, including a body that exceeds kReplyLimits, count as malformed.
      if (root.error().code == json::ParseErrorCode::OutOfMemory) return std::unexpected(Error::OutOfMemory);
      return malformed();
    }
    if (!root->isObject()) return malformed();
    auto reply = read(text, *root);
    // Readers simply return on error and leave the cleanup to this line. finishModelReply may
    // already have released the buffer on its own failures, which is fine because releasing twice
    // does nothing the second time.
    if (!reply) releaseReplyText(text);
    return reply;
  } catch (const std::bad_alloc&) {
    // The function is noexcept, so bad_alloc has to be turned into an error here; an exception of
    // another type would end the process.
    releaseReplyText(text);
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<ModelUsage, Error> readAnthropicUsage(json::Node root) noexcept {
  ModelUsage usage;
  const std::optional<json::Node> u = root.find("usage");
  // A reply without usage is accepted and yields the default counters, but a usage member of
  // another kind, null included, is malformed.
  if (!u) return usage;
  if (!u->isObject()) return malformed();
  MODELCALL_COUNT(usage.inputTokens, *u, "input_tokens");
  MODELCALL_COUNT(usage.outputTokens, *u, "output_tokens");
  MODELCALL_COUNT(usage.cacheReadTokens, *u, "cache_read_input_tokens");
  MODELCALL_COUNT(usage.cacheCreationTokens, *u, "cache_creation_input_tokens");
  return usage;
}

std::expected<ModelUsage, Error> readChatCompletionsUsage(json::Node root) noexcept {
  ModelUsage usage;
  const std::optional<json::Node> u = root.find("usage");
  if (!u) return usage;
  if (!u->isObject()) return malformed();
  MODELCALL_COUNT(usage.inputTokens, *u, "prompt_tokens");
  MODELCALL_COUNT(usage.outputTokens, *u, "completion_tokens");
  const std::optional<json::Node> details = u->find("prompt_tokens_details");
  // The details object is optional and may be null; in both cases the cached count keeps its
  // default.
  if (details && !details->isNull()) {
    if (!details->isObject()) return malformed();
    MODELCALL_COUNT(usage.cacheReadTokens, *details, "cached_tokens");
  }
  return usage;
}

std::expected<ModelUsage, Error> readResponsesUsage(json::Node root) noexcept {
  ModelUsage usage;
  const std::optional<json::Node> u = root.find("usage");
  // In this format an explicit null usage counts as absent, unlike in the other three usage
  // readers.
  if (!u || u->isNull()) return usage;
  if (!u->isObject()) return malformed();
  MODELCALL_COUNT(usage.inputTokens, *u, "input_tokens");
  MODELCALL_COUNT(usage.outputTokens, *u, "output_tokens");
  const std::optional<json::Node> details = u->find("input_tokens_details");
  if (details && !details->isNull()) {
    if (!details->isObject()) return malformed();
    MODELCALL_COUNT(usage.cacheReadTokens, *details, "cached_tokens");
  }
  // Cached tokens are treated as part of the input count, so they cannot exceed it: 100 input with
  // 100 cached passes, 100 with 120 is malformed. A missing input_tokens reads as 0, so a positive
  // cached count then fails too.
  if (usage.cacheReadTokens > usage.inputTokens) return malformed();
  return usage;
}

std::expected<ModelUsage, Error> readGeminiUsage(json::Node root) noexcept {
  ModelUsage usage;
  const std::optional<json::Node> u = root.find("usageMetadata");
  if (!u) return usage;
  if (!u->isObject()) return malformed();
  MODELCALL_COUNT(usage.inputTokens, *u, "promptTokenCount");
  MODELCALL_COUNT(usage.outputTokens, *u, "candidatesTokenCount");
  MODELCALL_COUNT(usage.cacheReadTokens, *u, "cachedContentTokenCount");
  return usage;
}

}  // namespace

// ---- The shared pieces ----

void releaseReplyText(ReplyTextBuffer& buffer) noexcept {
  if (buffer.data != nullptr) {
    // explicit_bzero is used because a plain memset just before a free may be optimised away. The
    // whole capacity is cleared, not just the used length.
    explicit_bzero(buffer.data, buffer.capacity);
    buffer.allocator.free(buffer.data, buffer.capacity);
  }
  // Resetting the fields makes a repeated release harmless and leaves the buffer ready for reuse,
  // since its allocator is kept.
  buffer.data = nullptr;
  buffer.length = 0;
  buffer.capacity = 0;
}

// Adds one piece to the answer, growing the block when needed. On failure the text gathered so far
// stays in the buffer, and the caller must release it.
std::expected<void, Error> appendReplyText(ReplyTextBuffer& buffer, std::string_view piece) noexcept {
  // Each piece must be valid UTF-8 by itself, so a character split across two pieces is rejected
  // even if the joined text would be valid.
  if (!json::isValidUtf8(piece)) return malformed();
  // Comparing with the remaining room avoids an overflowing sum. The subtraction cannot wrap
  // because this same check keeps length at or below the limit.
  if (piece.size() > kModelAnswerLimit - buffer.length) return std::unexpected(Error::ResourceLimit);
  // An empty piece returns before any allocation, so data may still be null after a successful
  // append.
  if (piece.empty()) return {};
  const std::size_t needed = buffer.length + piece.size();
  if (needed > buffer.capacity) {
    // Capacity doubles from 256 until the text fits: with 200 bytes held in a 256-byte block, a
    // 400-byte piece needs 600, so the steps are 512, then 1024.
    std::size_t capacity = buffer.capacity == 0 ? 256 : buffer.capacity;
    while (capacity < needed) capacity *= 2;
    // Clamping cannot make the block too small, because needed was already shown to be within the
    // limit.
    if (capacity > kModelAnswerLimit) capacity = kModelAnswerLimit;
    // A fresh block rather than remap, so the old one can be zeroed before it goes back.
    auto* grown = static_cast<char*>(buffer.allocator.allocate(capacity));
    if (grown == nullptr) return std::unexpected(Error::OutOfMemory);
    if (buffer.length != 0) std::memcpy(grown, buffer.data, buffer.length);
    // Saved first because releaseReplyText sets the length to zero along with the other fields.
    const std::size_t length = buffer.length;
    releaseReplyText(buffer);
    buffer.data = grown;
    buffer.length = length;
    buffer.capacity = capacity;
  }
  std::memcpy(buffer.data + buffer.length, piece.data(), piece.size());
  buffer.length += piece.size();
  return {};
}

// Consumes the buffer on every path, success or failure, and hands the caller a separate block
// along with the allocator it came from.
std::expected<ModelReply, Error> finishModelReply(ReplyTextBuffer& buffer, const ModelUsage& usage,
                                                  ModelStopClass stop) noexcept {
  // An answer without text is an error whatever the stop class, so a reply holding only thinking
  // blocks or empty strings ends here.
  if (buffer.length == 0) {
    releaseReplyText(buffer);
    return malformed();
  }
  // Sized to the exact length, so textLength is also the size to give back when the block is
  // freed. There is no terminating zero.
  auto* text = static_cast<char*>(buffer.allocator.allocate(buffer.length));
  if (text == nullptr) {
    releaseReplyText(buffer);
    return std::unexpected(Error::OutOfMemory);
  }
  std::memcpy(text, buffer.data, buffer.length);
  // Must be built before the release below, which clears buffer.length.
  ModelReply reply{.owner = buffer.allocator, .text = text, .textLength = buffer.length, .usage = usage, .stop = stop};
  releaseReplyText(buffer);
  return reply;
}

// An absent counter means zero, while a present one that cannot be read as an unsigned 64-bit
// integer makes the reply malformed rather than being silently ignored.
std::expected<std::uint64_t, Error> readOptionalTokenCount(json::Node object, std::string_view key) noexcept {
  const std::optional<json::Node> v = object.find(key);
  if (!v) return 0;
  const auto count = v->asUint64();
  if (!count) return malformed();
  return *count;
}

// Folds the five content-blocking reasons into Filtered. A reason not listed is unsupported, so a
// new one has to be added here before such replies are accepted.
std::expected<ModelStopClass, Error> mapGeminiFinishReason(std::string_view reason) noexcept {
  if (reason == "STOP") return ModelStopClass::Complete;
  if (reason == "MAX_TOKENS") return ModelStopClass::MaxTokens;
  if (reason == "SAFETY" || reason == "BLOCKLIST" || reason == "RECITATION" || reason == "PROHIBITED_CONTENT" ||
      reason == "SPII")
    return ModelStopClass::Filtered;
  return unsupported();
}

// ---- The four readers ----

std::expected<ModelReply, Error> readAnthropicReply(const StateAllocator& allocator, std::string_view body) noexcept {
  return withParsedReply(allocator, body,
                         [&](ReplyTextBuffer& text, json::Node root) -> std::expected<ModelReply, Error> {
    // The top-level type may be missing, but if present it must be "message", which turns away a
    // body of type "error".
    if (const std::optional<json::Node> type = root.find("type")) {
      if (!type->isString() || *type->asString() != "message") return malformed();
    }
    const std::optional<json::Node> content = root.find("content");
    if (!content || !content->isArray()) return malformed();
    for (const json::Node block : content->elements()) {
      if (!block.isObject()) return malformed();
      auto blockType = requiredString(block, "type");
      if (!blockType) return std::unexpected(blockType.error());
      if (*blockType == "text") {
        auto piece = requiredString(block, "text");
        if (!piece) return std::unexpected(piece.error());
        MODELCALL_TRY(appendReplyText(text, *piece));
      } else if (*blockType == "thinking") {
        // Thinking blocks are checked for their expected member and then dropped; their content
        // does not reach the answer. For the redacted kind the data member only has to exist.
        if (!requiredString(block, "thinking")) return malformed();
      } else if (*blockType == "redacted_thinking") {
        if (!block.find("data")) return malformed();
      } else {
        // One block of another type, such as a tool call, refuses the whole reply, even when text
        // was already collected.
        return unsupported();
      }
    }
    auto reason = requiredString(root, "stop_reason");
    if (!reason) return std::unexpected(reason.error());
    ModelStopClass stop;
    if (*reason == "end_turn") stop = ModelStopClass::Complete;
    else if (*reason == "max_tokens") stop = ModelStopClass::MaxTokens;
    else if (*reason == "stop_sequence") stop = ModelStopClass::StopSequence;
    else if (*reason == "refusal") stop = ModelStopClass::Refusal;
    else return unsupported();
    auto usage = readAnthropicUsage(root);
    if (!usage) return std::unexpected(usage.error());
    return finishModelReply(text, *usage, stop);
  });
}

std::expected<ModelReply, Error> readChatCompletionsReply(const StateAllocator& allocator,
                                                          std::string_view body) noexcept {
  return withParsedReply(allocator, body,
                         [&](ReplyTextBuffer& text, json::Node root) -> std::expected<ModelReply, Error> {
    if (presentNotNull(root, "error")) return malformed();
    const std::optional<json::Node> choices = root.find("choices");
    if (!choices || !choices->isArray()) return malformed();
    // Exactly one choice is accepted. An empty array is therefore unsupported too, not malformed,
    // and the index below is in range.
    if (choices->size() != 1) return unsupported();
    const json::Node choice = (*choices)[0];
    if (!choice.isObject()) return malformed();
    auto reason = requiredString(choice, "finish_reason");
    if (!reason) return std::unexpected(reason.error());
    ModelStopClass stop;
    if (*reason == "stop") stop = ModelStopClass::Complete;
    else if (*reason == "length") stop = ModelStopClass::MaxTokens;
    else if (*reason == "content_filter") stop = ModelStopClass::Filtered;
    else return unsupported();
    const std::optional<json::Node> message = choice.find("message");
    if (!message || !message->isObject()) return malformed();
    // Null and an empty array both mean that no tool was called and let the reply through; one or
    // more calls make it unsupported.
    if (const std::optional<json::Node> calls = message->find("tool_calls"); calls && !calls->isNull()) {
      if (!calls->isArray()) return malformed();
      if (calls->size() != 0) return unsupported();
    }
    if (presentNotNull(*message, "function_call")) return unsupported();
    // Tested before content, because a message with a refusal may have null content, which
    // requiredString would report as malformed instead.
    if (presentNotNull(*message, "refusal")) return unsupported();
    auto content = requiredString(*message, "content");
    if (!content) return std::unexpected(content.error());
    auto usage = readChatCompletionsUsage(root);
    if (!usage) return std::unexpected(usage.error());
    // Text is appended only after the other checks, so a reply refused above costs no buffer
    // allocation.
    MODELCALL_TRY(appendReplyText(text, *content));
    return finishModelReply(text, *usage, stop);
  });
}

std::expected<ModelReply, Error> readResponsesReply(const StateAllocator& allocator, std::string_view body) noexcept {
  return withParsedReply(allocator, body,
                         [&](ReplyTextBuffer& text, json::Node root) -> std::expected<ModelReply, Error> {
    if (presentNotNull(root, "error")) return malformed();
    auto status = requiredString(root, "status");
    if (!status) return std::unexpected(status.error());
    ModelStopClass stop = ModelStopClass::Complete;
    bool incomplete = false;
    if (*status == "completed") {
      // A completed reply that also explains why it is incomplete contradicts itself and is
      // rejected.
      if (presentNotNull(root, "incomplete_details")) return malformed();
    } else if (*status == "incomplete") {
      const std::optional<json::Node> details = root.find("incomplete_details");
      if (!details || !details->isObject()) return malformed();
      auto reason = requiredString(*details, "reason");
      if (!reason) return std::unexpected(reason.error());
      if (*reason == "max_output_tokens") stop = ModelStopClass::MaxTokens;
      else if (*reason == "content_filter") stop = ModelStopClass::Filtered;
      else return unsupported();
      // Remembered so that the item loop below can accept message items that were cut off.
      incomplete = true;
    } else {
      return unsupported();
    }
    const std::optional<json::Node> output = root.find("output");
    if (!output || !output->isArray()) return malformed();
    for (const json::Node item : output->elements()) {
      if (!item.isObject()) return malformed();
      auto type = requiredString(item, "type");
      if (!type) return std::unexpected(type.error());
      // Reasoning items are skipped before the role and status checks, so they need neither
      // member.
      if (*type == "reasoning") continue;
      if (*type != "message") return unsupported();
      auto role = requiredString(item, "role");
      if (!role) return std::unexpected(role.error());
      if (*role != "assistant") return unsupported();
      auto itemStatus = requiredString(item, "status");
      if (!itemStatus) return std::unexpected(itemStatus.error());
      // An item may be incomplete only when the whole reply is: under "completed" an incomplete
      // item is unsupported, while under "incomplete" both states pass.
      if (*itemStatus != "completed" && !(incomplete && *itemStatus == "incomplete")) return unsupported();
      const std::optional<json::Node> content = item.find("content");
      if (!content || !content->isArray()) return malformed();
      for (const json::Node part : content->elements()) {
        if (!part.isObject()) return malformed();
        auto partType = requiredString(part, "type");
        if (!partType) return std::unexpected(partType.error());
        if (*partType != "output_text") return unsupported();
        auto piece = requiredString(part, "text");
        if (!piece) return std::unexpected(piece.error());
        // Parts from all message items are joined in order with no separator, so "Hel" and "lo"
        // become "Hello".
        MODELCALL_TRY(appendReplyText(text, *piece));
      }
    }
    auto usage = readResponsesUsage(root);
    if (!usage) return std::unexpected(usage.error());
    return finishModelReply(text, *usage, stop);
  });
}

std::expected<ModelReply, Error> readGeminiReply(const StateAllocator& allocator, std::string_view body) noexcept {
  return withParsedReply(allocator, body,
                         [&](ReplyTextBuffer& text, json::Node root) -> std::expected<ModelReply, Error> {
    if (presentNotNull(root, "error")) return malformed();
    const std::optional<json::Node> candidates = root.find("candidates");
    if (!candidates || !candidates->isArray()) return malformed();
    if (candidates->size() != 1) return unsupported();
    const json::Node candidate = (*candidates)[0];
    if (!candidate.isObject()) return malformed();
    const std::optional<json::Node> content = candidate.find("content");
    // Content and its parts array are required whatever the finish reason, which is read only
    // after the parts.
    if (!content || !content->isObject()) return malformed();
    const std::optional<json::Node> parts = content->find("parts");
    if (!parts || !parts->isArray()) return malformed();
    for (const json::Node part : parts->elements()) {
      if (!part.isObject()) return malformed();
      // These members are looked for before text, so a part that carries both a call and text is
      // refused rather than reduced to its text.
      for (std::string_view key : {"functionCall", "functionResponse", "inlineData", "executableCode",
                                   "codeExecutionResult"}) {
        if (presentNotNull(part, key)) return unsupported();
      }
      const std::optional<json::Node> piece = part.find("text");
      if (!piece) return unsupported();
      if (!piece->isString()) return malformed();
      // Without a thought member the part is answer text. A present one must be a boolean, and
      // true drops the part, though its text still had to be a string.
      bool thought = false;
      if (const std::optional<json::Node> t = part.find("thought")) {
        if (!t->isBool()) return malformed();
        thought = *t->asBool();
      }
      if (!thought) MODELCALL_TRY(appendReplyText(text, *piece->asString()));
    }
    auto reason = requiredString(candidate, "finishReason");
    if (!reason) return std::unexpected(reason.error());
    auto stop = mapGeminiFinishReason(*reason);
    if (!stop) return std::unexpected(stop.error());
    auto usage = readGeminiUsage(root);
    if (!usage) return std::unexpected(usage.error());
    return finishModelReply(text, *usage, *stop);
  });
}

std::expected<ModelReply, Error> readModelReply(ModelCallFamily family, const StateAllocator& allocator,
                                                std::string_view body) noexcept {
  switch (family) {
    case ModelCallFamily::OpenaiResponses:
      return readResponsesReply(allocator, body);
    case ModelCallFamily::OpenaiChatCompletions:
      return readChatCompletionsReply(allocator, body);
    case ModelCallFamily::AnthropicMessages:
      return readAnthropicReply(allocator, body);
    case ModelCallFamily::GeminiNative:
      return readGeminiReply(allocator, body);
  }
  // Reached only when family holds a value outside the enumerators handled above.
  return std::unexpected(Error::UnsupportedResponse);
}

}  // namespace app
