// The request view: the message list a provider request is written from.
//
// A RequestMessage holds its own array of RequestBlock records, but every text of a block
// borrows bytes of the transcript (or of a constant text); nothing is copied, so the
// transcript must outlive and stay unchanged under every view made of it. The view numbers its
// kinds its own way (0 text, 1 thinking, 2 tool_use, 3 tool_result, 4 image, 5 reasoning_item),
// unlike the transcript; the body writers tell kinds apart by the enumerator alone.
//
// Block layout, fields in order: first text, second text, a first word, a second word, kind.
//
//   kind            first          second         words
//   Text            the text
//   Thinking        the text
//   ToolUse         call id        tool name      input JSON (pointer, length)
//   ToolResult      tool_use id    content        is_error (bit 0 of the first word)
//   Image           media type     data
//   ReasoningItem   model id       item JSON
//
// Use the factory functions and the named accessors rather than the raw fields.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/providers/transcript.h"

namespace engine::providers {

enum class RequestKind : std::uint8_t {
  Text = 0,
  Thinking = 1,
  ToolUse = 2,
  ToolResult = 3,
  Image = 4,
  ReasoningItem = 5,
};

struct RequestBlock {
  std::string_view first;
  std::string_view second;
  std::uintptr_t firstWord = 0;
  std::uintptr_t secondWord = 0;
  RequestKind kind = RequestKind::Text;

  static RequestBlock text(std::string_view text) noexcept;
  static RequestBlock thinking(std::string_view text) noexcept;
  static RequestBlock toolUse(std::string_view id, std::string_view name, std::string_view input) noexcept;
  static RequestBlock toolResult(std::string_view toolUseId, std::string_view content, bool isError) noexcept;
  static RequestBlock image(std::string_view mediaType, std::string_view data) noexcept;
  static RequestBlock reasoningItem(std::string_view modelId, std::string_view item) noexcept;

  // Text and thinking.
  std::string_view text() const noexcept { return first; }
  // tool_use.
  std::string_view id() const noexcept { return first; }
  std::string_view name() const noexcept { return second; }
  std::string_view input() const noexcept;
  // tool_result.
  std::string_view toolUseId() const noexcept { return first; }
  std::string_view content() const noexcept { return second; }
  bool isError() const noexcept { return (firstWord & 1u) != 0; }
  // image.
  std::string_view mediaType() const noexcept { return first; }
  std::string_view data() const noexcept { return second; }
  // reasoning_item.
  std::string_view modelId() const noexcept { return first; }
  std::string_view item() const noexcept { return second; }
};

struct RequestMessage {
  std::vector<RequestBlock> blocks;
  std::uint8_t role = 0;  // bit 0 set: assistant; clear: user

  bool isAssistant() const noexcept { return (role & 1u) != 0; }
};

// The built message list of one request. Dropping it frees the arrays, never the texts.
struct RequestMessageList {
  std::vector<RequestMessage> messages;
};

// The request block that borrows the texts of one transcript block, kind for kind. A
// tool_result keeps only its is_error bit.
[[nodiscard]] RequestBlock requestBlockOf(const ContentBlock& block) noexcept;

}  // namespace engine::providers
