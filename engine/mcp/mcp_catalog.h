// The MCP catalog of one Runtime: the manager that keeps the active server definitions, the
// published catalog snapshot and the configuration revisions, and the build that contacts the
// servers through their connectors and makes a new snapshot.
//
// A snapshot is immutable and counted: the manager owns one reference, every reader (a describe,
// a Session's selection) takes another under the snapshot lock and drops it with
// releaseMcpCatalogSnapshot. Each of its servers holds one hold on that server's connector in the
// registry; the connector keeps the server's session open (tool calls use it) until its last
// hold goes, which closes the session through the host.
//
// Control operations (apply and refresh) run one at a time behind the manager's gate, held
// across all the network work of the build. The servers a build contacts are contacted at once,
// each on a thread of its own (the calling thread takes one), so one that answers only at its
// time-out does not make the others wait for it; their results enter the build in configuration
// order, as if contacted one after another. The thread of the operation, or of a contact, entering
// the gate again (a connector callback calling back into the engine) is refused with
// ReentrantControlCall rather than deadlocking. Readers never enter the gate: they see the old snapshot until the new one is
// swapped in. One lock (McpManager::lock) guards the snapshot pointer, the revisions and the
// connector holds; no host callback runs under it.
//
// Snapshots are dropped with releaseMcpCatalogSnapshot (mcp_selection.h).
//
// Builds: refresh mode contacts every server and turns each failing one into an issue; apply mode
// carries over a server whose definition is unchanged and whose entry is fresh and live without
// contacting it, and a new or changed server that fails rejects the whole candidate
// (CandidateRejected).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/mcp/mcp_handshake.h"
#include "engine/mcp/mcp_host_transport.h"
#include "engine/mcp/mcp_selection.h"
#include "engine/support/errors.h"
#include "engine/support/int128.h"

namespace engine::mcp {

// A server's live session in the catalog: the connector of its hold in McpManager::holds owns it,
// and destroying the connector closes the session through the host.
struct McpLiveSession {
  McpServerDefinition definition;  // the session's own copy
  McpServerSlot slot;
  // Tool calls of Runs: one at a time per server, the request ids taken from the slot under it.
  std::mutex callLock;
  // Cleared (exchanged) by the call whose transport failed for good; that call closes the slot.
  std::atomic<bool> live{true};
  // The server fingerprint of the listing this session made.
  Digest32 serverDigest{};
};

// One more hold on the connector with `key`. False when it is gone; ResourceLimit when its hold
// count is full.
[[nodiscard]] std::expected<bool, Error> holdMcpConnector(McpManager& manager, std::uint64_t key) noexcept;
// One hold fewer; the last one removes the connector and closes its session (outside the lock).
void releaseMcpConnectorHold(McpManager& manager, std::uint64_t key) noexcept;

enum class McpIssueCategory : std::uint8_t { Server = 0, Tool = 1, Truncated = 2 };

struct McpCatalogIssue {
  std::optional<std::string> toolName;
  std::optional<std::string> detail;
  std::uint16_t code = 0;      // McpIssueCode, or the tool issue code
  std::uint8_t phase = 0;      // McpIssuePhase
  std::uint8_t issueClass = 0; // connection class; for tool issues bit 0 = task support required
  McpIssueCategory category = McpIssueCategory::Server;
  Digest32 serverIdentity{};
};

// What a catalog server carries beyond the fields selections read (same index in `servers`).
struct McpCatalogServerRecord {
  std::uint64_t connectorId = 0;
  McpLimits limits;
  Digest32 serverFingerprint{};
  std::uint8_t cacheScope = 0;  // 0 public, 1 private
  std::uint64_t charge = 0;     // bytes charged to the catalog account for this server
  // The server's live session, shared with its connector (which closes it).
  std::shared_ptr<McpLiveSession> session;
};

// The catalog's own records beyond the fields selections read: per server (same index as
// `servers`) and the issues. The snapshot's clock carries them (mcpCatalogDetails), so they live
// and die with the snapshot whoever drops its last reference.
struct McpCatalogDetails {
  Int128 createdAt = 0;
  std::vector<McpCatalogServerRecord> records;
  std::vector<McpCatalogIssue> issues;
};

// Null for a snapshot this catalog did not build.
[[nodiscard]] const McpCatalogDetails* mcpCatalogDetails(const McpCatalogSnapshot& snapshot) noexcept;

struct McpManagerLimits {
  std::uint64_t maxServers = 64;
  std::uint64_t maxNamespaceBytes = 24;
  std::uint64_t maxIssues = 4096;
  std::uint64_t catalogByteBudget = 67108864;
  std::uint64_t defaultTtlMs = 30000;
  std::uint64_t maxTtlMs = 300000;
};

// The per-Runtime MCP state. `published` is the part selections read: its lock is the snapshot
// lock (and guards the connector holds), its current snapshot the catalog.
struct McpCatalogManager {
  McpManager published;
  McpServerDefinitions definitions;
  std::uint64_t nextConnectorKey = 1;  // under published.lock
  McpManagerLimits limits;
  std::function<Int128()> clock;
  // The control gate.
  std::mutex gateLock;
  std::condition_variable gateFree;
  bool busy = false;
  std::thread::id owner;
  // Under published.lock.
  std::uint64_t desiredRevision = 0;
  std::uint64_t activeRevision = 0;
  bool rejected = false;

