#include "engine/support/replace_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <ctime>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>

#include "engine/support/clock.h"
#include "engine/support/file_io.h"
#include "engine/support/logger.h"
#include "platform/crypto/random.h"

namespace engine::support {
namespace {

constexpr std::string_view kTempMarker = ".quarniks-tmp-";
constexpr int kTempNameAttempts = 4;
// Stands for "the fault seam interrupted the replacement" among the errno values.
constexpr int kInterrupted = ECANCELED;

// The outcome of one step: a finished file, or the errno of the call that failed.
using Step = std::expected<ReplacedFile, int>;

struct FreeDeleter {
  void operator()(char* p) const noexcept { std::free(p); }
};

Step failWith(int err) { return std::unexpected(err != 0 ? err : EIO); }

// write(2) until every byte is written; 0 or an errno.
int writeAll(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

ReplacedFile describe(int fd, ReplaceMethod method, std::string targetPath) {
  ReplacedFile out;
  out.method = method;
  out.targetPath = std::move(targetPath);
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    out.device = st.st_dev;
    out.inode = st.st_ino;
    out.size = static_cast<std::uint64_t>(st.st_size);
    out.mtimeNs = static_cast<Int128>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  }
  return out;
}

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string_view baseNameOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string_view(path)
                                    : std::string_view(path).substr(slash + 1);
}

// Makes the rename durable: without a sync of the folder, a crash can bring back the old entry.
int syncFolder(const std::string& folder) noexcept {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return errno;
  if (::fsync(dir.get()) != 0) return errno;
  return 0;
}

// The file this call created, named through `path` (which may be a link that pointed nowhere),
// removed again after a failed write: a torn new file must not look like the caller's content.
// Only the entry that still is the written descriptor's inode is removed.
void removeCreated(const std::string& path, int fd) noexcept {
  std::unique_ptr<char, FreeDeleter> real(::realpath(path.c_str(), nullptr));
  if (!real) return;
  struct stat written {};
  struct stat named {};
  if (::fstat(fd, &written) != 0 || ::lstat(real.get(), &named) != 0) return;
  if (written.st_dev == named.st_dev && written.st_ino == named.st_ino) ::unlink(real.get());
}

// A new file: created with the caller's mode, written and synced. With exclusive false the
// create is still O_EXCL, so a file that appears meanwhile is not truncated here (EEXIST sends
// the caller back to the replacement path). A failed write or sync removes the file again.
Step createFile(const std::string& path, std::string_view bytes, mode_t mode, int extraFlags) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | extraFlags, mode));
  if (!fd.valid()) return failWith(errno);
  int err = writeAll(fd.get(), bytes);
  if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
  if (err != 0) {
    removeCreated(path, fd.get());
    return failWith(err);
  }
  std::string target = path;
  // Created through a link that pointed nowhere: name the file it made.
  if (std::unique_ptr<char, FreeDeleter> real(::realpath(path.c_str(), nullptr)); real) {
    target = real.get();
  }
  return describe(fd.get(), ReplaceMethod::Created, std::move(target));
}

bool hasExtendedAttributes(const std::string& path) noexcept {
  const ssize_t n = ::listxattr(path.c_str(), nullptr, 0);
  if (n > 0) return true;
  if (n == 0) return false;
  // A file system without attributes has none; any other failure counts as "has some", so the
  // rename is not trusted to keep them.
  return errno != ENOTSUP;
}

