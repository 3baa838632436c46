/*
 * Binds the code-search tool functions to their rows in the built-in table by name, the handlers
 * first and then the description builders.
 */
#include "engine/tools/code_search/install.h"

#include "engine/tools/code_search/code_map.h"
#include "engine/tools/code_search/find_symbol.h"
#include "engine/tools/code_search/glob_tool.h"
#include "engine/tools/code_search/grep_tool.h"
#include "engine/tools/core/tool_contract.h"

namespace engine::tools {

void installCodeSearchToolHandlers() noexcept {
  // One line per tool of this library.
  installBuiltinHandler("CodeMap", ToolHandler{.outcome = &codeMapTool});
  installBuiltinHandler("FindSymbol", ToolHandler{.outcome = &findSymbolTool});
  installBuiltinHandler("Glob", ToolHandler{.outcome = &globTool});
  installBuiltinHandler("Grep", ToolHandler{.outcome = &grepTool});
  // Three builders follow four handlers: FindSymbol gets no description builder here, so a missing
  // fourth line is not an oversight to fill in mechanically.
  installBuiltinDescriptionBuilder("CodeMap", &describeCodeMapTool);
  installBuiltinDescriptionBuilder("Glob", &describeGlobTool);
  installBuiltinDescriptionBuilder("Grep", &describeGrepTool);
}

}  // namespace engine::tools
