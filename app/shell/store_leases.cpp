#include "app/shell/store_leases.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "app/base/io.h"
#include "app/stores/scheduled_file_store.h"
#include "app/stores/store_temp_sweep.h"

namespace app::shell {
namespace {

void closeFd(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::expected<int, Error> openFolder(const std::string& path) {
  if (auto made = createDirectories(path); !made) return std::unexpected(made.error());
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errorFromErrno(errno));
  return fd;
}

// A lease on folder/lockName; the folder handle stays with the lease.
StoreLease takeLease(const std::string& folderPath, std::string_view lockName) {
  StoreLease lease;
  auto folder = openFolder(folderPath);
  if (!folder) return lease;
  lease.folder = *folder;
  auto lock = acquireLockFile(lease.folder, lockName);
  if (!lock) {
    lease.failure = lock.error() == Error::WouldBlock ? Error::WriterAlreadyActive : Error::DirectoryUnavailable;
    closeFd(lease.folder);
    return lease;
  }
  lease.lockFile = *lock;
  lease.acquired = true;
  return lease;
}

// Removes the tree name inside the folder without following links.
bool removeTreeAt(int dir, const char* name) {
  const int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    if (errno == ENOTDIR || errno == ELOOP) return ::unlinkat(dir, name, 0) == 0;
    return false;
  }
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return false;
  }
  bool ok = true;
  while (dirent* entry = ::readdir(listing)) {
    const std::string_view n(entry->d_name);
    if (n == "." || n == "..") continue;
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ok = false;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      ok = removeTreeAt(fd, entry->d_name) && ok;
    } else if (::unlinkat(fd, entry->d_name, 0) != 0) {
      ok = false;
    }
  }
  ::closedir(listing);
  return ::unlinkat(dir, name, AT_REMOVEDIR) == 0 && ok;
}

// The scheduled-task store's own start-up load: a pending recovery marker, or a listing that
// failed part-way and may have missed one, fails it before the file is opened; the file is
// opened as every write of the store reaches it, a link followed.
StartupFile readScheduledTasksAtStart(int folder) noexcept {
  StartupFile out;
  ScheduledTasksFileStore store;
  store.io = posixStoreIo();
  store.folder = folder;
  auto bytes = loadScheduledTasksFile(store);
  if (!bytes) {
    out.unavailable = true;
    return out;
  }
  if (bytes->data() == nullptr) return out;  // no file: an empty list
  try {
    out.bytes.assign(bytes->view());
  } catch (const std::bad_alloc&) {
    out.unavailable = true;
    return out;
  }
  out.present = true;
  return out;
}

}  // namespace

std::expected<int, Error> acquireLockFile(int folder, std::string_view name) {
  const std::string n(name);
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::openat(folder, n.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT) {
      fd = ::openat(folder, n.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd < 0 && errno == EEXIST) continue;  // it appeared in between: open it once more
    }
    if (fd < 0) return std::unexpected(errorFromErrno(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      ::close(fd);
      return std::unexpected(error == EWOULDBLOCK ? Error::WouldBlock : errorFromErrno(error));
    }
    return fd;
  }
  return std::unexpected(Error::PathAlreadyExists);
}

