// Cross-process lock files: mutual exclusion for a file that several threads or processes update
// (mailboxes, task lists, task graphs, the knowledge-graph store).
//
// The lock of a file is a second file beside it, the guarded path + ".lock". Holding the lock
// means having created that file (O_CREAT|O_EXCL); it holds the holder's stamp, "<pid> <ms since
// 1970>". The lock is held by existence, not by an open descriptor, so a holder that crashes
// leaves it behind: a lock file not written for longer than LockOptions::staleAfterMs is stale
// and is taken over through a claim file, named from the stale lock's modification time and
// size, so that of several contenders that saw the same stale lock only one removes it.
//
// Guarantees and limits:
// - Exclusion rests only on exclusive creates; there is no in-process lock, so threads of one
//   process that also need exclusion among themselves use the same lock file like any process.
// - A holder must finish well within staleAfterMs, or another contender may take its lock over.
// - fileLockAcquire may block for the whole wait budget (about 9.7 s with the default options,
//   about 52 s with kKnowledgeGraphLockOptions). A free lock costs one exclusive create, one
//   short write and one close; its release costs one unlink.
//
//   auto lock = fileLockAcquire(mailboxPath);
//   if (!lock) return std::unexpected(lock.error());
//   ... read, modify, write the mailbox ...
//   fileLockRelease(*lock);   // or let the handle go out of scope
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "engine/support/errors.h"
#include "engine/support/int128.h"

namespace engine::support {

// Fixed per guarded store: every process that guards the same file must use the same options.
struct LockOptions {
  // A lock or claim file older than this (by its modification time) is stale.
  Int128 staleAfterMs = 10000;
  // The first wait between attempts; each later wait doubles, up to maxSleepMs. Waits above 3 ms
  // are spread by up to a quarter either way.
  std::uint64_t initialSleepMs = 5;
  std::uint64_t maxSleepMs = 100;
  // Waits allowed before giving up with LockBusy.
  std::uint32_t maxAttempts = 100;
};

// The options of the knowledge-graph store, whose guarded operations take longer.
inline constexpr LockOptions kKnowledgeGraphLockOptions{45000, 5, 100, 520};

// A held lock. Move-only; releases the lock when destroyed while still held.
class LockHandle {
 public:
  LockHandle() noexcept = default;
  LockHandle(LockHandle&& other) noexcept;
  LockHandle& operator=(LockHandle&& other) noexcept;
  LockHandle(const LockHandle&) = delete;
  LockHandle& operator=(const LockHandle&) = delete;
  ~LockHandle();

  // The lock file's path; empty once released.
  [[nodiscard]] const std::string& lockPath() const noexcept { return lockPath_; }
  [[nodiscard]] bool held() const noexcept { return !lockPath_.empty(); }

 private:
  friend std::expected<LockHandle, Error> fileLockAcquire(std::string_view, const LockOptions&);
  friend void fileLockRelease(LockHandle&) noexcept;
  std::string lockPath_;
};

// Takes the lock of guardedPath, waiting and taking over a stale lock as needed. Errors:
// PathTooLong (the lock and claim paths would be longer than the file helpers accept), NoParentDir
// (the guarded path's directory does not exist; returned at once), LockBusy (the budget ran out;
// logged with the holder's pid and the lock's age), OutOfMemory.
[[nodiscard]] std::expected<LockHandle, Error> fileLockAcquire(std::string_view guardedPath,
                                                               const LockOptions& options = {});

// Deletes the lock file and clears the handle. A released handle is left alone. A lock file that
// cannot be deleted after 21 attempts about 2 ms apart is logged and left to become stale; the
// handle is cleared in every case.
void fileLockRelease(LockHandle& handle) noexcept;

// Creates the file exclusively (mode 0644), writes the holder stamp in one write, closes it.
// Returns whether the create succeeded; on false, errno says why. A failed or short write of
// the stamp is not reported: the file still counts as held until it is stale.
[[nodiscard]] bool writeLockStamp(const char* path) noexcept;

}  // namespace engine::support
