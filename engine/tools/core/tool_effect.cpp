#include "engine/tools/core/tool_effect.h"

#include <array>

namespace engine::tools {

ToolCategory classifyBuiltinToolEffect(std::string_view toolName) noexcept {
  static constexpr std::array<std::string_view, 5> kWriters = {"Write", "Edit", "ApplyPatch",
                                                               "NotebookEdit", "KgRemember"};
  for (std::string_view writer : kWriters) {
    if (toolName == writer) return ToolCategory::Write;
  }
  if (toolName == "Bash") return ToolCategory::Execute;
  return ToolCategory::Read;
}

ToolCategory toolCategoryOf(const ToolCategoryCallback& callback, std::string_view toolName) {
  if (callback) {
    if (std::optional<ToolCategory> reported = callback(toolName)) return *reported;
  }
  return classifyBuiltinToolEffect(toolName);
}

}  // namespace engine::tools