StartupFile readStartupFile(int folder, std::string_view name, std::size_t maxBytes) noexcept {
  StartupFile out;
  char path[NAME_MAX + 1];
  if (name.empty() || name.size() > NAME_MAX) {
    out.unavailable = true;
    return out;
  }
  std::memcpy(path, name.data(), name.size());
  path[name.size()] = '\0';
  const int fd = ::openat(folder, path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    out.unavailable = errno != ENOENT;
    return out;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1 ||
      static_cast<std::uint64_t>(st.st_size) > maxBytes) {
    ::close(fd);
    out.unavailable = true;
    return out;
  }
  try {
    out.bytes.resize(static_cast<std::size_t>(st.st_size));
  } catch (const std::bad_alloc&) {
    // No room for the file's bytes: its load fails as an unreadable file's does.
    ::close(fd);
    out.unavailable = true;
    return out;
  }
  std::size_t done = 0;
  while (done < out.bytes.size()) {
    const ssize_t n = ::read(fd, out.bytes.data() + done, out.bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (done != out.bytes.size()) {
    out.bytes.clear();
    out.unavailable = true;
    return out;
  }
  out.present = true;
  return out;
}

void takeStoreLeases(const StoreFolders& folders, StoreStartup& out) {
  if (auto workbench = openFolder(folders.workbench)) out.workbenchFolder = *workbench;
  out.mcp = takeLease(folders.mcp, ".registry.lock");
  // Temporaries a killed write left, removed while the lock keeps every other writer out.
  if (out.mcp.acquired) {
    (void)sweepStoreTemporaries(posixStoreIo(), out.mcp.folder, ".registry.", ".tmp");
    (void)sweepStoreTemporaries(posixStoreIo(), out.mcp.folder, ".transaction.", ".tmp");
  }

  if (out.workbenchFolder >= 0) {
    out.history.folder = ::dup(out.workbenchFolder);
    if (auto lock = acquireLockFile(out.workbenchFolder, kHistoryLockFileName)) {
      out.history.lockFile = *lock;
      out.history.acquired = true;
    } else {
      out.history.failure = lock.error() == Error::WouldBlock ? Error::WriterAlreadyActive : Error::DirectoryUnavailable;
    }
  }
  if (out.history.acquired) {
    // The history lock guards the whole "workbench" folder: the plain writes' temporaries of the
    // history and of the scheduled-task store go before anything is read.
    (void)sweepStoreTemporaries(posixStoreIo(), out.workbenchFolder, ".workbench-history.", ".tmp");
    (void)sweepStoreTemporaries(posixStoreIo(), out.workbenchFolder, ".scheduled-tasks.", ".tmp");
    HistoryFileStore store{};
    store.io = posixStoreIo();
    store.folder = out.workbenchFolder;
    auto bytes = readWorkbenchHistoryBytes(store);
    if (bytes) {
      out.historyBytes = std::move(*bytes);
    } else {
      out.historyUnavailable = true;
    }
  } else {
    out.historyUnavailable = true;
  }

  out.checkpoints = takeLease(folders.checkpoints, ".checkpoint-store.lock");

  // The attachment lease also clears the staging tree a previous run left behind.
  out.attachments = takeLease(folders.attachments, ".attachment-store.lock");
  if (out.attachments.acquired && !removeTreeAt(out.attachments.folder, "0")) {
    closeFd(out.attachments.lockFile);
    closeFd(out.attachments.folder);
    out.attachments.acquired = false;
    out.attachments.failure = Error::DirectoryUnavailable;
  }
  if (out.attachments.acquired) out.attachmentsPath = folders.attachments;

  out.fileChanges = takeLease(folders.fileChangeBlobs, ".file-change-store.lock");

  if (out.workbenchFolder < 0) {
    out.scheduledTasks.unavailable = out.skillManagement.unavailable = out.skillEnablement.unavailable = true;
    return;
  }
  out.scheduledTasks = readScheduledTasksAtStart(out.workbenchFolder);
  out.skillManagement = readStartupFile(out.workbenchFolder, "skill-management.json", kSkillFileMaxBytes);
  out.skillEnablement = readStartupFile(out.workbenchFolder, "skill-enablement.json", kSkillFileMaxBytes);
}

void releaseStoreLocks(StoreStartup& s) noexcept {
  for (StoreLease* lease : {&s.mcp, &s.history, &s.checkpoints, &s.attachments, &s.fileChanges}) {
    closeFd(lease->lockFile);
    closeFd(lease->folder);
    lease->acquired = false;
  }
  closeFd(s.workbenchFolder);
  s.historyBytes.reset();
}

}  // namespace app::shell
