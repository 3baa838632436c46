// The file-system calls of the skill scan and the skill folder reader, over Linux descriptors.
//
// Everything below a source root is reached through an open directory, name by name, and no
// link is ever followed there: directories open with O_DIRECTORY|O_NOFOLLOW, files with
// O_NOFOLLOW|O_NONBLOCK (a FIFO does not block the open; a link fails it), and names are stat'ed
// with AT_SYMLINK_NOFOLLOW, so a link swapped in between a listing and an open cannot lead the
// reader elsewhere. Only a source root, opened by its absolute path, may itself be a link.
// Every descriptor is O_CLOEXEC. A stat gives the kind, the size, the identity (st_dev and
// st_ino) and the modification and change times in nanoseconds; the readers compare the last
// three before and after reading to notice a concurrent change.
//
// Errors: FileNotFound when nothing is there (ENOENT), OutOfMemory, and otherwise OpenFailed,
// StatFailed or ReadFailed by the call that failed. Reading beyond the caller's limit is
// TooLarge.
//
// The calls are virtual so that tests can put a layer in front that changes the disk at a
// chosen moment or fails one call; `defaultSkillFileSystem()` is the real one. Stateless and
// safe on any thread; a listing belongs to one thread at a time.
#pragma once

#include <dirent.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/support/errors.h"
#include "engine/support/file_io.h"
#include "engine/support/int128.h"

namespace engine::skills {

// What a listing or a stat says an entry is. A listing may not tell (NotGiven); a stat always
// does.
enum class EntryKind : std::uint8_t { Directory, RegularFile, SymbolicLink, Other, NotGiven };

struct NodeStat {
  EntryKind kind = EntryKind::Other;
  std::uint64_t size = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  Int128 modifiedNs = 0;  // st_mtim
  Int128 changedNs = 0;   // st_ctim
};

// Same kind, identity and times: nothing was changed in between that the reader could miss.
[[nodiscard]] bool sameKindIdentityAndTimes(const NodeStat& a, const NodeStat& b) noexcept;

struct ListedEntry {
  std::string_view name;  // valid until the next call on the listing
  EntryKind kind = EntryKind::NotGiven;
};

// One listing in progress over its own open description of the directory (the caller's
// descriptor keeps its offset and stays open). Move-only; closes on destruction.
class DirectoryListing {
 public:
  DirectoryListing() noexcept = default;
  explicit DirectoryListing(DIR* dir) noexcept : dir_(dir) {}
  DirectoryListing(DirectoryListing&& other) noexcept : dir_(other.dir_) { other.dir_ = nullptr; }
  DirectoryListing& operator=(DirectoryListing&& other) noexcept;
  DirectoryListing(const DirectoryListing&) = delete;
  DirectoryListing& operator=(const DirectoryListing&) = delete;
  ~DirectoryListing();

  [[nodiscard]] DIR* dir() const noexcept { return dir_; }

 private:
  DIR* dir_ = nullptr;
};

class SkillFileSystem {
 public:
  virtual ~SkillFileSystem() = default;

  // A source root by its absolute path; the root itself may be a link.
  [[nodiscard]] virtual std::expected<support::UniqueFd, Error> openRoot(std::string_view absolutePath);
  // A directory named inside an open directory; a link is refused.
  [[nodiscard]] virtual std::expected<support::UniqueFd, Error> openDirectoryAt(int dirFd, std::string_view name);
  // A file named inside an open directory, for reading; a link is refused.
  [[nodiscard]] virtual std::expected<support::UniqueFd, Error> openFileAt(int dirFd, std::string_view name);
  [[nodiscard]] virtual std::expected<NodeStat, Error> statHandle(int fd);
  // The entry itself, a link not followed.
  [[nodiscard]] virtual std::expected<NodeStat, Error> statAt(int dirFd, std::string_view name);
  [[nodiscard]] virtual std::expected<DirectoryListing, Error> listDirectory(int dirFd);
  // The next entry, "." and ".." included; none at the end.
  [[nodiscard]] virtual std::expected<std::optional<ListedEntry>, Error> nextEntry(DirectoryListing& listing);
  // Reads from the current offset to the end: at most `limit` bytes, TooLarge when there are
  // more. `expectedSize` only sizes the buffer.
  [[nodiscard]] virtual std::expected<std::string, Error> readToEnd(int fd, std::uint64_t expectedSize,
                                                                    std::uint64_t limit);
};

// The real file system.
[[nodiscard]] SkillFileSystem& defaultSkillFileSystem() noexcept;

}  // namespace engine::skills
