// The I/O interface of the application's stores: the UI layer's `ui::IoInterface`, extended
// with what a store needs to work inside one folder.
//
// `app::IoOperations` is `ui::IoOperations` with more entries after the inherited ones, so an
// `app::IoInterface` hands its `ui()` view to any framework code that wants the plain interface.
// The added calls work relative to an open folder (openat and friends), which keeps a store
// bound to the folder it opened even if a path component is renamed under it. The table also
// carries what a store's worker needs: futex wait and wake, the monotonic clock, threads.
//
// posixStoreIo() is the real table: every descriptor O_CLOEXEC, files created 0600, folders
// 0700, EINTR retried. FaultingIo wraps any table and makes the nth use of one chosen call
// fail with a chosen error or kill the process right there (SIGKILL, nothing flushed), so
// tests reach each error path, and each crash point, over real files. It also counts every call.
//
// Names passed to the *At calls are single path components or relative paths; a name longer
// than 4,095 bytes answers NoSpaceLeft, and a name holding a zero byte InvalidName. Errors follow
// ui/runtime/io_interface.h. The calls keep no state and may be used from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "ui/runtime/io_interface.h"
#include "ui/runtime/platform_error.h"
#include "ui/runtime/platform_types.h"

namespace app {

using ui::PlatformError;
using ui::Text;

// What a directory entry or a name is; a symbolic link is never followed, so it is `other`.
enum class EntryKind : std::uint8_t { other = 0, file = 1, directory = 2 };

// Flags of openAt beyond ui::IoOpenFlags.
inline constexpr std::uint32_t kIoNoFollow = 1u << 16;  // O_NOFOLLOW: a final symbolic link is refused
inline constexpr std::uint32_t kIoNonBlock = 1u << 17;  // O_NONBLOCK: a FIFO opens without waiting for a writer

// What fstat(2) says of an open descriptor; inode and change time together identify one version
// of a file (a rename over it or a rewrite changes them).
struct EntryMetadata {
  EntryKind kind = EntryKind::other;
  std::uint64_t size = 0;
  std::uint64_t inode = 0;
  std::int64_t changeSeconds = 0;
  std::int64_t changeNanoseconds = 0;
  std::uint64_t device = 0;  // with the inode, which file this is
  std::int64_t modifySeconds = 0;  // the content's modification time
  std::int64_t modifyNanoseconds = 0;
};

// The folder-relative calls; a `dir` of kIoCurrentDirectory resolves relative to the working
// folder (an absolute name works with either).
inline constexpr int kIoCurrentDirectory = -100;  // AT_FDCWD

struct IoOperations : ui::IoOperations {
  // Opens a folder for the *At calls (O_DIRECTORY, read only); close it with `close`.
  PlatformError (*openDirectoryAt)(void* ctx, int dir, Text name, int* fd);
  // Creates one folder (0700); AlreadyExists when the name exists.
  PlatformError (*createDirectoryAt)(void* ctx, int dir, Text name);
  PlatformError (*removeDirectoryAt)(void* ctx, int dir, Text name);
  // Opens a file in the folder; flags as ui::IoOpenFlags (kIoCreate | kIoExclusive for an
  // exclusive create).
  PlatformError (*openAt)(void* ctx, int dir, Text name, std::uint32_t flags, int* fd);
  // renameat(2): replaces an existing file of the new name in one step.
  PlatformError (*renameAt)(void* ctx, int dir, Text from, Text to);
  PlatformError (*deleteAt)(void* ctx, int dir, Text name);
  // The kind and byte size of a name, without following a final symbolic link.
  PlatformError (*statAt)(void* ctx, int dir, Text name, EntryKind* kind, std::uint64_t* size);
  // Calls onEntry for each entry of the folder but "." and "..".
  PlatformError (*listAt)(void* ctx, int dir, void (*onEntry)(void* user, Text name, EntryKind kind), void* user);
  // The final path of an open descriptor (read from /proc/self/fd); NoSpaceLeft when it does
  // not fit the capacity.
  PlatformError (*realPath)(void* ctx, int fd, char* out, std::size_t capacity, std::size_t* length);

