// The "everything" MCP server over stdio for facade Run tests: its script, the Runtime's
// configuration naming it "ev" through a test connector, the selection of one of its tools on a
// Session, and the tools/call lines the connector streamed to it.
#pragma once

#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/abi_text_test.h"
#include "engine/core/duvadavaz_abi.h"
#include "engine/core/session.h"
#include "tests/support/source_tree.h"
#include "tests/support/mcp_connector.h"

namespace engine::core::testing_mcp {

inline std::string everythingScript() {
  const std::filesystem::path script =
      testing_support::sourcePath("tests/node_modules/@modelcontextprotocol/server-everything/dist/index.js");
  EXPECT_TRUE(std::filesystem::exists(script)) << "missing MCP server " << script << " (run scripts/install-deps)";
  return script.string();
}

// Configures the Runtime with one server, namespace "ev", reached through `everything`.
inline void applyEverythingConfiguration(const DuvadAvazAbi* abi, Runtime* runtime,
                                         tests::McpTestConnector& everything) {
  McpServerEntryV1 entry{};
  entry.struct_size = MCP_SERVER_ENTRY_V1_SIZE;
  entry.transport = 1;
  entry.negotiation = 1;
  std::memset(entry.binding_identity, 0x30, 32);
  std::memset(entry.connection_fingerprint, 0x30, 32);
  entry.name_space = text("ev");
  entry.client_name = text("orvane-test");
  entry.client_version = text("1.0");
  entry.request_timeout_ms = 30000;
  entry.connector = everything.table();
  McpConfigurationV1 config{};
  config.struct_size = MCP_CONFIGURATION_V1_SIZE;
  config.desired_revision = 1;
  config.servers = &entry;
  config.server_count = 1;
  McpApplyReportV1 report{};
  AbiBuffer error{};
  ASSERT_EQ(abi->mcp->applyMcpConfiguration(runtime, &config, &report, &error), 0u) << takeText(error);
}

// Selects everything's `toolName` on the Session; its model-facing name, empty when not selected.
inline std::string selectEverythingTool(const DuvadAvazAbi* abi, Session* session, std::string_view toolName) {
  McpSelectionEntryV1 item{};
  item.struct_size = MCP_SELECTION_ENTRY_V1_SIZE;
  std::memset(item.server_binding_id, 0x30, 32);
  item.tool_name = text(toolName);
  McpSelectionV1 selection{};
  selection.struct_size = MCP_SELECTION_V1_SIZE;
  selection.entries = &item;
  selection.entry_count = 1;
  AbiBuffer error{};
  EXPECT_EQ(abi->mcp->setMcpSelection(session, &selection, &error), 0u) << takeText(error);
  if (!session->mcpSelection || session->mcpSelection->tools.empty()) return {};
  return session->mcpSelection->tools[0].modelFacingName;
}

// The messages the connector streamed to the server, in order.
inline std::vector<std::string> streamedToServer(const tests::McpTestConnector& everything) {
  std::vector<std::string> out;
  for (const std::string& line : everything.log()) {
    if (line.starts_with("stream ")) out.push_back(line.substr(7));
  }
  return out;
}

}  // namespace engine::core::testing_mcp
