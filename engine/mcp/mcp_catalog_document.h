// The catalog document "duvadavaz.mcp-catalog/v1": the one view of a Runtime's MCP catalog the
// host gets. One compact JSON object, members always present and in a fixed order: schema,
// catalog_generation, desired_revision, active_revision, convergence, catalog_fingerprint,
// servers (ascending binding identity, each with its freshness at the moment of the call and
// its slice tool_offset/tool_count of "tools"), tools (server by server, listing order) and
// issues (in the order they arose, each with an identity that depends only on what the document
// shows of it, so the same problem keeps its id across generations).
//
// The view copies what it needs out of the snapshot, so the snapshot's reference is dropped
// before any JSON is written.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "engine/mcp/mcp_catalog.h"
#include "engine/support/errors.h"

namespace engine::mcp {

inline constexpr std::uint64_t kMcpCatalogDocumentMaxBytes = std::uint64_t{16} << 20;

struct McpCatalogView {
  std::uint64_t generation = 0;
  std::uint64_t desiredRevision = 0;
  std::uint64_t activeRevision = 0;
  bool rejected = false;
  Digest32 fingerprint{};
  struct Server {
    Digest32 identity{};
    std::string nameSpace;
    std::uint8_t protocol = 0;
    Digest32 fingerprint{};
    std::uint8_t cacheScope = 0;
    bool fresh = false;
    std::uint64_t ttlRemainingMs = 0;
    std::uint32_t toolOffset = 0;
    std::uint32_t toolCount = 0;
  };
  struct Tool {
    Digest32 serverIdentity{};
    std::string name;
    Digest32 schemaFingerprint{};
    Digest32 permissionBinding{};  // filled by the caller, which owns the binding rule
  };
  struct Issue {
    Digest32 id{};
    Digest32 serverIdentity{};
    std::optional<std::string> toolName;
    std::string kind;
    std::string detail;
  };
  std::vector<Server> servers;
  std::vector<Tool> tools;
  std::vector<Issue> issues;
};

// The view of a reading at `now` (the snapshot's clock). ResourceLimit when the tool count
// overflows. Throws std::bad_alloc only.
[[nodiscard]] std::expected<McpCatalogView, Error> buildMcpCatalogView(const McpCatalogReading& reading, Int128 now);

// The document text (valid UTF-8: invalid bytes become U+FFFD). ResourceLimit past 16 MiB.
[[nodiscard]] std::expected<std::string, Error> writeMcpCatalogDocument(const McpCatalogView& view);

}  // namespace engine::mcp
