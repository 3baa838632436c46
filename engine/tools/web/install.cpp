#include "engine/tools/web/install.h"

#include "engine/tools/core/tool_contract.h"
#include "engine/tools/web/web_fetch.h"

namespace engine::tools {

void installWebToolHandlers() noexcept {
  installBuiltinHandler("WebFetch", ToolHandler{.outcome = &webFetchTool});
}

}  // namespace engine::tools
