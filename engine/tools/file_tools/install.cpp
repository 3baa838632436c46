#include "engine/tools/file_tools/install.h"

#include "engine/tools/core/tool_contract.h"
#include "engine/tools/file_tools/notebook_edit.h"

namespace engine::tools {

void installFileToolHandlers() noexcept {
  // One line per tool of this library.
  installBuiltinHandler("NotebookEdit", ToolHandler{.text = &notebookEditTool});
}

}  // namespace engine::tools
