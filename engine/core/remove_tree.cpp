#include "engine/core/remove_tree.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "engine/support/file_io.h"
#include "engine/support/logger.h"

namespace engine::core {
namespace {

using support::LogLevel;
using support::UniqueFd;

constexpr std::string_view kModule = "runtime";

std::unexpected<Error> failed(const char* call, int err, std::string_view name) {
  support::logCallSite(kModule, LogLevel::Warn, "removeDirectoryTree: {} failed for {}: {}", call, name,
                       std::strerror(err));
  return std::unexpected(Error::UnlinkFailed);
}

std::expected<void, Error> removeEntry(int parentFd, const std::string& name, bool triedAsFile);

// The names in a directory, "." and ".." left out. Reading them all before removing any keeps
// the listing stable while the directory shrinks.
std::expected<std::vector<std::string>, Error> listNames(int dirFd, const std::string& name) {
  // fdopendir takes the descriptor it is given, so hand it a duplicate and keep ours.
  const int dup = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return failed("fcntl", errno, name);
  DIR* dir = ::fdopendir(dup);
  if (dir == nullptr) {
    const int err = errno;
    ::close(dup);
    return failed("fdopendir", err, name);
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      const int err = errno;
      ::closedir(dir);
      if (err != 0) return failed("readdir", err, name);
      return names;
    }
    const std::string_view child = entry->d_name;
    if (child == "." || child == "..") continue;
    names.emplace_back(child);
  }
}

// Empties the directory `name` under parentFd and removes it.
std::expected<void, Error> removeAsDirectory(int parentFd, const std::string& name, bool triedAsFile) {
  UniqueFd dirFd(::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dirFd.valid()) {
    const int err = errno;
    if (err == ENOENT) return {};
    // Not a directory (or a link to one) after all: remove it as a file, once.
    if ((err == ENOTDIR || err == ELOOP) && !triedAsFile) return removeEntry(parentFd, name, true);
    return failed("openat", err, name);
  }
  auto names = listNames(dirFd.get(), name);
  if (!names) return std::unexpected(names.error());
  for (const std::string& child : *names) {
    if (auto removed = removeEntry(dirFd.get(), child, false); !removed) return removed;
  }
  dirFd.reset();
  if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
  const int err = errno;
  if (err == ENOTDIR && !triedAsFile) return removeEntry(parentFd, name, true);
  return failed("unlinkat(AT_REMOVEDIR)", err, name);
}

// Removes `name` as a file first; a directory answers EISDIR (Linux) or EPERM (POSIX).
std::expected<void, Error> removeEntry(int parentFd, const std::string& name, bool triedAsFile) {
  if (!triedAsFile) {
    if (::unlinkat(parentFd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
    const int err = errno;
    if (err != EISDIR && err != EPERM) return failed("unlinkat", err, name);
  }
  return removeAsDirectory(parentFd, name, true);
}

}  // namespace

std::expected<void, Error> removeDirectoryTree(int parentFd, std::string_view name) noexcept {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return std::unexpected(Error::InvalidPath);
  }
  try {
    return removeEntry(parentFd, std::string(name), false);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<void, Error> removeDirectoryTreeAt(std::string_view path) noexcept {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty() || path.front() != '/' || path == "/") return std::unexpected(Error::InvalidPath);
  const std::size_t slash = path.rfind('/');
  try {
    const std::string parent(slash == 0 ? std::string_view("/") : path.substr(0, slash));
    UniqueFd parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parentFd.valid()) return failed("open", errno, parent);
    return removeDirectoryTree(parentFd.get(), path.substr(slash + 1));
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace engine::core
