// The file side of the task history: "workbench-history.store" in the state root's "workbench"
// folder, read whole at start-up, replaced atomically by every save, replaced with a kept backup
// by the recovery commit, and tracked when a write's outcome could not be confirmed.
//
// Every file call goes through the store's IoInterface, relative to the folder handle, so a
// FaultingIo reaches each failure. A replace is: create a randomly named temporary, write all,
// fsync, close, rename over the store file, then open, fsync and close the store file and fsync
// the folder (on Linux a rename is durable only once its folder is flushed). A failure before the
// rename leaves the old file and no temporary (1, failed); a failure of that last flush leaves
// the new content in place but its durability unconfirmed (2, outcome unknown).
//
// The store keeps the bytes of its last replace whose flushes all succeeded. A replace of the
// same bytes, while the store file still has their size, finds them on disk and durable already
// and touches nothing (0). Any other outcome of a write, the tracked write's doubt and every
// rename over the store file forget them, so after any doubt the next replace writes again.
//
// The owner holds ".workbench-history.lock" in the folder before it makes the store, which keeps
// every other process out. The store has no lock of its own: callers never run two operations
// on one store at once. The pending fields live in memory only; a restart forgets them.
//
// At start-up a recovery commit cut between its two renames (the store file absent, exactly one
// ".workbench-history.recovery.<16 hex>.bak" and ".tmp" with the same digits) is rolled forward:
// its flushed temporary becomes the store file, the backup stays, and one warning is logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "app/base/errors.h"
#include "app/base/io.h"
#include "app/base/state_allocator.h"
#include "app/stores/history_frames.h"
#include "app/stores/workbench.h"
#include "platform/crypto/sha256.h"

