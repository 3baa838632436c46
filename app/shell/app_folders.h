// The per-user folders: where the application keeps its state, its caches and logs, named from
// the XDG variables of the environment (each falling back under HOME), and the store folders
// under the state root.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "app/base/errors.h"
#include "app/shell/environment.h"

namespace app::shell {

inline constexpr std::string_view kApplicationIdentifier = "app.orvane.desktop.main";  // 23 bytes
inline constexpr std::string_view kStateRootName = "Orvane";
inline constexpr std::size_t kStorePathCapacity = 4096;
inline constexpr std::size_t kFrameworkFolderCapacity = 1024;

// The ten values the folder resolution reads; a missing variable is empty.
struct EnvironmentDirectories {
  std::string_view home, xdgConfigHome, xdgCacheHome, xdgDataHome, xdgStateHome;
  std::string_view localAppData, appData, temp, tmp, tmpDir;
};

EnvironmentDirectories readEnvironmentDirectories(const Environment& environment) noexcept;

// Kinds: 0 config, 1 cache, 2 data, 3 state, 4 logs (the state folder's "logs"), 5 temp.
enum class AppDirectoryKind : std::uint8_t { config = 0, cache = 1, data = 2, state = 3, logs = 4, temp = 5 };

// <base>/<name>: the XDG variable when it is an absolute path, else the HOME fallback
// ($HOME/.config, .cache, .local/share, .local/state); temp is $TMPDIR, else /tmp. The name is
// one component: not empty, not "." or "..", no NUL, "/" or "\" (InvalidAppName). No usable base:
// MissingRequiredEnv; longer than capacity: NoSpaceLeft.
std::expected<std::string, Error> resolveAppDirectory(std::string_view name, const EnvironmentDirectories& dirs,
                                                      AppDirectoryKind kind,
                                                      std::size_t capacity = kFrameworkFolderCapacity);
// The same for a name of one to three components (the name, then up to two sub-folders of it,
// <base>/<name>/<sub>/<sub>), each checked as the name is; none or more than three is
// InvalidAppName.
std::expected<std::string, Error> resolveAppDirectory(std::span<const std::string_view> name,
                                                      const EnvironmentDirectories& dirs, AppDirectoryKind kind,
                                                      std::size_t capacity = kFrameworkFolderCapacity);

// The state root: the data folder of "Orvane", created with its parents and canonicalised
// (NameTooLong past 4,096 bytes).
std::expected<std::string, Error> resolveStateRoot(const EnvironmentDirectories& dirs);

// The store folders under the state root; NoSpaceLeft when one does not fit 4,096 bytes.
struct StoreFolders {
  std::string root, workspaces, account, workbench, checkpoints, fileChangeBlobs, attachments, skillStaging, mcp;
};
std::expected<StoreFolders, Error> buildStoreFolders(std::string_view stateRoot);

// Creates path and every missing parent (0700).
std::expected<void, Error> createDirectories(std::string_view path);
// Canonical path of an existing entry.
std::expected<std::string, Error> canonicalPath(std::string_view path);
// The error for an errno value.
Error errorFromErrno(int error) noexcept;

}  // namespace app::shell
