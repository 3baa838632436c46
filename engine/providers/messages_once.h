// The non-streaming messages request (slot 4 of the messages-API provider record): one model
// request whose whole reply comes back at once.
//
// sendMessage writes the body (stream false, top-level ephemeral cache control), sends it with
// sendWithTokenRefresh, and reads the reply's first "content" array, its "stop_reason" value and
// the elements of its "tool_calls" array with a small byte scanner, not a JSON parser: texts are
// kept raw, escape sequences are not decoded. A reply missing a key is not an error; that field
// stays empty.
//
// Threads: runs on and blocks the caller's thread, like the transport below it.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>

#include "engine/providers/provider_client.h"
#include "engine/support/errors.h"

namespace engine::providers {

// Slot 4: body, send, parse. Errors: the body writer's (nothing sent), the transport's (no
// parsing), OutOfMemory. The reply's serverRequestId borrows from the client.
[[nodiscard]] std::expected<MessagesReply, Error> sendMessage(ProviderClient* client,
                                                              const SendMessageArgs& args);

// The content, stop reason and tool calls of a whole reply (serverRequestId left empty).
[[nodiscard]] MessagesReply parseMessagesReply(std::string_view response);

struct BracketEnd {
  std::size_t end = 0;  // just after the closing bracket; the text's size when not found
  bool found = false;
  friend bool operator==(const BracketEnd&, const BracketEnd&) = default;
};

// From the "[" or "{" at `start`, the position after the bracket that brings the depth back to
// zero; brackets inside JSON strings do not count (a backslash escapes the next byte).
[[nodiscard]] BracketEnd findBracketEnd(std::string_view text, std::size_t start) noexcept;

// The raw string value of the first `"key":"` in the text, up to the next unescaped quote (or
// the end of the text). Absent when the pattern does not occur; values that are not strings
// are not found.
[[nodiscard]] std::optional<std::string_view> findJsonStringValue(std::string_view text,
                                                                  std::string_view key) noexcept;

}  // namespace engine::providers
