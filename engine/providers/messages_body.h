// The messages-API request body, and the pieces every request body writer shares: the tool
// route of a request and the accounting of tool-result images that were replaced by a notice.
//
// writeMessagesBody is the only writer of the messages-API body (streaming and whole-reply
// requests, the token estimate). It is pure: it reads the request, the request view and the
// tool definitions, asks the dialect for the family fragments, and returns the compact JSON
// text; it changes nothing but the caller's ImageAccounting and performs no I/O.
//
// Body key order: "model", "max_tokens", "messages", "system" (optional), "stream", "tools"
// (optional), "tool_choice" (optional), the reasoning fields of the dialect (optional),
// "cache_control" (optional). Prompt caching is asked for only by the top-level
// "cache_control"; no breakpoint is placed anywhere else.
//
// Threads: no lock and no shared state; the messages and definitions must not change while a
// body is written. The omitted ids of an ImageAccounting borrow tool_use ids of the messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/providers/dialect.h"
#include "engine/providers/request_view.h"
#include "engine/providers/tool_schema.h"
#include "engine/support/errors.h"

namespace engine::providers {

// Tool results recognised as images, and those of them replaced by the omission notice.
struct ImageAccounting {
  std::uint64_t imagesSeen = 0;
  std::uint64_t imagesOmitted = 0;
  // The tool_use ids of the replaced results, in order; they borrow from the messages.
  std::vector<std::string_view> omittedToolUseIds;
};

struct CacheControl {
  std::string_view type = "ephemeral";
  std::optional<std::string_view> ttl;
};

struct MessagesRequest {
  std::string_view model;
  std::span<const RequestMessage> messages;
  // Absent and empty are both allowed.
  std::optional<std::string_view> system;
  // Absent: no "tools" key; present and empty: "tools":[].
  std::optional<std::span<const ToolDefinition>> tools;
  // Handed unchanged to the dialect's tool-choice decision.
  ToolChoiceRequest toolChoice{};
  std::optional<CacheControl> cacheControl;
  std::uint32_t maxTokens = 0;
  bool stream = true;
  ReasoningEffortSetting reasoningEffort{};
};

// The messages-API dialect of the model, with the image-input override of the client's
// model-list entry for the model (applied after the table's own override).
struct MessagesDialect {
  DialectTable table;
  ImageInputOverride modelListImageInput{};
};

// The body text, exactly as long as its JSON. Errors: OutOfMemory; ImageInputUnsupported
// when a message image cannot be sent to the model. On failure no body is returned; the
// accounting may already count the results written so far.
[[nodiscard]] std::expected<std::string, Error> writeMessagesBody(const MessagesRequest& request,
                                                                 const MessagesDialect& dialect,
                                                                 ImageAccounting& accounting);

// The one route-required tool of a definition list: present only when exactly one definition
// has routeRequired set. hasSkill is set when any definition is named "Skill".
[[nodiscard]] ToolRoute summarizeToolRoute(std::span<const ToolDefinition> tools) noexcept;

// Whether the route's tool was already called, with the route's argument when it has one, and
// answered by a later tool_result without is_error.
[[nodiscard]] bool isToolRouteSatisfied(std::span<const RequestMessage> messages,
                                        const ToolRoute& route) noexcept;

// What the writers tell the dialect's tool-choice decision: false without a route, true when
// the route's flag is set, else isToolRouteSatisfied.
[[nodiscard]] bool routeSatisfied(std::span<const RequestMessage> messages,
                                  const ToolRoute& route) noexcept;

// Room every body buffer starts with.
inline constexpr std::size_t kInitialBodyCapacity = 141;

// Appends the omission notice for an image of the given media type as one JSON string.
void appendImageOmittedString(std::string_view mediaType, std::string& buffer);

}  // namespace engine::providers
