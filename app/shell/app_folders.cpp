/*
 * Turns environment values into the folders the application uses. readEnvironmentDirectories takes
 * the values out once and resolveAppDirectory works from that record alone, so it and
 * buildStoreFolders only compute strings and touch no disk. resolveStateRoot brings the disk in:
 * it computes the data folder, creates it, opens it once as a check and returns its canonical
 * path, in that order, since realpath needs an entry that exists. Failures come back as Error
 * values, those of system calls through errorFromErrno.
 */
#include "app/shell/app_folders.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace app::shell {
namespace {

std::string_view orEmpty(const Environment& e, std::string_view name) {
  return e.get(name).value_or(std::string_view());
}

bool absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

// A base that already ends in a slash gets no second one: "/h/" and ".config" give "/h/.config",
// as "/h" does. An empty base would give a path from the root, so xdgBase has to refuse an empty
// HOME before it joins.
std::string join(std::string_view base, std::string_view part) {
  std::string out(base);
  if (out.empty() || out.back() != '/') out += '/';
  out += part;
  return out;
}

// With separators, "." and ".." refused, a name adds exactly one level below its base and cannot
// climb out of it.
bool validComponent(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// The XDG base for a kind: the variable when absolute, else its fallback under HOME.
std::expected<std::string, Error> xdgBase(std::string_view value, const EnvironmentDirectories& dirs,
                                          std::string_view fallback) {
  // An empty or relative value counts as unset. HOME matters only then: with XDG_DATA_HOME=/d a
  // missing HOME is no error.
  if (absolute(value)) return std::string(value);
  if (dirs.home.empty()) return std::unexpected(Error::MissingRequiredEnv);
  return join(dirs.home, fallback);
}

}  // namespace

// The fields are filled by position, so the order here must match the declaration of
// EnvironmentDirectories; two swapped values would still compile. The result holds views and owns
// no text, so the strings behind them must outlive it.
EnvironmentDirectories readEnvironmentDirectories(const Environment& e) noexcept {
  return {orEmpty(e, "HOME"),         orEmpty(e, "XDG_CONFIG_HOME"), orEmpty(e, "XDG_CACHE_HOME"),
          orEmpty(e, "XDG_DATA_HOME"), orEmpty(e, "XDG_STATE_HOME"),  orEmpty(e, "LOCALAPPDATA"),
          orEmpty(e, "APPDATA"),      orEmpty(e, "TEMP"),            orEmpty(e, "TMP"),
          orEmpty(e, "TMPDIR")};
}

std::expected<std::string, Error> resolveAppDirectory(std::string_view name, const EnvironmentDirectories& dirs,
                                                      AppDirectoryKind kind, std::size_t capacity) {
  return resolveAppDirectory(std::span<const std::string_view>(&name, 1), dirs, kind, capacity);
}

std::expected<std::string, Error> resolveAppDirectory(std::span<const std::string_view> name,
                                                      const EnvironmentDirectories& dirs, AppDirectoryKind kind,
                                                      std::size_t capacity) {
  if (name.empty() || name.size() > 3) return std::unexpected(Error::InvalidAppName);
  for (std::string_view component : name)
    if (!validComponent(component)) return std::unexpected(Error::InvalidAppName);
  std::expected<std::string, Error> base;
  switch (kind) {
    case AppDirectoryKind::config: base = xdgBase(dirs.xdgConfigHome, dirs, ".config"); break;
    case AppDirectoryKind::cache: base = xdgBase(dirs.xdgCacheHome, dirs, ".cache"); break;
    case AppDirectoryKind::data: base = xdgBase(dirs.xdgDataHome, dirs, ".local/share"); break;
    // Logs share the state base and get their own folder only after the name is joined.
    case AppDirectoryKind::state:
    case AppDirectoryKind::logs: base = xdgBase(dirs.xdgStateHome, dirs, ".local/state"); break;
    // This kind cannot fail for want of a base: HOME is not consulted.
    case AppDirectoryKind::temp: base = absolute(dirs.tmpDir) ? std::string(dirs.tmpDir) : std::string("/tmp"); break;
    default: return std::unexpected(Error::InvalidArgument);
  }
  if (!base) return std::unexpected(base.error());
  std::string out = *base;
  for (std::string_view component : name) out = join(out, component);
  // The order gives /s/N/logs for base /s and name N, not /s/logs/N.
  if (kind == AppDirectoryKind::logs) out = join(out, "logs");
  // An exact fit passes, and no byte is counted for a terminating NUL.
  if (out.size() > capacity) return std::unexpected(Error::NoSpaceLeft);
  return out;
}

Error errorFromErrno(int error) noexcept {
  switch (error) {
    case ENOENT: return Error::FileNotFound;
    case ENOMEM: return Error::OutOfMemory;
    case ENAMETOOLONG: return Error::NameTooLong;
    case EEXIST: return Error::PathAlreadyExists;
    case EWOULDBLOCK: return Error::WouldBlock;
    case ENOSPC: return Error::NoSpaceLeft;
    // Errors without a case of their own, such as EMFILE, EACCES and ENOTDIR, all read as
    // IoFailed.
    default: return Error::IoFailed;
  }
}

// Each slash ends a prefix that is made before the next one: "/a/b" gives an empty prefix, which
// is skipped, then "/a", then "/a/b".
std::expected<void, Error> createDirectories(std::string_view path) {
  if (path.empty()) return std::unexpected(Error::InvalidPath);
  std::string partial;
  partial.reserve(path.size());
  std::size_t i = 0;
  while (i <= path.size()) {
    const std::size_t next = path.find('/', i);
    const std::size_t end = next == std::string_view::npos ? path.size() : next;
    partial.assign(path.substr(0, end));
    // EEXIST also comes back for a plain file, so it proves no folder. A file in the middle makes
    // the next mkdir fail; one at the end is caught by the stat below.
    if (!partial.empty() && mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(errorFromErrno(errno));
    if (next == std::string_view::npos) break;
    i = next + 1;
  }
  struct stat st {};
  // stat follows links, so a link to a folder is accepted as the folder.
  if (stat(std::string(path).c_str(), &st) != 0) return std::unexpected(errorFromErrno(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(Error::InvalidPath);
  return {};
}

std::expected<std::string, Error> canonicalPath(std::string_view path) {
  // realpath's block is freed on every road out, the copy's allocation failing included.
  const std::unique_ptr<char, decltype(&std::free)> resolved(realpath(std::string(path).c_str(), nullptr), &std::free);
  if (resolved == nullptr) return std::unexpected(errorFromErrno(errno));
  return std::string(resolved.get());
}

std::expected<std::string, Error> resolveStateRoot(const EnvironmentDirectories& dirs) {
  auto data = resolveAppDirectory(kStateRootName, dirs, AppDirectoryKind::data, kStorePathCapacity);
  if (!data) return data;
  if (auto made = createDirectories(*data); !made) return std::unexpected(made.error());
  // The root must open as a folder, not only stand as one: every store opens its folder in it.
  const int opened = ::open(data->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (opened < 0) return std::unexpected(errorFromErrno(errno));
  ::close(opened);
  auto canonical = canonicalPath(*data);
  if (!canonical) return canonical;
  // The capacity check on the unresolved path does not cover this one: a short link can resolve to
  // a longer path.
  if (canonical->size() > kStorePathCapacity) return std::unexpected(Error::NameTooLong);
  return canonical;
}

std::expected<StoreFolders, Error> buildStoreFolders(std::string_view stateRoot) {
  StoreFolders f;
  f.root = std::string(stateRoot);
  f.workspaces = join(stateRoot, "workspaces");
  f.account = join(stateRoot, "account");
  f.workbench = join(stateRoot, "workbench");
  f.checkpoints = join(f.workbench, "checkpoints");
  f.fileChangeBlobs = join(f.workbench, "file-change-blobs");
  f.attachments = join(f.workbench, "attachments");
  f.skillStaging = join(f.workbench, "skill-staging");
  f.mcp = join(stateRoot, "mcp");
  // Every path is checked because the suffixes differ in length. The longest,
  // "/workbench/file-change-blobs", adds 28 bytes, so a root without a trailing slash may have up
  // to 4,068.
  for (const std::string* p : {&f.root, &f.workspaces, &f.account, &f.workbench, &f.checkpoints,
                               &f.fileChangeBlobs, &f.attachments, &f.skillStaging, &f.mcp})
    if (p->size() > kStorePathCapacity) return std::unexpected(Error::NoSpaceLeft);
  return f;
}

}  // namespace app::shell