  McpCatalogManager() = default;
  McpCatalogManager(const McpCatalogManager&) = delete;
  McpCatalogManager& operator=(const McpCatalogManager&) = delete;
  ~McpCatalogManager();
};

// InvalidConfig for a zero limit, a default TTL above the maximum or more servers than the
// maximum; the definitions' own rules as copyMcpServerEntries gives them; OutOfMemory.
[[nodiscard]] std::expected<std::unique_ptr<McpCatalogManager>, Error> createMcpManager(
    const McpServerDefinitions& initial, const McpManagerLimits& limits) noexcept;

// 0 applied, 1 stale, 2 rejected.
struct McpApplyResult {
  std::uint64_t desiredRevision = 0;
  std::uint64_t activeRevision = 0;
  std::uint64_t catalogGeneration = 0;
  std::uint8_t outcome = 0;
};

// A numbered configuration: stale below the desired revision, unchanged or carried over without
// contacting a server when its content equals the active one and the catalog covers it, rebuilt
// otherwise. Errors: InvalidConfig (the entries, or the same revision with other content),
// ReentrantControlCall, ResourceLimit, OutOfMemory. The manager is unchanged on every error.
[[nodiscard]] std::expected<McpApplyResult, Error> applyMcpServers(McpCatalogManager& manager, std::uint64_t revision,
                                                                   const McpServerDefinitions& entries) noexcept;

// Rebuilds the catalog from the current definitions and publishes it; the new generation.
// Errors: ReentrantControlCall, ResourceLimit, InvalidConfig, OutOfMemory.
[[nodiscard]] std::expected<std::uint64_t, Error> refreshMcpCatalogNow(McpCatalogManager& manager) noexcept;

// The current snapshot with one reference taken, and the revisions of the same moment.
struct McpCatalogReading {
  McpCatalogSnapshot* catalog = nullptr;
  std::uint64_t desiredRevision = 0;
  std::uint64_t activeRevision = 0;
  bool rejected = false;
};

// NotRefreshed before the first catalog; ResourceLimit when its reference count is full.
[[nodiscard]] std::expected<McpCatalogReading, Error> readMcpCatalog(McpCatalogManager& manager) noexcept;

// "mcp__" + namespace + "__" + 32 hex digits of the tool's digest under the server's identity.
[[nodiscard]] std::string mcpModelFacingName(std::string_view nameSpace, const Digest32& bindingIdentity,
                                             std::string_view toolName);

// The catalog fingerprint of a snapshot with no servers.
[[nodiscard]] Digest32 emptyMcpCatalogFingerprint() noexcept;

}  // namespace engine::mcp