namespace app {

inline constexpr std::string_view kHistoryStoreFileName = "workbench-history.store";
inline constexpr std::string_view kHistoryLockFileName = ".workbench-history.lock";

struct HistoryFileStore {
  IoInterface io;
  int folder = -1;  // the "workbench" folder, owned by whoever made the store
  const StateAllocator* allocator = &systemStateAllocator();
  platform::crypto::Sha256Digest pendingPreviousDigest{};
  std::uint8_t pendingPreviousExists = 0;
  platform::crypto::Sha256Digest pendingNewDigest{};
  std::uint8_t pendingOutcome = 0;
  // Why the last recovery commit refused to go on (empty: it did not refuse), for the page.
  char refusal[128] = {};
  std::uint8_t refusalLength = 0;
  // What the last fully flushed replace left under the store name; empty when unknown.
  std::string confirmed;
  // The writer thread that makes the plain writes (history_writer.h), or null. Every other
  // operation of the callbacks first waits for it to finish, so two never run at once.
  struct HistoryWriter* writer = nullptr;
  // The file a replace on the writer thread renamed its temporary over, held open from before
  // the rename until the writer has reported the outcome (-1: none). The rename then only takes
  // the old file's name; its blocks are given back when the writer closes it, outside the wait
  // of a caller that reports the change done.
  int replacedFile = -1;
  // The task records of the last save, for the next save's encode (UI thread only; the writer
  // thread never touches it).
  HistoryFrameCache frameCache;
};

// The whole file, in a block of the store's allocator; null and 0 for no history yet.
class HistoryBytes {
 public:
  HistoryBytes() = default;
  HistoryBytes(char* data, std::size_t size, const StateAllocator* allocator) noexcept
      : data_(data), size_(size), allocator_(allocator) {}
  HistoryBytes(HistoryBytes&& o) noexcept : data_(o.data_), size_(o.size_), allocator_(o.allocator_) { o.data_ = nullptr; }
  HistoryBytes& operator=(HistoryBytes&& o) noexcept;
  ~HistoryBytes() { reset(); }
  [[nodiscard]] const char* data() const noexcept { return data_; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] std::string_view view() const noexcept { return {data_, data_ == nullptr ? 0 : size_}; }
  void reset() noexcept;

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  const StateAllocator* allocator_ = nullptr;
};

// The start-up read. No bytes and no error when the file is absent and no recovery leftovers
// are present; ReadFailed when it is absent beside leftovers (or the folder cannot be listed), or
// cannot be opened, sized or read whole, or holds 0 bytes or more than 16 MiB; OutOfMemory.
[[nodiscard]] std::expected<HistoryBytes, Error> readWorkbenchHistoryBytes(HistoryFileStore& store) noexcept;
// The whole of an opened store file (1 to `limit` bytes, else `ReadFailed`) in a block of the
// allocator; the descriptor is closed on every path. The history and scheduled-task stores read
// their files through it.
[[nodiscard]] std::expected<HistoryBytes, Error> readOpenedStoreFile(IoInterface io, const StateAllocator* allocator,
                                                                     int fd, std::uint64_t limit) noexcept;

// True when a regular file named ".workbench-history.recovery." ... ".tmp" or ".bak" is present,
// or when the folder cannot be listed.
[[nodiscard]] bool historyLeftoversPresent(HistoryFileStore& store) noexcept;

// The plain replace: 0, WriteFailed or PersistenceOutcomeUnknown (also, touching nothing, while
// a tracked outcome is pending).
[[nodiscard]] std::expected<void, Error> replaceWorkbenchHistoryFile(HistoryFileStore& store, std::string_view bytes) noexcept;

// Closes the file the last replace held (replacedFile), if any. The writer thread calls it once
// a write's outcome is reported; a replace calls it first for one still held.
void releaseReplacedHistoryFile(HistoryFileStore& store) noexcept;

// The callbacks. A null store gives 1 (2 for resolve). The recovery commit never replaces a
// store file it cannot read: it refuses (1) with the reason in `refusal` and leaves the file.
[[nodiscard]] StoreWriteOutcome writeWorkbenchHistory(HistoryFileStore* store, const char* bytes, std::size_t length) noexcept;
[[nodiscard]] StoreWriteOutcome writeWorkbenchHistoryTracked(HistoryFileStore* store, const char* bytes,
                                                             std::size_t length) noexcept;
[[nodiscard]] StoreWriteOutcome resolveWorkbenchHistoryOutcome(HistoryFileStore* store, const char* bytes,
                                                               std::size_t length) noexcept;
[[nodiscard]] StoreWriteOutcome verifyWorkbenchHistoryFile(HistoryFileStore& store, std::string_view bytes) noexcept;
[[nodiscard]] StoreWriteOutcome commitRecoveredWorkbenchHistory(HistoryFileStore* store, const char* bytes,
                                                                std::size_t length) noexcept;

// Copies the bytes to ".workbench-history.recovery." + 16 hex digits of their SHA-256 + ".bak",
// through a plain temporary, flushed; the name goes to `name` (at least 64 bytes). Written
// without a write when a regular file of that name and size is already there.
[[nodiscard]] StoreWriteOutcome keepWorkbenchHistoryAside(HistoryFileStore* store, const char* bytes, std::size_t length,
                                                          char* name, std::uint8_t* nameLength) noexcept;

// The bytes of each regular ".workbench-history.recovery.<...>.bak" of the folder (1 byte to 16
// MiB; others and read failures are skipped), handed to `each`; the number handed over.
[[nodiscard]] std::size_t readWorkbenchHistoryBackups(HistoryFileStore* store, void* context,
                                                      void (*each)(void* context, const char* bytes,
                                                                   std::size_t length) noexcept) noexcept;

// Why the store file cannot be read as it stands, or empty when it can (or is absent): "the
// history file cannot be read: permission denied", "the history file is a folder", "... is a
// symbolic link", "... is not a regular file". Nothing is changed.
[[nodiscard]] std::string historyFileUnreadableReason(HistoryFileStore& store) noexcept;
// The same words for a store file of another name and store ("the <what> cannot be read: ...").
[[nodiscard]] std::string storeFileUnreadableReason(IoInterface io, int folder, std::string_view name,
                                                    std::string_view what) noexcept;
// The errno text of a platform error as the page shows it ("permission denied").
[[nodiscard]] std::string_view platformErrorText(PlatformError error) noexcept;

// Flush under the final name: open the file for writing, fsync, close, then fsync the folder.
[[nodiscard]] bool syncStoreFileByName(HistoryFileStore& store, std::string_view name) noexcept;
[[nodiscard]] bool syncWorkbenchHistoryFile(HistoryFileStore& store) noexcept;
// Renames `name` over the store file, then flushes it by name.
[[nodiscard]] bool restoreWorkbenchHistoryBackup(HistoryFileStore& store, std::string_view name) noexcept;

// The Workbench's block for a store (null: no store, startupReadFailed set).
[[nodiscard]] HistoryFileAccess historyFileAccessFor(HistoryFileStore* store) noexcept;

}  // namespace app
