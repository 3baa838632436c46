// Loading "workbench-history.store" into an empty Workbench: the frame scan (history_frames.h),
// then the assembly of what the scan accepted.
//
// The loader loses nothing intact: a record it cannot restore stays byte for byte as a
// KeptHistoryFrame that every save writes back; a task frame that cannot be trusted leaves a
// removed-task record; identity counters never fall below an id any frame header has used.
// Every such event marks the history "degraded" (historyHealth 2) instead of failing the load.
//
// Fatal results: TaskStoreEmpty, TaskStoreTooLarge, TaskStoreCorrupt (no frame at all, or a
// removed-task entry that fails its re-check), TaskIdentityExhausted, OutOfMemory. After one of
// them rows already filled stay in the Workbench; the caller discards them
// (history_discard.h).
//
// Visible manual workspaces are checked on disk through `io`: the root must open as a folder
// whose final path (/proc/self/fd) equals the stored root byte for byte, else the workspace is
// restored with availability 2. Hidden manual workspaces get 2 without any disk access. Each
// restored workspace is registered with its catalog slot (workspace_registry.h), enabled only
// when it is manual, visible and available; its stored "visible" flag is kept as it was.
//
// Tasks are restored into TaskSlots (history_restore.h); one whose workspace could not be
// restored (the budget ran out) is kept whole as a KeptHistoryFrame beside it. A task that only
// the lenient reading accepts (it has keys this version does not know) keeps its stored bytes
// as a RetainedTaskPayload with the SHA-256 of the record it encodes to after the load: a save writes
// those bytes while the task still encodes to that record, and its new record once it changed.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "app/base/errors.h"
#include "app/base/io.h"
#include "app/stores/history_records.h"
#include "app/stores/workbench.h"

namespace app {

struct HistoryLoadOptions {
  IoInterface io = posixStoreIo();  // for the availability check of manual workspaces
};

[[nodiscard]] std::expected<void, Error> readWorkbenchHistory(Workbench& workbench, std::string_view input,
                                                              const HistoryLoadOptions& options = {}) noexcept;

// After a read that lost bytes (the damage record's `lost`): names in the damage record each task
// that a kept copy of the history (`backup`, frames as the store writes them) holds and the loaded
// history lacks, with its title when readable, after the tasks already named; past
// kHistoryDamageNotes they are counted in `moreTasks`. A task of the copy that is present, or
// already named or counted (`counted`, shared by the copies of one start-up), is skipped; an
// unreadable copy adds nothing.
struct HistoryBackupCount {
  std::vector<std::uint64_t> counted;  // the tasks counted in `moreTasks`
};
void noteTasksOnlyInHistoryBackup(Workbench& workbench, std::string_view backup, HistoryBackupCount& counted) noexcept;

// The decoded header record; `hasApprovalMode` is 0 when it was null or absent.
struct HistoryHeaderRecord {
  ByteText defaultPermissionProfile;
  ByteText defaultApprovalMode;
  std::uint8_t hasApprovalMode = 0;
  std::uint64_t nextWorkspaceId = 0;
  std::uint64_t nextWorkspaceRecentOrder = 0;
  std::uint64_t nextTaskId = 0;
  std::uint64_t nextTaskRecentOrder = 0;
};

class HistoryArena;

// The record readers of kinds 1, 2 and 4. The header skips unknown keys; the other two refuse
// them (UnknownField). Texts are copied into the arena.
[[nodiscard]] std::expected<HistoryHeaderRecord, Error> readHistoryHeader(HistoryArena& arena,
                                                                          std::string_view payload) noexcept;
[[nodiscard]] std::expected<HistoryWorkspaceRecord, Error> readWorkspaceRecord(HistoryArena& arena,
                                                                               std::string_view payload) noexcept;
[[nodiscard]] std::expected<RemovedTaskRecord, Error> readRemovedTask(HistoryArena& arena,
                                                                      std::string_view payload) noexcept;

// The removed-task entries a read gathers during the frame scan, before the assembly copies
// them into the Workbench, and the number of removed-task records it turned away.
struct ScannedRemovedTasks {
  std::vector<RemovedTaskRecord> entries;  // reasons borrow the caller's text
  std::uint64_t rejected = 0;
};

// Notes a task frame that cannot be trusted: nothing when the id or the recent order is 0; with
// 1,024 entries already only one more rejected record is counted; otherwise the entry is
// appended. `reason` must outlive the list. OutOfMemory is its only error.
[[nodiscard]] std::expected<void, Error> recordDamagedTask(ScannedRemovedTasks& list, std::uint64_t taskId,
                                                           std::uint64_t recentOrder, std::string_view reason) noexcept;

// Copies a raw frame's payload into the Workbench's own storage and appends it to the kept
// frames, which every save writes back unchanged. OutOfMemory leaves the list as it was.
[[nodiscard]] std::expected<void, Error> keepHistoryFrame(Workbench& workbench, std::uint64_t entityId,
                                                          std::uint64_t recentOrder, std::string_view payload,
                                                          bool isWorkspace) noexcept;

// Frees every kept frame's payload and empties the list.
void freeKeptHistoryFrames(Workbench& workbench) noexcept;
// Frees every removed-task reason and empties the list.
void freeRemovedTasks(Workbench& workbench) noexcept;

}  // namespace app
