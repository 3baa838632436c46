/*
 * Builds the name a model sees for a server's tool and resolves such a name back. The digest
 * cannot be reversed, so the lookup picks a server by namespace, then rebuilds each candidate
 * tool's name and compares. Both directions share one builder, so changing it changes which names
 * resolve.
 */
#include "app/mcp/mcp_tool_names.h"

#include <new>

#include "app/mcp/mcp_authority.h"
#include "app/mcp/mcp_catalog.h"
#include "app/mcp/mcp_registry_state.h"
#include "platform/crypto/sha256.h"

namespace app::mcp {
namespace {

constexpr std::string_view kPrefix = "mcp__";
// The length is explicit because the closing zero byte is hashed too: 27 characters and the zero
// make 28.
constexpr std::string_view kModelToolTag("duvadavaz-r6-mcp-model-tool\0", 28);

}  // namespace

std::string mcpModelFacingToolName(std::string_view nameSpace, const Digest& bindingIdentity,
                                   std::string_view toolName) {
  platform::crypto::Sha256State sha;
  sha.update(kModelToolTag);
  sha.update(std::span<const std::uint8_t>(bindingIdentity.data(), bindingIdentity.size()));
  sha.update(toolName);
  const auto digest = sha.digest();
  std::string name(kPrefix);
  name += nameSpace;
  name += "__";
  name += platform::crypto::toHex(std::span<const std::uint8_t>(digest.data(), 16));
  return name;
}

std::optional<McpToolNames> mcpToolNamesOf(const McpManagementState& m, std::string_view modelName) noexcept {
  if (!modelName.starts_with(kPrefix) || !m.present || !m.registry.loaded) return std::nullopt;
  const std::string_view rest = modelName.substr(kPrefix.size());
  // The last "__" is the separator, as the digits hold no underscore: "mcp__a__b__" plus digits
  // gives namespace "a__b".
  const std::size_t cut = rest.rfind("__");
  if (cut == std::string_view::npos || cut == 0) return std::nullopt;
  const std::string_view nameSpace = rest.substr(0, cut);
  // Building candidate names allocates; running out of memory must not leave this noexcept
  // function, so it ends as nullopt.
  try {
    for (const McpServerRecord& server : m.registry.document.servers) {
      if (server.namespace_ != nameSpace) continue;
      const Digest identity = mcpServerBindingIdentity(server.id);
      auto names = [&](std::string_view tool) { return mcpModelFacingToolName(nameSpace, identity, tool) == modelName; };
      const McpCatalogResult* held = m.authority.heldCatalog;
      if (held != nullptr && held->catalog) {
        for (const McpBoundTool& tool : held->catalog->tools) {
          if (tool.identity == identity && names(tool.name)) return McpToolNames{server.display_name, tool.name};
        }
      }
      for (std::string_view tool : server.tools) {
        if (names(tool)) return McpToolNames{server.display_name, tool};
      }
      // The first server with the namespace decides; later ones are not tried.
      return std::nullopt;
    }
  } catch (const std::bad_alloc&) {
  }
  return std::nullopt;
}

}  // namespace app::mcp
