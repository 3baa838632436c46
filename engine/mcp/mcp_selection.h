// The records of a Session's MCP tool selection, and the fields of the MCP manager and its
// catalog snapshot that resolving a selection reads.
//
// A selection item names one tool of one server (its own tool name and the server binding
// identity the MCP configuration gives the server). Items from the host are not pinned and carry
// a zero schema fingerprint; items a Session stores are pinned to the schema they were resolved
// against. `SessionMcpSelection` is the Session's self-contained copy of a resolved selection: it
// holds no reference on a catalog snapshot, so refreshing the catalog never waits for Sessions.
//
// The catalog side (`McpManager`, `McpCatalogSnapshot`, `McpServerEntry`, `McpToolDescriptor`,
// `McpConnector`, `McpConnectorHold`) is declared with only the fields the selection code reads;
// the MCP client fills them and owns their life. A snapshot is immutable apart from its atomic
// reference count; the manager's lock guards its current snapshot and the connector holds.
#pragma once

#include <array>
#include <atomic>
#include <expected>
#include <cstdint>
#include <functional>
#include <memory_resource>
#include <mutex>
#include <string>
#include <vector>

#include "engine/mcp/json_limits.h"
#include "engine/support/errors.h"
#include "engine/support/int128.h"

namespace engine::mcp {

using McpDigest = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kMcpSelectionMaxTools = 1024;
inline constexpr std::size_t kMcpToolNameMaxBytes = 256;

// The protocol version a server negotiated: 0 "2026-07-28", 1 "2025-11-25", 2 "2025-06-18".
enum class McpProtocol : std::uint8_t { V20260728 = 0, V20251125 = 1, V20250618 = 2 };

struct McpSelectionItem {
  std::string toolName;             // the server's own tool name, 1..256 bytes of UTF-8
  McpDigest serverBindingId{};      // never all zero
  McpDigest schemaFingerprint{};    // meaningful only when pinned
  std::uint8_t pinned = 0;          // 1: the catalog's schema fingerprint must equal this one
};

struct SessionMcpTool {
  std::string toolName;         // the server's own tool name
  std::string modelFacingName;  // the name the model calls it by
  std::string serverName;
  McpDigest serverBindingId{};
  McpDigest schemaFingerprint{};
  McpProtocol protocol = McpProtocol::V20260728;
};

// A Session's MCP selection: one pinned item and one tool per selected tool, in selection order.
struct SessionMcpSelection {
  std::vector<McpSelectionItem> items;
  std::vector<SessionMcpTool> tools;
  std::uint64_t catalogGeneration = 0;  // never 0 for a resolved selection
  std::uint32_t skippedCount = 0;       // requested tools a lenient resolution left out
  McpDigest catalogFingerprint{};
  McpDigest selectionFingerprint{};
};

// --- The catalog side, as far as resolving a selection reads it. ---

struct McpConnector {
  bool started = false;
  std::function<void()> close;  // called once when a started connector is destroyed
};

struct McpToolDescriptor {
  std::string toolName;
  McpDigest serverBindingId{};
  McpDigest schemaFingerprint{};
  std::string title;
  std::string description;
  std::string inputSchema;
  std::string outputSchema;
  bool hasOutputSchema = false;
  std::string modelFacingName;  // built by the catalog; compared for collisions and copied
};

struct McpServerEntry {
  Int128 freshnessDeadline = 0;  // on the snapshot's clock; at or past it the entry is stale
  std::string serverName;
  JsonLimits jsonLimits;
  std::uint64_t byteLimit = 0;  // the server's byte limit: the longest schema text or name in one
  std::vector<McpToolDescriptor> tools;
  McpConnector* connector = nullptr;
  McpDigest serverBindingId{};
  McpProtocol protocol = McpProtocol::V20260728;
};

struct McpManager;

struct McpCatalogSnapshot {
  std::atomic<std::uint32_t> references{1};  // 0 or the maximum: no reference can be taken
  std::pmr::memory_resource* allocator = nullptr;
  McpManager* manager = nullptr;
  std::uint64_t catalogGeneration = 0;  // non-zero
  std::function<Int128()> clock;
  std::vector<McpServerEntry> servers;
  McpDigest catalogFingerprint{};
};

struct McpConnectorHold {
  std::uint64_t key = 0;
  McpConnector* connector = nullptr;
  std::uint32_t count = 0;
};

struct McpManager {
  std::mutex lock;
  McpCatalogSnapshot* current = nullptr;  // none until the first refresh
  std::vector<McpConnectorHold> holds;
};

// --- Snapshot references and connector holds. ---

// One more reference on a snapshot (atomic). ResourceLimit when its count is 0 (it is already
// being freed) or at its maximum; nothing changes then.
[[nodiscard]] std::expected<void, Error> acquireMcpCatalogSnapshot(McpCatalogSnapshot& snapshot) noexcept;

// Drops one reference. The last one gives back the hold of every server's connector (under the
// manager's lock) and frees the snapshot through its own allocator. A count already at 0, or a
// server whose connector has no hold, is a broken invariant and ends the process. Null is ignored.
void releaseMcpCatalogSnapshot(McpCatalogSnapshot* snapshot) noexcept;

// With the manager's lock held (it is released here): one hold fewer on `hold`; the last one
// removes the hold from the manager's list and destroys its connector after unlocking.
void releaseMcpConnector(McpManager& manager, std::unique_lock<std::mutex>& locked, McpConnectorHold& hold) noexcept;

// Under the manager's lock: one hold fewer on the hold with `key`, removed (its connector left
// alone) on the last.
void releaseMcpConnectorById(McpManager& manager, std::uint64_t key) noexcept;

// Closes a started connector and frees it.
void destroyMcpConnector(McpConnector* connector) noexcept;

}  // namespace engine::mcp
