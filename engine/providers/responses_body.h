// The Responses API request body of the OpenAI-style family.
//
// Unlike the chat body, the writer fixes most fields itself (reasoning, tool_choice, response
// format, prompt cache key, parallel_tool_calls have one form for every model family, and
// images travel as data URLs); the dialect contributes only the model traits and extra
// instruction text. Reasoning items a model produced are echoed back byte for byte, but only
// to the same model id.
//
// Key order: "model", "reasoning", "temperature", "top_p", "stream", "store", "instructions",
// "input", "tools", "tool_choice", "text", "prompt_cache_key", "parallel_tool_calls".
//
// Pure: no I/O, no lock; changes nothing but the caller's ImageAccounting, whose omitted ids
// borrow tool_use ids of the messages.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/providers/chat_body.h"
#include "engine/providers/dialect.h"
#include "engine/providers/messages_body.h"
#include "engine/providers/request_view.h"
#include "engine/providers/tool_schema.h"
#include "engine/support/errors.h"

namespace engine::providers {

// options: the client's sampling options with the call's tool choice and the request's
// effective effort. Errors: OutOfMemory, ImageWithToolResultUnsupported,
// ImageInputUnsupported.
[[nodiscard]] std::expected<std::string, Error> writeResponsesBody(
    std::string_view model, std::span<const RequestMessage> messages,
    std::optional<std::string_view> system, std::optional<std::span<const ToolDefinition>> tools,
    const SamplingOptions& options, const DialectTable& table, ImageAccounting& accounting);

}  // namespace engine::providers
