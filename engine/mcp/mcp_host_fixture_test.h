// Tests' host side of the MCP connector table: callbacks that answer as the test sets them and
// count what the engine did with them, and a server entry carrying that table.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/mcp/mcp_host_transport.h"

namespace engine::mcp::testing_mcp {

// A host whose callbacks answer as the test sets them and count what the engine did.
struct Host {
  std::uint32_t openStatus = 0;
  std::uint64_t openHandle = 7;
  std::uint32_t sendStatus = 0;
  std::int32_t responseStatus = 0;
  std::string body;
  bool bodyPointerOnly = false;
  int retains = 0, releases = 0, closes = 0, bodiesReleased = 0;
};

inline Host& hostOf(void* c) { return *static_cast<Host*>(c); }

inline McpConnectorV1 tableFor(Host& host) {
  McpConnectorV1 t{};
  t.table_size = MCP_CONNECTOR_V1_SIZE;
  t.context = &host;
  t.open_connection = [](void* c, std::uint32_t, std::uint32_t, std::uint32_t, std::uint64_t* handle) {
    *handle = hostOf(c).openHandle;
    return hostOf(c).openStatus;
  };
  t.send_request = [](void* c, std::uint64_t, AbiText, std::uint32_t, const McpCancelCheckV1*,
                      McpConnectorResponseV1* out) {
    Host& h = hostOf(c);
    out->status = h.responseStatus;
    if (!h.body.empty()) {
      auto* bytes = static_cast<std::uint8_t*>(std::malloc(h.body.size()));
      std::memcpy(bytes, h.body.data(), h.body.size());
      out->body = AbiText{bytes, h.bodyPointerOnly ? 0 : h.body.size()};
    }
    return h.sendStatus;
  };
  t.send_streaming_request = [](void*, std::uint64_t, AbiText, std::uint32_t, const McpCancelCheckV1*,
                                const McpMessageSinkV1*) -> std::uint32_t { return 8; };
  t.send_notification = [](void*, std::uint64_t, AbiText, std::uint32_t, const McpCancelCheckV1*) -> std::uint32_t {
    return 1;
  };
  t.close_connection = [](void* c, std::uint64_t) { ++hostOf(c).closes; };
  t.release_response = [](void* c, std::uint64_t, McpConnectorResponseV1* r) {
    ++hostOf(c).bodiesReleased;
    std::free(const_cast<std::uint8_t*>(r->body.bytes));
  };
  t.retain = [](void* c) { ++hostOf(c).retains; };
  t.release = [](void* c) { ++hostOf(c).releases; };
  return t;
}

// Entry transport 1 is stdio, 2 streamable HTTP.
inline McpServerEntryV1 entryFor(Host& host, std::uint32_t transport = 1) {
  McpServerEntryV1 e{};
  e.struct_size = MCP_SERVER_ENTRY_V1_SIZE;
  e.transport = transport;
  e.negotiation = 3;
  std::memset(e.binding_identity, 1, 32);
  std::memset(e.connection_fingerprint, 1, 32);
  static const char ns[] = "docs";
  e.name_space = AbiText{reinterpret_cast<const std::uint8_t*>(ns), 4};
  e.client_name = AbiText{reinterpret_cast<const std::uint8_t*>(ns), 4};
  e.client_version = AbiText{reinterpret_cast<const std::uint8_t*>(ns), 4};
  e.request_timeout_ms = 1000;
  e.connector = tableFor(host);
  return e;
}

}  // namespace engine::mcp::testing_mcp
