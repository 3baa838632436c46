// The MCP group's control entries: applyMcpConfiguration (a numbered set of servers), refreshMcpCatalog
// (contact every configured server again) and describeMcpCatalog (the catalog document). Each
// takes a counted hold on its Runtime for its whole run; apply and refresh run behind the MCP
// manager's gate on the calling thread, with every connector callback on that thread too.
#pragma once

#include <cstdint>

#include "engine/core/duvadavaz_abi.h"
#include "engine/mcp/mcp_catalog.h"

namespace engine::core {

AbiStatus applyMcpConfiguration(Runtime* runtime, const McpConfigurationV1* config, McpApplyReportV1* out_apply_report,
                                AbiBuffer* out_error) noexcept;
AbiStatus refreshMcpCatalog(Runtime* runtime, std::uint64_t* out_catalog_generation, AbiBuffer* out_error) noexcept;
AbiStatus describeMcpCatalog(Runtime* runtime, AbiBuffer* out_description_json, AbiBuffer* out_error) noexcept;

// The Runtime's MCP manager (null without one).
[[nodiscard]] mcp::McpCatalogManager* runtimeMcpCatalogManager(Runtime& runtime) noexcept;

}  // namespace engine::core
