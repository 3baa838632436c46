/*
 * Checks the two shaping steps on small hand-made inputs: which sources survive a list of allowed
 * names, and what a refresh does to the properties and descriptions of a tool list. The refresh
 * tests install the description builders first, because a row without a builder keeps its old
 * text.
 */
#include "engine/tools/agents/tool_shaping.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/tools/agents/agent_definitions.h"
#include "engine/tools/shell/install.h"
#include "tests/support/matchers.h"

namespace engine::tools::agents {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The filter is a template that needs nothing but a name member, so a local struct is enough.
struct Source {
  std::string name;
  int payload = 0;
};

TEST(FilterSourcesByName, KeepsNamedSourcesInOrder) {
  const std::vector<Source> sources{{"a", 1}, {"b", 2}, {"c", 3}};
  // Joins the kept names into one string, so that order, repeats and losses all show in a single
  // comparison: "ac" for the allowed list c, a, c.
  const auto names = [](const std::vector<Source>& kept) {
    std::string out;
    for (const Source& s : kept) out += s.name;
    return out;
  };
  struct Case {
    const char* name;
    std::vector<std::string> allowed;
    std::string want;
  };
  const Case kCases[] = {
      {"none allowed keeps all", {}, "abc"},
      {"record order, once each", {"c", "a", "c"}, "ac"},
      {"a name matching no source keeps nothing", {"zz"}, ""},
      {"exact bytes", {"A", "b "}, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The record type is spelled out because it cannot be deduced from a vector passed where a
    // span is expected.
    EXPECT_EQ(names(filterSourcesByName<Source>(sources, c.allowed)), c.want);
  }
}

// Three built-in tools and one MCP tool without a row. The text "old" marks the descriptions a
// refresh is expected to replace.
RunToolList toolList() {
  RunToolList entries(4);
  entries[0].name = "TaskUpdate";
  entries[0].builtinRow = findBuiltinTool("TaskUpdate");
  entries[0].description = "old";
  entries[1].name = "Task";
  entries[1].builtinRow = findBuiltinTool("Task");
  entries[1].description = "old";
  entries[2].name = "Bash";
  entries[2].builtinRow = findBuiltinTool("Bash");
  entries[2].description = "old";
  entries[3].name = "mcp__srv__lookup";
  entries[3].description = "Looks things up.";
  entries[3].mcpServer = "srv";
  return entries;
}

std::vector<std::string> propertyNames(const providers::SchemaObject& properties) {
  std::vector<std::string> names;
  for (const auto& [name, value] : properties) names.push_back(name);
  return names;
}

// Refreshes the same list twice, first as a child without the persistent store, then as the
// Session. The second pass must also undo the first, emptying the eight properties it put in.
TEST(RefreshToolDescriptions, TaskUpdatePropertiesFollowThePersistentStore) {
  installAgentToolDescriptions();
  installShellToolHandlers();
  RunToolList entries = toolList();
  ToolSetOptions child;
  child.agentType = "general-purpose";
  child.persistentTasks = false;
  ASSERT_TRUE(refreshToolDescriptions(entries, child).has_value());
  EXPECT_THAT(propertyNames(entries[0].properties),
              ::testing::ElementsAre("taskId", "status", "subject", "description", "activeForm",
                                     "owner", "addBlocks", "addBlockedBy"));
  // The in-session status takes the four in-session words; lists keep the table's member order.
  const auto& status = std::get<providers::SchemaObject>(entries[0].properties[1].second.value);
  EXPECT_THAT(propertyNames(status), ::testing::ElementsAre("type", "description", "enum"));
  // Index 2 is the enum member, as the names checked just above confirm.
  const auto& words = std::get<providers::SchemaArray>(status[2].second.value);
  ASSERT_EQ(words.size(), 4u);
  EXPECT_EQ(std::get<std::string>(words[3].value), "deleted");
  // Index 6 is addBlocks, one of the two id lists.
  const auto& blocks = std::get<providers::SchemaObject>(entries[0].properties[6].second.value);
  EXPECT_THAT(propertyNames(blocks), ::testing::ElementsAre("type", "description", "items"));
  // Pins the length of the Task description for this agent type, so a changed text shows up here.
  EXPECT_EQ(entries[1].description.size(), 816u);
  EXPECT_EQ(entries[3].description, "Looks things up.");

  ToolSetOptions session;  // agent type empty, git section and persistent tasks set
  ASSERT_TRUE(refreshToolDescriptions(entries, session).has_value());
  EXPECT_TRUE(entries[0].properties.empty());  // the row's own list stands
  EXPECT_THAT(entries[2].description, HasSubstr("# Committing changes with git"));
  EXPECT_THAT(entries[2].description, Not(HasSubstr("read-only agent")));
}

// Apart from the agent type the options keep their defaults, with the git section set. Explore
// must still get no commit instructions, so the type outweighs that option.
TEST(RefreshToolDescriptions, ExploreBashGetsTheReadOnlyNoteAndNoGitSection) {
  installShellToolHandlers();
  RunToolList entries = toolList();
  ToolSetOptions explore;
  explore.agentType = "Explore";
  ASSERT_TRUE(refreshToolDescriptions(entries, explore).has_value());
  EXPECT_THAT(entries[2].description, HasSubstr("NOTE: You are a read-only agent."));
  EXPECT_THAT(entries[2].description, Not(HasSubstr("# Committing changes with git")));
}

}  // namespace
}  // namespace engine::tools::agents
