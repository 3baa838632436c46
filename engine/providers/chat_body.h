// The chat-completions request body of the OpenAI-style family, and the preparation both
// OpenAI-style bodies share.
//
// prepareOpenAiRequest fixes what one request of either OpenAI wire API uses (model id,
// options with the call's tool choice, effective reasoning effort, dialect table) and
// writeOpenAiBody writes the chat-completions body or, for a client that speaks the Responses
// API, the Responses body (responses_body.h). Sending is not done here.
//
// Chat body key order: "model", the dialect's reasoning fields, "temperature", "top_p",
// "stream", "stream_options", "messages", "tools", then the dialect's tool_choice,
// response-format, prompt-cache and parallel_tool_calls fields in that order.
//
// Writers are pure: no I/O, no lock, nothing changed but the caller's ImageAccounting, whose
// omitted ids borrow tool_use ids of the messages.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/providers/dialect.h"
#include "engine/providers/messages_body.h"
#include "engine/providers/request_view.h"
#include "engine/providers/tool_schema.h"
#include "engine/support/errors.h"

namespace engine::providers {

// A client's generation settings. The request bodies read all but the three tool-choice
// fields from the stored record; those always come from the call.
struct SamplingOptions {
  std::string_view toolChoiceType;  // "auto", "none", "any", "required", "tool"
  std::string_view toolChoiceName;  // for type "tool"; empty means no name
  bool toolChoicePresent = false;
  // A JSON schema text for structured output, copied into the body raw.
  std::optional<std::string_view> responseSchema;
  ResponseFormatKind responseFormatKind = ResponseFormatKind::None;
  bool responseFormatPresent = false;
  // Absent: no key. An empty key is a key.
  std::optional<std::string_view> promptCacheKey;
  std::optional<float> temperature;
  std::optional<float> topP;
  // Overrides the client's reasoning-effort setting when set.
  ReasoningEffortSetting reasoningEffort{};
  ParallelToolCallsSetting parallelToolCalls{};

  ToolChoiceRequest toolChoice() const noexcept {
    return {toolChoiceType, toolChoiceName, toolChoicePresent};
  }
};

// What an OpenAI-style client holds that a request body depends on.
struct OpenAiClientSettings {
  std::string_view model;
  // Set when the client speaks the Responses API.
  bool responses = false;
  ReasoningEffortSetting reasoningEffort{};
  SamplingOptions sampling{};
  DialectLookup dialectLookup = builtinDialectLookup();
};

// The call's arguments that shape the body.
struct OpenAiRequestInput {
  std::span<const RequestMessage> messages;
  std::optional<std::string_view> system;
  std::optional<std::span<const ToolDefinition>> tools;
  // Absent: the client's model.
  std::optional<std::string_view> model;
  ToolChoiceRequest toolChoice{};
};

// The settings one request uses.
struct PreparedOpenAiRequest {
  std::string_view model;
  // The client's options with the call's tool choice.
  SamplingOptions options;
  // The options' effort when set there, else the client's.
  ReasoningEffortSetting effort;
  // The table that serves the whole request, the send included.
  DialectTable table;
};

[[nodiscard]] PreparedOpenAiRequest prepareOpenAiRequest(const OpenAiClientSettings& client,
                                                         const OpenAiRequestInput& input);

// The body of a prepared request: Responses when the client speaks it, else chat completions.
[[nodiscard]] std::expected<std::string, Error> writeOpenAiBody(const OpenAiClientSettings& client,
                                                               const OpenAiRequestInput& input,
                                                               const PreparedOpenAiRequest& prepared,
                                                               ImageAccounting& accounting);

// The chat-completions body. Errors: OutOfMemory, ImageWithToolResultUnsupported (a message
// with both an image and a tool_result), ImageInputUnsupported (a message image the model
// cannot take).
[[nodiscard]] std::expected<std::string, Error> writeChatBody(std::string_view model,
                                                             std::span<const RequestMessage> messages,
                                                             std::optional<std::string_view> system,
                                                             std::optional<std::span<const ToolDefinition>> tools,
                                                             const SamplingOptions& options,
                                                             ReasoningEffortSetting effort,
                                                             const DialectTable& table,
                                                             ImageAccounting& accounting);

// Appends one message of the chat body (a tool-result message becomes its tool messages and
// possibly one user message after them). The caller writes the comma before every call but
// the first. On failure what was appended stays; the caller abandons the body.
[[nodiscard]] std::expected<void, Error> writeChatMessage(std::string& body, const RequestMessage& message,
                                                          const DialectTable& table,
                                                          const ModelTraits& traits,
                                                          ImageAccounting& accounting);

}  // namespace engine::providers
