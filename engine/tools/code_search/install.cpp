#include "engine/tools/code_search/install.h"

#include "engine/tools/code_search/code_map.h"
#include "engine/tools/code_search/find_symbol.h"
#include "engine/tools/core/tool_contract.h"

namespace engine::tools {

void installCodeSearchToolHandlers() noexcept {
  // One line per tool of this library.
  installBuiltinHandler("CodeMap", ToolHandler{.outcome = &codeMapTool});
  installBuiltinHandler("FindSymbol", ToolHandler{.outcome = &findSymbolTool});
  installBuiltinDescriptionBuilder("CodeMap", &describeCodeMapTool);
}

}  // namespace engine::tools
