// Automatic workspaces: a task created without a chosen workspace, and every scheduled run, gets
// a new empty folder directly under the automatic workspace root, registered as a new automatic
// workspace row named "Automatic workspace" (a scheduled run's is named after its task and time).
// An existing automatic workspace is never reused.
//
// The folder is named by 16 lowercase hexadecimal digits from 8 random bytes of the I/O
// interface (a taken name draws again, eight times at most). Linux: the folder's real path is
// read from its open descriptor and must begin with the root text byte for byte (names are
// case-sensitive, only "/" separates) and end in the folder's name; it must begin with "/".
//
// A failure of the root itself (random source, folder creation, open or real path) closes and
// clears the held root, marks it failed and raises the Workbench revision. Every failure leaves
// no new row and no new folder. UI thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "app/base/errors.h"
#include "app/stores/workbench.h"

namespace app {

struct AutomaticWorkspaceResult {
  std::uint64_t rowIndex = 0;
  std::uint64_t workspaceId = 0;
  std::uint8_t created = 0;
  std::uint16_t error = 0;
};

// True while a workspace row is free and fewer present automatic rows than the Workbench's
// automatic limit exist: room for one more automatic workspace.
[[nodiscard]] bool hasAutomaticWorkspaceRoom(const Workbench& workbench) noexcept;

// A new folder and row, registered; its created-folder entry is left present for the caller.
// Errors: WorkspaceIdentityUntrusted, WorkspaceUnavailable, WorkspaceCapacity, InvalidWorkspace,
// WorkspaceIdentityExhausted, OutOfMemory or a text copy's error.
// The row is named `displayName`, or "Automatic workspace" when it is empty.
[[nodiscard]] AutomaticWorkspaceResult ensureAutomaticWorkspace(Workbench& workbench,
                                                                std::string_view displayName = {}) noexcept;

// Removes the folder of a created-folder entry, with what was put in it, under the root handle
// (no link followed), and frees the entry's path when it owns it; the entry is cleared.
void removeCreatedDirectory(Workbench& workbench, CreatedFolderEntry& entry) noexcept;

// Undoes a workspace made for a new task: its registration and row go (texts refunded to the
// budget) and its created folder is removed.
void rollbackCreatedWorkspace(Workbench& workbench, std::uint64_t rowIndex) noexcept;

// Keeps the folder: frees the entry's path and clears it.
void keepCreatedDirectory(CreatedFolderEntry& entry) noexcept;

// A read-only view of a row: its texts point into the row (the second root empty unless the row
// has one), nothing is owned; present is set.
struct WorkspaceRowView {
  std::uint64_t workspaceId = 0;
  std::uint64_t owningTask = 0;
  std::uint64_t epoch = 0;
  std::string_view root;
  std::string_view displayRoot;
  std::string_view displayName;
  std::string_view secondRoot;
  std::uint8_t hasSecondRoot = 0;
  std::uint64_t recentOrder = 0;
  std::uint8_t present = 0;
  std::uint8_t redacted = 0;
  std::uint8_t removalState = 0;
  std::uint8_t usable = 0;
  std::uint8_t pendingRemoval = 0;
};
[[nodiscard]] WorkspaceRowView viewWorkspaceRow(const WorkspaceRow& row) noexcept;

// The first present row whose root equals `root` byte for byte.
[[nodiscard]] WorkspaceRow* findWorkspaceByRoot(Workbench& workbench, std::string_view root) noexcept;

}  // namespace app
