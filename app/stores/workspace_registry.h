// The workspace registry's catalog slots: the Workbench's second row array
// (`workspaceCompanions`), one slot per present workspace row, matched by workspace id. A slot
// carries the workspace's id, epoch and an owned copy of its root, whether its catalog may be
// loaded (`enabled`: a manual, visible, available workspace) and whether it is automatic
// (`hold`).
//
// These calls change only the catalog slots, never a WorkspaceRow: the row's stored "visible"
// flag stays what the history or the user set, whatever the slot's `enabled` says.
//
// UI thread only; no locks. A catalog job of a slot runs elsewhere and shows here only as
// `jobInFlight`, which these calls read and never write.
//
//   auto root = copyWorkspaceRoot(*wb.allocator, row.canonicalRoot.view());
//   if (!root) return std::unexpected(root.error());
//   touchWorkspace(wb, {row.id, row.epoch, *root, enabled, row.automatic}, stateBudgetCallbacks(wb));
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "app/base/errors.h"
#include "app/stores/budget.h"
#include "app/stores/workbench.h"

namespace app {

// What `touchWorkspace` registers. `root` is a terminated copy (`root.size + 1` bytes) made with
// `allocator`; its ownership passes to the call.
struct WorkspaceTouch {
  std::uint64_t id = 0;
  std::uint64_t epoch = 0;
  ByteText root;
  const StateAllocator* allocator = nullptr;
  std::uint8_t enabled = 0;
  std::uint8_t hold = 0;
};

// A terminated copy of `root` in memory of `allocator`, for `WorkspaceTouch`. OutOfMemory when
// the allocation is refused.
[[nodiscard]] std::expected<ByteText, Error> copyWorkspaceRoot(const StateAllocator& allocator,
                                                               std::string_view root) noexcept;

// Whether workspace catalogs can be loaded at all: the composed skill service has its queue and
// lease provider, is not closing, has its source settings loaded and knows the home. False for a
// Workbench not made by composition.
[[nodiscard]] bool workspaceCatalogServiceAvailable(const Workbench& registry) noexcept;

// Frees a row's budget-charged texts (root, display name, display root, second root) and clears
// the row. A text that masking shortened is freed by the size of its block, so the budget gets
// back exactly what the text was charged.
void releaseWorkspaceRowTexts(Workbench& registry, WorkspaceRow& row) noexcept;

// Masks `secret` in the row's root as shown and its display name by the shrinking rule (each
// occurrence becomes at most three '*'), each text within its own block: the block and its
// charge stay, its capacity field keeps the block's size, and the bytes the shorter text no
// longer uses are cleared. The root the row is found by is not touched. Sets `redacted` when
// either text changed; true then. Allocates nothing and cannot fail.
bool maskWorkspaceRowShrinking(WorkspaceRow& row, std::string_view secret) noexcept;

// Registers or updates the catalog slot of a workspace:
// - a slot with the id, the same epoch and the same root bytes: the passed copy is freed and the
//   slot's `enabled` takes the new value (a change raises its revision and drops its catalog);
// - a slot with the id and another epoch or root: the slot takes the new root, epoch, enabled
//   and hold, its revision is raised and its catalog dropped (not loaded); a load is wanted
//   (`refreshDue`) when it is enabled and the catalog service is available;
// - no slot with the id: the first free slot is filled, nothing loaded and no load wanted yet.
// The request the catalog service may have made for the slot's old epoch, root or enabled value
// is the service's own to supersede: its record follows the row at its next pass.
// Dropped catalogs give their charged bytes back through `callbacks.adjustStateBudget`. With no
// free slot (the table holds one slot per workspace row, so only a caller's fault leads here)
// the copy is freed and nothing is registered.
void touchWorkspace(Workbench& registry, const WorkspaceTouch& workspace, const StateBudgetCallbacks& callbacks) noexcept;

// Follows a change of the row's visibility: the slot of `id` takes `enabled`. A change raises its
// revision and drops its catalog: an enabled slot is then not loaded, with a load wanted while the
// catalog service is available; a disabled one dropped, with no load wanted. The value it
// already has changes nothing. UnknownWorkspace when no present slot has the id,
// WorkspaceEpochMismatch when its epoch differs; nothing changes then.
[[nodiscard]] std::expected<void, Error> setWorkspaceVisible(Workbench& registry, std::uint64_t id,
                                                             std::uint64_t epoch, bool enabled,
                                                             const StateBudgetCallbacks& callbacks) noexcept;

// Drops the catalog slot of workspace `id`: its catalog's bytes are given back through the
// callbacks, its root freed and the slot cleared; 1. A slot with a catalog job in flight is left
// as it is: 0. No slot with the id: 1. The workspace row itself is the caller's to release.
[[nodiscard]] int removeWorkspaceEntry(Workbench& registry, std::uint64_t id,
                                       const StateBudgetCallbacks& callbacks) noexcept;

// The present catalog slot of workspace `id`, or null.
[[nodiscard]] const WorkspaceSkillSlot* findWorkspaceEntry(const Workbench& registry, std::uint64_t id) noexcept;

}  // namespace app
