/*
 * Counts the users of a catalog snapshot and of the connectors behind it, and tears each down when
 * its last user lets go. Dropping the last snapshot reference walks the snapshot's servers, gives
 * back one hold per connector through the manager's list, then frees the snapshot. The snapshot
 * count is atomic; the hold counts and their list rely on the manager's lock.
 */
#include "engine/mcp/mcp_selection.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory_resource>
#include <string_view>
#include <utility>

#include "engine/support/logger.h"

namespace engine::mcp {

namespace {

// A count that went below zero or a hold that vanished means someone released what they never
// held; going on would destroy a connector under a live call, so the process stops.
[[noreturn]] void brokenInvariant(std::string_view what) noexcept {
  support::logCallSite("mcp.selection", support::LogLevel::Error, "broken invariant: {}", what);
  std::abort();
}

void freeSnapshot(McpCatalogSnapshot* snapshot) noexcept {
  // The resource pointer lives inside the snapshot, so it is read out before delete_object
  // destroys it. The snapshot must have come from this same resource, or from plain new when the
  // field is null.
  std::pmr::memory_resource* memory =
      snapshot->allocator != nullptr ? snapshot->allocator : std::pmr::new_delete_resource();
  std::pmr::polymorphic_allocator<McpCatalogSnapshot>(memory).delete_object(snapshot);
}

}  // namespace

std::expected<void, Error> acquireMcpCatalogSnapshot(McpCatalogSnapshot& snapshot) noexcept {
  const std::uint32_t previous = snapshot.references.fetch_add(1, std::memory_order_acq_rel);
  // fetch_add returns the old count: 1 means a live snapshot that now has 2, while the maximum has
  // just wrapped to 0 and the subtraction restores it.
  if (previous == 0 || previous == std::numeric_limits<std::uint32_t>::max()) {
    snapshot.references.fetch_sub(1, std::memory_order_acq_rel);
    return std::unexpected(Error::ResourceLimit);
  }
  return {};
}

void releaseMcpCatalogSnapshot(McpCatalogSnapshot* snapshot) noexcept {
  if (snapshot == nullptr) return;
  const std::uint32_t previous = snapshot->references.fetch_sub(1, std::memory_order_acq_rel);
  if (previous == 0) brokenInvariant("an MCP catalog snapshot released more often than held");
  if (previous != 1) return;
  if (snapshot->manager != nullptr) {
    McpManager& manager = *snapshot->manager;
    for (const McpServerEntry& server : snapshot->servers) {
      if (server.connector == nullptr) continue;
      // releaseMcpConnector unlocks and may reorder the list, so each server takes the lock afresh
      // and looks its hold up again.
      std::unique_lock locked(manager.lock);
      auto hold = std::find_if(manager.holds.begin(), manager.holds.end(),
                               [&](const McpConnectorHold& h) { return h.connector == server.connector; });
      if (hold == manager.holds.end()) brokenInvariant("a snapshot's connector without a hold");
      releaseMcpConnector(manager, locked, *hold);
    }
  }
  freeSnapshot(snapshot);
}

void releaseMcpConnector(McpManager& manager, std::unique_lock<std::mutex>& locked, McpConnectorHold& hold) noexcept {
  if (hold.count == 0) brokenInvariant("an MCP connector hold released more often than taken");
  if (--hold.count != 0) {
    locked.unlock();
    return;
  }
  McpConnector* connector = hold.connector;
  hold = std::move(manager.holds.back());  // the last element takes the freed place
  manager.holds.pop_back();
  // `close` is a supplied callback; run under this non-recursive mutex, it would deadlock if it
  // took the manager's lock.
  locked.unlock();
  destroyMcpConnector(connector);
}

void releaseMcpConnectorById(McpManager& manager, std::uint64_t key) noexcept {
  std::lock_guard locked(manager.lock);
  auto hold = std::find_if(manager.holds.begin(), manager.holds.end(),
                           [&](const McpConnectorHold& h) { return h.key == key; });
  // An unknown key is tolerated here, whereas a snapshot's connector without a hold ends the
  // process.
  if (hold == manager.holds.end()) return;
  if (hold->count == 0) brokenInvariant("an MCP connector hold released more often than taken");
  if (--hold->count != 0) return;
  *hold = std::move(manager.holds.back());
  manager.holds.pop_back();
}

void destroyMcpConnector(McpConnector* connector) noexcept {
  if (connector == nullptr) return;
  if (connector->started && connector->close) connector->close();
  delete connector;
}

}  // namespace engine::mcp
