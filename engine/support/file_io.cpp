// Divisions: path rule and descriptors; single calls; readFileAlloc; mkdirParents; errnoName and
// path texts; directory listing.
#include "engine/support/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "engine/support/logger.h"
#include "engine/support/utf16.h"

namespace engine::support {
namespace {

// 0 when a NUL-terminated path may be passed to the system, else the errno that refuses it.
int pathRuleError(const char* path) noexcept {
  if (path == nullptr) return EINVAL;
  const std::size_t len = ::strnlen(path, kMaxPathBytes + 1);
  if (len > kMaxPathBytes) return ENAMETOOLONG;
  if (!isValidUtf8({path, len})) return EINVAL;
  return 0;
}

// A counted path checked by the path rule and copied, NUL-terminated, into a buffer of the call.
// A NUL byte inside the path is refused: the system would silently use only the part before it.
class CPath {
 public:
  explicit CPath(std::string_view path) noexcept {
    if (path.size() > kMaxPathBytes) {
      error_ = ENAMETOOLONG;
    } else if (path.find('\0') != std::string_view::npos || !isValidUtf8(path)) {
      error_ = EINVAL;
    } else {
      std::memcpy(buffer_, path.data(), path.size());
      buffer_[path.size()] = '\0';
    }
  }
  [[nodiscard]] int error() const noexcept { return error_; }
  [[nodiscard]] const char* c_str() const noexcept { return buffer_; }

