// The engine's file and directory helpers: the only place where engine code touches the file
// system directly.
//
// Paths are UTF-8 byte strings with "/" separators. Every helper applies one path rule before any
// system call: a path of 32768 bytes or more fails with errno ENAMETOOLONG, a path that is not
// valid UTF-8 (or, for the counted helpers, holds a NUL byte) fails with EINVAL. Helpers taking
// `const char*` want a NUL-terminated path; the others take a counted std::string_view.
//
// Results follow the C style where callers expect it (a descriptor or -1, 0 or -1, with errno set
// by the failing call) and engine errors elsewhere. errno values and the numbers in log lines are
// Linux's own.
//
// Four helpers carry decisions of their own:
// - readFileAlloc retries transient open failures (5 ms apart) and logs that it did;
// - mkdirParents does not trust a final EEXIST after an intermediate level failed;
// - atomicReplaceFile is rename(2) plus an fsync of the destination's directory;
// - statPath reports the modification time in nanoseconds since 1970 (links followed).
// Only readFileAlloc and mkdirParents log. Nothing here keeps state: every helper may be called
// from any thread. No helper allocates on the heap except readFileAlloc (the content), the path
// joins (the result) and toWideZ.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <dirent.h>

#include "engine/support/errors.h"
#include "engine/support/int128.h"

