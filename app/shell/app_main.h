// appMain: takes the process from its environment to the UI runtime and back. It reads the
// overrides, resolves and creates the state root, claims the single instance (a second launch
// hands its arguments to the running one and ends), locates the front end, takes the store
// leases, composes the shell record and the bridge table, runs the runtime and tears down in a
// fixed order. It answers the name of the error that ended it, or an empty text on success.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/shell/app_shell.h"

namespace app::shell {

std::string_view appMain(const StartupContext& context);

// The soft limit of open files raised to the hard one, as appMain does first: a low soft limit
// (a `prlimit --nofile=48`, an old service manager's 1,024) would otherwise end the program
// inside the toolkit at its first refused descriptor. Answers the soft limit in force after it.
struct OpenFileLimit {
  std::uint64_t soft = 0, hard = 0;
};
OpenFileLimit raiseOpenFileLimit() noexcept;
// Fewer open files than this and start-up says so before anything can fail for it.
inline constexpr std::uint64_t kOpenFileFloor = 256;
// The line that names the shortage, empty when the limit is at least kOpenFileFloor.
std::string openFileShortage(const OpenFileLimit& limit);

// The canonical form of an archive tool path: 1 to 4,096 bytes, absolute, valid UTF-8, naming a
// regular file (InvalidArchiveConfiguration otherwise; a failed resolution passes its error).
std::expected<std::string, Error> validateArchiveToolPath(std::string_view path);

// A session replay's journal, read whole (at most 134,217,728 bytes): StreamTooLong beyond,
// ReadFailed, OutOfMemory, or the open's error; each failure is also named on standard error.
std::expected<std::string, Error> readReplayJournal(std::string_view path) noexcept;
// Whether a replay verifies its checkpoints: unless DUREZI_ZAD_SESSION_VERIFY is exactly "0".
bool replayVerifies(const Environment& env);

}  // namespace app::shell
