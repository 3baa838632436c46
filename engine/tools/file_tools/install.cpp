/*
 * Connects the file tools' handler functions to their named rows in the built-in table, so the
 * executor can reach them by tool name.
 */
#include "engine/tools/file_tools/install.h"

#include "engine/tools/core/tool_contract.h"
#include "engine/tools/file_tools/apply_patch.h"
#include "engine/tools/file_tools/edit_tool.h"
#include "engine/tools/file_tools/notebook_edit.h"
#include "engine/tools/file_tools/read_tool.h"
#include "engine/tools/file_tools/write_tool.h"

namespace engine::tools {

void installFileToolHandlers() noexcept {
  // One line per tool of this library.
  installBuiltinHandler("ApplyPatch", ToolHandler{.text = &applyPatchToolHandler});
  installBuiltinHandler("Edit", ToolHandler{.text = &editToolHandler});
  installBuiltinHandler("NotebookEdit", ToolHandler{.text = &notebookEditTool});
  installBuiltinHandler("Read", ToolHandler{.text = &readToolHandler});
  installBuiltinHandler("Write", ToolHandler{.text = &writeToolHandler});
  // Only Read and Write receive a description builder here; the other three rows get a handler
  // alone.
  installBuiltinDescriptionBuilder("Read", &describeReadTool);
  installBuiltinDescriptionBuilder("Write", &describeWriteTool);
}

}  // namespace engine::tools
