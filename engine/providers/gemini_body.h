// The Gemini request body (streamGenerateContent).
//
// writeGeminiBody turns one request of the Gemini family into its JSON body, fragment by
// fragment. Tool results travel as functionResponse parts named after the call they answer;
// an image a tool returned travels inside the function response, as a text-and-image pair
// after the responses, or as the omission notice, as the model's traits allow. A request may
// name a server-side cached content found in the client's cached-content table.
//
// Body member order: "cachedContent" (optional), "systemInstruction" (optional), "contents",
// "tools" (optional), the dialect's "tool_config" (optional), "generation_config" (optional).
//
// The writer changes nothing but the caller's accounting and the cached-content table (an
// expired entry it finds is removed). The omitted ids borrow tool_use ids of the messages, so
// the messages must outlive the accounting. No lock: the client's operations are called from
// one thread at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/providers/chat_body.h"
#include "engine/providers/dialect.h"
#include "engine/providers/messages_body.h"
#include "engine/providers/request_view.h"
#include "engine/providers/tool_schema.h"
#include "engine/support/errors.h"

namespace engine::providers {

// One entry of a Gemini client's cached-content table.
struct CachedContentEntry {
  std::uint64_t key = 0;  // cachedContentKey of the request prefix it was made for
  std::string name;       // the server's name, sent as "cachedContent"
  std::uint64_t expiryMs = 0;  // monotonic milliseconds after which the entry is stale
};

// FNV-1a 64 over the model id, the system text and each tool name in order, nothing between.
[[nodiscard]] std::uint64_t cachedContentKey(std::string_view model, std::string_view system,
                                             std::span<const ToolDefinition> tools) noexcept;

// What the Gemini client holds that the body depends on.
struct GeminiClientSettings {
  std::string_view model;
  SamplingOptions sampling{};
  // The effort stored beside the sampling options; used when theirs is not set.
  ReasoningEffortSetting reasoningEffort{};
  DialectLookup dialectLookup = builtinDialectLookup();
  // The client's table; may be null (no cached content).
  std::vector<CachedContentEntry>* cachedContents = nullptr;
};

struct GeminiRequestInput {
  std::span<const RequestMessage> messages;
  std::string_view system;
  std::span<const ToolDefinition> tools;
  ToolChoiceRequest toolChoice{};
  // Absent: the client's model.
  std::optional<std::string_view> model;
};

struct GeminiBody {
  std::string body;
  ImageAccounting accounting;
};

// Errors: OutOfMemory, ImageWithToolResultUnsupported, ImageInputUnsupported.
[[nodiscard]] std::expected<GeminiBody, Error> writeGeminiBody(GeminiClientSettings& client,
                                                              const GeminiRequestInput& input);

// Appends the content object of messages[index] (its function name lookups search the
// messages before it).
[[nodiscard]] std::expected<void, Error> writeGeminiContent(std::string& body,
                                                            std::span<const RequestMessage> messages,
                                                            std::size_t index,
                                                            const DialectTable& table,
                                                            const ModelTraits& traits,
                                                            ImageAccounting& accounting);

// Appends the shortest plain decimal (no exponent) that reads back as the same float: 0.7
// gives "0.7", 1 gives "1". A value that is not finite has no JSON number; it gives "null".
void appendFloat32(std::string& buffer, float value);

}  // namespace engine::providers
