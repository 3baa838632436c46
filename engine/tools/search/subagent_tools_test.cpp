/*
 * Checks both list builders against one made-up parent list, comparing the names that come out.
 * The table test covers how the parts of a definition combine, a second test checks that fields
 * other than the name survive the copy, and the last covers task batch items.
 */
#include "engine/tools/search/subagent_tools.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/matchers.h"

namespace engine::tools {
namespace {

using ::testing::ElementsAreArray;

RunToolEntry tool(std::string name, std::string server = {}) {
  RunToolEntry e;
  e.name = std::move(name);
  e.description = "d";
  e.mcpServer = std::move(server);
  return e;
}

// Supplies the three memory tools, all six main-agent tools, some ordinary ones and MCP tools from
// two servers. The expected lists below follow this order, so moving an entry means changing them
// too.
std::vector<RunToolEntry> parentTools() {
  return {tool("Read"),          tool("Write"),          tool("Edit"),
          tool("Bash"),          tool("Task"),           tool("Agent"),
          tool("KgRemember"),    tool("AskUserQuestion"), tool("ScheduleWakeup"),
          tool("WaitForMcpServers"), tool("TaskBatch"),  tool("Grep"),
          tool("mcp__gh__issues", "gh"), tool("mcp__gh__pulls", "gh"),
          tool("mcp__db__query", "db")};
}

std::vector<std::string> names(const std::expected<RunToolList, Error>& list) {
  std::vector<std::string> out;
  // A failed build reads as an empty list, which no case below expects, so it shows up as a
  // mismatch.
  if (!list) return out;
  for (const RunToolEntry& e : *list) out.push_back(e.name);
  return out;
}

TEST(SubagentToolSet, Cases) {
  struct Case {
    const char* name;
    AgentDefinition def;
    std::vector<std::string> want;
  };
  // In the server__tool case "gh__pulls" works through the suffix, "mcp__db__query" through its
  // full name, and "db" admits nothing. In the memory scope cases the tools list holds only
  // "Grep", so Read, Write and Edit can come from the scope alone.
  const std::vector<Case> cases = {
      {"empty tools list takes all but the main-agent tools",
       {},
       {"Read", "Write", "Edit", "Bash", "TaskBatch", "Grep", "mcp__gh__issues", "mcp__gh__pulls",
        "mcp__db__query"}},
      {"disallowed tools are left out",
       {.disallowedTools = {"Bash", "mcp__db__query"}},
       {"Read", "Write", "Edit", "TaskBatch", "Grep", "mcp__gh__issues", "mcp__gh__pulls"}},
      {"an argument part in parentheses is ignored",
       {.tools = {"Read(src/**)", "Grep"}},
       {"Read", "Grep"}},
      {"listed main-agent tools stay out",
       {.tools = {"Task", "Agent", "AskUserQuestion", "Read"}},
       {"Read"}},
      {"server__tool admits its MCP tool",
       {.tools = {"gh__pulls", "mcp__db__query", "db"}},
       {"mcp__gh__pulls", "mcp__db__query"}},
      {"MCP server list keeps only listed servers",
       {.mcpServers = {"gh(readonly)"}},
       {"Read", "Write", "Edit", "Bash", "TaskBatch", "Grep", "mcp__gh__issues", "mcp__gh__pulls"}},
      {"memory scope brings Read, Write and Edit",
       {.tools = {"Grep"}, .memoryScope = MemoryScope::Project},
       {"Read", "Write", "Edit", "Grep"}},
      {"memory scope does not override disallowed",
       {.tools = {"Grep"}, .disallowedTools = {"Write"}, .memoryScope = MemoryScope::User},
       {"Read", "Edit", "Grep"}},
  };
  const std::vector<RunToolEntry> parent = parentTools();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // ElementsAreArray compares order as well as content, so this also checks that parent order is
    // kept.
    EXPECT_THAT(names(buildSubagentToolSet(parent, c.def)), ElementsAreArray(c.want));
  }
}

TEST(SubagentToolSet, EntriesAreCopiedWhole) {
  std::vector<RunToolEntry> parent = {tool("mcp__gh__issues", "gh")};
  // These fields are set away from what tool() leaves, so a copy that dropped them would be
  // noticed.
  parent[0].required = {"repo"};
  parent[0].form = CallingForm::Outcome;
  auto out = buildSubagentToolSet(parent, {});
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0].mcpServer, "gh");
  EXPECT_EQ((*out)[0].required, std::vector<std::string>{"repo"});
  EXPECT_EQ((*out)[0].form, CallingForm::Outcome);
}

TEST(TaskBatchItemToolSet, EveryToolButTaskBatch) {
  const std::vector<RunToolEntry> parent = parentTools();
  const std::vector<std::string> got = names(buildTaskBatchItemToolSet(parent));
  // Fifteen parent tools must leave fourteen, so Task and Agent survive here although a subagent
  // would lose them. The assertion also keeps front() and back() from running on an empty vector.
  ASSERT_EQ(got.size(), parent.size() - 1);
  EXPECT_THAT(got, ::testing::Not(::testing::Contains("TaskBatch")));
  EXPECT_EQ(got.front(), "Read");
  EXPECT_EQ(got.back(), "mcp__db__query");
}

}  // namespace
}  // namespace engine::tools