namespace engine::support {

// The longest path, in bytes, that the helpers pass to the system.
inline constexpr std::size_t kMaxPathBytes = 32767;
// The longest path statPath and mkdirParents look at before refusing it as PathTooLong.
inline constexpr std::size_t kMaxCountedPathBytes = 98302;

// ---------------------------------------------------------------------------------------------
// Descriptors

// Owns one file descriptor and closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
  // Gives up ownership without closing.
  [[nodiscard]] int release() noexcept;
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

enum class OpenAccess : std::uint8_t { ReadOnly = 0, WriteOnly = 1, ReadWrite = 2 };

// Options of openPosix. Every descriptor is opened with O_CLOEXEC.
struct OpenFlags {
  OpenAccess access = OpenAccess::ReadOnly;
  bool create = false;     // O_CREAT; the mode applies only to a file created here
  bool truncate = false;   // O_TRUNC
  bool append = false;     // O_APPEND
  bool exclusive = false;  // O_EXCL
  bool noFollow = false;   // O_NOFOLLOW: a path that is a symbolic link fails with ELOOP
};

// A descriptor, or -1 with errno. The caller closes it (UniqueFd).
[[nodiscard]] int openPosix(const char* path, OpenFlags flags, mode_t mode = 0644) noexcept;

// Opens an existing file read-only. A descriptor, or -1 with errno reduced to three values:
// EACCES (EACCES, EPERM, EBUSY, ETXTBSY, EAGAIN: refused now, possibly not later), ENOENT
// (ENOENT, ENOTDIR: nothing there) or EIO (anything else); ENAMETOOLONG or EINVAL for a path the
// path rule refuses.
[[nodiscard]] int openForRead(const char* path) noexcept;

// True for the errno values of an open that may succeed when tried again shortly: nothing there
// yet (ENOENT, ENOTDIR) or refused for the moment (EACCES, EPERM, EBUSY, ETXTBSY, EAGAIN).
[[nodiscard]] bool isTransientOpenFailure(int err) noexcept;

// ---------------------------------------------------------------------------------------------
// Single file-system calls

// True when an entry of any kind exists at the path; a symbolic link counts as itself, even
// when its target is missing (lstat).
[[nodiscard]] bool pathExists(const char* path) noexcept;

struct FileStat {
  Int128 mtimeNs = 0;      // last modification, nanoseconds since 1970-01-01 UTC
  std::uint64_t size = 0;  // bytes
};

// The modification time and size of what the path names, links followed (stat). PathTooLong
// for a path longer than kMaxCountedPathBytes; StatFailed when the path rule refuses the path or
// the system cannot stat it.
[[nodiscard]] std::expected<FileStat, Error> statPath(std::string_view path) noexcept;

// Removes one file (not a directory). NotFound when nothing is there (ENOENT, ENOTDIR);
// UnlinkFailed for every other failure, path rule failures included.
[[nodiscard]] std::expected<void, Error> deleteFile(const char* path) noexcept;

// Creates one directory: 0, or -1 with errno (EEXIST when an entry of that name exists).
[[nodiscard]] int makeDir(const char* path, mode_t mode = 0777) noexcept;

// Renames source over destination in one step (a link is moved itself, not its target;
// directories allowed), then fsyncs the destination's directory so the rename survives a crash.
// Others holding the old destination open keep reading the old file. 0, or -1 with errno; -1
// also when the directory sync fails, since the replacement is then not known to be durable.
// Both paths must lie on one file system (EXDEV otherwise).
[[nodiscard]] int atomicReplaceFile(const char* source, const char* destination) noexcept;

// True only for a symbolic link (lstat). Bind mounts are not links and give false; a missing
// path or one the path rule refuses gives false. Tree walkers use it never to descend into a
// link.
[[nodiscard]] bool isSymlinkOrJunction(const char* path) noexcept;

// ---------------------------------------------------------------------------------------------
// Operations with decisions of their own

// The whole content of a file, or nothing (no file, a path longer than 98301 bytes, a failed
// read, out of memory). An open that fails transiently is retried every 5 ms: up to 32 times
// when the path existed at the start (a file being replaced), 4 times when it did not. When it
// retried at all it logs one WARN line, module "swarm", with the number of retries.
[[nodiscard]] std::optional<std::string> readFileAlloc(std::string_view path);

struct MkdirOptions {
  // True: a level that cannot be created ends the call with success and no log line.
  bool bestEffort = false;
  // Mode of each directory created (the umask applies).
  mode_t mode = 0777;
  // Replaces makeDir for every level; a seam for tests that need a level to fail.
  int (*makeDirForTesting)(const char* path, mode_t mode) = nullptr;
};

// Creates the directory and every missing parent. An empty or existing path succeeds at once.
// PathTooLong (logged) for a path of 98303 bytes or more; MkdirFailed (logged) when the final
// level cannot be created, and also when it exists but an intermediate level failed, since the
// entry found then was not made by this walk and is not trusted.
[[nodiscard]] std::expected<void, Error> mkdirParents(std::string_view path, MkdirOptions options = {});

// The errno value's name without the leading "E" ("NOENT"); "SUCCESS" for 0, "unnamed" for a
// value the C library has no name for.
[[nodiscard]] std::string_view errnoName(int err) noexcept;

// ---------------------------------------------------------------------------------------------
// Path texts

// Joins the non-empty parts with "/". At each seam, separators on both sides collapse into one,
// so no "/" is doubled there; a leading "/" of the first part and a trailing one of the last
// part stay. ("\" is an ordinary byte in Linux names and is not a separator.)
[[nodiscard]] std::string joinPathParts(std::string_view a, std::string_view b, std::string_view c = {},
                                        std::string_view d = {});

// directory + "/" + name, nothing collapsed.
[[nodiscard]] std::string joinPathZ(std::string_view directory, std::string_view name);

// ---------------------------------------------------------------------------------------------
// Directory listing
//
//   DirIterator it = openDirIterator(path);
//   if (!it.valid()) return ...;                // missing or unreadable directory
//   while (auto entry = nextDirEntry(it)) use(entry->name, entry->isDirectory);

struct DirEntry {
  std::string_view name;  // valid until the next nextDirEntry call or the iterator's end
  bool isDirectory = false;  // a link is not a directory, whatever it points to
};

// A listing in progress; closes its directory on destruction. Move-only.
class DirIterator {
 public:
  DirIterator() noexcept = default;
  DirIterator(DirIterator&& other) noexcept : dir_(other.dir_) { other.dir_ = nullptr; }
  DirIterator& operator=(DirIterator&& other) noexcept;
  DirIterator(const DirIterator&) = delete;
  DirIterator& operator=(const DirIterator&) = delete;
  ~DirIterator();

  // False when the directory could not be opened; such an iterator yields nothing.
  [[nodiscard]] bool valid() const noexcept { return dir_ != nullptr; }

 private:
  friend DirIterator openDirIterator(const char* path) noexcept;
  friend std::optional<DirEntry> nextDirEntry(DirIterator& it) noexcept;
  explicit DirIterator(DIR* dir) noexcept : dir_(dir) {}
  DIR* dir_ = nullptr;
};

// Starts listing a directory. Trailing "/" are ignored; a path of nothing but separators, or an
// empty one, lists "/". An invalid iterator when the path rule refuses the path or the directory
// cannot be opened.
[[nodiscard]] DirIterator openDirIterator(const char* path) noexcept;

// The next entry, "." and ".." included, in the order the system gives; none at the end or after
// a read error. Names that are not valid UTF-8 are skipped.
[[nodiscard]] std::optional<DirEntry> nextDirEntry(DirIterator& it) noexcept;

}  // namespace engine::support
