/*
 * Implements the IO operation table on POSIX and Linux calls, and a second table that counts calls
 * and injects failures before passing them on. Callers use an IoInterface, a table paired with its
 * context. posixStoreIo pairs the system table with a null context, because its functions here
 * keep no state; the forwarding table takes a FaultingIo as context, asks its hit method whether
 * to fail, and otherwise calls the interface it wraps. Errors come back as PlatformError and
 * results through pointers. writeAllAt and readAllAt build complete transfers on whichever table
 * they are given.
 */
#include "app/base/io.h"
#include "platform/thread/thread_name.h"

#include <dirent.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

namespace app {
namespace {

using ui::PosixPath;
using ui::platformErrorFromErrno;

// Declares a local and may return from the enclosing function, so it must stand as a statement of
// its own, never under an unbraced if. The local has to stay in scope until the system call has
// used its bytes.
#define APP_IO_PATH(p, text) \
  PosixPath p(text);         \
  if (!p.ok) return p.refusal

PlatformError posixOpenDirectoryAt(void*, int dir, Text name, int* fd) {
  APP_IO_PATH(p, name);
  for (;;) {
    const int got = ::openat(dir, p.bytes, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A signal can interrupt the open before it has done anything, so it is simply tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return platformErrorFromErrno(errno);
    *fd = got;
    return PlatformError::Success;
  }
}

PlatformError posixCreateDirectoryAt(void*, int dir, Text name) {
  APP_IO_PATH(p, name);
  // Mode 0700 keeps the folder to its owner. A name that already exists is an error (EEXIST), not
  // a success.
  if (::mkdirat(dir, p.bytes, 0700) != 0) return platformErrorFromErrno(errno);
  return PlatformError::Success;
}

PlatformError posixRemoveDirectoryAt(void*, int dir, Text name) {
  APP_IO_PATH(p, name);
  // AT_REMOVEDIR makes this an rmdir: a folder that still has entries is refused.
  if (::unlinkat(dir, p.bytes, AT_REMOVEDIR) != 0) return platformErrorFromErrno(errno);
  return PlatformError::Success;
}

PlatformError posixOpenAt(void*, int dir, Text name, std::uint32_t flags, int* fd) {
  APP_IO_PATH(p, name);
  int mode = O_CLOEXEC;
  // The access modes are alternatives, not bits to combine: on Linux O_RDONLY is 0, O_WRONLY 1 and
  // O_RDWR 2. With neither flag the file is opened for reading.
  if ((flags & ui::kIoRead) && (flags & ui::kIoWrite)) mode |= O_RDWR;
  else if (flags & ui::kIoWrite) mode |= O_WRONLY;
  else mode |= O_RDONLY;
  if (flags & ui::kIoCreate) mode |= O_CREAT;
  if (flags & ui::kIoAppend) mode |= O_APPEND;
  if (flags & ui::kIoTruncate) mode |= O_TRUNC;
  // O_EXCL has its meaning together with O_CREAT: the open fails when the name already exists.
  if (flags & ui::kIoExclusive) mode |= O_EXCL;
  // Guards the last part of the path only; links in the folders before it are still followed.
  if (flags & kIoNoFollow) mode |= O_NOFOLLOW;
  // Keeps the open itself from waiting, for example on a FIFO that has no writer.
  if (flags & kIoNonBlock) mode |= O_NONBLOCK;
  for (;;) {
    // The 0600 counts only when the call creates the file; an existing one keeps its mode.
    const int got = ::openat(dir, p.bytes, mode, 0600);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return platformErrorFromErrno(errno);
    *fd = got;
    return PlatformError::Success;
  }
}

PlatformError posixRenameNoReplaceAt(void*, int dir, Text from, Text to) {
  APP_IO_PATH(a, from);
  APP_IO_PATH(b, to);
  // The kernel checks the target and renames in one step. A stat followed by a plain rename would
  // leave a gap in which another process could create the target and lose it.
  if (::renameat2(dir, a.bytes, dir, b.bytes, RENAME_NOREPLACE) != 0) return platformErrorFromErrno(errno);
  return PlatformError::Success;
}

PlatformError posixRenameAt(void*, int dir, Text from, Text to) {
  APP_IO_PATH(a, from);
  APP_IO_PATH(b, to);
  // An existing target file is replaced atomically, so a reader finds either the old file or the
  // new one.
  if (::renameat(dir, a.bytes, dir, b.bytes) != 0) return platformErrorFromErrno(errno);
  return PlatformError::Success;
}

PlatformError posixDeleteAt(void*, int dir, Text name) {
  APP_IO_PATH(p, name);
  if (::unlinkat(dir, p.bytes, 0) != 0) return platformErrorFromErrno(errno);
  return PlatformError::Success;
}

// Links, pipes, sockets and devices all become other. The stats by name in this file don't follow
// links, so a link counts as itself and never as its target.
EntryKind kindOfMode(mode_t mode) noexcept {
  if (S_ISREG(mode)) return EntryKind::file;
  if (S_ISDIR(mode)) return EntryKind::directory;
  return EntryKind::other;
}

PlatformError posixStatAt(void*, int dir, Text name, EntryKind* kind, std::uint64_t* size) {
  APP_IO_PATH(p, name);
  struct stat st {};
  // For a link, the size reported is the length of its target's path, not the size of the target.
  if (::fstatat(dir, p.bytes, &st, AT_SYMLINK_NOFOLLOW) != 0) return platformErrorFromErrno(errno);
  *kind = kindOfMode(st.st_mode);
  *size = static_cast<std::uint64_t>(st.st_size);
  return PlatformError::Success;
}

// Shared by the stat on a handle and the stat by name, so their results can be compared field by
// field. Inode numbers repeat across file systems; only device and inode together identify a file.
// A program can set the modify time back, but not the change time.
void fillMetadata(const struct stat& st, EntryMetadata* out) noexcept {
  out->kind = kindOfMode(st.st_mode);
  out->size = static_cast<std::uint64_t>(st.st_size);
  out->inode = static_cast<std::uint64_t>(st.st_ino);
  out->changeSeconds = static_cast<std::int64_t>(st.st_ctim.tv_sec);
  out->changeNanoseconds = static_cast<std::int64_t>(st.st_ctim.tv_nsec);
  out->device = static_cast<std::uint64_t>(st.st_dev);
  out->modifySeconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  out->modifyNanoseconds = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
}

PlatformError posixStatHandle(void*, int fd, EntryMetadata* out) {
  struct stat st {};
  // Describes the file that was opened, even if its name has since been renamed or replaced.
  if (::fstat(fd, &st) != 0) return platformErrorFromErrno(errno);
  fillMetadata(st, out);
  return PlatformError::Success;
}

PlatformError posixStatEntryAt(void*, int dir, Text name, EntryMetadata* out) {
  APP_IO_PATH(p, name);
  struct stat st {};
  if (::fstatat(dir, p.bytes, &st, AT_SYMLINK_NOFOLLOW) != 0) return platformErrorFromErrno(errno);
  fillMetadata(st, out);
  return PlatformError::Success;
}

// Returns -1 with errno set, so a caller must read errno before it makes another call.
int openDirectoryNoFollow(int dir, const char* name) noexcept {
  for (;;) {
    const int got = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (got < 0 && errno == EINTR) continue;
    return got;
  }
}

PlatformError posixOpenDirectoryNoFollowAt(void*, int dir, Text name, int* fd) {
  APP_IO_PATH(p, name);
  const int got = openDirectoryNoFollow(dir, p.bytes);
  if (got < 0) return platformErrorFromErrno(errno);
  *fd = got;
  return PlatformError::Success;
}

// One level of the tree delete. The folder is opened with O_NOFOLLOW and its entries are taken
// by lstat, so a link swapped in for a folder is unlinked, never entered. Depth is bounded by
// the kernel's path limit on the names involved.
int deleteTreeEntry(int dir, const char* name) noexcept {
  struct stat st {};
  // An entry that is already gone counts as deleted, so a delete that stopped halfway can be run
  // again.
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dir, name, 0) != 0 && errno != ENOENT) return errno;
    return 0;
  }
  const int fd = openDirectoryNoFollow(dir, name);
  if (fd < 0) return errno == ENOENT ? 0 : errno;
  // On success the stream owns fd and closedir closes it; on failure fd is still ours to close.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    // Saved first, because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return e;
  }
  int result = 0;
  for (;;) {
    // readdir returns null both at the end and on failure. Only errno tells them apart, and it is
    // left alone at the end, so it must be zero beforehand.
    errno = 0;
    const dirent* entry = ::readdir(d);
    if (entry == nullptr) {
      if (errno != 0) result = errno;
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    // Names are resolved against the open folder, not a path, so renaming a parent meanwhile can't
    // redirect the delete. Each level keeps its descriptor open while the deeper ones run.
    result = deleteTreeEntry(::dirfd(d), entry->d_name);
    // The first failure ends the whole delete; what was removed before it stays removed.
    if (result != 0) break;
    // Entries were removed under the open stream; start over so none is skipped.
    ::rewinddir(d);
  }
  ::closedir(d);
  if (result != 0) return result;
  // Comes last because rmdir needs an empty folder. An entry added in the meantime makes it fail
  // with ENOTEMPTY.
  if (::unlinkat(dir, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
  return 0;
}

PlatformError posixDeleteTreeAt(void*, int dir, Text name) {
  APP_IO_PATH(p, name);
  const int e = deleteTreeEntry(dir, p.bytes);
  return e == 0 ? PlatformError::Success : platformErrorFromErrno(e);
}

PlatformError posixListAt(void*, int dir, void (*onEntry)(void*, Text, EntryKind), void* user) {
  // fdopendir takes over the descriptor it is given, so it gets its own duplicate.
  const int own = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return platformErrorFromErrno(errno);
  // The fresh open has its own read position, where a dup would share that of dir, so each listing
  // starts at the first entry.
  DIR* d = ::fdopendir(own);
  if (d == nullptr) {
    const int e = errno;
    ::close(own);
    return platformErrorFromErrno(e);
  }
  // Closed on every way out, also when a callback's exception (a refused block, say) passes
  // through here: the stream and its descriptor would stay open for the life of the process.
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{d};
  for (;;) {
    // Cleared on every round, since the callback or the fstatat below may have left a value
    // behind.
    errno = 0;
    const dirent* entry = ::readdir(d);
    if (entry == nullptr) break;
    const std::size_t n = std::strlen(entry->d_name);
    // Skips exactly "." and ".."; hidden names such as ".a" or "..." are reported.
    if ((n == 1 && entry->d_name[0] == '.') || (n == 2 && entry->d_name[0] == '.' && entry->d_name[1] == '.')) continue;
    // Stays other for links and for an entry whose type can't be found out.
    EntryKind kind = EntryKind::other;
    if (entry->d_type == DT_REG) {
      kind = EntryKind::file;
    } else if (entry->d_type == DT_DIR) {
      kind = EntryKind::directory;
    } else if (entry->d_type == DT_UNKNOWN) {
      // Some file systems leave the type out of the listing; ask without following links.
      struct stat st {};
      if (::fstatat(own, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) kind = kindOfMode(st.st_mode);
    }
    // The name points into the stream's buffer and may be overwritten by the next readdir; a
    // callback that keeps it must copy it.
    onEntry(user, Text(entry->d_name, n), kind);
  }
  const int e = errno;
  return e == 0 ? PlatformError::Success : platformErrorFromErrno(e);
}

PlatformError posixRealPath(void*, int fd, char* out, std::size_t capacity, std::size_t* length) {
  char link[64];
  // The fixed part has 14 characters and an int at most 11, so with the terminator 26 of the 64
  // bytes are enough.
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  // The kernel shows each descriptor's current path as a link here. readlink adds no terminating
  // zero, so the result is read by its length. A path of exactly capacity bytes is refused: 16
  // bytes of room take a path of up to 15.
  const ssize_t n = ::readlink(link, out, capacity);
  if (n < 0) return platformErrorFromErrno(errno);
  // readlink truncates silently: a result that fills the buffer may have been cut.
  if (static_cast<std::size_t>(n) >= capacity) return PlatformError::NoSpaceLeft;
  *length = static_cast<std::size_t>(n);
  return PlatformError::Success;
}

// Success does not mean the word changed: a wake, a timeout, a signal and a word that already
// differed all return it. Callers must load the word again and decide whether to keep waiting.
PlatformError posixFutexWait(void*, const std::atomic<std::uint32_t>* word, std::uint32_t expected,
                             std::int64_t timeoutNs, std::uint8_t* timedOut) {
  *timedOut = 0;
  timespec relative{};
  timespec* timeout = nullptr;
  // A negative timeout waits without limit. Otherwise it is relative and split in two:
  // 1,500,000,000 gives 1 second and 500,000,000 nanoseconds.
  if (timeoutNs >= 0) {
    relative.tv_sec = static_cast<time_t>(timeoutNs / 1'000'000'000);
    relative.tv_nsec = static_cast<long>(timeoutNs % 1'000'000'000);
    timeout = &relative;
  }
  // A std::atomic<std::uint32_t> is a plain 32-bit word here, which is what the kernel compares.
  const long r = ::syscall(SYS_futex, reinterpret_cast<const std::uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected,
                           timeout, nullptr, 0);
  if (r == 0) return PlatformError::Success;
  if (errno == ETIMEDOUT) {
    *timedOut = 1;
    return PlatformError::Success;
  }
  // EAGAIN means the word no longer held expected when the kernel compared it, which is what
  // prevents a lost wake.
  if (errno == EAGAIN || errno == EINTR) return PlatformError::Success;
  return platformErrorFromErrno(errno);
}

PlatformError posixFutexWake(void*, const std::atomic<std::uint32_t>* word, std::uint32_t count) {
  // The kernel takes a signed count, so 4,294,967,295 would arrive as -1; it is capped at
  // 2,147,483,647.
  const int n = count > static_cast<std::uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(count);
  // The private form must match the one in the wait; it finds waiters of this process only.
  if (::syscall(SYS_futex, reinterpret_cast<const std::uint32_t*>(word), FUTEX_WAKE_PRIVATE, n, nullptr, nullptr, 0) < 0) {
    return platformErrorFromErrno(errno);
  }
  return PlatformError::Success;
}

PlatformError posixMonotonicNs(void*, std::uint64_t* out) {
  timespec ts{};
  // This clock is not moved by changes to the wall time, so differences between readings are
  // meaningful but a single reading is no date.
  if (::clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return platformErrorFromErrno(errno);
  *out = static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
  return PlatformError::Success;
}

// Carries the function and its argument through the single pointer that pthread_create passes on.
struct ThreadStart {
  void (*fn)(void*);
  void* arg;
};

void* threadEntry(void* raw) {
  // Copied out and freed before the body runs, so the block isn't held for the life of the thread.
  const ThreadStart start = *static_cast<ThreadStart*>(raw);
  delete static_cast<ThreadStart*>(raw);
  platform::nameThisThread("orv-worker");  // the body may name itself more precisely
  start.fn(start.arg);
  return nullptr;
}

PlatformError posixThreadStart(void*, void (*fn)(void*), void* arg, std::uint64_t* thread) {
  auto* start = new (std::nothrow) ThreadStart{fn, arg};
  if (start == nullptr) return PlatformError::OutOfMemory;
  pthread_t handle{};
  // pthread_create returns its error and does not set errno.
  const int e = ::pthread_create(&handle, nullptr, threadEntry, start);
  if (e != 0) {
    // No thread started, so threadEntry will never free the block.
    delete start;
    // EAGAIN here means that the system lacks the resources for another thread, not that a retry
    // is due.
    return e == EAGAIN ? PlatformError::OutOfMemory : platformErrorFromErrno(e);
  }
  static_assert(sizeof(pthread_t) <= sizeof(std::uint64_t));
  *thread = static_cast<std::uint64_t>(handle);
  return PlatformError::Success;
}

PlatformError posixThreadJoin(void*, std::uint64_t thread) {
  // Every started thread is joinable and must be joined once; until then its resources are kept.
  const int e = ::pthread_join(static_cast<pthread_t>(thread), nullptr);
  return e == 0 ? PlatformError::Success : platformErrorFromErrno(e);
}

IoOperations makePosixTable() noexcept {
  IoOperations table{};
  // Copies the base part of the table from the ui layer; the assignments below fill in what this
  // type adds. An entry left out would stay null.
  static_cast<ui::IoOperations&>(table) = *ui::posixIo().operations;
  table.openDirectoryAt = posixOpenDirectoryAt;
  table.createDirectoryAt = posixCreateDirectoryAt;
  table.removeDirectoryAt = posixRemoveDirectoryAt;
  table.openAt = posixOpenAt;
  table.renameAt = posixRenameAt;
  table.renameNoReplaceAt = posixRenameNoReplaceAt;
  table.deleteAt = posixDeleteAt;
  table.statAt = posixStatAt;
  table.listAt = posixListAt;
  table.realPath = posixRealPath;
  table.futexWait = posixFutexWait;
  table.futexWake = posixFutexWake;
  table.monotonicNs = posixMonotonicNs;
  table.threadStart = posixThreadStart;
  table.threadJoin = posixThreadJoin;
  table.statHandle = posixStatHandle;
  table.openDirectoryNoFollowAt = posixOpenDirectoryNoFollowAt;
  table.deleteTreeAt = posixDeleteTreeAt;
  table.statEntryAt = posixStatEntryAt;
  return table;
}

// --- The forwarding table of FaultingIo ---

template <IoOp op, auto member, typename Fn>
struct Forward;

// Matches the member's function pointer type to recover its parameter list, so call has the very
// signature the table slot needs.
template <IoOp op, auto member, typename... A>
struct Forward<op, member, PlatformError (*)(void*, A...)> {
  static PlatformError call(void* ctx, A... args) {
    auto* self = static_cast<FaultingIo*>(ctx);
    PlatformError injected = PlatformError::Success;
    // An injected failure returns before the inner call: nothing is done and the caller's result
    // pointers are untouched.
    if (self->hit(op, &injected)) return injected;
    const IoInterface inner = self->inner();
    return (inner.operations->*member)(inner.context, args...);
  }
};

// One name supplies both the IoOp and the table member, so the two must be spelled alike.
#define APP_IO_FORWARD(base, name) \
  Forward<IoOp::name, &base::name, decltype(base::name)>::call

// A new operation needs a line here as well as in the system table, or its slot stays null.
IoOperations makeFaultingTable() noexcept {
  IoOperations t{};
  t.open = APP_IO_FORWARD(ui::IoOperations, open);
  t.pread = APP_IO_FORWARD(ui::IoOperations, pread);
  t.pwrite = APP_IO_FORWARD(ui::IoOperations, pwrite);
  t.size = APP_IO_FORWARD(ui::IoOperations, size);
  t.close = APP_IO_FORWARD(ui::IoOperations, close);
  t.fsync = APP_IO_FORWARD(ui::IoOperations, fsync);
  t.createDirectoryPath = APP_IO_FORWARD(ui::IoOperations, createDirectoryPath);
  t.writeFileWhole = APP_IO_FORWARD(ui::IoOperations, writeFileWhole);
  t.deleteFile = APP_IO_FORWARD(ui::IoOperations, deleteFile);
  t.rename = APP_IO_FORWARD(ui::IoOperations, rename);
  t.listDirectory = APP_IO_FORWARD(ui::IoOperations, listDirectory);
  t.randomBytes = APP_IO_FORWARD(ui::IoOperations, randomBytes);
  t.sleepNs = APP_IO_FORWARD(ui::IoOperations, sleepNs);
  t.openDirectoryAt = APP_IO_FORWARD(IoOperations, openDirectoryAt);
  t.createDirectoryAt = APP_IO_FORWARD(IoOperations, createDirectoryAt);
  t.removeDirectoryAt = APP_IO_FORWARD(IoOperations, removeDirectoryAt);
  t.openAt = APP_IO_FORWARD(IoOperations, openAt);
  t.renameAt = APP_IO_FORWARD(IoOperations, renameAt);
  t.renameNoReplaceAt = APP_IO_FORWARD(IoOperations, renameNoReplaceAt);
  t.deleteAt = APP_IO_FORWARD(IoOperations, deleteAt);
  t.statAt = APP_IO_FORWARD(IoOperations, statAt);
  t.listAt = APP_IO_FORWARD(IoOperations, listAt);
  t.realPath = APP_IO_FORWARD(IoOperations, realPath);
  t.futexWait = APP_IO_FORWARD(IoOperations, futexWait);
  t.futexWake = APP_IO_FORWARD(IoOperations, futexWake);
  t.monotonicNs = APP_IO_FORWARD(IoOperations, monotonicNs);
  t.threadStart = APP_IO_FORWARD(IoOperations, threadStart);
  t.threadJoin = APP_IO_FORWARD(IoOperations, threadJoin);
  t.statHandle = APP_IO_FORWARD(IoOperations, statHandle);
  t.openDirectoryNoFollowAt = APP_IO_FORWARD(IoOperations, openDirectoryNoFollowAt);
  t.deleteTreeAt = APP_IO_FORWARD(IoOperations, deleteTreeAt);
  t.statEntryAt = APP_IO_FORWARD(IoOperations, statEntryAt);
  return t;
}

}  // namespace

IoInterface posixStoreIo() noexcept {
  // Built once, on the first call, and kept until the program ends, so the pointer handed out
  // stays valid.
  static const IoOperations table = makePosixTable();
  return {nullptr, &table};
}

// A write may take only part of the bytes. For 10 bytes at offset 100 of which 4 are taken, the
// next call writes 6 at 104. Empty input succeeds without a call; after a failure, earlier parts
// stay written.
PlatformError writeAllAt(IoInterface io, int fd, Text bytes, std::uint64_t offset) noexcept {
  std::size_t done = 0;
  while (done < bytes.size) {
    std::size_t wrote = 0;
    const PlatformError e =
        io.operations->pwrite(io.context, fd, bytes.data + done, bytes.size - done, offset + done, &wrote);
    if (ui::failed(e)) return e;
    // Without this, a write that makes no progress would loop forever.
    if (wrote == 0) return PlatformError::IoFailed;
    done += wrote;
  }
  return PlatformError::Success;
}

PlatformError readAllAt(IoInterface io, int fd, void* buffer, std::size_t size, std::uint64_t offset) noexcept {
  char* bytes = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    std::size_t got = 0;
    const PlatformError e = io.operations->pread(io.context, fd, bytes + done, size - done, offset + done, &got);
    if (ui::failed(e)) return e;
    // Zero bytes read is the end of the file, so a file shorter than the range asked for is a
    // failure, not a short result.
    if (got == 0) return PlatformError::IoFailed;
    done += got;
  }
  return PlatformError::Success;
}

const IoOperations FaultingIo::kOperations = makeFaultingTable();

// Counts calls of op from now on, starting at 1. With nth 3 and times 2, calls 1 and 2 pass, 3 and
// 4 fail, and 5 passes again. An nth of 0 acts as 1. Only one fault is armed at a time; a new one
// replaces it.
void FaultingIo::arm(IoOp op, std::uint32_t nth, PlatformError error, std::uint32_t times) noexcept {
  error_ = error;
  kill_ = false;
  remaining_.store(nth);
  times_.store(times == 0 ? 1 : times);
  // Stored last because hit tests armed_ first: with nothing armed before, a thread that sees op
  // also sees the settings above.
  armed_.store(static_cast<int>(op));
}

void FaultingIo::armKill(IoOp op, std::uint32_t nth) noexcept {
  kill_ = true;
  remaining_.store(nth);
  times_.store(1);
  armed_.store(static_cast<int>(op));
}

std::uint64_t FaultingIo::totalCount() const noexcept {
  std::uint64_t total = 0;
  // The counters are read one by one, so calls running on other threads may be counted in part.
  for (const auto& c : counts_) total += c.load();
  return total;
}

void FaultingIo::resetCounts() noexcept {
  // An armed fault is left as it is, because its countdown is kept apart from these counters.
  for (auto& c : counts_) c.store(0);
}

bool FaultingIo::hit(IoOp op, PlatformError* error) noexcept {
  // Counted before the fault is decided, so calls that are made to fail are included.
  counts_[static_cast<int>(op)].fetch_add(1);
  if (armed_.load() != static_cast<int>(op)) return false;
  if (remaining_.load() > 1) {
    remaining_.fetch_sub(1);
    return false;
  }
  // The last planned failure disarms the fault; -1 matches no operation.
  if (times_.fetch_sub(1) == 1) armed_.store(-1);
  if (kill_) {
    // The crash point of a test: the process ends before the call, with nothing flushed.
    ::raise(SIGKILL);
  }
  *error = error_;
  return true;
}

}  // namespace app
