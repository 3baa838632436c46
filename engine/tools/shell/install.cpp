/*
 * Connects the shell tools to their built-in rows: Bash gets an outcome-form handler, the other
 * four get text-form handlers, and Bash also gets a builder that makes its description from the
 * options of a tool list.
 */
#include "engine/tools/shell/install.h"

#include <new>

#include "engine/tools/shell/bash_output.h"
#include "engine/tools/shell/bash_tool.h"
#include "engine/tools/shell/kill_shell.h"
#include "engine/tools/shell/monitor.h"
#include "engine/tools/shell/read_artifact.h"

namespace engine::tools {

std::expected<std::string, Error> describeBashRow(const ToolSetOptions& options) {
  try {
    return describeBashTool(BashDescriptionContext{.includeGitSection = options.includeGitSection,
                                                   .agentType = options.agentType});
  } catch (const std::bad_alloc&) {
    // Building the text allocates; an allocation failure leaves as an error value, so the caller
    // handles it through the std::expected like other description errors.
    return std::unexpected(Error::OutOfMemory);
  }
}

void installShellToolHandlers() noexcept {
  // One line per tool of this library.
  installBuiltinHandler("Bash", ToolHandler{.outcome = &bashTool});
  installBuiltinHandler("BashOutput", ToolHandler{.text = &bashOutputTool});
  installBuiltinHandler("KillShell", ToolHandler{.text = &killShellTool});
  installBuiltinHandler("Monitor", ToolHandler{.text = &monitorTool});
  installBuiltinHandler("ReadArtifact", ToolHandler{.text = &readArtifactTool});
  installBuiltinDescriptionBuilder("Bash", &describeBashRow);
}

}  // namespace engine::tools
