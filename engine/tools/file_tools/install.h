// The handlers of the file tools' built-in rows (Read, Write, Edit, ApplyPatch, NotebookEdit).
//
// installFileToolHandlers() installs each handler into its row of the built-in table through
// installBuiltinHandler. Call it once before the first run; calling it again installs the same
// handlers again and changes nothing.
#pragma once

namespace engine::tools {

void installFileToolHandlers() noexcept;

}  // namespace engine::tools
