/*
 * Binds the worktree tool functions to the built-in rows of the same names, as text handlers,
 * ignoring each install's result.
 */
#include "engine/tools/worktree/install.h"

#include "engine/tools/core/tool_contract.h"
#include "engine/tools/worktree/worktree_tools.h"

namespace engine::tools {

void installWorktreeToolHandlers() noexcept {
  (void)installBuiltinHandler("EnterWorktree", ToolHandler{.text = &enterWorktreeTool});
  (void)installBuiltinHandler("ExitWorktree", ToolHandler{.text = &exitWorktreeTool});
}

}  // namespace engine::tools
