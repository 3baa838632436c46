// The handler of the WebFetch row of the built-in table.
//
// installWebToolHandlers() installs it through installBuiltinHandler. Call it once before the
// first run; calling it again installs the same handler and changes nothing.
#pragma once

namespace engine::tools {

void installWebToolHandlers() noexcept;

}  // namespace engine::tools
