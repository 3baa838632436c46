/*
 * Turns Linux directory and file calls into values that carry either a result or an Error. Names
 * inside a directory pass through entryName and opens through openAt, which share the checks, the
 * retry and the errno mapping. Descriptors come back in owning handles, so an early return closes
 * what was opened. A listing is started with listDirectory and then advanced by nextEntry, whose
 * names are views into the DIR's own buffer.
 */
#include "engine/skills/skill_file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace engine::skills {
namespace {

// Names travel as counted texts; the system wants NUL-terminated ones. A name holding a NUL
// or a "/" cannot name one entry of a directory.
std::expected<std::string, Error> entryName(std::string_view name, Error onBadName) {
  // An embedded NUL would cut the C string short, so "a\0b" would open "a"; a "/" would let one
  // name walk through several directories.
  if (name.empty() || name.find('\0') != std::string_view::npos || name.find('/') != std::string_view::npos)
    return std::unexpected(onBadName);
  return std::string(name);
}

Error errnoError(int err, Error otherwise) noexcept {
  if (err == ENOENT) return Error::FileNotFound;
  if (err == ENOMEM) return Error::OutOfMemory;
  return otherwise;
}

EntryKind kindOfMode(mode_t mode) noexcept {
  if (S_ISDIR(mode)) return EntryKind::Directory;
  if (S_ISREG(mode)) return EntryKind::RegularFile;
  if (S_ISLNK(mode)) return EntryKind::SymbolicLink;
  return EntryKind::Other;
}

EntryKind kindOfDirent(unsigned char type) noexcept {
  switch (type) {
    case DT_DIR: return EntryKind::Directory;
    case DT_REG: return EntryKind::RegularFile;
    case DT_LNK: return EntryKind::SymbolicLink;
    case DT_UNKNOWN: return EntryKind::NotGiven;
    default: return EntryKind::Other;
  }
}

Int128 nanoseconds(const struct timespec& t) noexcept {
  // The cast comes before the product, so the multiplication runs in 128 bits; 1 s and 5 ns give
  // 1000000005.
  return static_cast<Int128>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

NodeStat fromStat(const struct stat& st) noexcept {
  NodeStat s;
  s.kind = kindOfMode(st.st_mode);
  // A negative size would turn into a huge number in the unsigned cast, so it counts as 0.
  s.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  s.device = static_cast<std::uint64_t>(st.st_dev);
  s.inode = static_cast<std::uint64_t>(st.st_ino);
  s.modifiedNs = nanoseconds(st.st_mtim);
  s.changedNs = nanoseconds(st.st_ctim);
  return s;
}

std::expected<support::UniqueFd, Error> openAt(int dirFd, const char* name, int flags) {
  int fd = -1;
  do {
    // EINTR means a signal broke in before the open finished, so the same call is simply made
    // again; other errors leave the loop with errno intact.
    fd = ::openat(dirFd, name, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errnoError(errno, Error::OpenFailed));
  return support::UniqueFd(fd);
}

}  // namespace

bool sameKindIdentityAndTimes(const NodeStat& a, const NodeStat& b) noexcept {
  return a.kind == b.kind && a.device == b.device && a.inode == b.inode && a.modifiedNs == b.modifiedNs &&
         a.changedNs == b.changedNs;
}

DirectoryListing& DirectoryListing::operator=(DirectoryListing&& other) noexcept {
  // The listing held so far is closed first, or its DIR would leak, and clearing the other's
  // pointer leaves exactly one owner. The self check keeps a self-move from closing the DIR it is
  // about to keep.
  if (this != &other) {
    if (dir_ != nullptr) ::closedir(dir_);
    dir_ = other.dir_;
    other.dir_ = nullptr;
  }
  return *this;
}

DirectoryListing::~DirectoryListing() {
  if (dir_ != nullptr) ::closedir(dir_);
}

std::expected<support::UniqueFd, Error> SkillFileSystem::openRoot(std::string_view absolutePath) {
  if (absolutePath.empty() || absolutePath.front() != '/' || absolutePath.find('\0') != std::string_view::npos)
    return std::unexpected(Error::OpenFailed);
  const std::string path(absolutePath);
  return openAt(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY);
}

std::expected<support::UniqueFd, Error> SkillFileSystem::openDirectoryAt(int dirFd, std::string_view name) {
  auto z = entryName(name, Error::OpenFailed);
  if (!z) return std::unexpected(z.error());
  return openAt(dirFd, z->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
}

std::expected<support::UniqueFd, Error> SkillFileSystem::openFileAt(int dirFd, std::string_view name) {
  auto z = entryName(name, Error::OpenFailed);
  if (!z) return std::unexpected(z.error());
  // A successful open does not prove a regular file: a FIFO or a directory opens too, so the
  // caller has to check the kind with statHandle.
  return openAt(dirFd, z->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
}

std::expected<NodeStat, Error> SkillFileSystem::statHandle(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errnoError(errno, Error::StatFailed));
  return fromStat(st);
}

std::expected<NodeStat, Error> SkillFileSystem::statAt(int dirFd, std::string_view name) {
  auto z = entryName(name, Error::StatFailed);
  if (!z) return std::unexpected(z.error());
  struct stat st {};
  if (::fstatat(dirFd, z->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(errnoError(errno, Error::StatFailed));
  return fromStat(st);
}

std::expected<DirectoryListing, Error> SkillFileSystem::listDirectory(int dirFd) {
  // A description of its own, so the listing neither moves nor closes the caller's descriptor.
  auto own = openAt(dirFd, ".", O_RDONLY | O_DIRECTORY);
  if (!own) return std::unexpected(own.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::ReadFailed);
  // fdopendir takes the descriptor over only when it succeeds; on failure `own` still closes it.
  DIR* dir = ::fdopendir(own->get());
  if (dir == nullptr) return std::unexpected(errnoError(errno, Error::ReadFailed));
  (void)own->release();  // the DIR owns it now
  return DirectoryListing(dir);
}

std::expected<std::optional<ListedEntry>, Error> SkillFileSystem::nextEntry(DirectoryListing& listing) {
  if (listing.dir() == nullptr) return std::unexpected(Error::ReadFailed);
  // readdir returns null both at the end and on an error, and leaves errno alone at the end, so
  // clearing it first is what tells the two apart.
  errno = 0;
  const struct dirent* entry = ::readdir(listing.dir());
  if (entry == nullptr) {
    if (errno != 0) return std::unexpected(errnoError(errno, Error::ReadFailed));
    return std::optional<ListedEntry>{};
  }
  return std::optional<ListedEntry>(ListedEntry{entry->d_name, kindOfDirent(entry->d_type)});
}

std::expected<std::string, Error> SkillFileSystem::readToEnd(int fd, std::uint64_t expectedSize, std::uint64_t limit) {
  try {
    // One byte past the expected size, so an unchanged file ends in the first buffer.
    std::uint64_t capacity = (expectedSize < limit ? expectedSize : limit) + 1;
    std::string out;
    out.resize(static_cast<std::size_t>(capacity));
    std::uint64_t used = 0;
    for (;;) {
      if (used == capacity) {
        // The buffer may grow to limit + 1 bytes: filling that last byte proves the file is too
        // long, while a file of exactly `limit` bytes ends with one byte spare. With expectedSize
        // 3 and limit 10 the capacity goes 4, 8, 11.
        if (capacity > limit) return std::unexpected(Error::TooLarge);
        const std::uint64_t grown = capacity * 2;
        capacity = grown < limit + 1 ? grown : limit + 1;
        out.resize(static_cast<std::size_t>(capacity));
      }
      // A read may return fewer bytes than asked, so the loop goes on until it returns 0. The step
      // above keeps at least one byte free here, since a request for 0 bytes would also return 0
      // and look like the end.
      const ssize_t n = ::read(fd, out.data() + used, static_cast<std::size_t>(capacity - used));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errnoError(errno, Error::ReadFailed));
      }
      if (n == 0) break;
      used += static_cast<std::uint64_t>(n);
    }
    if (used > limit) return std::unexpected(Error::TooLarge);
    out.resize(static_cast<std::size_t>(used));
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

SkillFileSystem& defaultSkillFileSystem() noexcept {
  static SkillFileSystem real;
  return real;
}

}  // namespace engine::skills
