#include "engine/kg/kg_tool_install.h"

#include "engine/kg/kg_context.h"
#include "engine/kg/kg_experience.h"
#include "engine/kg/kg_markdown_import.h"
#include "engine/kg/kg_recall.h"
#include "engine/kg/kg_remember.h"
#include "engine/tools/core/tool_contract.h"

namespace engine::tools {

void installKgToolHandlers() noexcept {
  // One line per memory tool.
  (void)installBuiltinHandler("KgContext", ToolHandler{.text = &kgContextToolHandler});
  (void)installBuiltinHandler("KgRecall", ToolHandler{.text = &runKgRecall});
  (void)installBuiltinHandler("KgRemember", ToolHandler{.text = &runKgRemember});
  // Markdown files that Write and Edit write are mirrored into the graph.
  installKgMarkdownImport();
  // Claimed graph tasks' TaskGet and TaskUpdate results gain their experience packet.
  installExperiencePacketEnricher();
}

}  // namespace engine::tools