  // futex(2) on a 32-bit word shared by the threads of this process. Returns at once when the
  // word does not hold `expected`; otherwise sleeps until a wake, a signal or the timeout
  // (timeoutNs < 0: none). Success in every one of those cases; *timedOut says which. Callers
  // re-check their word in a loop, as spurious returns are allowed.
  PlatformError (*futexWait)(void* ctx, const std::atomic<std::uint32_t>* word, std::uint32_t expected,
                             std::int64_t timeoutNs, std::uint8_t* timedOut);
  // Wakes at most `count` waiters of the word.
  PlatformError (*futexWake)(void* ctx, const std::atomic<std::uint32_t>* word, std::uint32_t count);
  // CLOCK_MONOTONIC in nanoseconds.
  PlatformError (*monotonicNs)(void* ctx, std::uint64_t* out);
  // Starts a joinable thread running fn(arg); *thread is its handle for threadJoin.
  PlatformError (*threadStart)(void* ctx, void (*fn)(void* arg), void* arg, std::uint64_t* thread);
  // Waits, without a time limit, for the thread to end and releases its handle.
  PlatformError (*threadJoin)(void* ctx, std::uint64_t thread);
  // renameat2(RENAME_NOREPLACE): AlreadyExists, and nothing renamed, when the new name exists.
  PlatformError (*renameNoReplaceAt)(void* ctx, int dir, Text from, Text to);
  // The metadata of an open descriptor.
  PlatformError (*statHandle)(void* ctx, int fd, EntryMetadata* out);
  // Opens a folder like openDirectoryAt, but a final symbolic link is refused, not followed.
  PlatformError (*openDirectoryNoFollowAt)(void* ctx, int dir, Text name, int* fd);
  // Deletes the name and, for a folder, everything below it. No symbolic link is followed (a
  // link is deleted as an entry), and a name that is already missing, at any depth, counts as
  // deleted.
  PlatformError (*deleteTreeAt)(void* ctx, int dir, Text name);
  // The metadata of a name in the folder, without following a final symbolic link (a link is
  // `other`): what statHandle would say of it, looked up by name.
  PlatformError (*statEntryAt)(void* ctx, int dir, Text name, EntryMetadata* out);
};

struct IoInterface {
  void* context = nullptr;
  const IoOperations* operations = nullptr;

  // The plain interface of the UI layer over the same table.
  [[nodiscard]] ui::IoInterface ui() const noexcept { return {context, operations}; }
};

// The POSIX implementation; its context is unused.
[[nodiscard]] IoInterface posixStoreIo() noexcept;

// Writes all bytes at the offset, repeating partial writes; a write of 0 bytes is IoFailed.
[[nodiscard]] PlatformError writeAllAt(IoInterface io, int fd, Text bytes, std::uint64_t offset) noexcept;
// Reads exactly `size` bytes at `offset`, in as many preads as it takes; the file ending first
// is `IoFailed`.
[[nodiscard]] PlatformError readAllAt(IoInterface io, int fd, void* buffer, std::size_t size, std::uint64_t offset) noexcept;

// Every call of the table, for FaultingIo.
enum class IoOp : std::uint8_t {
  open, pread, pwrite, size, close, fsync, createDirectoryPath, writeFileWhole, deleteFile, rename,
  listDirectory, randomBytes, sleepNs,
  openDirectoryAt, createDirectoryAt, removeDirectoryAt, openAt, renameAt, deleteAt, statAt, listAt, realPath,
  futexWait, futexWake, monotonicNs, threadStart, threadJoin, renameNoReplaceAt,
  statHandle, openDirectoryNoFollowAt, deleteTreeAt, statEntryAt,
  count
};

// The fault-injecting layer. arm() chooses one call: its nth use from now (1 = the next) and the
// `times - 1` uses after it fail with the error; armKill() makes the process die by SIGKILL at
// the nth use, before the call is made. One call is armed at a time; arming again replaces it.
// Counts are kept for every call.
class FaultingIo {
 public:
  explicit FaultingIo(IoInterface inner) noexcept : inner_(inner) {}
  FaultingIo(const FaultingIo&) = delete;
  FaultingIo& operator=(const FaultingIo&) = delete;

  void arm(IoOp op, std::uint32_t nth, PlatformError error = PlatformError::IoFailed, std::uint32_t times = 1) noexcept;
  void armKill(IoOp op, std::uint32_t nth) noexcept;
  void disarm() noexcept { armed_.store(-1); }

  // Uses of the call since construction (or resetCounts), failed ones included.
  [[nodiscard]] std::uint64_t count(IoOp op) const noexcept { return counts_[static_cast<int>(op)].load(); }
  [[nodiscard]] std::uint64_t totalCount() const noexcept;
  void resetCounts() noexcept;

  [[nodiscard]] IoInterface io() noexcept { return {this, &kOperations}; }
  [[nodiscard]] IoInterface inner() const noexcept { return inner_; }

  // Counts one use of the call; true when this use fails (kills do not return). Internal to the
  // forwarding table.
  bool hit(IoOp op, PlatformError* error) noexcept;

 private:
  static const IoOperations kOperations;
  IoInterface inner_;
  std::atomic<int> armed_{-1};
  std::atomic<std::uint32_t> remaining_{0};
  std::atomic<std::uint32_t> times_{0};
  PlatformError error_ = PlatformError::IoFailed;
  bool kill_ = false;
  std::atomic<std::uint64_t> counts_[static_cast<int>(IoOp::count)] = {};
};

}  // namespace app
