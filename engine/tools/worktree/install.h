// The handlers of the worktree tools' built-in rows (EnterWorktree, ExitWorktree).
//
// installWorktreeToolHandlers() installs each handler into its row of the built-in table
// through installBuiltinHandler. Call it once before the first run; calling it again installs
// the same handlers again and changes nothing.
#pragma once

namespace engine::tools {

void installWorktreeToolHandlers() noexcept;

}  // namespace engine::tools