std::string tempSiblingName(const std::string& target) {
  std::array<std::uint8_t, 6> random{};
  if (!platform::crypto::randomBytes(random)) {
    // The kernel's random source failing is not a reason to lose a write: the clock still makes
    // a name that O_EXCL checks.
    const std::uint64_t t = nowMonotonicMs() ^ static_cast<std::uint64_t>(::getpid());
    for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<std::uint8_t>(t >> (8 * i));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = folderOf(target);
  name += '/';
  name += '.';
  name += baseNameOf(target);
  name += kTempMarker;
  for (const std::uint8_t b : random) {
    name += kHex[b >> 4];
    name += kHex[b & 0xF];
  }
  return name;
}

// A temp sibling of `base` by name: "." + base + kTempMarker + 12 lower-case hex digits.
bool isTempSiblingName(std::string_view name, std::string_view base) noexcept {
  constexpr std::size_t kHexDigits = 12;
  if (name.size() != 1 + base.size() + kTempMarker.size() + kHexDigits) return false;
  if (name.front() != '.' || name.substr(1, base.size()) != base ||
      name.substr(1 + base.size(), kTempMarker.size()) != kTempMarker) {
    return false;
  }
  for (const char c : name.substr(name.size() - kHexDigits)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Removes the temp siblings of the target that a writer killed between the link and the rename
// left behind: regular files of this user, by our naming pattern, last written more than
// kStaleTempSeconds ago. A younger one may belong to a replacement still in flight in another
// process, whose rename must not find its temp gone.
void removeStaleTempSiblings(const std::string& target) noexcept {
  constexpr std::int64_t kStaleTempSeconds = 60;
  UniqueFd folder(::open(folderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return;
  const int listFd = ::dup(folder.get());
  if (listFd < 0) return;
  DIR* dir = ::fdopendir(listFd);
  if (dir == nullptr) {
    ::close(listFd);
    return;
  }
  const std::string_view base = baseNameOf(target);
  const uid_t self = ::geteuid();
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  while (const struct dirent* entry = ::readdir(dir)) {
    if (!isTempSiblingName(entry->d_name, base)) continue;
    struct stat st {};
    if (::fstatat(folder.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != self) continue;
    if (now.tv_sec - st.st_mtim.tv_sec <= kStaleTempSeconds) continue;
    if (::unlinkat(folder.get(), entry->d_name, 0) == 0) {
      logCallSite("fs", LogLevel::Info, "replaceUserFile: removed stale temp {}/{}", folderOf(target), entry->d_name);
    }
  }
  ::closedir(dir);
}

enum class RenameStep : std::uint8_t { Done, UseInPlace };

struct RenameResult {
  RenameStep step = RenameStep::Done;
  ReplacedFile file;
};

// Removes the temp sibling on every way out unless it was renamed.
class TempGuard {
 public:
  TempGuard() = default;
  TempGuard(const TempGuard&) = delete;
  TempGuard& operator=(const TempGuard&) = delete;
  ~TempGuard() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  void watch(const std::string& path) { path_ = path; }
  void keep() noexcept { path_.clear(); }

 private:
  std::string path_;
};

// Gives the new file the target's owner, group and mode, writes the bytes and syncs them.
// False when the owner or mode cannot be given (the in-place write is then taken instead);
// an errno when the write or sync fails.
std::expected<bool, int> prepareTemp(int fd, const struct stat& st, std::string_view bytes) {
  // Owner and group first: a change of owner clears set-id bits, which the mode then restores.
  if (::fchown(fd, st.st_uid, st.st_gid) != 0) return false;
  if (::fchmod(fd, st.st_mode & 07777) != 0) return false;
  if (const int err = writeAll(fd, bytes); err != 0) return std::unexpected(err);
  if (::fsync(fd) != 0) return std::unexpected(errno);
  return true;
}

// Gives the written anonymous file a temp sibling's name. Through /proc/self/fd, which needs no
// privilege; with AT_EMPTY_PATH where /proc is not mounted (that needs CAP_DAC_READ_SEARCH).
// An errno when neither works.
std::expected<std::string, int> linkAnonymous(int fd, const std::string& target) {
  const std::string procPath = "/proc/self/fd/" + std::to_string(fd);
  int err = EEXIST;
  for (int attempt = 0; attempt < kTempNameAttempts && err == EEXIST; ++attempt) {
    std::string tempPath = tempSiblingName(target);
    if (::linkat(AT_FDCWD, procPath.c_str(), AT_FDCWD, tempPath.c_str(), AT_SYMLINK_FOLLOW) == 0) return tempPath;
    err = errno;
    if (err == ENOENT && ::linkat(fd, "", AT_FDCWD, tempPath.c_str(), AT_EMPTY_PATH) == 0) return tempPath;
    if (err == ENOENT) err = errno;
  }
  return std::unexpected(err);
}

// The new bytes in a file of the target's folder that has no name yet (O_TMPFILE): a writer
// killed before the link leaves nothing behind. The temp sibling's name exists only from the
// link to the rename. std::nullopt where the folder's file system refuses such files or the
// link cannot be made; the named temp below is taken then.
std::optional<std::expected<RenameResult, int>> writeAnonymousTemp(const std::string& target, const struct stat& st,
                                                                   std::string_view bytes, UniqueFd& fd,
                                                                   std::string& tempPath,
                                                                   const ReplaceOptions& options) {
  if (options.refuseAnonymousTempForTesting) return std::nullopt;
  fd.reset(::open(folderOf(target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::nullopt;
  auto prepared = prepareTemp(fd.get(), st, bytes);
  if (!prepared) return std::unexpected(prepared.error());
  if (!*prepared) return RenameResult{RenameStep::UseInPlace, {}};
  auto linked = linkAnonymous(fd.get(), target);
  if (!linked) {
    fd.reset();
    return std::nullopt;
  }
  tempPath = std::move(*linked);
  return RenameResult{RenameStep::Done, {}};
}

// Today's temp: a named sibling created with O_EXCL, removed again on every way out.
std::optional<std::expected<RenameResult, int>> writeNamedTemp(const std::string& target, const struct stat& st,
                                                               std::string_view bytes, UniqueFd& fd,
                                                               std::string& tempPath) {
  for (int attempt = 0; attempt < kTempNameAttempts && !fd.valid(); ++attempt) {
    tempPath = tempSiblingName(target);
    fd.reset(::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid() && errno != EEXIST) break;
  }
  // No temp (a folder that refuses new entries, names taken): the in-place write still works.
  if (!fd.valid()) {
    tempPath.clear();
    return RenameResult{RenameStep::UseInPlace, {}};
  }
  auto prepared = prepareTemp(fd.get(), st, bytes);
  if (!prepared) return std::unexpected(prepared.error());
  if (!*prepared) return RenameResult{RenameStep::UseInPlace, {}};
  return RenameResult{RenameStep::Done, {}};
}

std::expected<RenameResult, int> replaceByRename(const std::string& target, const struct stat& st,
                                                 std::string_view bytes,
                                                 const ReplaceOptions& options) {
  removeStaleTempSiblings(target);
  std::string tempPath;
  UniqueFd fd;
  // The guard removes the temp sibling's name, once there is one, unless it was renamed.
  TempGuard guard;
  auto written = writeAnonymousTemp(target, st, bytes, fd, tempPath, options);
  if (!written) written = writeNamedTemp(target, st, bytes, fd, tempPath);
  guard.watch(tempPath);
  if (!*written || (*written)->step == RenameStep::UseInPlace) return std::move(*written);

  if (options.beforeRenameForTesting && !options.beforeRenameForTesting(tempPath)) {
    return std::unexpected(kInterrupted);
  }
  if (::rename(tempPath.c_str(), target.c_str()) != 0) return std::unexpected(errno);
  guard.keep();
  RenameResult done{RenameStep::Done, describe(fd.get(), ReplaceMethod::Renamed, target)};
  if (const int err = syncFolder(folderOf(target)); err != 0) return std::unexpected(err);
  return done;
}

// Overwrites from the start and then cuts to the new length, so the file is never empty on
// the way; the old inode, its links and attributes stay.
Step writeInPlace(const std::string& target, std::string_view bytes) {
  // O_NONBLOCK: a pipe without a reader fails at once instead of stalling the caller; it does
  // not change writes to regular files.
  UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return failWith(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failWith(errno);
  if (const int err = writeAll(fd.get(), bytes); err != 0) return failWith(err);
  if (S_ISREG(st.st_mode)) {
    if (::ftruncate(fd.get(), static_cast<off_t>(bytes.size())) != 0) return failWith(errno);
    if (::fsync(fd.get()) != 0) return failWith(errno);
  }
  return describe(fd.get(), ReplaceMethod::InPlace, target);
}

Step replaceExisting(const std::string& path, std::string_view bytes, const ReplaceOptions& options,
                     const struct stat& linkStat) {
  std::string target = path;
  if (S_ISLNK(linkStat.st_mode)) {
    std::unique_ptr<char, FreeDeleter> real(::realpath(path.c_str(), nullptr));
    if (!real) {
      // A link to nothing: the file it names is created through it, and the link stays.
      if (errno == ENOENT) return createFile(path, bytes, options.createMode, O_TRUNC);
      return failWith(errno);
    }
    target = real.get();
  }
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return failWith(errno);

  const std::string folder = folderOf(target);
  ReplaceTargetFacts facts;
  facts.mode = st.st_mode;
  facts.links = st.st_nlink;
  facts.owner = st.st_uid;
  facts.effectiveUser = ::geteuid();
  facts.folderWritable = ::access(folder.c_str(), W_OK | X_OK) == 0;
  facts.hasExtendedAttributes = S_ISREG(st.st_mode) && hasExtendedAttributes(target);
  if (replaceByRenameAllowed(facts)) {
    auto renamed = replaceByRename(target, st, bytes, options);
    if (!renamed) return std::unexpected(renamed.error());
    if (renamed->step == RenameStep::Done) return std::move(renamed->file);
  }
  return writeInPlace(target, bytes);
}

Step replaceOrCreate(const std::string& path, std::string_view bytes, const ReplaceOptions& options) {
  if (options.exclusive) return createFile(path, bytes, options.createMode, O_EXCL);
  // Two rounds: a file that appears between the look and the create is replaced, not truncated.
  for (int round = 0; round < 2; ++round) {
    struct stat linkStat {};
    if (::lstat(path.c_str(), &linkStat) != 0) {
      if (errno != ENOENT) return failWith(errno);
      Step created = createFile(path, bytes, options.createMode, O_EXCL);
      if (created || created.error() != EEXIST || round == 1) return created;
      continue;
    }
    return replaceExisting(path, bytes, options, linkStat);
  }
  return failWith(EEXIST);
}

}  // namespace

bool replaceByRenameAllowed(const ReplaceTargetFacts& facts) noexcept {
  if (!S_ISREG(facts.mode)) return false;
  if (facts.links != 1) return false;
  if (facts.hasExtendedAttributes) return false;
  if (!facts.folderWritable) return false;
  return facts.effectiveUser == 0 || facts.effectiveUser == facts.owner;
}

std::expected<ReplacedFile, Error> replaceUserFile(std::string_view path, std::string_view bytes,
                                                   const ReplaceOptions& options) {
  if (path.size() >= kMaxPathBytes) return std::unexpected(Error::PathTooLong);
  if (path.empty() || path.find('\0') != std::string_view::npos) {
    logCallSite("fs", LogLevel::Warn, "replaceUserFile: unusable path (len={})", path.size());
    return std::unexpected(Error::WriteFailed);
  }
  try {
    const std::string owned(path);
    Step result = replaceOrCreate(owned, bytes, options);
    if (result) return std::move(*result);
    const int err = result.error();
    if (err == ENOMEM) return std::unexpected(Error::OutOfMemory);
    if (err == kInterrupted) {
      logCallSite("fs", LogLevel::Warn, "replaceUserFile: interrupted before rename: {}", owned);
    } else {
      logCallSite("fs", LogLevel::Warn, "replaceUserFile: write failed errno={}({}) path={}", err,
                  errnoName(err), owned);
    }
    errno = err;
    return std::unexpected(Error::WriteFailed);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace engine::support
