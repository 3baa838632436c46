// The file side of the scheduled-task store: "scheduled-tasks.json" in the state root's
// "workbench" folder (the history store's folder), loaded whole at start-up, replaced atomically
// by every commit of the list, and replaced by the recovery command through a small journal.
//
// The bytes are opaque here: 1 byte to 256 KiB. Every file call goes through the store's
// IoInterface relative to the folder handle, so a FaultingIo reaches each failure.
//
// Plain write: ".scheduled-tasks.<id>.tmp" created exclusively, written, flushed, renamed over the
// file, then flushed under its final name (with its folder). No journal: a cut plain write leaves
// at most its temporary, which nothing reads and nothing removes.
//
// Recovery commit, one random id for all of its names:
//   ".scheduled-tasks.recovery.<id>.tmp"        the new bytes, flushed
//   ".scheduled-tasks.recovery.<id>.pending"    an empty marker: a commit is under way
//   ".scheduled-tasks.recovery.<id>.bak"        the old file, moved aside
//   ".scheduled-tasks.recovery.<id>.quarantine" the old file, kept for good
// A marker left by a cut commit makes every later start-up load fail, whatever the file holds,
// until the next recovery commit's clean-up removes it. The old content is never deleted: it
// ends as a quarantine file, at once or through the next commit's clean-up of a ".bak".
//
// Results are StoreWriteOutcome: 0 written, 1 failed (the file state from before the call
// stands), 2 outcome unknown. The store has no lock: the single-instance rule of start-up keeps
// other processes out and the scheduled-task store calls one operation at a time (UI thread).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "app/base/errors.h"
#include "app/base/io.h"
#include "app/base/state_allocator.h"
#include "app/stores/history_file_store.h"
#include "app/stores/workbench.h"

namespace app {

inline constexpr std::string_view kScheduledTasksFileName = "scheduled-tasks.json";
inline constexpr std::size_t kScheduledTasksFileLimit = 262'144;
// Leftovers of earlier recoveries one commit quarantines or deletes before it gives up.
inline constexpr std::uint32_t kScheduledTasksLeftoverLimit = 1'024;
inline constexpr std::size_t kScheduledTasksNameCapacity = 96;

struct ScheduledTasksFileStore {
  IoInterface io;
  int folder = -1;  // the "workbench" folder, owned by whoever made the store
  const StateAllocator* allocator = &systemStateAllocator();
  // Why the last recovery commit refused to go on (empty: it did not refuse): a store file it
  // cannot read, or a folder in its place, is never moved or replaced.
  char refusal[128] = {};
  std::uint8_t refusalLength = 0;
};

// The block through which the scheduled-task store reaches its file.
struct ScheduledTasksFileAccess {
  ScheduledTasksFileStore* store = nullptr;
  const char* startupBytes = nullptr;
  std::size_t startupLength = 0;
  StoreWriteOutcome (*write)(ScheduledTasksFileStore*, const char*, std::size_t) = nullptr;
  StoreWriteOutcome (*commitRecovered)(ScheduledTasksFileStore*, const char*, std::size_t) = nullptr;
  std::uint8_t available = 0;          // 1 when store is set; check before calling a callback
  std::uint8_t startupReadFailed = 0;  // 1 when there is no store or the start-up load failed
};

// The start-up load. No bytes and no error when the file is absent; ReadFailed when the folder
// cannot be listed, a ".pending" marker is present (the file is then not opened), the file
// cannot be opened, sized or read whole, or holds 0 or more than 262,144 bytes; OutOfMemory.
[[nodiscard]] std::expected<HistoryBytes, Error> loadScheduledTasksFile(ScheduledTasksFileStore& store) noexcept;

// The two callbacks; a null store gives 1.
[[nodiscard]] StoreWriteOutcome writeScheduledTasksFile(ScheduledTasksFileStore* store, const char* bytes,
                                                        std::size_t length) noexcept;
[[nodiscard]] StoreWriteOutcome commitRecoveredScheduledTasks(ScheduledTasksFileStore* store, const char* bytes,
                                                              std::size_t length) noexcept;

// Flushes "scheduled-tasks.json" under its name (open for writing, fsync, close, fsync folder).
[[nodiscard]] bool syncScheduledTasksFile(ScheduledTasksFileStore& store) noexcept;
// Renames `name` over "scheduled-tasks.json", then flushes it by name.
[[nodiscard]] bool restoreScheduledTasksBackup(ScheduledTasksFileStore& store, std::string_view name) noexcept;

// ".scheduled-tasks.recovery." + id + ".pending" into out; NoSpaceLeft when it does not fit.
[[nodiscard]] std::expected<std::size_t, Error> formatScheduledTasksPendingName(char* out, std::size_t capacity,
                                                                                const char id[16]) noexcept;

// The 16 digits of a recovery name with the suffix (either case, as written), or none.
[[nodiscard]] std::optional<std::array<char, 16>> parseScheduledTasksRecoveryName(std::string_view name,
                                                                                  std::string_view suffix) noexcept;

// The first regular file of the folder listing whose name matches with the suffix, copied into
// out (96 bytes); its length, none, or ReadFailed when the folder cannot be listed.
[[nodiscard]] std::expected<std::optional<std::size_t>, Error> findScheduledTasksRecoveryFile(
    ScheduledTasksFileStore& store, std::string_view suffix, char out[kScheduledTasksNameCapacity]) noexcept;

// The block for a store and its start-up load (null store: nothing available, read failed).
[[nodiscard]] ScheduledTasksFileAccess scheduledTasksFileAccessFor(ScheduledTasksFileStore* store,
                                                                   const HistoryBytes* startupBytes,
                                                                   bool startupReadFailed) noexcept;

}  // namespace app
