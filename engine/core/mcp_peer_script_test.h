// The scripted MCP peer the Session tests serve: its answers (an initialize and one tools/list
// page) and the configuration of the one server it stands for.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "engine/core/abi_text_test.h"
#include "engine/core/duvadavaz_abi.h"

namespace engine::core {

// An initialize under 2025-11-25 and one tools/list page holding `tools` (JSON objects, comma
// separated).
inline std::string peerScript(const std::string& tools) {
  auto raw = [](const std::string& reply) {
    std::string out = "{\"raw\":\"";
    for (char c : reply) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"}";
  };
  const std::string init =
      R"({"jsonrpc":"2.0","id":$ID,"result":{"protocolVersion":"2025-11-25","capabilities":{"tools":{}},"serverInfo":{"name":"peer","version":"1"}}})";
  const std::string page = R"({"jsonrpc":"2.0","id":$ID,"result":{"tools":[)" + tools + "]}}";
  return "{\"initialize\":[" + raw(init) + "],\"tools/list\":[" + raw(page) + "]}";
}

// The configuration of the one "docs" server the Session tests serve through `connector`:
// stdio, negotiation 3, binding identity of 0x33 bytes and connection fingerprint of
// `fingerprint` bytes, at `revision`. Held in place: the configuration points at the entry.
struct DocsServerConfiguration {
  McpServerEntryV1 server{};
  McpConfigurationV1 configuration{};

  DocsServerConfiguration(McpConnectorV1 connector, std::uint64_t revision, int fingerprint) {
    server.struct_size = MCP_SERVER_ENTRY_V1_SIZE;
    server.transport = 1;
    server.negotiation = 3;
    std::memset(server.binding_identity, 0x33, 32);
    std::memset(server.connection_fingerprint, fingerprint, 32);
    server.name_space = text("docs");
    server.client_name = text("orvane-test");
    server.client_version = text("1.0");
    server.request_timeout_ms = 30000;
    server.connector = connector;
    configuration.struct_size = MCP_CONFIGURATION_V1_SIZE;
    configuration.desired_revision = revision;
    configuration.servers = &server;
    configuration.server_count = 1;
  }
  DocsServerConfiguration(const DocsServerConfiguration&) = delete;
  DocsServerConfiguration& operator=(const DocsServerConfiguration&) = delete;
};

}  // namespace engine::core
