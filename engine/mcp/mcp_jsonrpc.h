// The JSON-RPC messages of the engine's own MCP client, and the reading of a reply's result.
//
// Every writer builds compact JSON and copies the texts it is given (parameters, results,
// answers) byte for byte, without checking or re-serialising them; callers hand compact texts
// only, as one message is one line on stdio. Request ids are plain decimal numbers. Writers throw
// std::bad_alloc only.
//
//   auto params = writeMcpRequestMeta(session.requestMetadata, "{}");   // McpInvalidParams
//   std::string request = writeMcpRequest(id, "resources/list", *params);
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/support/errors.h"
#include "platform/json/document.h"
#include "platform/json/value.h"

namespace engine::mcp {

// The block every request's params start with when request metadata is sent.
inline constexpr std::string_view kMcpRequestMetaBlock =
    R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
    R"("io.modelcontextprotocol/clientCapabilities":{"elicitation":{}},)"
    R"("io.modelcontextprotocol/clientInfo":{"name":"quarniks","version":"0.5.1-dev"}})";

// The reasons a request is cancelled with.
inline constexpr std::string_view kMcpCancelTimedOut = "Request timed out";
inline constexpr std::string_view kMcpCancelInterrupted = "Interrupted by the user";

// The answers to input requests.
inline constexpr std::string_view kMcpDeclineAnswer = R"({"action":"decline"})";
inline constexpr std::string_view kMcpNoRootsAnswer = R"({"roots":[]})";

// The error replies to server requests the client does not serve.
inline constexpr std::int32_t kMcpMethodNotFoundCode = -32601;
inline constexpr std::string_view kMcpNotSupportedMessage = "not supported";
inline constexpr std::int32_t kMcpInvalidParamsCode = -32602;
inline constexpr std::string_view kMcpModeNotSupportedMessage = "elicitation mode not supported";

// Without metadata the params unchanged (any text). With it, the params trimmed of space, tab,
// CR and LF must be an object text ("{...}", else McpInvalidParams); the block comes first, then
// the object's own members (trimmed the same way) unchanged.
[[nodiscard]] std::expected<std::string, Error> writeMcpRequestMeta(bool requestMetadata,
                                                                    std::string_view params);

// {"jsonrpc":"2.0","id":<id>,"method":<method>,"params":<params>}
[[nodiscard]] std::string writeMcpRequest(std::uint64_t id, std::string_view method, std::string_view params);
// {"jsonrpc":"2.0","id":<id>,"result":<result>}
[[nodiscard]] std::string writeMcpResultReply(std::int64_t id, std::string_view result);
// {"jsonrpc":"2.0","id":<id>,"error":{"code":<code>,"message":<message>}}
[[nodiscard]] std::string writeMcpErrorReply(std::int64_t id, std::int32_t code, std::string_view message);
// {"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":<id>,"reason":"<reason>"}}
[[nodiscard]] std::string writeMcpCancelledNotification(std::uint64_t id, std::string_view reason);
// {"action":"accept","content":<content>}
[[nodiscard]] std::string writeMcpAcceptAnswer(std::string_view content);

// A reply, read from its parsed top level: an "error" member makes it an error reply; else its
// "result" member's text, copied raw from the message (an object or array up to its matching
// bracket; any other value to the end of the message). McpMalformedResponse when the top level
// holds neither, or the result text cannot be found.
struct McpResponseEnvelope {
  bool isError = false;
  std::string_view result;  // into the raw message; empty for an error reply
};
[[nodiscard]] std::expected<McpResponseEnvelope, Error> scanMcpResponseEnvelope(
    const platform::json::Value& message, std::string_view raw);
[[nodiscard]] std::expected<McpResponseEnvelope, Error> scanMcpResponseEnvelope(
    const platform::json::Node& message, std::string_view raw);

// The text of the first `"name":` member anywhere in the text whose value is an object or an
// array, up to and including its matching bracket (brackets inside strings, escapes honoured).
// None for another value or no matching bracket.
[[nodiscard]] std::optional<std::string_view> findJsonMemberText(std::string_view text, std::string_view name);

}  // namespace engine::mcp