 private:
  int error_ = 0;
  char buffer_[kMaxPathBytes + 1];
};

int retryOnEintr(int (*call)(const char*, int, mode_t), const char* path, int flags, mode_t mode) noexcept {
  int fd;
  do {
    fd = call(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int openCall(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Path rule and descriptors

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() noexcept {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset(int fd) noexcept {
  // close(2) releases the descriptor even when it reports EINTR, so it is never retried.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int openPosix(const char* path, OpenFlags flags, mode_t mode) noexcept {
  if (const int err = pathRuleError(path); err != 0) {
    errno = err;
    return -1;
  }
  int sysFlags = O_CLOEXEC;
  switch (flags.access) {
    case OpenAccess::ReadOnly: sysFlags |= O_RDONLY; break;
    case OpenAccess::WriteOnly: sysFlags |= O_WRONLY; break;
    case OpenAccess::ReadWrite: sysFlags |= O_RDWR; break;
    default: errno = EINVAL; return -1;
  }
  if (flags.create) sysFlags |= O_CREAT;
  if (flags.truncate) sysFlags |= O_TRUNC;
  if (flags.append) sysFlags |= O_APPEND;
  if (flags.exclusive) sysFlags |= O_EXCL;
  if (flags.noFollow) sysFlags |= O_NOFOLLOW;
  return retryOnEintr(openCall, path, sysFlags, mode);
}

int openForRead(const char* path) noexcept {
  if (const int err = pathRuleError(path); err != 0) {
    errno = err;
    return -1;
  }
  const int fd = retryOnEintr(openCall, path, O_RDONLY | O_CLOEXEC, 0);
  if (fd >= 0) return fd;
  switch (errno) {
    case EACCES: case EPERM: case EBUSY: case ETXTBSY: case EAGAIN: errno = EACCES; break;
    case ENOENT: case ENOTDIR: errno = ENOENT; break;
    default: errno = EIO; break;
  }
  return -1;
}

bool isTransientOpenFailure(int err) noexcept {
  switch (err) {
    case ENOENT: case ENOTDIR: case EACCES: case EPERM: case EBUSY: case ETXTBSY: case EAGAIN:
      return true;
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------------------------
// Single calls

bool pathExists(const char* path) noexcept {
  if (pathRuleError(path) != 0) return false;
  struct stat st{};
  return ::lstat(path, &st) == 0;
}

std::expected<FileStat, Error> statPath(std::string_view path) noexcept {
  if (path.size() > kMaxCountedPathBytes) return std::unexpected(Error::PathTooLong);
  const CPath cpath(path);
  if (cpath.error() != 0) return std::unexpected(Error::StatFailed);
  struct stat st{};
  if (::stat(cpath.c_str(), &st) != 0) return std::unexpected(Error::StatFailed);
  FileStat result;
  result.mtimeNs = static_cast<Int128>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  result.size = static_cast<std::uint64_t>(st.st_size);
  return result;
}

std::expected<void, Error> deleteFile(const char* path) noexcept {
  if (pathRuleError(path) != 0) return std::unexpected(Error::UnlinkFailed);
  if (::unlink(path) == 0) return {};
  if (errno == ENOENT || errno == ENOTDIR) return std::unexpected(Error::NotFound);
  return std::unexpected(Error::UnlinkFailed);
}

int makeDir(const char* path, mode_t mode) noexcept {
  if (const int err = pathRuleError(path); err != 0) {
    errno = err;
    return -1;
  }
  return ::mkdir(path, mode);
}

int atomicReplaceFile(const char* source, const char* destination) noexcept {
  for (const char* path : {source, destination}) {
    if (const int err = pathRuleError(path); err != 0) {
      errno = err;
      return -1;
    }
  }
  if (::rename(source, destination) != 0) return -1;

  // rename(2) is atomic but not durable: until the directory entry reaches the disk, a crash can
  // bring back the old file (or, on some file systems, neither). Syncing the directory commits it.
  const std::string_view dest(destination);
  const std::size_t slash = dest.rfind('/');
  const std::string_view dir = slash == std::string_view::npos ? "." : slash == 0 ? "/" : dest.substr(0, slash);
  const CPath cdir(dir);
  UniqueFd dirFd(retryOnEintr(openCall, cdir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!dirFd.valid()) return -1;
  // EINVAL: this kind of directory cannot be synced at all, which is not a lost write.
  if (::fsync(dirFd.get()) != 0 && errno != EINVAL) return -1;
  return 0;
}

bool isSymlinkOrJunction(const char* path) noexcept {
  if (pathRuleError(path) != 0) return false;
  struct stat st{};
  return ::lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

// ---------------------------------------------------------------------------------------------
// readFileAlloc

namespace {

constexpr std::size_t kReadFileMaxPathBytes = 98301;
constexpr int kRetriesWhenPresent = 32;
constexpr int kRetriesWhenAbsent = 4;
constexpr auto kOpenRetrySleep = std::chrono::milliseconds(5);
constexpr std::size_t kReadChunk = 4096;

// Reads to the end; nothing on a read error.
std::optional<std::string> readAll(int fd) {
  std::string content;
  for (;;) {
    const std::size_t used = content.size();
    content.resize(used + kReadChunk);
    const ssize_t got = ::read(fd, content.data() + used, kReadChunk);
    if (got < 0) {
      if (errno == EINTR) {
        content.resize(used);
        continue;
      }
      return std::nullopt;
    }
    content.resize(used + static_cast<std::size_t>(got));
    if (got == 0) break;
  }
  content.shrink_to_fit();
  return content;
}

}  // namespace

std::optional<std::string> readFileAlloc(std::string_view path) {
  if (path.size() > kReadFileMaxPathBytes) return std::nullopt;
  const CPath cpath(path);
  if (cpath.error() != 0) return std::nullopt;

  // A file that exists but cannot be opened is most likely being replaced right now, so it gets
  // a longer grace than a file that is not there at all.
  const bool existed = pathExists(cpath.c_str());
  UniqueFd fd(openForRead(cpath.c_str()));
  int retries = 0;
  if (!fd.valid() && isTransientOpenFailure(errno)) {
    const int limit = existed ? kRetriesWhenPresent : kRetriesWhenAbsent;
    while (retries < limit) {
      std::this_thread::sleep_for(kOpenRetrySleep);
      ++retries;
      fd.reset(openForRead(cpath.c_str()));
      if (fd.valid() || !isTransientOpenFailure(errno)) break;
    }
  }
  if (retries > 0) {
    logCallSite("swarm", LogLevel::Warn, "readFileAlloc retried Linux open for {} ({} attempts)", path, retries);
  }
  if (!fd.valid()) return std::nullopt;
  try {
    return readAll(fd.get());
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

// ---------------------------------------------------------------------------------------------
// mkdirParents

namespace {

constexpr std::size_t kMkdirMaxPathBytes = 98302;

// 0 or the errno of creating one level.
int makeLevel(const MkdirOptions& options, std::string_view path) noexcept {
  const CPath cpath(path);
  if (cpath.error() != 0) return cpath.error();
  const auto make = options.makeDirForTesting != nullptr ? options.makeDirForTesting : &makeDir;
  return make(cpath.c_str(), options.mode) == 0 ? 0 : errno;
}

// A directory (a link to one counts) exists at the path.
bool isDirectory(std::string_view path) noexcept {
  const CPath cpath(path);
  struct stat st{};
  return cpath.error() == 0 && ::stat(cpath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::expected<void, Error> mkdirParents(std::string_view path, MkdirOptions options) {
  if (path.empty()) return {};
  if (path.size() > kMkdirMaxPathBytes) {
    logCallSite("fs", LogLevel::Warn, "mkdirParents: path too long (len={}): {}", path.size(), path);
    return std::unexpected(Error::PathTooLong);
  }
  if (isDirectory(path)) return {};

  // Every prefix that ends before a "/" is one level. Index 0 is skipped: a leading "/" is the
  // root, not a level.
  int midErrno = 0;
  for (std::size_t i = 1; i < path.size(); ++i) {
    if (path[i] != '/') continue;
    const std::string_view prefix = path.substr(0, i);
    const int err = makeLevel(options, prefix);
    if (err == 0 || err == EEXIST) continue;
    if (options.bestEffort) return {};
    if (midErrno == 0) {
      midErrno = err;
      logCallSite("fs", LogLevel::Warn, "mkdirParents: intermediate mkdir failed errno={}({}) at prefix={}",
                  errnoName(err), err, prefix);
    }
  }

  const int err = makeLevel(options, path);
  if (err == 0) return {};
  // An entry of that name that is not a directory is a failure like any other; one that is a
  // directory counts only when every level above it was there or made by this walk.
  if (err == EEXIST && isDirectory(path)) {
    if (midErrno == 0) return {};
    logCallSite("fs", LogLevel::Warn, "mkdirParents: final EEXIST but mid failed errno={}({}); not trusted: {}",
                errnoName(midErrno), midErrno, path);
    return std::unexpected(Error::MkdirFailed);
  }
  if (options.bestEffort) return {};
  logCallSite("fs", LogLevel::Warn, "mkdirParents: final mkdir failed errno={}({}) path={} (mid_failed={})",
              errnoName(err), err, path, midErrno != 0 ? "true" : "false");
  return std::unexpected(Error::MkdirFailed);
}

// ---------------------------------------------------------------------------------------------
// errnoName and path texts

std::string_view errnoName(int err) noexcept {
  if (err == 0) return "SUCCESS";
  const char* name = ::strerrorname_np(err);
  if (name == nullptr || name[0] != 'E') return "unnamed";
  return name + 1;
}

std::string joinPathParts(std::string_view a, std::string_view b, std::string_view c, std::string_view d) {
  std::string out;
  out.reserve(a.size() + b.size() + c.size() + d.size() + 3);
  bool first = true;
  for (const std::string_view part : {a, b, c, d}) {
    if (part.empty()) continue;
    if (first) {
      out.assign(part);
      first = false;
      continue;
    }
    while (!out.empty() && out.back() == '/') out.pop_back();
    const std::size_t skip = part.find_first_not_of('/');
    out.push_back('/');
    if (skip != std::string_view::npos) out.append(part.substr(skip));
  }
  return out;
}

std::string joinPathZ(std::string_view directory, std::string_view name) {
  std::string out;
  out.reserve(directory.size() + 1 + name.size());
  out.append(directory).push_back('/');
  out.append(name);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Directory listing

DirIterator& DirIterator::operator=(DirIterator&& other) noexcept {
  if (this != &other) {
    if (dir_ != nullptr) ::closedir(dir_);
    dir_ = other.dir_;
    other.dir_ = nullptr;
  }
  return *this;
}

DirIterator::~DirIterator() {
  if (dir_ != nullptr) ::closedir(dir_);
}

DirIterator openDirIterator(const char* path) noexcept {
  if (pathRuleError(path) != 0) return DirIterator();
  std::string_view view(path);
  while (!view.empty() && view.back() == '/') view.remove_suffix(1);
  if (view.empty()) view = "/";
  const CPath cpath(view);
  DIR* dir = ::opendir(cpath.c_str());
  return dir != nullptr ? DirIterator(dir) : DirIterator();
}

std::optional<DirEntry> nextDirEntry(DirIterator& it) noexcept {
  if (it.dir_ == nullptr) return std::nullopt;
  for (;;) {
    const dirent* entry = ::readdir(it.dir_);
    if (entry == nullptr) return std::nullopt;
    const std::string_view name(entry->d_name);
    if (!isValidUtf8(name)) continue;
    bool isDir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      // Some file systems do not fill in d_type; ask for the entry itself, not a link's target.
      struct stat st{};
      isDir = ::fstatat(::dirfd(it.dir_), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    return DirEntry{name, isDir};
  }
}

}  // namespace engine::support
