// The MCP resource tools: ListMcpResourcesTool and ReadMcpResourceTool, rows of the built-in
// table (calling form 1) that read the resources of the servers the Session's own MCP sessions
// reach (ToolContext::mcpSessions, in binding order).
//
// Requests go through the request executor (mcp_executor.h): with an artifact store root the
// spooled runner (a large reply comes back as a stored artifact), without one the in-memory
// runner. One broken server never hides the others: the listing leaves a failing server out (and
// logs it at warn under "mcp"), and a read tries the servers in order until one has the resource.
// Most outcomes are texts the model can read ("server_not_found", "read_failed",
// "resource_not_found", the not-connected message); engine errors are kept for a missing or empty
// "uri" (MissingUri, EmptyUri), a bad escape in a member, no sessions at all (NoMcpSessions, with
// the fixed text as the error detail), a listing that cannot be written, and OutOfMemory.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "engine/support/errors.h"
#include "engine/tools/core/tool_context.h"
#include "engine/tools/core/tool_contract.h"

namespace engine::mcp {

// The handlers.
[[nodiscard]] std::expected<tools::ToolOutcome, Error> listMcpResourcesTool(tools::ToolContext& context,
                                                                          std::string_view input);
[[nodiscard]] std::expected<tools::ToolOutcome, Error> readMcpResourceTool(tools::ToolContext& context,
                                                                         std::string_view input);

// Installs both handlers into their rows of the built-in table.
void installMcpResourceToolHandlers() noexcept;

// The fixed 300-byte text of a Session without MCP sessions.
[[nodiscard]] std::string_view noServersMessage() noexcept;

// {"uri":<uri as a JSON string>}.
[[nodiscard]] std::string writeUriParams(std::string_view uri);

// The entry named exactly `name` (the first one), or the not-connected message naming every
// connected server.
[[nodiscard]] std::variant<const tools::McpSessionEntry*, std::string> findResourceServer(
    std::span<const tools::McpSessionEntry> sessions, std::string_view name);

// The text from "[" to its matching "]" of the array after the first `"resources":`; none when
// the key is missing, something else follows it, or the array is not closed.
[[nodiscard]] std::optional<std::string_view> findResourcesArray(std::string_view result) noexcept;

// A text cut to at most `maxBytes`, then back to its last whole UTF-8 character.
[[nodiscard]] std::string_view cutToWholeCharacters(std::string_view text, std::size_t maxBytes) noexcept;

}  // namespace engine::mcp
