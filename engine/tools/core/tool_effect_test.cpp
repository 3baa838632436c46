/*
 * Pins how a tool name becomes a category: classifyBuiltinToolEffect looks at the name alone,
 * while toolCategoryOf asks a callback first and uses the built-in answer when the callback gives
 * none.
 */
#include "engine/tools/core/tool_effect.h"

#include <gtest/gtest.h>

namespace engine::tools {
namespace {

TEST(ToolEffect, ClassifiesByName) {
  struct Case {
    std::string_view name;
    ToolCategory want;
  };
  // Names are compared with case: "Bash" is Execute, while "bash" and the empty name are Read.
  const Case cases[] = {
      {"Read", ToolCategory::Read},        {"Grep", ToolCategory::Read},
      {"Glob", ToolCategory::Read},        {"Write", ToolCategory::Write},
      {"Edit", ToolCategory::Write},       {"ApplyPatch", ToolCategory::Write},
      {"NotebookEdit", ToolCategory::Write}, {"KgRemember", ToolCategory::Write},
      {"Bash", ToolCategory::Execute},     {"bash", ToolCategory::Read},
      {"WebFetch", ToolCategory::Execute},    {"", ToolCategory::Read},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classifyBuiltinToolEffect(c.name), c.want);
  }
}

TEST(ToolEffect, CallbackAnswerWinsWhenGiven) {
  const ToolCategoryCallback source = [](std::string_view name) -> std::optional<ToolCategory> {
    if (name == "mcp__x__run") return ToolCategory::Execute;
    return std::nullopt;
  };
  // The nullopt for "Edit" and the empty callback for "Bash" both leave the built-in category in
  // force.
  EXPECT_EQ(toolCategoryOf(source, "mcp__x__run"), ToolCategory::Execute);
  EXPECT_EQ(toolCategoryOf(source, "Edit"), ToolCategory::Write);
  EXPECT_EQ(toolCategoryOf({}, "Bash"), ToolCategory::Execute);
}

}  // namespace
}  // namespace engine::tools
