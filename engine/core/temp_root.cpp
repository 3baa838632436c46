#include "engine/core/temp_root.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/core/remove_tree.h"
#include "engine/support/logger.h"
#include "engine/tools/shell/shell_launcher.h"
#include "platform/crypto/random.h"

namespace engine::core {
namespace {

using support::LogLevel;
using support::UniqueFd;

constexpr std::string_view kModule = "runtime";
// A name that exists already is drawn again; this many in a row means something else is going
// on in that base (or the random source is stuck), so the base counts as unavailable.
constexpr int kMaxNameDraws = 16;

std::string joinPath(std::string_view base, std::string_view name) {
  std::string path(base);
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

// The made directory must be ours alone: a directory (not a link), our effective user's, mode
// 0700. The descriptor opened on it must be the same directory the check saw.
bool isPrivateDirectory(const struct stat& st) noexcept {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0700;
}

struct Made {
  UniqueFd baseFd;
  UniqueFd dirFd;
  std::string name;
};

std::expected<Made, Error> makeUnder(const std::string& base) {
  if (base.empty() || base.front() != '/') return std::unexpected(Error::CandidateUnavailable);
  UniqueFd baseFd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!baseFd.valid()) {
    support::logCallSite(kModule, LogLevel::Warn, "temp root: open {} failed: {}", base, std::strerror(errno));
    return std::unexpected(Error::CandidateUnavailable);
  }
  for (int draw = 0; draw < kMaxNameDraws; ++draw) {
    auto name = makeRandomHexName(kRuntimeTempPrefix);
    if (!name) return std::unexpected(name.error());
    if (::mkdirat(baseFd.get(), name->c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      support::logCallSite(kModule, LogLevel::Warn, "temp root: mkdir under {} failed: {}", base,
                           std::strerror(errno));
      return std::unexpected(Error::CandidateUnavailable);
    }
    struct stat seen {};
    struct stat opened {};
    UniqueFd dirFd;
    bool ok = ::fstatat(baseFd.get(), name->c_str(), &seen, AT_SYMLINK_NOFOLLOW) == 0 && isPrivateDirectory(seen);
    if (ok) {
      dirFd.reset(::openat(baseFd.get(), name->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      ok = dirFd.valid() && ::fstat(dirFd.get(), &opened) == 0 && opened.st_dev == seen.st_dev &&
           opened.st_ino == seen.st_ino;
    }
    // The lock tells a sweep by another engine that this root is in use; it goes with the
    // process, however that ends.
    ok = ok && ::flock(dirFd.get(), LOCK_EX | LOCK_NB) == 0;
    if (!ok) {
      support::logCallSite(kModule, LogLevel::Error, "temp root: {} is not a private directory; removed",
                           joinPath(base, *name));
      dirFd.reset();
      (void)removeDirectoryTree(baseFd.get(), *name);
      return std::unexpected(Error::CoreError);
    }
    return Made{.baseFd = std::move(baseFd), .dirFd = std::move(dirFd), .name = std::move(*name)};
  }
  return std::unexpected(Error::CandidateUnavailable);
}

}  // namespace

std::expected<std::string, Error> makeRandomHexName(std::string_view prefix) {
  std::array<std::uint8_t, 16> bytes{};
  if (!platform::crypto::randomBytes(bytes)) return std::unexpected(Error::RandomUnavailable);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name(prefix);
  name.reserve(prefix.size() + 32);
  for (std::uint8_t b : bytes) {
    name += kHex[b >> 4];
    name += kHex[b & 0xF];
  }
  return name;
}

std::vector<std::string> runtimeTempRootCandidates() {
  std::vector<std::string> candidates{engine::tools::tempDirectory()};
  if (candidates.front() != "/tmp") candidates.emplace_back("/tmp");
  return candidates;
}

std::expected<std::unique_ptr<RuntimeTempRoot>, Error> createRuntimeTempRoot(std::span<const std::string> candidates) {
  try {
    Error last = Error::CandidateUnavailable;
    for (const std::string& base : candidates) {
      auto made = makeUnder(base);
      if (!made) {
        if (made.error() != Error::CandidateUnavailable) return std::unexpected(made.error());
        last = made.error();
        continue;
      }
      try {
        auto root = std::make_unique<RuntimeTempRoot>();
        root->path = joinPath(base, made->name);
        root->name = std::move(made->name);
        root->baseFd = std::move(made->baseFd);
        root->dirFd = std::move(made->dirFd);
        return root;
      } catch (const std::bad_alloc&) {
        made->dirFd.reset();
        (void)removeDirectoryTree(made->baseFd.get(), made->name);
        throw;
      }
    }
    return std::unexpected(last);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

namespace {

bool isTempRootName(std::string_view name) noexcept {
  if (name.size() != kRuntimeTempPrefix.size() + 32 || !name.starts_with(kRuntimeTempPrefix)) return false;
  for (const char c : name.substr(kRuntimeTempPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Removes the abandoned roots under one base: ours, by name, last changed kSettleSeconds ago (a
// root younger than that may be between its mkdir and its lock), and unlocked (its Runtime's
// process is gone). The lock is held while the tree is removed.
void sweepBase(const std::string& base) noexcept {
  constexpr std::int64_t kSettleSeconds = 60;
  UniqueFd baseFd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!baseFd.valid()) return;
  const int listFd = ::dup(baseFd.get());
  if (listFd < 0) return;
  DIR* dir = ::fdopendir(listFd);
  if (dir == nullptr) {
    ::close(listFd);
    return;
  }
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  while (const struct dirent* entry = ::readdir(dir)) {
    if (!isTempRootName(entry->d_name)) continue;
    struct stat st {};
    if (::fstatat(baseFd.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (now.tv_sec - st.st_mtim.tv_sec < kSettleSeconds) continue;
    UniqueFd rootFd(::openat(baseFd.get(), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!rootFd.valid() || ::flock(rootFd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (removeDirectoryTree(baseFd.get(), entry->d_name)) {
      support::logCallSite(kModule, LogLevel::Info, "temp root: removed the abandoned {}", joinPath(base, entry->d_name));
    }
  }
  ::closedir(dir);
}

}  // namespace

void sweepAbandonedTempRoots(std::span<const std::string> candidates) noexcept {
  try {
    for (const std::string& base : candidates) sweepBase(base);
  } catch (const std::bad_alloc&) {
    // Nothing more is swept; the next start tries again.
  }
}

void releaseRuntimeTempRoot(std::unique_ptr<RuntimeTempRoot> root) noexcept {
  if (!root) return;
  {
    std::lock_guard lock(root->lock);
    if (root->users != 0) {
      support::logCallSite(kModule, LogLevel::Error, "broken invariant: temp root released with {} users",
                           root->users);
      std::abort();
    }
    root->state = TempRootState::Released;
  }
  root->dirFd.reset();
  if (!removeDirectoryTree(root->baseFd.get(), root->name)) {
    support::logCallSite(kModule, LogLevel::Warn, "temp root: {} could not be removed whole", root->path);
  }
}

}  // namespace engine::core
