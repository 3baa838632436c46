// The server and tool behind an MCP tool's model-facing name, for the conversation's tool rows.
//
// DuvadAvaz names a server's tool for the model "mcp__" + the server's namespace + "__" + 32
// lowercase hexadecimal digits: the first 16 bytes of SHA-256 over the tag
// "duvadavaz-r6-mcp-model-tool" with its zero byte, the server's 32-byte binding identity and the
// tool's own name. The namespace names the server; the digits are matched against the tools the
// catalog lists for it, and the tool names the registry keeps for it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/mcp/mcp_fingerprint.h"

namespace app::mcp {

struct McpManagementState;

// The model-facing name of the tool `toolName` of the server with this namespace and identity.
[[nodiscard]] std::string mcpModelFacingToolName(std::string_view nameSpace, const Digest& bindingIdentity,
                                                 std::string_view toolName);

struct McpToolNames {
  std::string_view server;  // the server's display name
  std::string_view tool;    // the tool's own name
};

// The registry's server of the name's namespace and its tool whose model-facing name it is (from
// the catalog the authority holds, or the tool names the registry keeps for the server); nullopt
// for a name that is not an MCP tool's, or that no such server or tool gives. The views point into
// `m`, valid until it changes.
[[nodiscard]] std::optional<McpToolNames> mcpToolNamesOf(const McpManagementState& m,
                                                         std::string_view modelName) noexcept;

}  // namespace app::mcp
