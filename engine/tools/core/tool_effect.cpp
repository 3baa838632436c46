#include "engine/tools/core/tool_effect.h"

#include <array>

namespace engine::tools {

ToolCategory classifyBuiltinToolEffect(std::string_view toolName) noexcept {
  static constexpr std::array<std::string_view, 5> kWriters = {"Write", "Edit", "ApplyPatch",
                                                               "NotebookEdit", "KgRemember"};
  for (std::string_view writer : kWriters) {
    if (toolName == writer) return ToolCategory::Write;
  }
  // WebFetch takes its table row's execute effect: a fetch carries whatever its URL holds off
  // the machine, so it asks wherever Bash asks.
  if (toolName == "Bash" || toolName == "WebFetch") return ToolCategory::Execute;
  return ToolCategory::Read;
}

ToolCategory toolCategoryOf(const ToolCategoryCallback& callback, std::string_view toolName) {
  if (callback) {
    if (std::optional<ToolCategory> reported = callback(toolName)) return *reported;
  }
  return classifyBuiltinToolEffect(toolName);
}

}  // namespace engine::tools
