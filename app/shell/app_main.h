// appMain: takes the process from its environment to the UI runtime and back. It reads the
// overrides, resolves and creates the state root, claims the single instance (a second launch
// hands its arguments to the running one and ends), locates the front end, takes the store
// leases, composes the shell record and the bridge table, runs the runtime and tears down in a
// fixed order. It answers the name of the error that ended it, or an empty text on success.
#pragma once

#include <string_view>

#include "app/shell/app_shell.h"

namespace app::shell {

std::string_view appMain(const StartupContext& context);

// The canonical form of an archive tool path: 1 to 4,096 bytes, absolute, valid UTF-8, naming a
// regular file (InvalidArchiveConfiguration otherwise; a failed resolution passes its error).
std::expected<std::string, Error> validateArchiveToolPath(std::string_view path);

}  // namespace app::shell
